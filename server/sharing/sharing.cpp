// The link lifetime policy and the queue and sharing gates of the upload
// road. Queues, subscriptions and accounts arrive with their own
// components; until then every file is one that belongs to no queue and
// has no subscription, and these gates let it pass.
#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/mail/notifications.h"
#include "server/sharing/sharing.h"

namespace lumbra {

// Decides how long share links may live, mails owners about events on their shares and reports
// usage to key holders. A stored policy row overrides the configured lifetime, and the result
// bounds each requested expiry. A downloader's receipt or a finished upload leads to shareEvent,
// where inserting a row in share_events decides whether mail is queued. Download bookings and the
// usage report both take their identity from usageIdentity, so a change to its format must fit the
// rows already booked.
void Sharing::routes(Routes& routes) {
  routes.adminOnly("GET /api/admin/sharing-policy", Routes::bind(*this, &Sharing::adminSharingPolicy));
  routes.adminOnly("PUT /api/admin/sharing-policy", Routes::bind(*this, &Sharing::adminSharingPolicy));
  routes.handle("GET /api/account/usage", *this, &Sharing::accountUsage);
  routes.handle("PUT /api/share/subscription", *this, &Sharing::shareSubscription);
  routes.handle("POST /api/share/receipt", *this, &Sharing::shareReceipt);
}

Result<SharingPolicy> Sharing::sharingPolicy() {
  SharingPolicy p;
  // A zero or negative setting leaves the default of 24 hours. 150 minutes give 2 hours and 30
  // minutes give 1.
  if (cfg_.AnonymousTTL > std::chrono::nanoseconds::zero()) {
    // Whole hours, the fraction dropped; a positive setting under an hour
    // still gives links an hour, not a lifetime of zero that would refuse
    // every requested expiry.
    p.AnonymousHours =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::hours>(cfg_.AnonymousTTL).count());
  }
  auto row = db_.queryRow("SELECT anonymous_hours, registered_hours FROM sharing_policy WHERE id = 1");
  // A failed read is not the defaults: the lifetime a link is given would
  // then be one the administrator did not set.
  if (!row) return std::unexpected(row.error());
  // Having no row is normal and keeps the values computed above. A stored row replaces both, so
  // the configured anonymous lifetime then has no effect.
  if (*row) {
    p.AnonymousHours = (*row)->int64(0);
    p.RegisteredHours = (*row)->int64(1);
  }
  return p;
}

Result<std::string> parseExpiry(const std::string& text, timeutil::Instant now) {
  if (text.empty()) return std::string();
  auto t = timeutil::parseRFC3339(text);
  if (!t) return fail("expiresAt must be a valid RFC 3339 timestamp: " + t.error().message());
  // Compares the parsed instant itself, before formatting cuts it to whole seconds. A time equal
  // to now is refused too.
  if (!(*t > now)) return fail("expiresAt must be set to a future time");
  return timeutil::formatRFC3339(*t);
}

Result<std::string> parseExpiry(const std::string& text) { return parseExpiry(text, timeutil::now()); }

Result<std::string> policyExpiry(const SharingPolicy& policy, bool registered, const std::string& requested,
                                 timeutil::Instant now) {
  auto parsed = parseExpiry(requested, now);
  if (!parsed) return parsed;
  int64_t hours = registered ? policy.RegisteredHours : policy.AnonymousHours;
  auto limit = now + std::chrono::hours(hours);
  if (parsed->empty()) return timeutil::formatRFC3339(limit);
  auto t = timeutil::parseRFC3339(*parsed);
  // With 168 hours and now at 2026-12-15 06:00:00, the limit is 2026-12-22 06:00:00. A request for
  // 06:00:01 that day still passes, and 06:00:02 is refused.
  if (t && *t > limit + std::chrono::seconds(1)) {
    return fail("链接有效期不能超过 " + std::to_string(hours) + " 小时");
  }
  return parsed;
}

