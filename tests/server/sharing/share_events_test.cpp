// Share subscriptions, events and receipts over real HTTP: who may
// subscribe, the one mail per event kind and resource however many
// downloads follow, sites reached through their files, and receipts handed
// back by downloaders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/http/context.h"
#include "lib/sql/sqlite.h"
#include "server/base/helpers.h"
#include "server/mail/mail.h"
#include "server/sharing/sharing.h"
#include "tests/support/log_capture.h"
#include "tests/support/outbox.h"
#include "tests/support/smtpd.h"

namespace lumbra {
namespace {

using test::Answer;

// There is no trailing slash here, while sharingApp configures this address with one. The expected
// links are built as base + "/d/" + id, so a doubled slash in a mailed link would fail the
// comparison.
constexpr const char* base = "https://files.example.test";

// Sends the body text as given, so a test can also post broken JSON. A null key leaves out the
// X-API-Key header, which is how a caller without a login is made.
Answer call(test::TestApp& t, const std::string& method, const std::string& path, const std::string& body,
            const char* key = nullptr) {
  test::HttpRequest req;
  req.method = method;
  req.url = t.url(path);
  req.headers = {{"Content-Type", "application/json"}};
  if (key) req.headers.push_back({"X-API-Key", key});
  req.body = body;
  req.sendBody = true;
  return test::answerOf(test::http(req));
}

// Hands back the answer without checking it, because the tests use it for refusals as well as for
// successes. Calling it again for the same resource changes the stored flags.
Answer subscribe(test::TestApp& t, const std::string& id, bool onUpload, bool onDownload, const char* key) {
  return call(t, "PUT", "/api/share/subscription",
              json::dump(json::Value{{"resourceID", id}, {"onUpload", onUpload}, {"onDownload", onDownload}}), key);
}

// No key goes along: the token from the download answer is all that the caller shows for itself.
Answer receipt(test::TestApp& t, const std::string& id, const std::string& token, const std::string& event) {
  return call(t, "POST", "/api/share/receipt",
              json::dump(json::Value{{"fileId", id}, {"token", token}, {"event", event}}));
}

// The event rows of a resource, as "event" texts in name order.
std::vector<std::string> events(test::TestApp& t, const std::string& id) {
  std::vector<std::string> out;
  // Sorting by name keeps the comparisons independent of the order in which the events were
  // recorded.
  auto rows = t.app().db()->query("SELECT event FROM share_events WHERE resource_id = ? ORDER BY event", id);
  // An EXPECT, since the fatal ASSERT macros cannot be used in a function that returns a value. A
  // failed query is reported here and then reads as an empty list.
  EXPECT_TRUE(rows);
  if (rows) {
    for (const auto& r : *rows) out.push_back(r.text(0));
  }
  return out;
}

// The events once there are at least n of them, or as they are after a
// bounded wait: a download books "download-served" after its last byte
// went out, so the client can be done before the row is written.
std::vector<std::string> eventsReaching(test::TestApp& t, const std::string& id, size_t n) {
  // Waits for at most 1000 sleeps of 10 ms, about ten seconds plus the queries. Running out of
  // time is no failure here: the caller sees it when the returned list is compared.
  for (int i = 0; i < 1000 && events(t, id).size() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return events(t, id);
}

// Gives the time stored with the event, which the mail is expected to quote. A failed query and a
// missing row both give an empty text.
std::string eventTime(test::TestApp& t, const std::string& id, const std::string& event) {
  auto row = t.app().db()->queryRow("SELECT created_at FROM share_events WHERE resource_id = ? AND event = ?", id, event);
  return row && *row ? (*row)->text(0) : "";
}

// Mail configured, owner key1 an account's key; key2 a key of no account.
std::unique_ptr<test::TestApp> sharingApp(const test::Smtpd& smtpd, std::map<std::string, std::string> extra = {}) {
  // Just the port is taken from the mail server. The tests declare the server before the app, so
  // it is destroyed after the app that sends to it.
  auto env = test::smtpEnv(smtpd.port());
  env["LUMBRA_BASE_URL"] = std::string(base) + "/";
  // The extra settings go in last, so a test can override the mail settings and the base address
  // as well as add its own.
  for (auto& [k, v] : extra) env[k] = v;
  auto t = test::newTransferApp(env);
  test::linkAccount(*t, "key1", "acct1", "owner@example.test");
  return t;
}

test::HttpResponse download(test::TestApp& t, const std::string& id,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  return test::httpGet(t.url("/d/" + id), std::move(headers));
}

// The whole expected mail text: name, blank line, sentence, link, event time, blank line and
// closing note. The time comes from the event row, so comparing bodies also proves that mail and
// row carry the same time.
std::string mailBody(const std::string& name, const std::string& line, const std::string& link, const std::string& at) {
  return name + "\n\n" + line + "\n" + link + "\n" + at + "\n\n每个分享仅通知首次同类事件。";
}

TEST(ShareSubscription, WhoMaySubscribe) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = sharingApp(smtpd);
  // Three uploads that differ in their uploader: the account's key, a key without an account, and
  // no key at all.
  const std::string mine = test::finishedUpload(*t, "mine.txt", "abc", test::ownerKey);
  const std::string theirs = test::finishedUpload(*t, "theirs.txt", "abc", test::otherKey);
  const std::string anonymous = test::finishedUpload(*t, "anon.txt", "abc", nullptr);

  // Each row is meant to reach one particular refusal. The last one subscribes with the key that
  // made the upload, so ownership holds and the missing account is what stops it. An unknown
  // resource and someone else's upload get the same status and text, so the answer does not tell
  // them apart.
  struct Case {
    std::string name, id;
    const char* key;
    long status;
    std::string message;
  } cases[] = {
      {"no key", mine, nullptr, 401, "邮件通知需要先登录"},
      {"unknown key", mine, "no-such-key", 401, "邮件通知需要先登录"},
      {"no such resource", "nothing", test::ownerKey, 403, "只能设置自己上传内容的通知"},
      {"someone else's upload", theirs, test::ownerKey, 403, "只能设置自己上传内容的通知"},
      {"anonymous upload", anonymous, test::ownerKey, 403, "只能设置自己上传内容的通知"},
      {"key of no account", theirs, test::otherKey, 400, "邮件通知需要邮箱注册账户"},
  };
  for (const Case& c : cases) {
    Answer a = subscribe(*t, c.id, true, true, c.key);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.body;
    // A missing message reads as an empty text and fails the comparison.
    EXPECT_EQ(a.body.value("message", ""), c.message) << c.name;
  }
  // The JSON is cut off after the colon. The key is a good one, so the 400 comes from the body.
  EXPECT_EQ(call(*t, "PUT", "/api/share/subscription", "{\"resourceID\":", test::ownerKey).status, 400);

  // Without mail only a subscription that mails nothing can be made.
  ::unsetenv("LUMBRA_SMTP_HOST");
  // The app is already running when the variable is removed, so this 503 also shows that the mail
  // setting is looked at after the start.
  Answer off = subscribe(*t, mine, false, true, test::ownerKey);
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body.value("message", ""), "此服务器尚未配置邮件通知");
  // With both flags off the same server accepts the subscription, and it answers with the address
  // of the account, which the request did not contain.
  Answer quiet = subscribe(*t, mine, false, false, test::ownerKey);
  ASSERT_EQ(quiet.status, 200) << quiet.raw.body;
  EXPECT_EQ(quiet.body, (json::Value{{"success", true}, {"email", "owner@example.test"}}));
  // The sum is a short way to check both flags: it is 0 when neither is set.
  EXPECT_EQ(test::queryInt(*t, "SELECT on_upload + on_download FROM share_subscriptions WHERE resource_id = ?", mine),
            0);
  // A stored subscription with its flags off must not react to a download: no event row and no
  // mail.
  EXPECT_EQ(download(*t, mine).status, 200);
  EXPECT_TRUE(events(*t, mine).empty());
  EXPECT_TRUE(test::outbox(t->app()).empty());
}

TEST(ShareSubscription, FinishedFileMailsUploadCompletedOnce) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = sharingApp(smtpd);
  // The upload is finished before anyone subscribes, so the upload-completed event has to be
  // raised by the subscribe call itself.
  const std::string id = test::finishedUpload(*t, "report.pdf", "pdf bytes", test::ownerKey);
  ASSERT_EQ(subscribe(*t, id, true, false, test::ownerKey).status, 200);

