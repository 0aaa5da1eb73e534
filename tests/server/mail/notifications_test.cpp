// The notification outbox: completion requests over real HTTP, and the
// delivery worker against the real SMTP server (aiosmtpd) and a loopback
// stand-in for the e-mail API, with the worker's clock chosen by the test.
#include "server/mail/mail.h"
#include "server/mail/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "lib/core/timeutil.h"
#include "lib/http/context.h"
#include "lib/log/log.h"
#include "server/base/helpers.h"
#include "tests/support/fake_http.h"
#include "tests/support/outbox.h"
#include "tests/support/queue_client.h"
#include "tests/support/smtpd.h"

namespace lumbra {
namespace {

using test::Answer;
using test::OutboxRow;

// Follows completion mails from the HTTP request that queues them to the worker that sends them.
// Request tests post through notify() and read the stored rows back with test::outbox; worker
// tests mostly put rows in with queueAt. Both then drive sendPendingNotification, mostly with an
// explicit time, so hours and days pass without sleeping. A row goes from pending through sending
// to sent, or back to pending until it has failed for good. Row ids are hashes, which lets a test
// work out the id of a row before reading it.
const http::Context& bg() { return http::BackgroundContext::instance(); }

json::Value completion(const std::string& commandID, const std::string& kind, const std::string& fileID,
                       const std::string& email) {
  return {{"commandID", commandID}, {"kind", kind}, {"fileID", fileID}, {"email", email}};
}

// A null key leaves the header out, while a blank string sends a blank header; the refusal table
// needs both forms.
Answer notify(test::TestApp& t, const json::Value& body, const char* key,
              std::vector<std::pair<std::string, std::string>> extra = {}) {
  test::HttpRequest req;
  req.method = "POST";
  req.url = t.url("/api/notifications/completed");
  req.headers = {{"Content-Type", "application/json"}};
  if (key) req.headers.push_back({"X-API-Key", key});
  for (auto& h : extra) req.headers.push_back(h);
  req.body = json::dump(body);
  req.sendBody = true;
  return test::answerOf(test::http(req));
}

// Collects the WARN lines of the process logger while it lives.
class LogCapture {
 public:
  // The sink holds a pointer to this object and may be called from server threads, hence the lock.
  // The destructor must detach it before the lines are destroyed. It clears the sink instead of
  // restoring an earlier one, so two captures must not overlap.
  LogCapture() {
    log::processLogger().setSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { log::processLogger().setSink(nullptr); }
  std::vector<std::string> matching(const std::string& text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(CompletionRequest, UploadMailsOnceWithItsText) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto env = test::smtpEnv(smtpd.port());
  // The trailing slash must not double in the link: the expected text has one slash before "d/".
  env["LUMBRA_BASE_URL"] = "https://files.example.test/";
  auto t = test::newTransferApp(env);
  const std::string id = test::finishedUpload(*t, "report.txt", "hello world", test::ownerKey);
  const std::string command = "cmd-0001.upload_A";
  // The blanks and the line end around the address are trimmed, but its letter case is kept, as
  // the recipient below shows.
  auto body = completion(command, "upload", id, "  User@Example.test \n");

  Answer first = notify(*t, body, test::ownerKey);
  ASSERT_EQ(first.status, 202) << first.raw.body;
  // The id is derived from the key's id and the command id, so a repeat by the same caller lands
  // on the same row.
  const std::string rowID = hashString(std::string("key1\n") + command);
  EXPECT_EQ(first.body, (json::Value{{"notification", {{"id", rowID}, {"status", "pending"}}}}));
  // Repeats are answered with 200 instead of 202 and add no row, so a client may safely ask again
  // after a lost response.
  for (int i = 0; i < 2; i++) {
    Answer again = notify(*t, body, test::ownerKey);
    EXPECT_EQ(again.status, 200) << again.raw.body;
    EXPECT_EQ(again.body, (json::Value{{"notification", {{"id", rowID}, {"status", "pending"}}}}));
  }

  auto rows = test::outbox(t->app());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].owner, "key1");
  EXPECT_EQ(rows[0].recipient, "User@Example.test");
  // This hash covers kind, file and trimmed address. It is what tells a true repeat from a command
  // id reused with other settings.
  EXPECT_EQ(rows[0].requestHash, hashString("upload\n" + id + "\nUser@Example.test"));
  EXPECT_EQ(rows[0].subject, "Lumbra · 上传完成");
  const std::string text = "本次 Lumbra 上传命令已成功完成。\n\n文件：report.txt\n大小：11B\n文件 ID：" + id +
                           "\n下载链接：https://files.example.test/d/" + id +
                           "\n\n密码、队列凭据和解密密钥不会随邮件发送。受保护的文件仍需相应凭据。\n"
                           "这是客户端报告的命令完成通知。\n";
  EXPECT_EQ(rows[0].body, text);
  // A new row is due in the second it was written.
  EXPECT_EQ(rows[0].nextAt, rows[0].createdAt);