Checked<std::string> Sharing::sharingExpiry(const std::string& keyID, const std::string& requested) {
  auto policy = sharingPolicy();
  if (!policy) return refuse(503, "Cannot read the sharing policy", policy.error());
  // An empty keyID stands for an anonymous sender and selects AnonymousHours.
  auto expiry = policyExpiry(*policy, !keyID.empty(), requested, timeutil::now());
  if (!expiry) return refuse(400, expiry.error().message());
  return *expiry;
}

// ---- share subscriptions, events and receipts ----

namespace {

// The purpose label of receipt tokens; no other digest keyed with the
// administrator token uses it.
constexpr std::string_view receiptLabel = "lumbra-share-receipt-v1:";

// Both flags start as false and the upsert writes both, so a request is the complete setting and
// not a change to one flag.
struct shareSubscriptionRequest {
  std::string ResourceID;
  bool OnUpload = false;
  bool OnDownload = false;
};

void describe(json::Fields& f, shareSubscriptionRequest& s) {
  f("ResourceID", s.ResourceID);
  f("OnUpload", s.OnUpload);
  f("OnDownload", s.OnDownload);
}

struct shareReceiptRequest {
  std::string FileID;
  std::string Token;
  std::string Event;
};

void describe(json::Fields& f, shareReceiptRequest& s) {
  f("FileID", s.FileID);
  f("Token", s.Token);
  f("Event", s.Event);
}

// A subscription as an event finds it.
struct subscription {
  std::string id;  // the subscribed resource
  std::string owner;
  std::string email;
  std::string name;
  // Both flags are stored as 0 or 1 by shareSubscription; shareEvent treats any value but 0 as on.
  int64_t upload = 0;
  int64_t download = 0;
};

struct shareEventText {
  // event is the key stored in share_events and compared with receipts, title ends the mail
  // subject, and line explains the event in the mail body.
  std::string_view event, title, line;
};

// The complete set of event kinds: shareEvent drops a kind that has no entry here, without
// recording it.
constexpr shareEventText shareEventTexts[] = {
    {"upload-completed", "上传完成", "文件已准备好，可以分享。"},
    {"download-requested", "有人请求下载", "已请求文件下载，不代表已完整接收。"},
    {"download-served", "下载数据已发送", "服务器已发送下载数据，不代表接收方已保存或校验完成。"},
    {"download-reported-complete", "客户端报告下载完成",
     "接收客户端报告已完成下载和文件校验；这不是身份认证的签收凭证。"},
};

// The result points into the constant table, so it stays valid for the whole run; null means an
// unknown kind.
const shareEventText* findShareEvent(std::string_view event) {
  for (const auto& e : shareEventTexts) {
    if (e.event == event) return &e;
  }
  return nullptr;
}

}  // namespace

