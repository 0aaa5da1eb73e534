// How gtest shows a Refusal in a failed expectation: its status, code,
// message and, when set, hint, action and extra members, instead of its
// bytes.
#pragma once

#include <ostream>

#include "server/base/jsonapi.h"

namespace lumbra {

inline void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.status << " " << (r.code.empty() ? "(code by status)" : r.code) << " \"" << r.message << "\"";
  if (r.retryable) *os << " retryable";
  if (!r.hint.empty()) *os << " hint \"" << r.hint << "\"";
  if (!r.action.empty()) *os << " action " << r.action;
  if (!r.extra.is_null()) *os << " extra " << json::dump(r.extra);
}

}  // namespace lumbra