  // The second pass must find nothing left to send; the count of one message below depends on it.
  t->app().mail().sendPendingNotification(bg());
  t->app().mail().sendPendingNotification(bg());
  auto mail = smtpd.messages();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].rcptTos, std::vector<std::string>{"User@Example.test"});
  std::string crlf;
  // Mail lines end in CR LF on the wire, while the stored body has bare line feeds.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The header ends before the body, which goes out whole.
  EXPECT_NE(mail[0].data.find("\r\n\r\n" + crlf), std::string::npos) << mail[0].data;
  // The subject is not ASCII, so it travels as a base64 encoded word.
  EXPECT_NE(mail[0].data.find("Subject: =?UTF-8?B?"), std::string::npos) << mail[0].data;

  // The status comes from the row, so the same request now reports "sent" and causes no second
  // mail.
  Answer after = notify(*t, body, test::ownerKey);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body["notification"]["status"], "sent");
  EXPECT_EQ(smtpd.messages().size(), 1u);

  // The download mail names the command and has no link.
  EXPECT_EQ(completionBody("download", "a.bin", 1536 * 1024, "f1", "unused"),
            "本次 Lumbra 下载命令已成功完成。\n\n文件：a.bin\n大小：1.5MB\n文件 ID：f1\n\n"
            "密码、队列凭据和解密密钥不会随邮件发送。受保护的文件仍需相应凭据。\n这是客户端报告的命令完成通知。\n");
  // Subject and body are chosen by the same kind string.
  EXPECT_EQ(completionSubject("download"), "Lumbra · 下载完成");
}

