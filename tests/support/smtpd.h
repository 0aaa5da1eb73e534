// SMTP peers for the tests.
//
//   TestCA       a CA and a server certificate for localhost, 127.0.0.1
//                and ::1, made with openssl when the test runs.
//   TrustCA      makes OpenSSL's default trust store (what the mailer
//                uses) trust a TestCA while it lives, via SSL_CERT_FILE.
//   Smtpd        the real SMTP server (Python aiosmtpd) in a child process,
//                in STARTTLS, implicit-TLS or plain mode, optionally told to
//                refuse the sender or recipient or to drop the connection;
//                it records every message it accepts.
//   ScriptedSMTP a plain-TCP peer in this process that answers each command
//                line as the test says and keeps every byte it received, for
//                checks on exactly what went over the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace lumbra::test {

class TestCA {
 public:
  TestCA();
  std::string caFile() const { return dir_.file("ca.pem"); }
  std::string certFile() const { return dir_.file("server.pem"); }
  std::string keyFile() const { return dir_.file("server.key"); }

 private:
  TempDir dir_;
};

class TrustCA {
 public:
  explicit TrustCA(const TestCA& ca);
  ~TrustCA();
  TrustCA(const TrustCA&) = delete;
  TrustCA& operator=(const TrustCA&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

struct SmtpdOptions {
  std::string mode = "starttls";  // "starttls", "tls" or "plain"
  std::string host = "127.0.0.1";
  std::string user, password;     // accepted login; empty: every login fails
  bool noStartTLS = false;        // "starttls" mode without offering it
  bool rejectSender = false;
  bool rejectRecipient = false;
  std::string dropAt;             // "MAIL", "RCPT" or "DATA" (after the data)
};

struct ReceivedMail {
  std::string data;  // the message bytes, dot-stuffing undone, without the closing line
  std::string mailFrom;
  std::vector<std::string> mailOptions;
  std::vector<std::string> rcptTos;
  bool tls = false;
  std::string login;  // empty when not authenticated
  std::string helo;
};

class Smtpd {
 public:
  // ca may be null for "plain".
  Smtpd(const SmtpdOptions& opt, const TestCA* ca);
  uint16_t port() const { return port_; }
  // The messages accepted so far, in order.
  std::vector<ReceivedMail> messages() const;

 private:
  TempDir out_;
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
};

class ScriptedSMTP {
 public:
  // Gets each command line (without CR LF) and returns the bytes to answer
  // (CR LF included); "" answers nothing, and closeConnection at the end
  // of the answer hangs up after sending what comes before it. The
  // lines of a data phase are not passed, only its closing ".".
  using Responder = std::function<std::string(const std::string& line)>;
  static inline const std::string closeConnection = "\x01close";

  // greeting "" never says anything (a server that accepts and is silent).
  ScriptedSMTP(std::string greeting, Responder responder, const std::string& host = "127.0.0.1");
  ~ScriptedSMTP();
  ScriptedSMTP(const ScriptedSMTP&) = delete;
  ScriptedSMTP& operator=(const ScriptedSMTP&) = delete;

  uint16_t port() const { return port_; }
  // Every byte received so far, over all connections.
  std::string received();
  int connections();

  // A well-behaved server offering these EHLO extensions; it accepts any
  // AUTH PLAIN, MAIL, RCPT and message.
  static Responder standard(std::vector<std::string> extensions);

 private:
  void run();
  void serve(int fd);
  std::string greeting_;
  Responder responder_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string received_;
  int connections_ = 0;
  std::thread thread_;
};

}  // namespace lumbra::test
