// The SMTP mailer: the message it writes, the readiness rule, delivery to
// the real aiosmtpd server over STARTTLS, implicit TLS and plain TCP with
// AUTH PLAIN, and every failure text, against aiosmtpd told to misbehave
// and against a scripted peer that shows exactly what went over the wire.
#include <gtest/gtest.h>

#include <thread>

#include "lib/http/context.h"
#include "server/mail/mail_config.h"
#include "tests/support/smtpd.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;
using test::ScriptedSMTP;

// The exact message expected for code 042917 with a validity of 600 s; a test that compares with
// it must send those values. The subject is an encoded word because it holds non-ASCII text, while
// the body stays raw UTF-8 under the 8bit encoding.
const std::string codeMail =
    "From: \"Lumbra\" <noreply@example.test>\r\n"
    "To: user@example.test\r\n"
    "Subject: =?UTF-8?B?THVtYnJhIOeZu+W9lemqjOivgeeggSAwNDI5MTc=?=\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "验证码：042917\r\n有效期 10 分钟。\r\n";

// The default notification as it crosses the wire, with the leading dot of its last line doubled.
// Tests that see the message before stuffing, or after the server has undone it, replace "..four"
// by ".four" first.
const std::string noticeMail =
    "From: \"Lumbra\" <noreply@example.test>\r\n"
    "To: user@example.test\r\n"
    "Subject: Your file is ready\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "one\r\ntwo\r\nthree\r\n..four\r\n";

// Gives settings that are valid apart from what the caller passes in. The port parameter is 16
// bits wide, so a value such as 65536 can only be set on the returned struct, as
// RefusesBeforeConnecting does.
MailSettings settingsFor(const std::string& host, uint16_t port, const std::string& tls, const std::string& user = "",
                         const std::string& password = "") {
  return {.SMTPHost = host,
          .SMTPPort = port,
          .SMTPUser = user,
          .SMTPPassword = password,
          .SMTPTLS = tls,
          .From = "Lumbra <noreply@example.test>"};
}

// The default text mixes bare LF with CRLF, has no final line break and starts its last line with
// a dot, so one mail exercises both line-ending repair and dot-stuffing. It and noticeMail must be
// changed together. Note that the recipient comes last here but before the subject in
// SendNotification.
Result<void> notify(smtpAdminMailer& m, const std::string& subject = "Your file is ready",
                    const std::string& text = "one\ntwo\r\nthree\n.four", const std::string& to = "user@example.test") {
  return m.SendNotification(http::BackgroundContext::instance(), to, subject, text, "key-1");
}

// Turns success into "ok", so that the tables can hold results and failure texts in one column.
std::string errorOf(const Result<void>& r) { return r ? "ok" : r.error().message(); }

// Minutes are whole and rounded down: 599 s gives 9, 90 s gives 1, and 30 s gives 0 rather than
// being raised to 1.
TEST(SMTPMailer, CodeText) {
  struct Case {
    std::chrono::nanoseconds validity;
    std::string text;
  } cases[] = {
      {600s, "验证码：123456\r\n有效期 10 分钟。"},
      {90s, "验证码：123456\r\n有效期 1 分钟。"},
      {30s, "验证码：123456\r\n有效期 0 分钟。"},
      {599s, "验证码：123456\r\n有效期 9 分钟。"},
  };
  for (const auto& c : cases) EXPECT_EQ(smtpCodeText("123456", c.validity), c.text);
  EXPECT_EQ(smtpCodeSubject("123456"), "Lumbra 登录验证码 123456");
}