TEST(CompletionRequest, RefusalsAndCallers) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = test::newTransferApp(test::smtpEnv(smtpd.port()));
  const std::string file = test::finishedUpload(*t, "a.txt", "abc", test::ownerKey);
  const std::string locked =
      test::finishedUpload(*t, "secret.txt", "xyz", test::ownerKey, {{"password", "pw-secret-1"}});
  // Prepared but given no content, so the file exists without being complete; this feeds the 409
  // case.
  Answer p = test::prepare(*t, {{"filename", "half.bin"}, {"size", 4}}, test::ownerKey);
  const std::string preparing = p.body.value("id", "");
  // 17 characters, inside the allowed 16 to 80. The refusals share it without clashing because a
  // refused request stores no row.
  const std::string cmd = "command-id-000001";
  const std::string bad =
      "Provide one valid email, a commandID of 16–80 characters, fileID and kind upload or download";

  struct Case {
    std::string name;
    json::Value body;
    // Null stands for a request without the key header.
    const char* key;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string message;  // empty: not checked
    std::string code;
  } cases[] = {
      {"bad address", completion(cmd, "upload", file, "not-an-address"), test::ownerKey, {}, 400, bad, ""},
      {"display name", completion(cmd, "upload", file, "A <a@example.test>"), test::ownerKey, {}, 400, bad, ""},
      {"line break inside", completion(cmd, "upload", file, "a@exa\r\nmple.test"), test::ownerKey, {}, 400, bad, ""},
      {"address too long", completion(cmd, "upload", file, std::string(250, 'a') + "@b.test"), test::ownerKey, {},
       400, bad, ""},
      {"command of 15", completion("command-id-0001", "upload", file, "a@example.test"), test::ownerKey, {}, 400,
       bad, ""},
      {"command of 81", completion(std::string(81, 'c'), "upload", file, "a@example.test"), test::ownerKey, {}, 400,
       bad, ""},
      {"blank in command", completion("command id 000001", "upload", file, "a@example.test"), test::ownerKey, {},
       400, bad, ""},
      {"non-ASCII letter", completion("command-id-00000é", "upload", file, "a@example.test"), test::ownerKey, {},
       400, bad, ""},
      {"kind", completion(cmd, "view", file, "a@example.test"), test::ownerKey, {}, 400, bad, ""},
      {"no key", completion(cmd, "upload", file, "a@example.test"), nullptr, {}, 401,
       "Completion email requires an API key or queue credential", ""},
      {"blank key", completion(cmd, "upload", file, "a@example.test"), "   ", {}, 401,
       "Completion email requires an API key or queue credential", ""},
      {"missing file", completion(cmd, "upload", "nosuchfile", "a@example.test"), test::ownerKey, {}, 404,
       "Completed file not found", ""},
      {"still uploading", completion(cmd, "upload", preparing, "a@example.test"), test::ownerKey, {}, 409,
       "File upload has not completed", ""},
      {"unknown key", completion(cmd, "upload", file, "a@example.test"), "no-such-key", {}, 401,
       "A valid API key is required for completion email", ""},
      {"another key's upload", completion(cmd, "upload", file, "a@example.test"), test::otherKey, {}, 403,
       "Cannot notify for another account's upload", ""},
      {"password file without password", completion(cmd, "download", locked, "a@example.test"), test::otherKey,
       {{"Accept", "application/json"}}, 401, "", "FILE_PASSWORD_REQUIRED"},
  };
  // The cases run against one app, so the check for an empty outbox after the loop covers them
  // together. The overlong address is 250 letters plus "@b.test", 257 characters in total.
  for (const Case& c : cases) {
    Answer a = notify(*t, c.body, c.key, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.body;
    // The password case leaves the message empty and is checked by its code instead.
    if (!c.message.empty()) {
      EXPECT_EQ(a.body.value("message", ""), c.message) << c.name;
    }
    if (!c.code.empty()) {
      EXPECT_EQ(a.body.value("code", ""), c.code) << c.name;
    }
  }
  test::HttpRequest junk;
  junk.method = "POST";
  junk.url = t->url("/api/notifications/completed");
  // The key is valid, so the 400 is due to the body and not to missing credentials.
  junk.headers = {{"X-API-Key", test::ownerKey}};
  junk.body = "{not json";
  junk.sendBody = true;
  EXPECT_EQ(test::http(junk).status, 400);
  EXPECT_TRUE(test::outbox(t->app()).empty());

  // Downloads: anyone the download gate lets through, a file password read
  // from its header.
  EXPECT_EQ(notify(*t, completion(cmd, "download", locked, "a@example.test"), test::otherKey,
                   {{"X-Download-Password", "pw-secret-1"}})
                .status,
            202);
  // The command id is the caller's: another key's same id is a new mail.
  EXPECT_EQ(notify(*t, completion(cmd, "upload", file, "a@example.test"), test::ownerKey).status, 202);
  // Each variation keeps the key and command id of the accepted upload and changes one setting.
  // The row id is then the same but the request hash differs, which gives 409 instead of a silent
  // 200. Even a change of letter case in the address counts.
  for (const auto& [name, body] : std::vector<std::pair<std::string, json::Value>>{
           {"other address", completion(cmd, "upload", file, "b@example.test")},
           {"letter case", completion(cmd, "upload", file, "A@example.test")},
           {"other kind", completion(cmd, "download", file, "a@example.test")},
           {"other file", completion(cmd, "upload", locked, "a@example.test")},
       }) {
    Answer a = notify(*t, body, test::ownerKey);
    EXPECT_EQ(a.status, 409) << name;
    EXPECT_EQ(a.body.value("message", ""), "commandID was already used with different notification settings") << name;
  }
  auto rows = test::outbox(t->app());
  // One row for each key: neither the four conflicts nor the refusals before them added one.
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> owners{rows[0].owner, rows[1].owner};
  EXPECT_EQ(owners, (std::set<std::string>{"key1", "key2"}));

  // Without mail nothing is asked before the answer.
  ::unsetenv("LUMBRA_SMTP_HOST");
  // The app was not restarted after the variable was removed, so the mail configuration is looked
  // up while it runs. A new command id keeps the earlier row out of the picture.
  Answer off = notify(*t, completion("command-id-000002", "upload", file, "a@example.test"), test::ownerKey);
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body.value("message", ""), "Completion email is not configured on this server");
}

