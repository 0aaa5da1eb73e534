/*
 * Keeps the fault function and the paths noted under it in one shared state, and answers the
 * questions that get past the header's flag check. Path calls hand their path straight to the
 * function, while descriptor and handle calls first look up the path noted at open. Each
 * setFileFault swaps the whole state, so a new fault starts with no noted paths.
 */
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
std::atomic<uint64_t> descriptorShortages{0};

namespace {

// The fault and the paths of the descriptors opened while it is set. A
// call holds the state it found for as long as it asks, so a fault taken
// away meanwhile is not destroyed under it.
struct FaultState {
  FileFault fault;
  std::mutex mu;
  std::unordered_map<int, std::string> paths;
  std::unordered_map<std::intptr_t, std::string> handles;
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
  // The flag was read without the lock, so the fault may be gone by now: a null state answers 0
  // and the call goes on.
  return s ? s->fault(FileCall{.op = op, .path = path, .target = target}) : 0;
}

int failedWith(int e) {
  errno = e;
  return -1;
}

namespace {

template <class Key>
int openedFault(std::string_view op, Key key, std::unordered_map<Key, std::string> FaultState::* opened) {
  auto s = current();
  if (!s) return 0;
  std::string path;
  {
    // The lock covers only the lookup and the copy of the path. The function runs after it is
    // released, so several threads may be inside the function at once.
    std::lock_guard lock(s->mu);
    const auto& paths = (*s).*opened;
    if (auto it = paths.find(key); it != paths.end()) path = it->second;
  }
  return s->fault(FileCall{.op = op, .path = path});
}

template <class Key>
void noteOpened(Key key, std::string_view path, std::unordered_map<Key, std::string> FaultState::* opened) {
  auto s = current();
  if (!s) return;
  std::lock_guard lock(s->mu);
  ((*s).*opened)[key] = std::string(path);
}

template <class Key>
void noteClosed(Key key, std::unordered_map<Key, std::string> FaultState::* opened) {
  auto s = current();
  if (!s) return;
  std::lock_guard lock(s->mu);
  ((*s).*opened).erase(key);
}

}  // namespace

int fdFaultSlow(std::string_view op, int fd) { return openedFault(op, fd, &FaultState::paths); }
void notedOpenSlow(int fd, std::string_view path) { noteOpened(fd, path, &FaultState::paths); }
void notedCloseSlow(int fd) { noteClosed(fd, &FaultState::paths); }

int handleFaultSlow(std::string_view op, std::intptr_t handle) {
  return openedFault(op, handle, &FaultState::handles);
}
void notedHandleOpenSlow(std::intptr_t handle, std::string_view path) {
  noteOpened(handle, path, &FaultState::handles);
}
void notedHandleCloseSlow(std::intptr_t handle) { noteClosed(handle, &FaultState::handles); }

}  // namespace detail

uint64_t descriptorShortages() { return detail::descriptorShortages.load(std::memory_order_relaxed); }

void setFileFault(FileFault fault) {
  std::shared_ptr<detail::FaultState> next;
  if (fault) {
    next = std::make_shared<detail::FaultState>();
    next->fault = std::move(fault);
  }
  std::lock_guard lock(detail::stateMu);
  detail::state = std::move(next);
  // Stored under the same lock as the state, so two setters cannot leave the flag and the state
  // disagreeing. Relaxed order is enough, as readers fetch the state through the mutex.
  detail::fileFaultSet.store(detail::state != nullptr, std::memory_order_relaxed);
}

}  // namespace lumbra::os
