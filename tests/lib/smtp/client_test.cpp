// The SMTP client: the message pieces byte for byte, the dialogue against a
// scripted peer (what goes over the wire) and against the real aiosmtpd
// server over STARTTLS and implicit TLS with a CA made for the test.
#include <gtest/gtest.h>

#include <thread>

#include "lib/crypto/crypto.h"
#include "lib/http/context.h"
#include "lib/smtp/client.h"
#include "tests/support/smtpd.h"

namespace lumbra::smtp {
namespace {

using namespace std::chrono_literals;
using test::ScriptedSMTP;

// The count is in copies, not bytes: repeat("中", 15) gives 45 bytes, since the character takes
// three in UTF-8. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// One byte outside plain ASCII text puts the whole text into base64, the ASCII part with it, as
// "Zoë Ünicode" shows; a tab alone does not. The limit of 45 bytes follows from the word length:
// 45 bytes make 60 base64 characters, and the 12 of the wrapper bring the word to 72. Another
// three-byte character would make 64 + 12 = 76, one over the 75 allowed.
TEST(SMTPHeaderText, Table) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"ascii unchanged", "Your file is ready", "Your file is ready"},
      {"tab unchanged", "a\tb", "a\tb"},
      {"empty", "", ""},
      {"chinese", "Lumbra 登录验证码 123456", "=?UTF-8?B?THVtYnJhIOeZu+W9lemqjOivgeeggSAxMjM0NTY=?="},
      {"latin accents", "Zoë Ünicode", "=?UTF-8?B?Wm/DqyDDnG5pY29kZQ==?="},
      {"DEL is encoded", "a\x7f", "=?UTF-8?B?YX8=?="},
      {"control byte is encoded", "a\x01", "=?UTF-8?B?YQE=?="},
      // 45 bytes fill one word exactly; the 46th starts the next.
      {"fifteen CJK fill one word", repeat("中", 15),
       "=?UTF-8?B?5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit?="},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeHeaderText(c.in), c.out) << c.name;
}