TEST(CompletionRequest, HourlyLimitCountsShareMail) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto env = test::smtpEnv(smtpd.port());
  // Low enough to be reached with two commands and one subscription mail.
  env["LUMBRA_NOTIFICATION_HOURLY_LIMIT"] = "3";
  auto t = test::newTransferApp(env);
  test::linkAccount(*t, "key1", "acct1", "owner@example.test");
  const std::string file = test::finishedUpload(*t, "a.txt", "abc", test::ownerKey);
  EXPECT_EQ(notify(*t, completion("command-id-000001", "upload", file, "a@example.test"), test::ownerKey).status, 202);
  // A subscription's "upload completed" mail counts against the same key.
  test::HttpRequest put;
  put.method = "PUT";
  put.url = t->url("/api/share/subscription");
  put.headers = {{"X-API-Key", test::ownerKey}};
  // The file has already been uploaded, so subscribing with onUpload queues its mail at once.
  put.body = json::dump(json::Value{{"resourceId", file}, {"onUpload", true}});
  put.sendBody = true;
  ASSERT_EQ(test::http(put).status, 200);
  EXPECT_EQ(notify(*t, completion("command-id-000002", "upload", file, "a@example.test"), test::ownerKey).status, 202);
  // Two command mails and one subscription mail fill the limit of 3.
  ASSERT_EQ(test::outbox(t->app()).size(), 3u);

  // The fourth mail within the hour is refused. The wait is given in the header and in the body,
  // and retryable is false because the transfer itself needs no repeat.
  Answer over = notify(*t, completion("command-id-000003", "upload", file, "a@example.test"), test::ownerKey);
  EXPECT_EQ(over.status, 429) << over.raw.body;
  EXPECT_EQ(over.header("Retry-After"), "3600");
  EXPECT_EQ(over.body["code"], "NOTIFICATION_LIMIT");
  EXPECT_EQ(over.body["message"], "Hourly completion email limit reached");
  EXPECT_EQ(over.body["retryable"], false);
  EXPECT_EQ(over.body["retryAfterSeconds"], 3600);
  EXPECT_EQ(over.body["hint"], "Retry notification later; the transfer itself has already completed.");
  EXPECT_EQ(over.body["action"], "wait");
  // A repeat of a queued command is still answered from its row.
  EXPECT_EQ(notify(*t, completion("command-id-000001", "upload", file, "a@example.test"), test::ownerKey).status, 200);
  // The hour is the owner's: another key still gets its mail.
  EXPECT_EQ(notify(*t, completion("command-id-000003", "download", file, "a@example.test"), test::otherKey).status,
            202);
  // Rows written more than an hour ago no longer count.
  ASSERT_TRUE(t->app().db()->exec("UPDATE command_notifications SET created_at = created_at - 3600"));
  // Moving the rows back by 3600 s takes them out of the window. The command id refused above is
  // accepted now with 202, which shows that the refusal left no row behind.
  EXPECT_EQ(notify(*t, completion("command-id-000003", "upload", file, "a@example.test"), test::ownerKey).status, 202);
}

TEST(CompletionRequest, QueuedFileCountsAgainstTheQueueOwner) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = test::newTransferApp(test::smtpEnv(smtpd.port()));
  test::RunningApp& a = t->app();
  const std::string now = isoNow();
  // Rows are inserted directly to fix the ids, which the expected hashes are built from.
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, created_at) "
      "VALUES ('q_1', 'inbox', 'key1', 'shared', 3600, 60, 1000, ?)",
      now));
  // Two producers of the same queue, with just the hash of their secrets stored. The first is
  // named as uploader of the file below.
  for (auto [id, role, secret] :
       {std::tuple{"k_p", "producer", "qk_producer"}, std::tuple{"k_q", "producer", "qk_other"}}) {
    ASSERT_TRUE(a.db()->exec("INSERT INTO queue_keys (id, queue_id, name, role, key_hash, key_prefix, created_at) "
                           "VALUES (?, 'q_1', ?, ?, ?, 'qk', ?)",
                           id, id, role, hashString(secret), now));
  }
  // The file belongs to key1 as owner and to k_p as producer, and the two play different parts:
  // one is charged for the mail, the other may ask for it.
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, api_key_id, created_at, "
      "queue_id, queue_producer_id) VALUES ('qf1', 'q.bin', 'application/octet-stream', 5, 5, 'done', 'objects/qf1', "
      "'key1', ?, 'q_1', 'k_p')",
      now));
  auto body = completion("queued-command-01", "upload", "qf1", "p@example.test");
  Answer mine = notify(*t, body, "qk_producer");
  ASSERT_EQ(mine.status, 202) << mine.raw.body;
  // The id is built from the credential that asked, k_p, and not from the owner the mail is
  // counted against.
  EXPECT_EQ(mine.body["notification"]["id"], hashString("k_p\nqueued-command-01"));
  // Another producer did not upload this file; the queue's own refusal.
  Answer other = notify(*t, body, "qk_other");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body.value("code", ""), "QUEUE_FORBIDDEN");
  // A secret that matches no credential is 401, while a known one without the right to this file
  // is 403.
  EXPECT_EQ(notify(*t, body, "qk_unknown").status, 401);
  // The queue's owner is the admin of its queue.
  EXPECT_EQ(notify(*t, body, test::ownerKey).status, 202);
  // The same command id gave two rows, since the ids hash "k_p" and "key1" as different callers.
  // Both name key1 as owner, so they use up the same hourly allowance.
  auto rows = test::outbox(a);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].owner, "key1");
  EXPECT_EQ(rows[1].owner, "key1");
  EXPECT_NE(rows[0].id, rows[1].id);
}