void Sharing::shareSubscription(http::ResponseWriter& w, http::Request& r) {
  // A failed key lookup is answered with its own refusal, so it is not mistaken for an anonymous
  // caller, who gets the 401 below.
  auto use = needs_.useKey(r);
  if (!use) {
    writeRefusal(w, use.error());
    return;
  }
  auto [keyID, keyOK] = *use;
  if (!keyOK || keyID.empty()) {
    errorJSON(w, 401, "邮件通知需要先登录");
    return;
  }
  shareSubscriptionRequest req;
  if (!decodeJSON(w, r, req)) return;

  // Looks the id up among files and sites in one statement. COALESCE turns a missing owner into an
  // empty string, which cannot equal keyID because that was checked to be non-empty.
  auto owning = db_.queryRow(
      "SELECT COALESCE(api_key_id, '') FROM files WHERE id = ?1 "
      "UNION ALL SELECT COALESCE(api_key_id, '') FROM sites WHERE id = ?1 LIMIT 1",
      req.ResourceID);
  if (!owning) {
    errorJSON(w, 500, "无法保存通知设置", owning.error());
    return;
  }
  // An unknown id, an upload without an owner and another key's upload all get the same 403. The
  // comparison is by key, so a second key of the same account is refused as well.
  if (!*owning || (*owning)->text(0) != keyID) {
    errorJSON(w, 403, "只能设置自己上传内容的通知");
    return;
  }
  // The address comes from the account linked to the key, not from the request, so a caller cannot
  // direct mail elsewhere. A key without an account gives no row and ends in the 400 below.
  auto account = db_.queryRow(
      "SELECT a.email FROM account_api_keys k JOIN accounts a ON a.id = k.account_id WHERE k.key_id = ?", keyID);
  if (!account) {
    errorJSON(w, 500, "无法保存通知设置", account.error());
    return;
  }
  if (!*account) {
    errorJSON(w, 400, "邮件通知需要邮箱注册账户");
    return;
  }
  const std::string email = (*account)->text(0);
  // Switching both flags off needs no working mailer, so an owner can still unsubscribe when mail
  // is not configured.
  if ((req.OnUpload || req.OnDownload) && !needs_.notificationsReady()) {
    notConfigured(w, "此服务器尚未配置邮件通知");
    return;
  }
  // A later subscription changes only the flags: the recipient stays the
  // one the owner had when first subscribing.
  auto saved = db_.exec(
      "INSERT INTO share_subscriptions (resource_id, owner_id, email, on_upload, on_download) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(resource_id) DO UPDATE SET on_upload = excluded.on_upload, on_download = excluded.on_download",
      req.ResourceID, keyID, email, int64_t{req.OnUpload ? 1 : 0}, int64_t{req.OnDownload ? 1 : 0});
  if (!saved) {
    errorJSON(w, 500, "无法保存通知设置", saved.error());
    return;
  }
  // The upload may have finished before this subscription existed, and shareEvent records nothing
  // for a resource without one. This call makes up for that event; repeating the request mails
  // nothing new, because the event row is already there.
  notifyShareReady(r.ctx(), req.ResourceID);
  jsonResponse(w, 200, json::Value{{"success", true}, {"email", email}});
}

void Sharing::shareReceipt(http::ResponseWriter& w, http::Request& r) {
  shareReceiptRequest req;
  if (!decodeJSON(w, r, req)) return;
  std::string expected;
  bool valid = false;
  // A receipt whose file or site cannot be read is not called invalid.
  std::optional<Error> unread;
  // The prefix alone decides where the id is looked up: "st_" means a site, anything else a file.
  // In both branches an absent or expired target leaves valid false, while a failed read sets
  // unread and becomes a 503.
  if (req.FileID.starts_with("st_")) {
    auto site = siteReceipt(r.ctx(), req.FileID);
    if (site) std::tie(expected, valid) = *site;
    if (!site) unread = site.error();
  } else if (auto f = findFile(r.ctx(), db_, req.FileID); !f) {
    unread = f.error();
  } else if (*f && !expired((*f)->ExpiresAt)) {
    expected = receiptToken(**f);
    valid = true;
  }
  if (unread) {
    errorJSON(w, 503, "Cannot check the download receipt", *unread);
    return;
  }
  // valid has to be tested as well: without a usable target, expected is still empty and would
  // equal an empty Token. The constant-time comparison keeps the response time from showing how
  // much of a guess matched.
  if (!valid || !crypto::constantTimeEqual(req.Token, expected)) {
    errorJSON(w, 403, "无效的下载回执");
    return;
  }
  // The event table also holds upload-completed and download-served, but a downloader may not
  // report those. The token is checked first, so a bad event name gets this 400 only with a valid
  // receipt.
  if (req.Event != "download-requested" && req.Event != "download-reported-complete") {
    errorJSON(w, 400, "无效事件");
    return;
  }
  // A repeated receipt also answers success; the existing event row keeps it from mailing again.
  shareEvent(r.ctx(), req.FileID, req.Event);
  jsonResponse(w, 200, json::Value{{"success", true}});
}

void Sharing::notifyShareReady(const http::Context& ctx, const std::string& id) {
  auto row = db_.queryRow(
      "SELECT status = 'done' FROM files WHERE id = ?1 UNION ALL SELECT status = 'active' FROM sites WHERE id = ?1 "
      "LIMIT 1",
      id);
  // Nobody waits on the event: an unread status is logged, and the answer
  // that called for it goes on.
  bestEffort("share event of a finished upload (status read)", row);
  // The SQL comparison yields 1 only for a finished file or an active site. An id found in neither
  // table gives no row, and nothing happens.
  if (row && *row && (*row)->int64(0) == 1) shareEvent(ctx, id, "upload-completed");
}