// The leading "a" shifts the three-byte characters off the 45-byte boundary, so a splitter that
// only counted bytes would cut a character in two. The text has 1 + 120 + 7 = 128 bytes, which
// come out as words of 43, 45 and 40.
TEST(SMTPHeaderText, LongTextSplitsBetweenCharacters) {
  std::string text = "a" + repeat("验", 40) + " end é";
  std::string enc = encodeHeaderText(text);
  std::string joined;
  size_t pos = 0, words = 0;
  // Base64 has no space in its alphabet, so a space can only separate two words. The decoded
  // pieces are joined without it, as mail readers drop the white space between neighbouring
  // encoded words.
  while (pos < enc.size()) {
    size_t sp = enc.find(' ', pos);
    std::string word = enc.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
    pos = sp == std::string::npos ? enc.size() : sp + 1;
    words++;
    EXPECT_LE(word.size(), 75u) << word;
    ASSERT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
    // The prefix takes 10 characters and the closing "?=" another 2, hence the offset of 10 and
    // the length less 12. The check of both ends just above keeps this subtraction from wrapping
    // round.
    auto raw = crypto::decodeBase64Std(word.substr(10, word.size() - 12));
    ASSERT_TRUE(raw) << word;
    // Each word holds whole characters: it never starts with a continuation byte.
    EXPECT_NE(static_cast<unsigned char>((*raw)[0]) & 0xC0, 0x80u) << word;
    joined += *raw;
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(words, 3u);  // 1 + 14*3 = 43 bytes, then 15 characters, then the rest
}

// Without a display name the address stands alone, with no quotes or space before it. An encoded
// name is left unquoted on purpose, because an encoded word inside a quoted string is not decoded
// by readers.
TEST(SMTPMailbox, Table) {
  struct Case {
    std::string name, display, address, out;
  } cases[] = {
      {"bare address in angle brackets", "", "noreply@example.test", "<noreply@example.test>"},
      {"ascii name quoted", "Lumbra Mail", "noreply@example.test", "\"Lumbra Mail\" <noreply@example.test>"},
      {"quote and backslash escaped", "A \"B\" \\C", "a@b.test", "\"A \\\"B\\\" \\\\C\" <a@b.test>"},
      {"non-ascii name encoded", "文件服务", "a@b.test", "=?UTF-8?B?5paH5Lu25pyN5Yqh?= <a@b.test>"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMailbox(c.display, c.address), c.out) << c.name;
}

// A CR counts as a line end of its own unless an LF follows it. In "a\r\r\nb" the first CR becomes
// CR LF and the pair after it is kept, which gives two line ends. Text without a final line end
// does not gain one here; that is left to buildMessage and dotStuff.
TEST(SMTPMessage, LineEnds) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"lone LF", "a\nb", "a\r\nb"},
      {"CR LF kept", "a\r\nb", "a\r\nb"},
      {"mixed", "one\ntwo\r\nthree", "one\r\ntwo\r\nthree"},
      {"lone CR becomes a line end", "a\rb", "a\r\nb"},
      {"CR CR LF", "a\r\r\nb", "a\r\n\r\nb"},
      {"trailing LF", "a\n", "a\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLineEnds(c.in), c.out) << c.name;
}

// The sender comes in as a finished mailbox and goes out unchanged, while the subject passes
// through the header encoding and the body through the line-end rule. The body also gets a closing
// CR LF when its last line has none.
TEST(SMTPMessage, BuildsExactBytes) {
  EXPECT_EQ(buildMessage("\"Lumbra\" <noreply@example.test>", "user@example.test", "Ready", "one\ntwo\r\nthree"),
            "From: \"Lumbra\" <noreply@example.test>\r\n"
            "To: user@example.test\r\n"
            "Subject: Ready\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "one\r\ntwo\r\nthree\r\n");
  // An empty body still gets its closing CR LF. The three line ends at the tail are the end of the
  // last header, the blank line that ends the headers, and that one.
  EXPECT_EQ(buildMessage("<a@b.test>", "c@d.test", "验证", ""),
            "From: <a@b.test>\r\nTo: c@d.test\r\nSubject: =?UTF-8?B?6aqM6K+B?=\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\r\n");
}

// Lines of up to 998 octets travel as they are; one more octet and the
// text goes base64-encoded, since receivers refuse longer lines.
TEST(SMTPMessage, OverlongLinesAreSentBase64Encoded) {
  // The shared head stops short of the transfer encoding, the one header that differs between the
  // two halves of the test.
  const std::string head = "From: <a@b.test>\r\nTo: c@d.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: text/plain; charset=UTF-8\r\n";
  // The 998 are counted without the CR LF, so this line is exactly at the limit and the message
  // stays 8bit.
  const std::string fits = "x\n" + std::string(998, 'a') + "\ny";
  EXPECT_EQ(buildMessage("<a@b.test>", "c@d.test", "s", fits),
            head + "Content-Transfer-Encoding: 8bit\r\n\r\nx\r\n" + std::string(998, 'a') + "\r\ny\r\n");

  // A single line of 999 switches the whole body to base64, including the short lines around it.
  // The Chinese first line shows that bytes above 127 survive the trip.
  const std::string text = "第一行\n" + std::string(999, 'b') + "\nend";
  const std::string m = buildMessage("<a@b.test>", "c@d.test", "s", text);
  const std::string encodedHead = head + "Content-Transfer-Encoding: base64\r\n\r\n";
  // This has to be an ASSERT: the walk below starts at the offset where the head ends and makes
  // sense only if the head is really there.
  ASSERT_EQ(m.substr(0, encodedHead.size()), encodedHead);
  std::string joined;
  size_t at = encodedHead.size();
  // Takes the body apart line by line. A missing CR LF, also after the last line, stops the test,
  // and 76 is the MIME limit for a base64 line. The step of 2 skips the CR LF, so that joined
  // holds pure base64.
  while (at < m.size()) {
    size_t end = m.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at, 76u);
    joined += m.substr(at, end - at);
    at = end + 2;
  }
  auto decoded = crypto::decodeBase64Std(joined);
  ASSERT_TRUE(decoded);
  // Line ends are made CR LF and the closing one is added before the encoding, so the decoded
  // bytes equal what an 8bit body would have carried.
  EXPECT_EQ(*decoded, normalizeLineEnds(text) + "\r\n");
}

// The text first gets CR LF line ends and a closing one if it lacks it, then a dot at the start of
// a line is doubled, and last comes the line with the single dot that ends the data. The order
// matters: in "a\n.\nb" the dot is at the start of a line only once the lone LF counts as a line
// end. Empty text yields the final dot line alone, without a blank line before it.
TEST(SMTPMessage, DotStuffing) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"empty", "", ".\r\n"},
      {"plain lines", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"unterminated last line", "a\r\nb", "a\r\nb\r\n.\r\n"},
      {"leading dots doubled", ".a\r\n..b\r\nc.d\r\n.\r\n", "..a\r\n...b\r\nc.d\r\n..\r\n.\r\n"},
      {"a lone CR cannot hide an end of data", "a\r.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"a lone LF cannot hide an end of data", "a\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dotStuff(c.in), c.out) << c.name;
}