// Another account names its own queue after the file's queue id: neither
// its key nor its queue's credentials reach the file's completion mail.
TEST(CompletionRequest, AQueueNamedAfterTheFilesQueueIdSendsNoMail) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = test::newTransferApp(test::smtpEnv(smtpd.port()));
  const test::QueueKeys a = test::createQueue(*t, test::ownerKey, {{"name", "payroll"}});
  // The file is put into the first queue with its producer credential, so it carries that queue's
  // id.
  Answer up = test::quickQueued(*t, a.id, a.producer, "salaries.csv", "name,salary\n");
  ASSERT_EQ(up.status, 200) << up.raw.body;
  const std::string id = up.body["id"];
  // The name of this queue equals the id of the first. A lookup that accepted names as well as ids
  // could take it for the file's queue.
  const test::QueueKeys b = test::createQueue(*t, test::otherKey, {{"name", a.id}});
  ASSERT_FALSE(b.id.empty());
  // A fresh command id per request keeps a conflict with an earlier one from hiding the refusal
  // under test. "stolen-command-0" is exactly 16 characters, the shortest that is allowed.
  int n = 0;
  for (const char* kind : {"upload", "download"}) {
    // The foreign key is told that the queue does not exist, while the credentials of the foreign
    // queue are forbidden.
    for (const auto& [key, status, code] : {std::tuple{std::string(test::otherKey), 404L, "QUEUE_NOT_FOUND"},
                                            std::tuple{b.producer, 403L, "QUEUE_FORBIDDEN"},
                                            std::tuple{b.consumer, 403L, "QUEUE_FORBIDDEN"}}) {
      SCOPED_TRACE(std::string(kind) + " by " + key);
      Answer r = notify(*t, completion("stolen-command-" + std::to_string(n++), kind, id, "b@example.test"),
                        key.c_str());
      EXPECT_EQ(r.status, status) << r.raw.body;
      EXPECT_EQ(r.body.value("code", ""), code) << r.raw.body;
    }
  }
  // Neither kind may store a row, whatever status was returned.
  EXPECT_TRUE(test::outbox(t->app()).empty());
  // The file's own producer still gets its mail.
  EXPECT_EQ(notify(*t, completion("own-command-0001", "upload", id, "a@example.test"), a.producer.c_str()).status,
            202);
}

// A row written at t0, as every writer writes it.
void queueAt(test::RunningApp& a, const std::string& id, int64_t t0, const std::string& to = "user@example.test") {
  // The id is the hash of the short name, so tests find the row again with hashString. Subject and
  // body carry the name to make the mail recognisable.
  outboxMessage m{hashString(id), "key1", hashString("req " + id), to, "Subject " + id, "Body of " + id + "\n"};
  auto r = queueNotification(*a.db(), m, t0, 20);
  // Checks for an error first and then for a false result. In a helper, ASSERT leaves just the
  // helper and not the calling test.
  ASSERT_TRUE(r && *r) << id;
}