  auto rows = test::outbox(t->app());
  ASSERT_EQ(rows.size(), 1u);
  // The mail's id is a hash of resource and event kind, so a second mail of the same kind for this
  // file would have the same id.
  EXPECT_EQ(rows[0].id, hashString("share:" + id + ":upload-completed"));
  EXPECT_EQ(rows[0].owner, "key1");
  EXPECT_EQ(rows[0].recipient, "owner@example.test");
  EXPECT_EQ(rows[0].subject, "Lumbra · 上传完成");
  // Read back from the event row, because the test cannot know the exact time beforehand.
  const std::string at = eventTime(*t, id, "upload-completed");
  EXPECT_EQ(rows[0].body, mailBody("report.pdf", "文件已准备好，可以分享。", std::string(base) + "/d/" + id, at));
  EXPECT_EQ(rows[0].requestHash, hashString(rows[0].body));

  // Again, a replayed completion and a changed account address: nothing
  // more, and the recipient stays the first one.
  ASSERT_TRUE(t->app().db()->exec("UPDATE accounts SET email = 'new@example.test' WHERE id = 'acct1'"));
  // This second call also turns the download flag on. The checks below tell the two effects apart:
  // the flag is updated, the stored address is not.
  EXPECT_EQ(subscribe(*t, id, true, true, test::ownerKey).status, 200);
  EXPECT_EQ(test::complete(*t, {{"id", id}}, test::ownerKey).status, 200);
  EXPECT_EQ(test::outbox(t->app()).size(), 1u);
  EXPECT_EQ(test::queryText(*t, "SELECT email FROM share_subscriptions WHERE resource_id = ?", id),
            "owner@example.test");
  EXPECT_EQ(test::queryInt(*t, "SELECT on_download FROM share_subscriptions WHERE resource_id = ?", id), 1);