// Checks the message builder alone, without a server. Its output has CRLF line ends throughout and
// a final line break, but dots are not yet doubled.
TEST(SMTPMailer, MessageBytes) {
  auto code = smtpMessage("Lumbra <noreply@example.test>", "user@example.test", smtpCodeSubject("042917"),
                          smtpCodeText("042917", 600s));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, codeMail);
  // The sender is rewritten into mailbox form; the dots are stuffed later.
  auto notice = smtpMessage("  Lumbra   <noreply@example.test> ", "user@example.test", "Your file is ready",
                            "one\ntwo\r\nthree\n.four");
  ASSERT_TRUE(notice);
  // Six characters, "..four", are swapped for five, because the shared constant holds the stuffed
  // form.
  EXPECT_EQ(*notice, std::string(noticeMail).replace(noticeMail.find("..four"), 6, ".four"));
  auto bare = smtpMessage("noreply@example.test", "a@b.test", "s", "t");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->starts_with("From: <noreply@example.test>\r\nTo: a@b.test\r\n")) << *bare;
  // A display name that is already an encoded word must come out unchanged, not encoded a second
  // time.
  auto named = smtpMessage("=?UTF-8?B?5paH5Lu25bey5bCx57uq?= <a@b.test>", "c@d.test", "s", "t");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->starts_with("From: =?UTF-8?B?5paH5Lu25bey5bCx57uq?= <a@b.test>\r\n")) << *named;
  // The sender must be a single mailbox; a list of two gives an error instead of a message.
  EXPECT_FALSE(smtpMessage("a@b.test, c@d.test", "c@d.test", "s", "t"));
}

// An IPv6 address needs brackets, as its own colons could not be told from the one before the
// port.
TEST(SMTPMailer, DialAddress) {
  EXPECT_EQ(smtpDialAddress("::1", 2525), "[::1]:2525");
  EXPECT_EQ(smtpDialAddress("smtp.example.test", 587), "smtp.example.test:587");
}