void Sharing::shareEvent(const http::Context&, const std::string& id, const std::string& event) {
  // Nothing below takes the request's cancellation: the statements run to
  // their end whatever the client does. The subscriptions are read whole
  // before anything is written, because the open result would hold the
  // one connection.
  const shareEventText* text = findShareEvent(event);
  if (!text) return;
  // Finds the subscription of the resource itself and those of every site containing it. An event
  // on file f1 inside site st_9 thus reaches the subscribers of both, each row carrying its own
  // resource_id.
  auto rows = db_.query(
      "SELECT s.resource_id, s.owner_id, s.email, "
      "COALESCE((SELECT name FROM files WHERE id = s.resource_id), (SELECT name FROM sites WHERE id = s.resource_id), "
      "'文件'), s.on_upload, s.on_download FROM share_subscriptions s "
      "WHERE s.resource_id = ?1 OR s.resource_id IN (SELECT site_id FROM site_files WHERE file_id = ?1)",
      id);
  // The event is no part of any answer: a failed read or record is
  // logged, and the request goes on.
  if (!rows) {
    bestEffort("share event (subscriptions read)", rows);
    return;
  }
  std::vector<subscription> subs;
  for (const auto& row : *rows) {
    if (row.isNull(0) || row.isNull(1) || row.isNull(2)) continue;
    subs.push_back({row.text(0), row.text(1), row.text(2), row.text(3), row.int64(4), row.int64(5)});
  }
  if (subs.empty()) return;

  const std::string& base = cfg_.BaseURL;  // without a trailing "/"
  for (const subscription& s : subs) {
    const bool own = s.id == id;
    // One file reported complete says nothing about a whole directory, so a site's subscriber is
    // not told of it. The other kinds do reach the site, with wording that names a single file.
    if (!own && event == "download-reported-complete") continue;
    // upload-completed follows the upload flag and the three download kinds follow the download
    // flag. Skipping happens before the insert, so an event ignored while its flag was off does
    // not use up the one mail for that kind.
    if (event == "upload-completed" ? s.upload == 0 : s.download == 0) continue;
    const int64_t now = timeutil::nowUnix();
    const std::string at = timeutil::formatRFC3339Unix(now);
    // The event row is what makes each kind mail once per resource.
    auto recorded = db_.exec(
        "INSERT INTO share_events (resource_id, event, created_at) VALUES (?, ?, ?) "
        "ON CONFLICT(resource_id, event) DO NOTHING",
        s.id, event, at);
    bestEffort("share event (event row)", recorded);
    // Zero inserted rows mean the event was recorded earlier. When two requests race, the conflict
    // clause lets only one of them insert and go on to the mail.
    if (!recorded || *recorded == 0) continue;

    std::string line(text->line);
    std::string link = base + "/d/" + s.id;
    if (s.id.starts_with("st_")) {
      link = base + "/sites/" + s.id + "/";
      if (!own) line = "目录中的一个文件：" + line + " 整个目录尚未确认完成。";
    }
    const std::string body = s.name + "\n\n" + line + "\n" + link + "\n" + at + "\n\n每个分享仅通知首次同类事件。";
    // The first hash depends only on resource and event, so it is the same for every attempt at
    // that pair. The hash of the body also varies with the time and name in it.
    outboxMessage m{hashString("share:" + s.id + ":" + event),
                    s.owner,
                    hashString(body),
                    s.email,
                    "Lumbra · " + std::string(text->title),
                    body};
    // Over the owner's hourly limit the mail is dropped; the event stays
    // recorded.
    bestEffort("outbox mail of a share event", queueNotification(db_, m, now, notificationHourlyLimit(cfg_)));
  }
}

// Nothing is stored for a token: shareReceipt computes it again and compares. It covers the ETag,
// so tokens handed out earlier stop matching once the ETag changes; a missing ETag counts as
// empty.
std::string Sharing::receiptToken(const fileRecord& f) const {
  return keyedDigest(cfg_, std::string(receiptLabel) + f.ID + ":" + f.ETag.value_or(""));
}