  // Sends directly instead of waiting for a background run, so the mail server's list can be read
  // right after it.
  t->app().mail().sendPendingNotification(http::BackgroundContext::instance());
  auto mail = smtpd.messages();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].rcptTos, std::vector<std::string>{"owner@example.test"});
  // The pattern starts with the blank line that ends the mail headers, so it proves that the body
  // begins with the file name. The line feeds of the stored body have become CRLF on the wire.
  EXPECT_NE(mail[0].data.find("\r\n\r\nreport.pdf\r\n\r\n文件已准备好，可以分享。\r\n"), std::string::npos)
      << mail[0].data;
}

TEST(ShareEvents, DownloadsMailOncePerKind) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = sharingApp(smtpd);
  const std::string data = "0123456789abcdef";
  // The test makes thirteen requests for this file: two ranges, one HEAD and ten full downloads.
  // The limit of 100 keeps it from getting in their way.
  const std::string id = test::finishedUpload(*t, "data.bin", data, test::ownerKey, {{"maxDownloads", 100}});

  // While the download flag is off, downloads record nothing.
  ASSERT_EQ(subscribe(*t, id, true, false, test::ownerKey).status, 200);
  // Four of the sixteen bytes are asked for. The answer is a normal 206, yet the upload event
  // stays the single one because the download flag is off.
  ASSERT_EQ(download(*t, id, {{"Range", "bytes=0-3"}}).status, 206);
  EXPECT_EQ(events(*t, id), std::vector<std::string>{"upload-completed"});

  ASSERT_EQ(subscribe(*t, id, true, true, test::ownerKey).status, 200);
  // A part from the start and a HEAD send no whole file.
  EXPECT_EQ(download(*t, id, {{"Range", "bytes=0-3"}}).status, 206);
  test::HttpRequest head;
  head.method = "HEAD";
  head.url = t->url("/d/" + id);
  EXPECT_EQ(test::http(head).status, 200);
  // The two requests since the flag went on have led to download-requested but not to
  // download-served, which needs the whole file to be sent.
  EXPECT_EQ(events(*t, id), (std::vector<std::string>{"download-requested", "upload-completed"}));
  // Ten complete downloads, to show that repeats add neither rows nor mails.
  for (int i = 0; i < 10; i++) {
    auto d = download(*t, id);
    ASSERT_EQ(d.status, 200);
    ASSERT_EQ(d.body, data);
  }
  // The served event is booked after the last byte went out.
  EXPECT_EQ(eventsReaching(*t, id, 3),
            (std::vector<std::string>{"download-requested", "download-served", "upload-completed"}));

  std::vector<std::string> subjects;
  for (const auto& r : test::outbox(t->app())) subjects.push_back(r.subject);
  EXPECT_EQ(subjects.size(), 3u);
  // Looks the subjects up one by one, so the test does not depend on the order of the outbox.
  auto has = [&](const std::string& s) { return std::find(subjects.begin(), subjects.end(), s) != subjects.end(); };
  EXPECT_TRUE(has("Lumbra · 有人请求下载"));
  EXPECT_TRUE(has("Lumbra · 下载数据已发送"));
  for (const auto& r : test::outbox(t->app())) {
    if (r.subject == "Lumbra · 下载数据已发送") {
      EXPECT_EQ(r.body, mailBody("data.bin", "服务器已发送下载数据，不代表接收方已保存或校验完成。",
                                 std::string(base) + "/d/" + id, eventTime(*t, id, "download-served")));
    }
  }
  // Five runs for three waiting mails leave room for a mistake to show: a mail sent twice would
  // raise the server's count above 3.
  for (int i = 0; i < 5; i++) t->app().mail().sendPendingNotification(http::BackgroundContext::instance());
  EXPECT_EQ(smtpd.messages().size(), 3u);
}