// The rows fall into two groups. Bad settings make the mailer unready, whereas a bad recipient or
// subject is only found when sending, so readiness stays true there. Both groups end in the same
// error text. The line-break rows matter because such text would otherwise add SMTP commands or
// mail headers of its own.
TEST(SMTPMailer, RefusesBeforeConnecting) {
  ScriptedSMTP peer("220 x\r\n", ScriptedSMTP::standard({}));
  struct Case {
    std::string name;
    std::function<void(MailSettings&)> change;
    std::string to = "user@example.test", subject = "Subject";
    bool ready = false;
  } cases[] = {
      {"port 0", [](MailSettings& s) { s.SMTPPort = 0; }},
      {"port 65536", [](MailSettings& s) { s.SMTPPort = 65536; }},
      {"host with a line break", [](MailSettings& s) { s.SMTPHost = "127.0.0.1\r\nRCPT TO:<x@y>"; }},
      {"empty host", [](MailSettings& s) { s.SMTPHost = ""; }},
      {"two senders", [](MailSettings& s) { s.From = "a@example.test, b@example.test"; }},
      {"no sender", [](MailSettings& s) { s.From = ""; }},
      {"sender with a line break", [](MailSettings& s) { s.From = "a@example.test\n"; }},
      {"transport in capitals", [](MailSettings& s) { s.SMTPTLS = "STARTTLS"; }},
      {"unknown transport", [](MailSettings& s) { s.SMTPTLS = "ssl"; }},
      {"recipient with a display name", [](MailSettings&) {}, "User <user@example.test>", "Subject", true},
      {"recipient without @", [](MailSettings&) {}, "user", "Subject", true},
      {"recipient with a line break", [](MailSettings&) {}, "user@example.test\r\nDATA", "Subject", true},
      {"subject with a line break", [](MailSettings&) {}, "user@example.test", "Hi\r\nBcc: x@y.test", true},
      {"subject with a lone LF", [](MailSettings&) {}, "user@example.test", "Hi\nthere", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from settings that would work against the live peer and then spoils one
    // thing, so the refusal can only come from that change.
    MailSettings s = settingsFor("127.0.0.1", peer.port(), "none");
    c.change(s);
    smtpAdminMailer m(s);
    EXPECT_EQ(m.NotificationReady(), c.ready);
    EXPECT_EQ(errorOf(notify(m, c.subject, "text", c.to)), "invalid SMTP configuration or message");
  }
  // Most rows still point at the peer, so a count of zero shows that the checks run before any
  // connection is opened.
  EXPECT_EQ(peer.connections(), 0);
}

// Sends a code and a notification through each transport and compares what the server stored with
// the shared constants. The password holds a space and a non-ASCII letter, so a login succeeds
// only if its bytes arrive unaltered.
TEST(SMTPMailer, DeliversInEveryMode) {
  test::TestCA ca;
  test::TrustCA trust(ca);
  struct Case {
    std::string name, serverMode, host, tls, user;
  } cases[] = {
      {"starttls with a login, by name", "starttls", "localhost", "starttls", "test"},
      {"starttls without a login", "starttls", "127.0.0.1", "starttls", ""},
      {"implicit tls with a login", "tls", "127.0.0.1", "tls", "test"},
      {"plain to loopback with a login", "plain", "127.0.0.1", "none", "test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Smtpd server({.mode = c.serverMode, .user = "test", .password = "p@ss wörd"}, &ca);
    smtpAdminMailer m(settingsFor(c.host, server.port(), c.tls, c.user, "p@ss wörd"));
    ASSERT_TRUE(m.NotificationReady());
    auto code = m.SendCode("user@example.test", "042917", 600s);
    ASSERT_TRUE(code) << code.error().message();
    auto note = notify(m);
    ASSERT_TRUE(note) << note.error().message();
    auto got = server.messages();
    // Must stop the test on failure, since both messages are indexed below.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, codeMail);
    // The server undid the dot-stuffing: the body's ".four" came through whole.
    EXPECT_EQ(got[1].data, std::string(noticeMail).replace(noticeMail.find("..four"), 6, ".four"));
    for (const auto& g : got) {
      EXPECT_EQ(g.mailFrom, "noreply@example.test");
      // Both options appear because this server offers both extensions. The scripted peer in
      // OnTheWire offers only 8BITMIME, and there the MAIL command carries no SMTPUTF8.
      EXPECT_EQ(g.mailOptions, (std::vector<std::string>{"BODY=8BITMIME", "SMTPUTF8"}));
      EXPECT_EQ(g.rcptTos, std::vector<std::string>{"user@example.test"});
      EXPECT_EQ(g.tls, c.tls != "none");
      // For the row without a login the user is empty, which is also what the server reports when
      // nobody has logged in, even though it has an account set up.
      EXPECT_EQ(g.login, c.user);
      EXPECT_EQ(g.helo, "localhost");
    }
  }
}

// The error text names the stage at which the dialogue ended, not the cause: a connection dropped
// at MAIL reads the same as a refused sender. With implicit TLS the handshake comes before the
// greeting, so a certificate failure is reported as a failed greeting, while under STARTTLS it has
// its own text.
TEST(SMTPMailer, ServerFailures) {
  test::TestCA ca;
  struct Case {
    std::string name;
    test::SmtpdOptions server;
    std::string tls, user, password;
    bool trust;
    std::string error;
  } cases[] = {
      {"sender refused", {.mode = "plain", .rejectSender = true}, "none", "", "", true, "SMTP sender rejected"},
      {"recipient refused", {.mode = "plain", .rejectRecipient = true}, "none", "", "", true,
       "SMTP recipient rejected"},
      {"dropped at MAIL", {.mode = "plain", .dropAt = "MAIL"}, "none", "", "", true, "SMTP sender rejected"},
      {"dropped at RCPT", {.mode = "starttls", .dropAt = "RCPT"}, "starttls", "", "", true, "SMTP recipient rejected"},
      {"dropped after the data", {.mode = "tls", .dropAt = "DATA"}, "tls", "", "", true, "SMTP delivery rejected"},
      {"wrong password", {.mode = "starttls", .user = "test", .password = "right"}, "starttls", "test", "wrong", true,
       "SMTP authentication failed"},
      {"wrong password in the clear", {.mode = "plain", .user = "test", .password = "right"}, "none", "test", "wrong",
       true, "SMTP authentication failed"},
      {"STARTTLS not offered", {.mode = "starttls", .noStartTLS = true}, "starttls", "test", "pw", true,
       "SMTP STARTTLS failed"},
      {"STARTTLS to an untrusted certificate", {.mode = "starttls"}, "starttls", "", "", false, "SMTP STARTTLS failed"},
      {"implicit TLS to an untrusted certificate", {.mode = "tls"}, "tls", "", "", false, "SMTP greeting failed"},
      {"implicit TLS to a plain server", {.mode = "plain"}, "tls", "", "", true, "SMTP greeting failed"},
      {"plain to an implicit-TLS server", {.mode = "tls"}, "none", "", "", true, "SMTP greeting failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional lets a row run without trusting the test authority. It ends with each pass of
    // the loop, so one row's trust is not carried into the next.
    std::optional<test::TrustCA> trust;
    if (c.trust) trust.emplace(ca);
    test::Smtpd server(c.server, &ca);
    smtpAdminMailer m(settingsFor("127.0.0.1", server.port(), c.tls, c.user, c.password));
    // A plain client and an implicit-TLS server each wait for the other to
    // speak; the caller's shorter deadline spares the test the full 20 s.
    http::DeadlineContext ctx(5s);
    // Calls the mailer directly because notify always passes the background context and could not
    // hand over this deadline.
    auto r = m.SendNotification(ctx, "user@example.test", "Your file is ready", "text", "key-1");
    EXPECT_EQ(errorOf(r), c.error);
    // Holds for the row dropped after the data too: a message reported as failed must not have
    // been kept by the server.
    EXPECT_TRUE(server.messages().empty());
  }
  // With nothing listening, the failure comes before any dialogue and has a text of its own,
  // distinct from a failed greeting.
  smtpAdminMailer refused(settingsFor("127.0.0.1", test::freePort(), "none"));
  EXPECT_EQ(errorOf(notify(refused)), "SMTP connection failed");
}

// The authority is trusted here, so the mismatch between the host and the names in the certificate
// is the only reason left for the failure.
TEST(SMTPMailer, CertificateNameIsChecked) {
  test::TestCA ca;
  test::TrustCA trust(ca);
  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  test::Smtpd server({.mode = "tls", .host = "127.0.0.2"}, &ca);
  smtpAdminMailer m(settingsFor("127.0.0.2", server.port(), "tls"));
  EXPECT_EQ(errorOf(notify(m)), "SMTP greeting failed");
  EXPECT_TRUE(server.messages().empty());
}

// What reached a scripted server: each case's answers, the mailer's
// result, and the exact bytes the server saw.
TEST(SMTPMailer, OnTheWire) {
  // Builds a responder that gives one chosen answer to lines starting with the verb and leaves the
  // rest to the standard dialogue. The strings are captured by value because the responder is kept
  // in the table and runs after this call has returned.
  auto with = [](std::string verb, std::string answer) {
    return [verb, answer](const std::string& line) {
      return line.starts_with(verb) ? answer : ScriptedSMTP::standard({"8BITMIME", "AUTH PLAIN"})(line);
    };
  };
  struct Case {
    std::string name, host;
    MailSettings settings;
    std::string greeting;
    ScriptedSMTP::Responder responder;
    std::string error, wire;
  } cases[] = {
      {"STARTTLS not offered: neither credentials nor message travel", "127.0.0.1",
       settingsFor("127.0.0.1", 0, "starttls", "user", "secret"), "220 x\r\n",
       ScriptedSMTP::standard({"8BITMIME", "AUTH PLAIN"}), "SMTP STARTTLS failed", "EHLO localhost\r\n"},
      {"STARTTLS refused", "127.0.0.1", settingsFor("127.0.0.1", 0, "starttls", "user", "secret"), "220 x\r\n",
       ScriptedSMTP::standard({"STARTTLS"}), "SMTP STARTTLS failed", "EHLO localhost\r\nSTARTTLS\r\n"},
      {"plain with a login to a host that is not a loopback name", "127.0.0.2",
       settingsFor("127.0.0.2", 0, "none", "user", "secret"), "220 x\r\n",
       ScriptedSMTP::standard({"8BITMIME", "AUTH PLAIN"}), "SMTP authentication failed", "EHLO localhost\r\n"},
      {"plain with a login to ::1", "::1", settingsFor("::1", 0, "none", "user", "secret"), "220 x\r\n",
       ScriptedSMTP::standard({"8BITMIME", "AUTH PLAIN"}), "ok",
       "EHLO localhost\r\nAUTH PLAIN AHVzZXIAc2VjcmV0\r\nMAIL FROM:<noreply@example.test> BODY=8BITMIME\r\n"
       "RCPT TO:<user@example.test>\r\nDATA\r\n" +
           noticeMail + ".\r\nQUIT\r\n"},
      {"login refused", "127.0.0.1", settingsFor("127.0.0.1", 0, "none", "user", "secret"), "220 x\r\n",
       with("AUTH", "535 5.7.8 no\r\n"), "SMTP authentication failed",
       "EHLO localhost\r\nAUTH PLAIN AHVzZXIAc2VjcmV0\r\n"},
      {"no login: no AUTH", "127.0.0.1", settingsFor("127.0.0.1", 0, "none"), "220 x\r\n",
       with("DATA", "554 no data\r\n"), "SMTP DATA failed",
       "EHLO localhost\r\nMAIL FROM:<noreply@example.test> BODY=8BITMIME\r\nRCPT TO:<user@example.test>\r\nDATA\r\n"},
      {"greeting refused", "127.0.0.1", settingsFor("127.0.0.1", 0, "none"), "554 busy\r\n",
       ScriptedSMTP::standard({}), "SMTP greeting failed", ""},
      {"EHLO and HELO refused", "127.0.0.1", settingsFor("127.0.0.1", 0, "none"), "220 x\r\n",
       [](const std::string&) -> std::string { return "500 no\r\n"; }, "SMTP greeting failed",
       "EHLO localhost\r\nHELO localhost\r\n"},
      {"HELO server", "127.0.0.1", settingsFor("127.0.0.1", 0, "none"), "220 x\r\n", with("EHLO", "500 no\r\n"), "ok",
       "EHLO localhost\r\nHELO localhost\r\nMAIL FROM:<noreply@example.test>\r\nRCPT TO:<user@example.test>\r\n"
       "DATA\r\n" +
           noticeMail + ".\r\nQUIT\r\n"},
      {"message refused", "127.0.0.1", settingsFor("127.0.0.1", 0, "none"), "220 x\r\n",
       with(".", "554 spam\r\n"), "SMTP delivery rejected",
       "EHLO localhost\r\nMAIL FROM:<noreply@example.test> BODY=8BITMIME\r\nRCPT TO:<user@example.test>\r\nDATA\r\n" +
           noticeMail + ".\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer listens on the row's own host, which must equal the host in the row's settings or
    // the mailer would dial elsewhere.
    ScriptedSMTP peer(c.greeting, c.responder, c.host);
    // The table holds port 0 because the real one is known only once the peer is running. Left at
    // 0, the settings would be refused before connecting.
    c.settings.SMTPPort = peer.port();
    smtpAdminMailer m(c.settings);
    EXPECT_EQ(errorOf(notify(m)), c.error);
    // A failed dialogue is closed; the peer has everything once it sees the end.
    for (int i = 0; i < 500 && peer.received().size() < c.wire.size(); i++) std::this_thread::sleep_for(10ms);
    // The loop above waits at most 500 times 10 ms, that is 5 s. If bytes are still missing then,
    // this comparison fails and shows which.
    EXPECT_EQ(peer.received(), c.wire);
  }
}

TEST(SMTPMailer, MessageWriteFails) {
  // The server hangs up right after inviting the data; a body far larger
  // than the socket buffers cannot be written.
  ScriptedSMTP peer("220 x\r\n", [](const std::string& line) {
    // Accepts the DATA command and closes at once, so the failure falls in the writing of the body
    // and not in the command before it.
    if (line == "DATA") return "354 go\r\n" + ScriptedSMTP::closeConnection;
    return ScriptedSMTP::standard({})(line);
  });
  smtpAdminMailer m(settingsFor("127.0.0.1", peer.port(), "none"));
  // 32 << 20 is 33,554,432 bytes. A short body could fit into the buffers and be written without
  // error, and the failure would then surface only at the final answer, under another text.
  EXPECT_EQ(errorOf(notify(m, "Big", std::string(32 << 20, 'x'))), "SMTP message write failed");
}

// The peer accepts the connection but sends no greeting, so only a cancellation or a time limit
// can end the wait. SendCode takes no context, which makes the last check run for as long as the
// mailer's own limit.
TEST(SMTPMailer, SilentServer) {
  ScriptedSMTP peer("", ScriptedSMTP::standard({}));
  smtpAdminMailer m(settingsFor("127.0.0.1", peer.port(), "none"));
  // The caller's cancellation ends the attempt.
  {
    http::CancelContext ctx;
    // Cancels from a second thread, because this one is blocked inside SendNotification. The 200
    // ms give the mailer time to connect and start waiting for the greeting.
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
    });
    auto r = m.SendNotification(ctx, "user@example.test", "s", "t", "");
    // The thread must be joined before the block ends: it uses ctx by reference, and destroying a
    // std::thread that is still joinable ends the program.
    canceller.join();
    EXPECT_EQ(errorOf(r), "SMTP greeting failed");
  }
  // Without one, the mailer's own deadline does.
  EXPECT_EQ(errorOf(m.SendCode("user@example.test", "123456", 600s)), "SMTP greeting failed");
}

}  // namespace
}  // namespace lumbra