Result<std::pair<std::string, bool>> Sharing::siteReceipt(const http::Context&, const std::string& siteID) {
  auto row = db_.queryRow("SELECT status, COALESCE(completed_at, ''), expires_at FROM sites WHERE id = ?", siteID);
  if (!row) return fail(row.error());
  // A site that is missing, not active or expired gives an empty token and false, which is an
  // answer and not an error. Only a failed read returns an error.
  if (!*row || (*row)->text(0) != siteStatus::active || expired((*row)->optText(2))) {
    return std::pair<std::string, bool>();
  }
  // completed_at takes the place that the ETag has in a file's token, so a different completion
  // time gives a different token.
  return std::pair<std::string, bool>(keyedDigest(cfg_, std::string(receiptLabel) + siteID + ":" + (*row)->text(1)),
                                      true);
}

std::string Sharing::downloadActor(http::Request& r) {
  auto use = needs_.useKey(r);
  if (!use) {
    // Only the booking of the bytes asks: the download itself goes on, and
    // is booked to no one.
    log_.warn("usage identity of a download", {{"error", use.error().cause}});
    return "";
  }
  auto [key, ok] = *use;
  if (!ok || key.empty()) return "";
  return usageIdentity(r.ctx(), key);
}

// ---- link lifetime policy routes and the usage report ----

inline void describe(json::Fields& f, SharingPolicy& p) {
  // These are the same names toJSON writes, so the answer of a GET can be edited and sent back
  // with PUT.
  f("anonymousHours", p.AnonymousHours);
  f("registeredHours", p.RegisteredHours);
}

std::string Sharing::usageIdentity(const http::Context&, const std::string& keyID) {
  auto row = db_.queryRow("SELECT account_id FROM account_api_keys WHERE key_id = ?", keyID);
  // All keys linked to one account share an identity, so their usage adds up. The prefixes keep an
  // account id and a key id with the same text apart.
  if (row && *row && !(*row)->text(0).empty()) return "account:" + (*row)->text(0);
  return "key:" + keyID;
}

void Sharing::adminSharingPolicy(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (r.method == "PUT") {
    // Starts from zeros instead of the defaults 24 and 168, so a field left out of the body fails
    // the range check and is not silently stored as a default.
    SharingPolicy in{.AnonymousHours = 0, .RegisteredHours = 0};
    if (!decodeJSON(w, r, in)) return;
    // The upper bound of 8760 hours is 365 days of 24 hours.
    auto inRange = [](int64_t h) { return h >= 1 && h <= 8760; };
    if (!inRange(in.AnonymousHours) || !inRange(in.RegisteredHours)) {
      errorJSON(w, 400, "有效期范围为 1–8760 小时");
      return;
    }
    // The fixed id 1 keeps the policy in a single row, the one sharingPolicy reads.
    auto saved = db_.exec(
        "INSERT INTO sharing_policy (id, anonymous_hours, registered_hours) VALUES (1, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET anonymous_hours = excluded.anonymous_hours, "
        "registered_hours = excluded.registered_hours",
        in.AnonymousHours, in.RegisteredHours);
    if (!saved) {
      log_.warn("save sharing policy", {{"error", saved.error().message()}});
      errorJSON(w, 500, "保存失败", saved.error());
      return;
    }
  }
  // A successful PUT also comes here, so it answers with the policy read back from the database.
  auto policy = sharingPolicy();
  if (!policy) {
    errorJSON(w, 503, "Cannot read the sharing policy", policy.error());
    return;
  }
  jsonResponse(w, 200, toJSON(*policy));
}