TEST(ShareEvents, SiteReachedThroughItsFiles) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = sharingApp(smtpd);
  test::RunningApp& a = t->app();
  const std::string file = test::finishedUpload(*t, "index.html", "<p>hi</p>", test::ownerKey);
  // The receipt table in a later test uses the same "st_" start for a site that does not exist.
  const std::string site = "st_docs00001";
  // The site is written straight to the database. Its api_key_id is key1, which makes the owner's
  // key its uploader, and total_size 9 is the length of the page uploaded above.
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO sites (id, token_hash, name, status, file_count, total_size, api_key_id, created_at, completed_at) "
      "VALUES (?, 'x', 'Docs', 'active', 1, 9, 'key1', ?, ?)",
      site, isoNow(), "2026-12-01T10:00:00Z"));
  // This row ties the file to the site. Through it a download of the file counts as a download
  // from the site.
  ASSERT_TRUE(
      a.db()->exec("INSERT INTO site_files (site_id, relative_path, file_id) VALUES (?, 'index.html', ?)", site, file));
  ASSERT_EQ(subscribe(*t, site, true, true, test::ownerKey).status, 200);

  auto d = download(*t, file);
  ASSERT_EQ(d.status, 200);
  const std::string fileToken = d.header("Lumbra-Receipt-Token");
  // The file's own receipt is accepted although nobody subscribed to the file, but it is not
  // passed on: the site's list below has no download-reported-complete.
  EXPECT_EQ(receipt(*t, file, fileToken, "download-reported-complete").status, 200);
  EXPECT_EQ(eventsReaching(*t, site, 3),
            (std::vector<std::string>{"download-requested", "download-served", "upload-completed"}));
  EXPECT_TRUE(events(*t, file).empty());  // the file itself has no subscription

  // The result holds a token and a flag. The flag has to be checked as well, since a call without
  // an error can still say that there is no receipt.
  auto given = a.sharing().siteReceipt(http::BackgroundContext::instance(), site);
  ASSERT_TRUE(given) << given.error().message();
  auto [siteToken, ok] = *given;
  ASSERT_TRUE(ok);
  EXPECT_NE(siteToken, fileToken);
  EXPECT_EQ(receipt(*t, site, siteToken, "download-reported-complete").status, 200);
  // The names are sorted, and "download-reported-complete" comes before "download-requested"
  // because p precedes q, so the new event is the first entry.
  EXPECT_EQ(events(*t, site).front(), "download-reported-complete");

  const std::string link = std::string(base) + "/sites/" + site + "/";
  // Bodies are matched by subject, in whatever order the outbox returns them. The download-served
  // mail has no branch here and is covered by the count of four below.
  for (const auto& r : test::outbox(a)) {
    if (r.subject == "Lumbra · 上传完成") {
      EXPECT_EQ(r.body, mailBody("Docs", "文件已准备好，可以分享。", link, eventTime(*t, site, "upload-completed")));
    } else if (r.subject == "Lumbra · 有人请求下载") {
      EXPECT_EQ(r.body, mailBody("Docs", "目录中的一个文件：已请求文件下载，不代表已完整接收。 整个目录尚未确认完成。",
                                 link, eventTime(*t, site, "download-requested")));
    } else if (r.subject == "Lumbra · 客户端报告下载完成") {
      EXPECT_EQ(r.body, mailBody("Docs", "接收客户端报告已完成下载和文件校验；这不是身份认证的签收凭证。", link,
                                 eventTime(*t, site, "download-reported-complete")));
    }
  }
  EXPECT_EQ(test::outbox(a).size(), 4u);

  // A site that is not active has no receipt.
  ASSERT_TRUE(a.db()->exec("UPDATE sites SET status = 'preparing' WHERE id = ?", site));
  // The same token was accepted a moment ago, so the changed status is what refuses it.
  EXPECT_EQ(receipt(*t, site, siteToken, "download-requested").status, 403);
}