TEST(Outbox, RetryScheduleFailureAndPurge) {
  LogCapture logs;
  // Two servers, one refusing the recipient and one accepting, let the test turn failure into
  // success by changing the port.
  test::Smtpd refusing({.mode = "plain", .rejectRecipient = true}, nullptr);
  test::Smtpd accepting({.mode = "plain"}, nullptr);
  auto t = test::newTransferApp(test::smtpEnv(refusing.port()));
  test::RunningApp& a = t->app();
  const int64_t t0 = timeutil::nowUnix();
  const std::string id = hashString("r1");

  // The attempts fall at 0, 60, 180, 420, 900 and 1860 s: one second early
  // finds nothing due; on time the attempt is made and counted.
  const int64_t due[] = {0, 60, 180, 420, 900, 1860};
  queueAt(a, "r1", t0);
  for (int n = 1; n <= 6; n++) {
    const int64_t at = t0 + due[n - 1];
    // Before the first attempt there is no early pass, as the row is due from the moment it is
    // written.
    if (n > 1) {
      a.mail().sendPendingNotification(bg(), at - 1);
      ASSERT_EQ(test::outbox(a)[0].attempts, n - 1) << "early pass before attempt " << n;
    }
    a.mail().sendPendingNotification(bg(), at);
    OutboxRow row = test::outbox(a)[0];
    EXPECT_EQ(row.attempts, n);
    // A finished attempt gives up its lease even when it failed, so the wait depends on the next
    // due time alone.
    EXPECT_EQ(row.leaseUntil, 0);
    // Five failures send the row back to pending; the sixth is final.
    EXPECT_EQ(row.state, n < 6 ? "pending" : "failed") << n;
    if (n < 6) {
      EXPECT_EQ(row.nextAt, t0 + due[n]) << n;
    }
  }
  auto warns = logs.matching("completion email send failed");
  // One line per failed attempt. The early passes made no attempt and so logged nothing.
  ASSERT_EQ(warns.size(), 6u);
  EXPECT_NE(warns[5].find("WARN completion email send failed notification_id=" + id + " attempt=6"),
            std::string::npos)
      << warns[5];
  // Long past any due time, yet a failed row is not tried again.
  a.mail().sendPendingNotification(bg(), t0 + 40000);
  EXPECT_EQ(test::outbox(a)[0].attempts, 6);

  // A sink that refuses the first three attempts and then takes the mail.
  queueAt(a, "r2", t0 + 1);
  // The times are 0, 60 and 180 s after the row was written at t0 + 1. They lie before the
  // previous pass, which works because the time is an argument.
  for (int64_t at : {t0 + 1, t0 + 61, t0 + 181}) a.mail().sendPendingNotification(bg(), at);
  ::setenv("LUMBRA_SMTP_PORT", std::to_string(accepting.port()).c_str(), 1);
  // Due 420 s after writing. The changed port is picked up without a restart, so the fourth
  // attempt reaches the accepting server.
  a.mail().sendPendingNotification(bg(), t0 + 421);
  auto rows = test::outbox(a);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].state, "sent");
  EXPECT_EQ(rows[1].attempts, 4);
  ASSERT_EQ(accepting.messages().size(), 1u);
  // This subject is plain ASCII and is sent without encoding.
  EXPECT_NE(accepting.messages()[0].data.find("Subject: Subject r2\r\n"), std::string::npos);

  // A row still unsent 12 hours after it was written is given up, before a
  // pass sends anything; 30 days after they were written sent and failed
  // rows are deleted.
  queueAt(a, "r3", t0 + 2);
  // 43201 s is 12 hours and one second after r3 was written. The row was due for sending, but its
  // attempt count stays 0 because giving up comes before claiming.
  a.mail().sendPendingNotification(bg(), t0 + 2 + 43201);
  rows = test::outbox(a);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].state, "failed");
  EXPECT_EQ(rows[2].attempts, 0);
  EXPECT_EQ(accepting.messages().size(), 1u);
  // 2592001 s is 30 days and one second. At this time r1, written at t0, is just over the limit;
  // r2, written a second later, is exactly 30 days old and stays, as does r3.
  a.mail().sendPendingNotification(bg(), t0 + 2592001);
  rows = test::outbox(a);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, hashString("r2"));
  // Counted from the youngest row, this puts r2 and r3 over the limit too.
  a.mail().sendPendingNotification(bg(), t0 + 2 + 2592001);
  EXPECT_TRUE(test::outbox(a).empty());
}

