// A small SMTP submission client over a TCP socket and OpenSSL, and the
// pure pieces of a plain-text UTF-8 message (header encoding, line-end
// normalisation, dot-stuffing).
//
// The client is one dialogue, driven a step at a time by its caller, so
// that the caller can tell which step failed: dial, optionally wrap in TLS
// at once (implicit TLS), read the greeting, introduce itself, STARTTLS,
// AUTH PLAIN, MAIL, RCPT, DATA, the message, the end of data, QUIT. Every
// read and write waits only while the context given at construction is
// live: a context with a deadline bounds the whole dialogue, and a
// cancelled one ends the step in progress at once (within a few
// milliseconds), after which the connection is closed.
//
// A Client is used by one thread; clients share nothing, any number may
// run at once. Errors carry a short description for logs and tests; they
// never hold credentials.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"

namespace lumbra::smtp {

// ---- message pieces ----

// A header value: unchanged when it holds only printable ASCII and tabs,
// else RFC 2047 B-encoded words in UTF-8 of at most 75 characters, split
// only between characters and joined by single blanks.
std::string encodeHeaderText(std::string_view text);

// The RFC 5322 mailbox form: "<address>", or the display name (quoted,
// or encoded words when it is not printable ASCII), a blank, "<address>".
std::string formatMailbox(std::string_view name, std::string_view address);

// Every line end made CR LF: CR LF and lone LF become CR LF, and a lone CR
// too, since SMTP allows CR and LF only as a pair and receivers disagree
// about what a bare one means.
std::string normalizeLineEnds(std::string_view text);

// The bytes of a plain-text UTF-8 message: From, To, Subject, MIME-Version,
// Content-Type, Content-Transfer-Encoding, an empty line, the normalised
// body and a final CR LF. fromHeader and to are written as given; the
// subject goes through encodeHeaderText. A body with a line over 998
// octets, which SMTP cannot carry, is sent base64-encoded instead.
std::string buildMessage(std::string_view fromHeader, std::string_view to, std::string_view subject,
                         std::string_view body);

// The data phase as it travels: a dot doubled at the start of every line,
// line ends normalised, the last line ended, and the closing ".\r\n".
std::string dotStuff(std::string_view message);

// ---- the dialogue ----

struct TLSOptions {
  std::string serverName;  // verified against the certificate (a name or an IP literal)
  std::string caFile;      // extra trusted roots (PEM); empty: the system's (SSL_CERT_FILE honoured)
};

// "host:port" as dialled: an IPv6 literal goes in square brackets.
std::string joinHostPort(std::string_view host, uint16_t port);

// The host names for which credentials may travel without TLS.
bool isLoopbackName(std::string_view host);

class Client {
 public:
  explicit Client(const http::Context& ctx);
  ~Client();  // closes the connection without a word
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a TCP connection to "host:port" ("[v6]:port" for IPv6 literals).
  Result<void> dial(std::string_view address);
  // Puts TLS around the connection before any byte; the handshake runs
  // with the first read.
  Result<void> wrapTLS(const TLSOptions& tls);
  // Reads the server's greeting (220).
  Result<void> greeting();
  // EHLO, and HELO when EHLO is refused; records the extensions offered.
  Result<void> hello(std::string_view name);
  // Whether the last EHLO offered the extension (keyword in any case).
  bool extension(std::string_view keyword) const;
  // STARTTLS, the handshake, and EHLO again over TLS. Fails when the server
  // does not offer it; nothing else is sent then.
  Result<void> startTLS(const TLSOptions& tls);
  bool tls() const;
  // AUTH PLAIN with an empty authorisation identity. Refuses before sending
  // anything unless the connection is under TLS or the host dialled is a
  // loopback name.
  Result<void> authPlain(std::string_view user, std::string_view password);
  // MAIL FROM:<from>, with BODY=8BITMIME and SMTPUTF8 when offered.
  Result<void> mail(std::string_view from);
  Result<void> rcpt(std::string_view to);
  // DATA, expecting 354.
  Result<void> data();
  // The dot-stuffed message, without the closing line.
  Result<void> writeMessage(std::string_view message);
  // The closing line and the server's verdict (250).
  Result<void> endData();
  // QUIT and close; the answer is not awaited for long and not judged.
  void quit();
  // Ends the connection at once.
  void close();

  struct Reply {
    int code = 0;
    std::string text;  // the lines after the code, joined by "\n"
  };
  // The last reply read (for tests and diagnostics).
  const Reply& lastReply() const { return last_; }

 private:
  struct Conn;
  const http::Context& ctx_;
  std::unique_ptr<Conn> conn_;
  std::string host_;
  std::map<std::string, std::string> ext_;  // upper-case keyword -> parameters
  std::string helloName_;
  Reply last_;

  Result<Reply> command(std::string_view line);
  Result<Reply> readReply();
  Result<void> expect(std::string_view line, int code, std::string_view what);
  Result<void> ehlo();
};

}  // namespace lumbra::smtp