TEST(ShareReceipt, AcceptedOnceHandedBackTamperedRefused) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  // Declared outside the block so that the directory outlives the first app and the second one can
  // open the same data.
  test::TempDir data;
  std::string token, id, other;
  {
    test::TestApp t({{"LUMBRA_BASE_URL", base}}, {}, data.path());
    // This app is set up by hand on a given directory, so its two keys have to be inserted too.
    // Requests carry the key itself, while the table holds its hash.
    for (auto [kid, key] : {std::pair{"key1", test::ownerKey}, std::pair{"key2", test::otherKey}}) {
      ASSERT_TRUE(t.app().db()->exec(
          "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES (?, 'k', 'ke', ?, ?)", kid,
          hashString(key), isoNow()));
    }
    // This has to come before the subscription below: with a flag on and no mail configured,
    // subscribing answers 503.
    for (const auto& [k, v] : test::smtpEnv(smtpd.port())) ::setenv(k.c_str(), v.c_str(), 1);
    test::linkAccount(t, "key1", "acct1", "owner@example.test");
    id = test::finishedUpload(t, "r.txt", "receipt me", test::ownerKey);
    other = test::finishedUpload(t, "o.txt", "other file", test::ownerKey);
    // The upload flag is off, so the event lists below hold nothing but download events.
    ASSERT_EQ(subscribe(t, id, false, true, test::ownerKey).status, 200);
    auto d = download(t, id);
    ASSERT_EQ(d.status, 200);
    token = d.header("Lumbra-Receipt-Token");
    ASSERT_EQ(token.size(), 64u);
    ASSERT_EQ(eventsReaching(t, id, 2), (std::vector<std::string>{"download-requested", "download-served"}));
    // The token can be worked out again from the file's record, so it belongs to the file and not
    // to one particular download.
    EXPECT_EQ(token, t.app().sharing().receiptToken(*getFile(http::BackgroundContext::instance(), *t.app().db(), id)));

    std::string tampered = token;
    // Picks a character that differs from the present one whatever it is. The length stays 64, so
    // the content alone is wrong.
    tampered[10] = tampered[10] == 'a' ? 'b' : 'a';
    const std::string otherToken = download(t, other).header("Lumbra-Receipt-Token");
    // Bad tokens and missing resources share one status and text. The last two rows carry the
    // right token and fail on the event: download-served is booked by the server itself and cannot
    // be reported by a downloader.
    struct Case {
      std::string name, id, token, event;
      long status;
      std::string message;
    } cases[] = {
        {"tampered", id, tampered, "download-reported-complete", 403, "无效的下载回执"},
        {"shorter", id, token.substr(0, 63), "download-reported-complete", 403, "无效的下载回执"},
        {"longer", id, token + "0", "download-reported-complete", 403, "无效的下载回执"},
        {"another file's token", id, otherToken, "download-reported-complete", 403, "无效的下载回执"},
        {"no such file", "nosuchfile", token, "download-reported-complete", 403, "无效的下载回执"},
        {"no such site", "st_nothing", token, "download-reported-complete", 403, "无效的下载回执"},
        {"served is not reported", id, token, "download-served", 400, "无效事件"},
        {"unknown event", id, token, "opened", 400, "无效事件"},
    };
    for (const Case& c : cases) {
      Answer a = receipt(t, c.id, c.token, c.event);
      EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.body;
      EXPECT_EQ(a.body.value("message", ""), c.message) << c.name;
    }
    EXPECT_EQ(call(t, "POST", "/api/share/receipt", "[", nullptr).status, 400);
    // None of the refused receipts left a row; the two events are those of the download.
    EXPECT_EQ(events(t, id).size(), 2u);

    Answer good = receipt(t, id, token, "download-reported-complete");
    ASSERT_EQ(good.status, 200) << good.raw.body;
    EXPECT_EQ(good.body, (json::Value{{"success", true}}));
    // Handing the same receipt in again is answered as a success, but the lists below show that it
    // adds neither an event nor a mail.
    EXPECT_EQ(receipt(t, id, token, "download-reported-complete").status, 200);
    EXPECT_EQ(events(t, id),
              (std::vector<std::string>{"download-reported-complete", "download-requested", "download-served"}));
    EXPECT_EQ(test::outbox(t.app()).size(), 3u);

    // An expired file takes no receipt.
    ASSERT_TRUE(t.app().db()->exec("UPDATE files SET expires_at = ? WHERE id = ?", "2020-01-01T00:00:00Z", other));
    EXPECT_EQ(receipt(t, other, otherToken, "download-requested").status, 403);
  }
  // Another administrator token: every earlier receipt is refused.
  test::TestApp again(test::ExistingDataDir(data.path()), {{"LUMBRA_ADMIN_TOKEN", "another-admin-token-9876543210"}});
  EXPECT_EQ(receipt(again, id, token, "download-requested").status, 403);
  // The file is still found and still gets a token of full length, so the old receipt failed on
  // its value and not on a lost record.
  EXPECT_EQ(again.app().sharing().receiptToken(*getFile(http::BackgroundContext::instance(), *again.app().db(), id)).size(), 64u);
}