// An IPv6 address has colons of its own, so it needs the brackets to keep the port apart from it.
TEST(SMTPAddress, JoinHostPort) {
  EXPECT_EQ(joinHostPort("::1", 2525), "[::1]:2525");
  EXPECT_EQ(joinHostPort("smtp.example.test", 587), "smtp.example.test:587");
  EXPECT_EQ(joinHostPort("127.0.0.1", 25), "127.0.0.1:25");
}

// ---- the dialogue over the wire ----

std::string addr(const std::string& host, uint16_t port) { return joinHostPort(host, port); }

// Runs one whole session in the order SMTP demands and returns the first error. An empty user
// leaves out the login. The message has a line that starts with a dot, so the bytes on the wire
// also show that writeMessage does the stuffing.
Result<void> sendAll(Client& c, const std::string& address, const std::string& user = "") {
  if (auto r = c.dial(address); !r) return r;
  if (auto r = c.greeting(); !r) return r;
  if (auto r = c.hello("localhost"); !r) return r;
  if (!user.empty()) {
    if (auto r = c.authPlain(user, "secret"); !r) return r;
  }
  if (auto r = c.mail("from@example.test"); !r) return r;
  if (auto r = c.rcpt("to@example.test"); !r) return r;
  if (auto r = c.data(); !r) return r;
  if (auto r = c.writeMessage("Subject: x\r\n\r\n.hidden\r\n"); !r) return r;
  if (auto r = c.endData(); !r) return r;
  c.quit();
  return ok();
}

