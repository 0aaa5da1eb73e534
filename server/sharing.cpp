// The link lifetime policy and the queue and sharing gates of the upload
// road. Queues, subscriptions and accounts arrive with their own
// components; until then every file is one that belongs to no queue and
// has no subscription, and these gates let it pass.
#include <chrono>
#include <thread>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/helpers.h"
#include "server/app.h"
#include "server/jsonapi.h"

namespace lumbra {

// The chat registrar: its handlers register here as they are built.
void App::chatModelRoutes() {}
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

Result<std::string> parseExpiry(const std::string& text) {
  if (text.empty()) return std::string();
  auto t = timeutil::parseRFC3339(text);
  if (!t) return fail("expiresAt must be a valid RFC 3339 timestamp: " + t.error().message());
  if (!(*t > timeutil::now())) return fail("expiresAt must be set to a future time");
  return timeutil::formatRFC3339(*t);
}

Result<std::string> App::sharingExpiry(const std::string& keyID, const std::string& requested) {
  auto parsed = parseExpiry(requested);
  if (!parsed) return parsed;
  SharingPolicy p = sharingPolicy();
  int64_t hours = keyID.empty() ? p.AnonymousHours : p.RegisteredHours;
  auto limit = timeutil::now() + std::chrono::hours(hours);
  if (parsed->empty()) return timeutil::formatRFC3339(limit);
  auto t = timeutil::parseRFC3339(*parsed);
  if (t && *t > limit + std::chrono::seconds(1)) {
    return fail("链接有效期不能超过 " + std::to_string(hours) + " 小时");
  }
  return parsed;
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

void App::notificationLoop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace lumbra