TEST(Outbox, LeaseKeepsARowBeingSent) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = test::newTransferApp(test::smtpEnv(smtpd.port()));
  test::RunningApp& a = t->app();
  const int64_t t0 = timeutil::nowUnix();
  queueAt(a, "l1", t0);
  // As a process that stopped during its send leaves it.
  ASSERT_TRUE(a.db()->exec("UPDATE command_notifications SET state = 'sending', attempts = 1, lease_until = ?",
                         t0 + 120));
  // The lease has one second left, so the row is not taken although its due time has passed.
  a.mail().sendPendingNotification(bg(), t0 + 119);
  EXPECT_TRUE(smtpd.messages().empty());
  // A lease ends at its own instant: at exactly t0 + 120 the row can be claimed again, and this
  // counts as attempt 2.
  a.mail().sendPendingNotification(bg(), t0 + 120);
  ASSERT_EQ(smtpd.messages().size(), 1u);
  OutboxRow row = test::outbox(a)[0];
  EXPECT_EQ(row.state, "sent");
  EXPECT_EQ(row.attempts, 2);

  // Six attempts used up: never claimed again, the 12-hour rule ends it.
  queueAt(a, "l2", t0 + 1);
  // The condition on the id leaves l1, already sent, as it is.
  ASSERT_TRUE(a.db()->exec(
      "UPDATE command_notifications SET state = 'sending', attempts = 6, lease_until = ? WHERE id = ?", t0 + 121,
      hashString("l2")));
  // The lease ran out long ago, at t0 + 121, but the used-up attempts bar a new claim, so the row
  // stays in "sending".
  a.mail().sendPendingNotification(bg(), t0 + 1000);
  EXPECT_EQ(smtpd.messages().size(), 1u);
  EXPECT_EQ(test::outbox(a)[1].state, "sending");
  // Giving up after 12 hours has to cover rows in "sending" as well as pending ones; otherwise
  // this row would stay there for good.
  a.mail().sendPendingNotification(bg(), t0 + 1 + 43201);
  EXPECT_EQ(test::outbox(a)[1].state, "failed");
}

// A claim that fails is logged and sends nothing; the row stays pending
// and the next pass sends it.
TEST(Outbox, AFailedClaimIsLoggedAndTheRowWaitsForTheNextPass) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = test::newTransferApp(test::smtpEnv(smtpd.port()));
  test::RunningApp& a = t->app();
  const int64_t now = timeutil::nowUnix();
  // Written ten seconds back, so it is due in both passes.
  queueAt(a, "r1", now - 10);
  {
    LogCapture logs;
    // The fault is picked by the start of the SQL text, so just the claim fails and other
    // statements run normally. Rewording that statement in the worker means changing this prefix
    // too, or the fault no longer fires.
    a.db()->setFault([](std::string_view sql) -> std::optional<Error> {
      if (sql.starts_with("UPDATE command_notifications SET state = ?, attempts")) {
        return Error("disk I/O error (injected)");
      }
      return std::nullopt;
    });
    a.mail().sendPendingNotification(bg(), now);
    // Removed before the next pass, which has to make its claim successfully.
    a.db()->setFault({});
    EXPECT_EQ(logs.matching("write=\"claim of a pending notification\" error=\"disk I/O error (injected)\"").size(),
              1u);
  }
  EXPECT_TRUE(smtpd.messages().empty());
  EXPECT_EQ(test::outbox(a)[0].state, "pending");
  // The count and the state change in one statement, so a claim that failed does not use up an
  // attempt.
  EXPECT_EQ(test::outbox(a)[0].attempts, 0);
  // The same time as before is enough: without an attempt there is no waiting period.
  a.mail().sendPendingNotification(bg(), now);
  EXPECT_EQ(smtpd.messages().size(), 1u);
  EXPECT_EQ(test::outbox(a)[0].state, "sent");
}

TEST(Outbox, NothingMovesWhileMailIsNotConfigured) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  // Started without mail settings; they are added to the environment further down.
  auto t = test::newTransferApp();
  test::RunningApp& a = t->app();
  const int64_t now = timeutil::nowUnix();
  // Three rows, each ripe for a different step of a pass: "old" is one second past 12 hours and
  // would be given up, "fresh" is due for sending, and "done", once marked sent, is one second
  // past 30 days and would be deleted.
  queueAt(a, "old", now - 43201, "old@example.test");
  queueAt(a, "fresh", now - 10, "fresh@example.test");
  queueAt(a, "done", now - 2592001);
  ASSERT_TRUE(a.db()->exec("UPDATE command_notifications SET state = 'sent' WHERE id = ?", hashString("done")));
  auto before = test::outbox(a);

  // Without a mailer a pass must not even expire or delete rows, or a gap in the configuration
  // would cost mails that were never tried.
  a.mail().sendPendingNotification(bg(), now);
  auto still = test::outbox(a);
  ASSERT_EQ(still.size(), 3u);
  for (size_t i = 0; i < still.size(); i++) {
    EXPECT_EQ(still[i].state, before[i].state);
    EXPECT_EQ(still[i].attempts, before[i].attempts);
  }

  // Set in the running process, so the following pass at the same time sees a configured mailer
  // and does the work of the three steps.
  for (const auto& [k, v] : test::smtpEnv(smtpd.port())) ::setenv(k.c_str(), v.c_str(), 1);
  a.mail().sendPendingNotification(bg(), now);
  auto rows = test::outbox(a);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, hashString("old"));
  EXPECT_EQ(rows[0].state, "failed");
  // Given up for its age, without an attempt.
  EXPECT_EQ(rows[0].attempts, 0);
  EXPECT_EQ(rows[1].state, "sent");
  auto mail = smtpd.messages();
  // One message, to "fresh": the expired row was not sent on its way out.
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].rcptTos, std::vector<std::string>{"fresh@example.test"});
}