TEST(ShareEvents, OverTheHourlyLimitTheEventStaysTheMailIsDropped) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = sharingApp(smtpd, {{"LUMBRA_NOTIFICATION_HOURLY_LIMIT", "2"}});
  const std::string id = test::finishedUpload(*t, "a.txt", "limit me", test::ownerKey);
  ASSERT_EQ(subscribe(*t, id, true, true, test::ownerKey).status, 200);  // upload-completed
  ASSERT_EQ(download(*t, id).status, 200);                               // requested and served
  // Waiting for the third event comes first, since otherwise the outbox might be counted before
  // the last event had its chance to add a mail.
  EXPECT_EQ(eventsReaching(*t, id, 3).size(), 3u);
  EXPECT_EQ(test::outbox(t->app()).size(), 2u);
}

// No answer waits on an event: a statement of it that fails is logged as a
// warning naming what it was for, the request that raised it answers as
// it would have, and the next raise (the fault gone) records and mails it.
TEST(ShareEvents, AFailedReadOrRecordIsLoggedAndTheAnswerStands) {
  test::Smtpd smtpd({.mode = "plain"}, nullptr);
  auto t = sharingApp(smtpd);
  struct Case {
    std::string name;
    std::string statement;  // a part of the text of the statement that fails
    std::string write;      // what the warning names
  };
  // The rows follow the way of an event: reading the file's status, finding the subscriptions,
  // writing the row. Each names a piece of SQL to fail and the text expected in the warning.
  for (const Case& c : {Case{"status of the finished file", "SELECT status = 'done' FROM files",
                             "share event of a finished upload (status read)"},
                        Case{"subscriptions", "FROM share_subscriptions s ", "share event (subscriptions read)"},
                        Case{"event row", "INSERT INTO share_events", "share event (event row)"}}) {
    SCOPED_TRACE(c.name);
    const std::string id = test::finishedUpload(*t, "f.txt", "bytes of " + c.name, test::ownerKey);
    // A new capture for each case, so a warning from an earlier case cannot satisfy this one.
    test::LogCapture logs(t->app().log());
    // Set after the upload, so the fault can hit the subscribe request but not the preparation.
    // Statements without the given text get nullopt and run normally.
    t->app().db()->setFault([&](std::string_view sql) -> std::optional<Error> {
      if (sql.find(c.statement) != std::string_view::npos) return Error("disk I/O error (injected)");
      return std::nullopt;
    });
    auto answer = subscribe(*t, id, true, false, test::ownerKey);
    // Cleared before the checks and the second attempt, and before c, which the function holds by
    // reference, goes out of scope.
    t->app().db()->setFault({});
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(events(*t, id).empty());
    EXPECT_NE(logs.all().find("WARN best-effort write failed write=\"" + c.write + "\""), std::string::npos)
        << logs.all();
    EXPECT_NE(logs.all().find("disk I/O error (injected)"), std::string::npos) << logs.all();
    // The failed attempt left no row behind, so the same call can raise the event again and this
    // time it is kept.
    ASSERT_EQ(subscribe(*t, id, true, false, test::ownerKey).status, 200);
    EXPECT_EQ(events(*t, id), std::vector<std::string>{"upload-completed"});
  }
}

}  // namespace
}  // namespace lumbra