void Sharing::accountUsage(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  auto use = needs_.useKey(r);
  if (!use) {
    writeRefusal(w, use.error());
    return;
  }
  auto [keyID, ok] = *use;
  if (!ok || keyID.empty()) {
    errorJSON(w, 401, "请先登录后查看账户用量");
    return;
  }
  // Has to match the identity under which usage was booked, or the sums below would miss it. For
  // "account:42", cutting the 8 characters of the prefix leaves the account id "42".
  const std::string identity = usageIdentity(r.ctx(), keyID);
  // The account whose other keys count as the caller's ("" for a key of
  // its own).
  const std::string account = identity.starts_with("account:") ? identity.substr(8) : "";

  // Estimated download bytes are summed apart from measured ones. An aggregate without GROUP BY
  // always gives one row, and COALESCE makes it zeros when there are no events, so having no row
  // is treated as a failure.
  auto sums = db_.queryRow(
      "SELECT COALESCE(SUM(CASE WHEN kind = 'upload' THEN bytes ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN kind = 'download' AND estimated = 0 THEN bytes ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN kind = 'download' AND estimated <> 0 THEN bytes ELSE 0 END), 0) "
      "FROM account_usage_events WHERE identity = ? AND kind IN ('upload', 'download')",
      identity);
  if (!sums || !*sums) {
    errorJSON(w, 500, "无法读取账户用量", sums ? Error("the usage sums gave no row") : sums.error());
    return;
  }
  // A file counts if the caller's key owns it, if another key of the same account does, or if its
  // upload was booked to this identity. The conditions are joined by OR over files, so a file
  // meeting several is still counted once. The test for an empty account switches the second
  // condition off for an unlinked key.
  auto storage = db_.queryRow(
      "SELECT COALESCE(SUM(f.size), 0), COUNT(*) FROM files f WHERE f.status = 'done' AND ("
      "f.api_key_id = ? "
      "OR (? <> '' AND f.api_key_id IN (SELECT key_id FROM account_api_keys WHERE account_id = ?)) "
      "OR EXISTS (SELECT 1 FROM account_usage_events e WHERE e.id = 'upload:' || f.id AND e.identity = ?))",
      keyID, account, account, identity);
  if (!storage || !*storage) {
    errorJSON(w, 500, "无法读取账户存储", storage ? Error("the storage sums gave no row") : storage.error());
    return;
  }

  json::Ordered events = json::Ordered::array();
  // Lists events of resources whose subscription belongs to the caller's key or to another key of
  // the account. A resource that no longer has a name is shown by its id.
  auto listed = db_.queryEach(
      "SELECT e.resource_id, e.event, e.created_at, "
      "COALESCE((SELECT name FROM files WHERE id = e.resource_id), (SELECT name FROM sites WHERE id = e.resource_id), "
      "e.resource_id) "
      "FROM share_events e JOIN share_subscriptions s ON s.resource_id = e.resource_id "
      "WHERE s.owner_id = ? OR (? <> '' AND s.owner_id IN (SELECT key_id FROM account_api_keys WHERE account_id = ?)) "
      "ORDER BY e.created_at DESC LIMIT 100",
      [&](const sql::RowReader& row) {
        for (int i = 0; i < 4; i++) {
          // Leaves out only this row. The LIMIT has already been applied by then, so the list can
          // hold fewer than 100 events even when more exist.
          if (row.type(i) != sql::Type::Text) return;
        }
        json::Ordered ev = json::Ordered::object();
        ev["resourceId"] = row.text(0);
        ev["event"] = row.text(1);
        ev["createdAt"] = row.text(2);
        ev["name"] = row.text(3);
        events.push_back(std::move(ev));
      },
      keyID, account, account);
  if (!listed) {
    errorJSON(w, 500, "无法读取账户用量", listed.error());
    return;
  }

  json::Ordered out = json::Ordered::object();
  out["events"] = std::move(events);
  out["uploadBytes"] = (*sums)->int64(0);
  out["downloadBytes"] = (*sums)->int64(1);
  out["downloadEstimatedBytes"] = (*sums)->int64(2);
  out["storageBytes"] = (*storage)->int64(0);
  out["files"] = (*storage)->int64(1);
  out["scope"] = "current-server-account";
  out["downloadHistoryNote"] = "本功能启用前的下载无法按下载者追溯；直连流量按授权大小估算。";
  jsonResponse(w, 200, out);
}

}  // namespace lumbra
