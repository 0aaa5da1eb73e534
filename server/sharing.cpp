// The link lifetime policy and the queue and sharing gates of the upload
// road. Queues, subscriptions and accounts arrive with their own
// components; until then every file is one that belongs to no queue and
// has no subscription, and these gates let it pass.
#include <chrono>
#include <thread>

#include "lib/crypto/crypto.h"
#include "server/app.h"
#include "server/jsonapi.h"

namespace lumbra {

// Route registrars of accounts, queues, chat and administration: their
// handlers register here as they are built.
void App::accountRoutes() {}
void App::chatModelRoutes() {}
void App::queueRoutes() {}
void App::adminRoutes() {}
void App::sharingRoutes() {}

SharingPolicy App::sharingPolicy() {
  SharingPolicy p;
  if (cfg.AnonymousTTL > std::chrono::nanoseconds::zero()) {
    p.AnonymousHours = std::chrono::duration_cast<std::chrono::hours>(cfg.AnonymousTTL).count();
  }
  auto row = db->queryRow("SELECT anonymous_hours, registered_hours FROM sharing_policy WHERE id = 1");
  if (row && *row) {
    p.AnonymousHours = (*row)->int64(0);
    p.RegisteredHours = (*row)->int64(1);
  }
  return p;
}

void App::notifyShareReady(const http::Context&, const std::string&) {}

void App::shareEvent(const http::Context&, const std::string&, const std::string&) {}

std::string App::receiptToken(const fileRecord& f) const {
  return crypto::hmacSha256Hex(cfg.AdminToken, "lumbra-share-receipt-v1\n" + f.ID + "\n" + f.ETag.value_or(""));
}

std::string App::downloadActor(http::Request& r) {
  auto [key, ok] = actor(r);
  if (!ok || key.empty()) return "";
  return "key:" + key;
}

http::Handler App::queueUploadGuard(http::Handler wrapped, bool readOnly) {
  return [this, wrapped = std::move(wrapped), readOnly](http::ResponseWriter& w, http::Request& r) {
    auto f = getFile(r.ctx(), *db, r.pathValue("id"));
    if (f && !authorizeQueueUpload(w, r, readOnly, *f)) return;
    wrapped(w, r);
  };
}

bool App::authorizeQueueUpload(http::ResponseWriter& w, http::Request&, bool, const fileRecord& f) {
  if (!f.QueueID) return true;
  // No queue credential can be resolved yet, so no caller may touch a
  // queued upload.
  protocolError(w, 403, "QUEUE_FORBIDDEN", "Cannot access this queue upload session", false, 0,
                "Check queue, role, credential and lease receipt.", "inspect_queue");
  return false;
}

void App::notificationLoop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

void App::cleanupLoop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

}  // namespace lumbra
