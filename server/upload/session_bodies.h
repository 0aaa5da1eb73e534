// The request bodies streaming into upload sessions, by upload id.
//
// A body whose client stalls sends nothing, so it never reads again to
// learn that its session has ended: until the stall limit its spool would
// hold the disk. Whatever ends a session (its owner's cancel, the
// administrator's delete, its expiry by the cleanup or by a reclaim of
// room, all of them through Uploads::releaseUploadResources) ends its
// bodies here at once: each body's entry carries a context that the end
// cancels, and the body's reads wait on it (http::Body::stopWhen), so the
// handler's own thread wakes within a second, answers the gone session and
// removes the spool. The thread that ends a session touches only the
// context, never a connection. An entry's context also ends by itself at
// the session's deadline, so a body into a session that expires while
// nobody looks ends then as well.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/core/timeutil.h"
#include "lib/http/context.h"

namespace lumbra {

class sessionBodies {
 public:
  // A body's place in the register while it lives.
  class entry {
   public:
    ~entry();
    entry(const entry&) = delete;
    entry& operator=(const entry&) = delete;
    // Ends when the body's session has ended.
    const http::Context& ended() const { return ended_; }

   private:
    friend class sessionBodies;
    entry(sessionBodies& owner, std::string id, std::chrono::nanoseconds left);
    sessionBodies& owner_;
    std::string id_;
    http::DeadlineContext ended_;
  };

  // Registers a body of the session, which ends by itself at `deadline`.
  std::unique_ptr<entry> enter(const std::string& id, timeutil::Instant deadline);
  // Ends every body of the session now.
  void end(const std::string& id);

 private:
  std::mutex mu_;
  std::unordered_multimap<std::string, entry*> bodies_;
};

}  // namespace lumbra
