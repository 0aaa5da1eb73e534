#include "lib/core/os_fault.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/core/os.h"

namespace lumbra::os {

namespace detail {

std::atomic<bool> fileFaultSet{false};

namespace {

// The fault and the paths of the descriptors opened while it is set. A
// call holds the state it found for as long as it asks, so a fault taken
// away meanwhile is not destroyed under it.
struct FaultState {
  FileFault fault;
  std::mutex mu;
  std::unordered_map<int, std::string> paths;
};

std::mutex stateMu;
std::shared_ptr<FaultState> state;

std::shared_ptr<FaultState> current() {
  std::lock_guard lock(stateMu);
  return state;
}

}  // namespace

int pathFaultSlow(std::string_view op, std::string_view path, std::string_view target) {
  auto s = current();
  return s ? s->fault(FileCall{.op = op, .path = path, .target = target}) : 0;
}

int failedWith(int e) {
  errno = e;
  return -1;
}

int fdFaultSlow(std::string_view op, int fd) {
  auto s = current();
  if (!s) return 0;
  std::string path;
  {
    std::lock_guard lock(s->mu);
    if (auto it = s->paths.find(fd); it != s->paths.end()) path = it->second;
  }
  return s->fault(FileCall{.op = op, .path = path});
}

void notedOpenSlow(int fd, std::string_view path) {
  auto s = current();
  if (!s) return;
  std::lock_guard lock(s->mu);
  s->paths[fd] = std::string(path);
}

void notedCloseSlow(int fd) {
  auto s = current();
  if (!s) return;
  std::lock_guard lock(s->mu);
  s->paths.erase(fd);
}

}  // namespace detail

void setFileFault(FileFault fault) {
  std::shared_ptr<detail::FaultState> next;
  if (fault) {
    next = std::make_shared<detail::FaultState>();
    next->fault = std::move(fault);
  }
  std::lock_guard lock(detail::stateMu);
  detail::state = std::move(next);
  detail::fileFaultSet.store(detail::state != nullptr, std::memory_order_relaxed);
}

}  // namespace lumbra::os