// The MAIL parameters appear only when the server has offered them. The first case offers AUTH
// PLAIN too, but has no user, so no AUTH line may be sent. In the third the credentials travel on
// the AUTH line itself, without a further exchange.
TEST(SMTPClient, DialogueOnTheWire) {
  struct Case {
    std::string name;
    std::vector<std::string> ext;
    std::string host, user;
    std::string wire;
  } cases[] = {
      {"extensions offered",
       {"8BITMIME", "SMTPUTF8", "AUTH PLAIN"},
       "127.0.0.1",
       "",
       "EHLO localhost\r\nMAIL FROM:<from@example.test> BODY=8BITMIME SMTPUTF8\r\nRCPT TO:<to@example.test>\r\n"
       "DATA\r\nSubject: x\r\n\r\n..hidden\r\n.\r\nQUIT\r\n"},
      {"nothing offered",
       {},
       "127.0.0.1",
       "",
       "EHLO localhost\r\nMAIL FROM:<from@example.test>\r\nRCPT TO:<to@example.test>\r\n"
       "DATA\r\nSubject: x\r\n\r\n..hidden\r\n.\r\nQUIT\r\n"},
      {"auth plain to a loopback name",
       {"AUTH PLAIN"},
       "127.0.0.1",
       "user",
       "EHLO localhost\r\nAUTH PLAIN AHVzZXIAc2VjcmV0\r\nMAIL FROM:<from@example.test>\r\nRCPT TO:<to@example.test>\r\n"
       "DATA\r\nSubject: x\r\n\r\n..hidden\r\n.\r\nQUIT\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSMTP peer("220 scripted.test ESMTP\r\n", ScriptedSMTP::standard(c.ext), c.host);
    http::CancelContext ctx;
    Client client(ctx);
    ASSERT_TRUE(sendAll(client, addr(c.host, peer.port()), c.user));
    // The server's verdict arrives only after QUIT was read.
    for (int i = 0; i < 500 && !peer.received().ends_with("QUIT\r\n"); i++) std::this_thread::sleep_for(10ms);
    // If QUIT has not come after 500 waits of 10 ms, about five seconds, the loop gives up and
    // this comparison fails, showing what did arrive.
    EXPECT_EQ(peer.received(), c.wire);
  }
}

TEST(SMTPClient, HeloWhenEhloIsRefused) {
  // Only EHLO is refused; other lines go on to the standard script, so HELO gets its usual answer.
  ScriptedSMTP peer("220 old.test\r\n", [](const std::string& line) -> std::string {
    if (line.starts_with("EHLO")) return "502 what\r\n";
    return ScriptedSMTP::standard({})(line);
  });
  http::CancelContext ctx;
  Client c(ctx);
  ASSERT_TRUE(c.dial(addr("127.0.0.1", peer.port())));
  ASSERT_TRUE(c.greeting());
  ASSERT_TRUE(c.hello("localhost"));
  ASSERT_TRUE(c.mail("a@b.test"));
  // MAIL goes out bare because a HELO reply announces no extensions. No waiting loop is needed as
  // it is after QUIT: mail returned success, so the peer has read the line and answered it.
  EXPECT_EQ(peer.received(), "EHLO localhost\r\nHELO localhost\r\nMAIL FROM:<a@b.test>\r\n");
}

// Checking the error alone would not be enough. Where a guard has to act before writing, the bytes
// the peer received are compared too, since an error returned after the command was sent would
// come too late.
TEST(SMTPClient, RefusalsAndGuards) {
  // STARTTLS not offered: the client sends nothing more.
  {
    ScriptedSMTP peer("220 x\r\n", ScriptedSMTP::standard({"8BITMIME"}));
    http::CancelContext ctx;
    Client c(ctx);
    ASSERT_TRUE(c.dial(addr("127.0.0.1", peer.port())));
    ASSERT_TRUE(c.greeting());
    ASSERT_TRUE(c.hello("localhost"));
    EXPECT_FALSE(c.startTLS({.serverName = "127.0.0.1"}));
    EXPECT_EQ(peer.received(), "EHLO localhost\r\n");
  }
  // Replies pipelined behind the STARTTLS answer were not sent by the TLS
  // server: the client stops instead of reading them as its answers.
  {
    // Both replies leave the peer in one string, so the 250 is already on its way in plain text
    // before TLS could begin.
    ScriptedSMTP peer("220 x\r\n", [](const std::string& line) {
      if (line == "STARTTLS") return std::string("220 go ahead\r\n250 injected\r\n");
      return ScriptedSMTP::standard({"STARTTLS"})(line);
    });
    http::CancelContext ctx;
    Client c(ctx);
    ASSERT_TRUE(c.dial(addr("127.0.0.1", peer.port())));
    ASSERT_TRUE(c.greeting());
    ASSERT_TRUE(c.hello("localhost"));
    auto r = c.startTLS({.serverName = "127.0.0.1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "smtp: data after STARTTLS reply");
    c.close();
    // Nothing follows the STARTTLS line, so the client did not begin a handshake either.
    EXPECT_EQ(peer.received(), "EHLO localhost\r\nSTARTTLS\r\n");
  }
  // Credentials never go in the clear to a host that is not a loopback name,
  // even when the address happens to be a local one.
  {
    // The peer does offer AUTH PLAIN, so the refusal below cannot come from a missing extension.
    ScriptedSMTP peer("220 x\r\n", ScriptedSMTP::standard({"AUTH PLAIN"}), "127.0.0.2");
    http::CancelContext ctx;
    Client c(ctx);
    ASSERT_TRUE(c.dial(addr("127.0.0.2", peer.port())));
    ASSERT_TRUE(c.greeting());
    ASSERT_TRUE(c.hello("localhost"));
    EXPECT_FALSE(c.authPlain("user", "secret"));
    EXPECT_EQ(peer.received(), "EHLO localhost\r\n");
  }
  // A line break cannot smuggle a second command.
  {
    ScriptedSMTP peer("220 x\r\n", ScriptedSMTP::standard({}));
    http::CancelContext ctx;
    Client c(ctx);
    ASSERT_TRUE(c.dial(addr("127.0.0.1", peer.port())));
    ASSERT_TRUE(c.greeting());
    ASSERT_TRUE(c.hello("localhost"));
    // Placed between "RCPT TO:<" and ">", this text would read as two complete commands, each with
    // its own recipient.
    EXPECT_FALSE(c.rcpt("a@b.test>\r\nRCPT TO:<c@d.test"));
    EXPECT_EQ(peer.received(), "EHLO localhost\r\n");
  }
  // Replies that are not SMTP.
  for (std::string greeting : {"HTTP/1.1 400 Bad Request\r\n", "554 go away\r\n", "220-a\r\n221 b\r\n"}) {
    // The three greetings fail for different reasons: the first has no reply code, the second has
    // a code that refuses service, and the third changes from 220 to 221 in the middle of a
    // multi-line reply, which must keep one code.
    ScriptedSMTP peer(greeting, ScriptedSMTP::standard({}));
    http::CancelContext ctx;
    Client c(ctx);
    ASSERT_TRUE(c.dial(addr("127.0.0.1", peer.port())));
    EXPECT_FALSE(c.greeting()) << greeting;
  }
}

// The peer accepts the connection and then says nothing, so greeting would wait for good. Only the
// context can end it, once by its deadline and once by a cancel from another thread, and the
// message tells which it was.
TEST(SMTPClient, SilentServerEndsWithTheContext) {
  ScriptedSMTP peer("", ScriptedSMTP::standard({}));
  {
    http::DeadlineContext ctx(200ms);
    Client c(ctx);
    ASSERT_TRUE(c.dial(addr("127.0.0.1", peer.port())));
    auto r = c.greeting();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("deadline"), std::string::npos) << r.error().message();
  }
  {
    http::CancelContext ctx;
    Client c(ctx);
    ASSERT_TRUE(c.dial(addr("127.0.0.1", peer.port())));
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    auto r = c.greeting();
    // The join comes before the ASSERT because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole process.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("canceled"), std::string::npos) << r.error().message();
  }
}

TEST(SMTPClient, ConnectionRefused) {
  http::CancelContext ctx;
  Client c(ctx);
  // The port was picked as a free one, so nothing should be listening there. The second address
  // fails for another reason: it has no port part at all.
  EXPECT_FALSE(c.dial(addr("127.0.0.1", test::freePort())));
  EXPECT_FALSE(c.dial("no-port"));
}

// ---- TLS against the real server ----

TEST(SMTPClientTLS, StartTLSAndImplicitTLS) {
  // One CA serves the whole table and has to outlive the servers, which are handed a pointer to
  // it.
  test::TestCA ca;
  struct Case {
    std::string mode, serverName;
    bool trustCA;
    bool ok;
  } cases[] = {
      {"starttls", "localhost", true, true},
      {"starttls", "127.0.0.1", true, true},
      {"tls", "127.0.0.1", true, true},
      {"tls", "localhost", true, true},
      {"starttls", "localhost", false, false},  // untrusted issuer
      {"tls", "127.0.0.1", false, false},
      {"tls", "other.example.test", true, false},  // name not in the certificate
      {"starttls", "127.0.0.2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.serverName + (c.trustCA ? " trusted" : " untrusted"));
    test::Smtpd server({.mode = c.mode, .user = "test", .password = "pw"}, &ca);
    http::CancelContext ctx;
    Client client(ctx);
    TLSOptions tls{.serverName = c.serverName, .caFile = c.trustCA ? ca.caFile() : ""};
    ASSERT_TRUE(client.dial(addr("127.0.0.1", server.port())));
    Result<void> r;
    if (c.mode == "tls") {
      // wrapTLS succeeds even in the cases with a bad certificate, and the failure shows at the
      // greeting, the first read. With STARTTLS it comes from startTLS itself. Therefore r is set
      // at a different step in each branch.
      ASSERT_TRUE(client.wrapTLS(tls));
      r = client.greeting();
      if (r) r = client.hello("localhost");
    } else {
      ASSERT_TRUE(client.greeting());
      ASSERT_TRUE(client.hello("localhost"));
      EXPECT_TRUE(client.extension("starttls"));
      // No second hello follows in this test, so authPlain has to work directly after startTLS
      // returns.
      r = client.startTLS(tls);
    }
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(client.tls());
    ASSERT_TRUE(client.authPlain("test", "pw"));
    ASSERT_TRUE(client.mail("from@example.test"));
    ASSERT_TRUE(client.rcpt("to@example.test"));
    ASSERT_TRUE(client.data());
    ASSERT_TRUE(client.writeMessage("Subject: hi\r\n\r\n.dot\r\n"));
    ASSERT_TRUE(client.endData());
    client.quit();
    auto got = server.messages();
    ASSERT_EQ(got.size(), 1u);
    // The line is back to a single dot: the client's stuffing was undone by a real server, so both
    // sides agree on it.
    EXPECT_EQ(got[0].data, "Subject: hi\r\n\r\n.dot\r\n");
    EXPECT_TRUE(got[0].tls);
    EXPECT_EQ(got[0].login, "test");
  }
}

// Neither connection names a CA file, so the trust has to come from the system's store. The same
// dial succeeds while the guard object lives and fails after its scope has ended, which shows that
// the setting is read anew for a later connection and not kept from the first one.
TEST(SMTPClientTLS, SystemTrustStoreHonoursSSLCertFile) {
  test::TestCA ca;
  test::Smtpd server({.mode = "tls"}, &ca);
  {
    test::TrustCA trust(ca);
    http::CancelContext ctx;
    Client c(ctx);
    ASSERT_TRUE(c.dial(addr("127.0.0.1", server.port())));
    ASSERT_TRUE(c.wrapTLS({.serverName = "127.0.0.1"}));
    EXPECT_TRUE(c.greeting());
  }
  http::CancelContext ctx;
  Client c(ctx);
  ASSERT_TRUE(c.dial(addr("127.0.0.1", server.port())));
  ASSERT_TRUE(c.wrapTLS({.serverName = "127.0.0.1"}));
  // As in the table above, wrapTLS still succeeds and the untrusted certificate shows only at the
  // first read.
  EXPECT_FALSE(c.greeting());
}

}  // namespace
}  // namespace lumbra::smtp
