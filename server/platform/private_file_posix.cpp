// On POSIX systems the mode bits are the whole access list: owner read and
// write, nobody else. The owner is the user who created the file, which is
// the running user for every private file the server writes.
#include "server/platform/private_file.h"

#include <cerrno>

#include "lib/core/os.h"
#include "server/platform/os_error.h"

namespace lumbra::platform {

Result<void> protectPrivateFile(const std::string& path) {
  if (os::chmod(path, 0600) != 0) return fail(osError("chmod", path, errno));
  return ok();
}

}  // namespace lumbra::platform
