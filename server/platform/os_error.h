// System errors as values, for the platform units and everything above
// them: a missing file or directory carries the identity errNotExist (test
// it with is(err, errNotExist)), a full file system errNoSpace; every other
// system error is a plain Error whose text names the operation and the
// path, like "open /x/y: Permission denied".
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "lib/core/os.h"
#include "lib/core/result.h"

namespace lumbra {

inline const Error errNotExist = Error::sentinel("file does not exist");
// The file system (or the writer's quota) is full.
inline const Error errNoSpace = Error::sentinel("no space left on device");

// "op path: <system text>"; ENOENT gets the identity errNotExist, ENOSPC
// and EDQUOT the identity errNoSpace.
inline Error osError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::string(op) + " " + std::string(path) + ": " + os::errorText(err);
  if (err == ENOENT) return errNotExist.withMessage(std::move(msg));
  if (err == ENOSPC) return errNoSpace.withMessage(std::move(msg));
#ifdef EDQUOT
  if (err == EDQUOT) return errNoSpace.withMessage(std::move(msg));
#endif
  return Error(std::move(msg));
}

}  // namespace lumbra