TEST(Outbox, EmailAPIGetsTheRowIdAsIdempotencyKey) {
  test::FakeHTTP api;
  // The first answer is a server error, which has to lead to a retry.
  api.answer(500, R"({"message":"try later"})");
  auto t = test::newTransferApp(
      {{"RESEND_API_KEY", "re_test"}, {"MAIL_FROM", test::senderAddress}, {"LUMBRA_RESEND_API_URL", api.base()}});
  test::RunningApp& a = t->app();
  const std::string file = test::finishedUpload(*t, "a.txt", "abc", test::ownerKey);
  Answer q = notify(*t, completion("command-id-000001", "upload", file, "to@example.test"), test::ownerKey);
  ASSERT_EQ(q.status, 202);
  const std::string id = q.body["notification"]["id"];
  // Read after the request was stored, so the row is already due at t0.
  const int64_t t0 = timeutil::nowUnix();

  a.mail().sendPendingNotification(bg(), t0);
  api.answer(200, R"({"id":"msg_1"})");
  // The first retry falls 60 s after the failed pass, and by then the API accepts.
  a.mail().sendPendingNotification(bg(), t0 + 60);
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Both tries carry the same key, built from the row id, so the service can recognise the second
  // as a repeat of the first.
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.header.get("Idempotency-Key"), "lumbra-completion/" + id);
    auto sent = json::Value::parse(s.body, nullptr, false);
    EXPECT_EQ(sent["to"], json::Value::array({"to@example.test"})) << s.body;
    EXPECT_EQ(sent["subject"], "Lumbra · 上传完成");
  }
  OutboxRow row = test::outbox(a)[0];
  EXPECT_EQ(row.state, "sent");
  EXPECT_EQ(row.attempts, 2);
}

TEST(Outbox, LoopFollowsItsClockAndStopsWithItsContext) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = test::newTransferApp(test::smtpEnv(smtpd.port()));
  test::RunningApp& a = t->app();
  // Lies 100000 s ahead, more than a day, so a loop that looked at the real time instead of the
  // given clock would send nothing during the test.
  const int64_t later = timeutil::nowUnix() + 100000;
  queueAt(a, "loop", later);  // due only at the instant "later"
  // Written by the test and read by the worker thread, hence atomic.
  std::atomic<int64_t> clock{timeutil::nowUnix()};
  // Counts how often the loop asked for the time, which shows that it is running.
  std::atomic<int> passes{0};
  http::CancelContext stop;
  std::thread worker([&] {
    a.mail().notificationLoop(
        stop,
        [&] {
          passes++;
          return clock.load();
        },
        std::chrono::milliseconds(10));
  });
  // Gives up after 1000 waits of 10 ms, about 10 seconds, and then returns the condition's last
  // value.
  auto waitFor = [](auto&& cond) {
    for (int i = 0; i < 1000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };
  // Three readings of the early clock come first, so the empty mailbox below shows that the loop
  // ran and held the row back. EXPECT is used here instead of ASSERT, because leaving the test
  // with the thread unjoined would end the process.
  EXPECT_TRUE(waitFor([&] { return passes.load() >= 3; }));
  EXPECT_TRUE(smtpd.messages().empty());
  clock = later;
  EXPECT_TRUE(waitFor([&] { return smtpd.messages().size() == 1; }));
  // The loop ends when its context is cancelled; without this the join would wait forever.
  stop.cancel();
  worker.join();
  // Read after the join: the mail reaches the server before the worker records it as sent, so an
  // earlier look could still find "sending".
  EXPECT_EQ(test::outbox(a)[0].state, "sent");
}

}  // namespace
}  // namespace lumbra
