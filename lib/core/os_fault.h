// What the file calls of lib/core/os.h ask of the fault seam (os::setFileFault)
// before they act: the error number to fail with, or 0 to go on. Without a
// fault set each question is one relaxed atomic load. A descriptor is known
// by the path it was opened by while a fault is set (descriptors opened
// before have none: "").
//
// The platform units that make file calls of their own, outside lib/core/os.h
// (the upload lock files), ask the same questions: a descriptor of theirs is
// noted like one of os::open, and a handle that is no descriptor (Windows'
// HANDLE) is known by the path it was opened by through the handle calls.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace lumbra::os::detail {

extern std::atomic<bool> fileFaultSet;

int pathFaultSlow(std::string_view op, std::string_view path, std::string_view target);
int fdFaultSlow(std::string_view op, int fd);
void notedOpenSlow(int fd, std::string_view path);
void notedCloseSlow(int fd);

inline int pathFault(std::string_view op, std::string_view path, std::string_view target = {}) {
  return fileFaultSet.load(std::memory_order_relaxed) ? pathFaultSlow(op, path, target) : 0;
}
inline int fdFault(std::string_view op, int fd) {
  return fileFaultSet.load(std::memory_order_relaxed) ? fdFaultSlow(op, fd) : 0;
}
extern std::atomic<uint64_t> descriptorShortages;
inline void notedOpen(int fd, std::string_view path) {
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) descriptorShortages.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (fileFaultSet.load(std::memory_order_relaxed)) notedOpenSlow(fd, path);
}
// errno = e and -1: the failure of a faulted call.
int failedWith(int e);

inline void notedClose(int fd) {
  if (fileFaultSet.load(std::memory_order_relaxed)) notedCloseSlow(fd);
}

int handleFaultSlow(std::string_view op, std::intptr_t handle);
void notedHandleOpenSlow(std::intptr_t handle, std::string_view path);
void notedHandleCloseSlow(std::intptr_t handle);

inline int handleFault(std::string_view op, std::intptr_t handle) {
  return fileFaultSet.load(std::memory_order_relaxed) ? handleFaultSlow(op, handle) : 0;
}
inline void notedHandleOpen(std::intptr_t handle, std::string_view path) {
  if (fileFaultSet.load(std::memory_order_relaxed)) notedHandleOpenSlow(handle, path);
}
inline void notedHandleClose(std::intptr_t handle) {
  if (fileFaultSet.load(std::memory_order_relaxed)) notedHandleCloseSlow(handle);
}

}  // namespace lumbra::os::detail
