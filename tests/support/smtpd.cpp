/*
 * Sets up the far end of an SMTP conversation for tests. Certificates come from a chain of openssl
 * commands in a temp directory, and clients are made to trust them through an environment
 * variable. The aiosmtpd peer runs as a child process: options become flags, the port is read from
 * its stderr, and accepted mail comes back as files. The scripted peer runs one thread that
 * accepts a connection, serves it to its end and then accepts the next, so the responder runs on
 * that thread while tests read the shared record under a mutex.
 */
#include "tests/support/smtpd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "lib/json/json.h"

namespace lumbra::test {

// ---- certificates ----

namespace {

void mustRun(const std::vector<std::string>& argv, const std::string& cwd) {
  auto r = runProcess(argv, {}, "", 60000, cwd);
  if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + r.err);
}

}  // namespace

// The order matters: the last command signs server.csr with ca.pem and ca.key, so both must exist
// by then. The commands name files relative to the temp directory, which is their working
// directory.
TestCA::TestCA() {
  const std::string& d = dir_.path();
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  mustRun(with({"/usr/bin/openssl", "req", "-x509"},
               {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Lumbra Test CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}),
          d);
  mustRun(with({"/usr/bin/openssl", "req"}, {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"}), d);
  // The names go in at signing time because the request carries just a CN. Clients match the host
  // they dialled against subjectAltName, so the name and both loopback addresses have to be
  // listed.
  writeFile(dir_.file("ext.cnf"),
            "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  mustRun({"/usr/bin/openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
           "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"},
          d);
}

// The environment belongs to the whole process, so this must exist before a client loads OpenSSL's
// default trust store, and two of them should be destroyed in reverse order.
TrustCA::TrustCA(const TestCA& ca) {
  if (const char* v = std::getenv("SSL_CERT_FILE")) {
    had_ = true;
    // Copied because the setenv below may invalidate the pointer getenv returned.
    old_ = v;
  }
  ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
}

// A variable that was unset is removed again, not set to empty; had_ keeps the two cases apart.
TrustCA::~TrustCA() {
  if (had_) {
    ::setenv("SSL_CERT_FILE", old_.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

// ---- aiosmtpd ----

Smtpd::Smtpd(const SmtpdOptions& opt, const TestCA* ca) {
  std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/tests/support/smtpd.py",
                                   "--out", out_.path(), "--mode", opt.mode, "--host", opt.host};
  if (ca) {
    argv.insert(argv.end(), {"--cert", ca->certFile(), "--key", ca->keyFile()});
  }
  if (!opt.user.empty()) argv.insert(argv.end(), {"--user", opt.user, "--password", opt.password});
  if (opt.noStartTLS) argv.push_back("--no-starttls");
  if (opt.rejectSender) argv.push_back("--reject-sender");
  if (opt.rejectRecipient) argv.push_back("--reject-recipient");
  if (!opt.dropAt.empty()) argv.insert(argv.end(), {"--drop-at", opt.dropAt});
  child_ = std::make_unique<Child>(argv, Env{});
  const std::string marker = "smtpd listening on ";
  if (!child_->waitForErr(marker, 30000)) throw std::runtime_error("smtpd did not start: " + child_->err());
  std::string err = child_->err();
  // stoi stops at the first character that is not a digit, so text after the port number does no
  // harm.
  port_ = static_cast<uint16_t>(std::stoi(err.substr(err.find(marker) + marker.size())));
}

// A message is a pair of files with one base name: .eml holds the bytes and .json the envelope. A
// record that does not parse throws, so a test cannot mistake it for a missing message.
std::vector<ReceivedMail> Smtpd::messages() const {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(out_.path().c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.ends_with(".eml")) names.push_back(n.substr(0, n.size() - 4));
    }
    ::closedir(d);
  }
  // readdir gives no useful order, so the order of the result comes from sorting the base names as
  // text.
  std::sort(names.begin(), names.end());
  std::vector<ReceivedMail> out;
  for (const auto& n : names) {
    ReceivedMail m;
    m.data = readFile(out_.file(n + ".eml"));
    auto meta = json::parseStrict(readFile(out_.file(n + ".json")));
    if (!meta) throw std::runtime_error("bad smtpd record " + n);
    const auto& j = *meta;
    if (j["mailFrom"].is_string()) m.mailFrom = j["mailFrom"].get<std::string>();
    for (const auto& o : j["mailOptions"]) m.mailOptions.push_back(o.get<std::string>());
    for (const auto& r : j["rcptTos"]) m.rcptTos.push_back(r.get<std::string>());
    m.tls = j["tls"].get<bool>();
    if (j["login"].is_string()) m.login = j["login"].get<std::string>();
    if (j["helo"].is_string()) m.helo = j["helo"].get<std::string>();
    out.push_back(std::move(m));
  }
  return out;
}

// ---- the scripted peer ----

ScriptedSMTP::ScriptedSMTP(std::string greeting, Responder responder, const std::string& host)
    : greeting_(std::move(greeting)), responder_(std::move(responder)) {
  bool v6 = host.find(':') != std::string::npos;
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port stays 0 and bind lets the kernel choose one; getsockname reads it back
  // below.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 8) != 0) {
    throw std::runtime_error("scripted smtp: cannot listen on " + host);
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, since run() uses the listening socket at once.
  thread_ = std::thread([this] { run(); });
}

// Both loops poll for at most 20 ms before they look at stop_ again, so an idle thread ends soon.
// The listening socket is closed after the join because run() still polls it until then.
ScriptedSMTP::~ScriptedSMTP() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::string ScriptedSMTP::received() {
  std::lock_guard l(mu_);
  return received_;
}

int ScriptedSMTP::connections() {
  std::lock_guard l(mu_);
  return connections_;
}

void ScriptedSMTP::run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // Counted before serving, so a client that has seen the greeting is already included in
      // connections().
      std::lock_guard l(mu_);
      connections_++;
    }
    serve(fd);
    ::close(fd);
  }
}

void ScriptedSMTP::serve(int fd) {
  auto sendAll = [fd](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
      // end the test process. The loop handles partial sends.
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  if (!greeting_.empty() && !sendAll(greeting_)) return;
  std::string buf;
  bool inData = false;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    {
      // Recorded before any parsing, so received() also holds message data that the responder
      // never gets.
      std::lock_guard l(mu_);
      received_.append(tmp, static_cast<size_t>(n));
    }
    buf.append(tmp, static_cast<size_t>(n));
    size_t eol;
    // One read may hold several commands or part of one. "NOOP\r\nQU" yields the line "NOOP" and
    // leaves "QU" in buf for the next read.
    while ((eol = buf.find("\r\n")) != std::string::npos) {
      std::string line = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      // A dot-stuffed ".." line differs from "." and so does not end the data phase.
      if (inData && line != ".") continue;
      inData = false;
      std::string reply = responder_(line);
      bool closeAfter = reply.ends_with(closeConnection);
      if (closeAfter) reply.resize(reply.size() - closeConnection.size());
      // The responder decides when data begins: a reply starting with 354 makes the following
      // lines message text.
      if (reply.starts_with("354")) inData = true;
      if (!reply.empty() && !sendAll(reply)) return;
      if (closeAfter) return;
    }
  }
}

ScriptedSMTP::Responder ScriptedSMTP::standard(std::vector<std::string> extensions) {
  // The list is captured by value, so the responder may outlive the argument.
  return [extensions](const std::string& line) -> std::string {
    // Cuts at a space or colon: "mail FROM:<a>" gives "mail", upper-cased next. The closing "."
    // has neither and stays whole.
    std::string verb = line.substr(0, line.find_first_of(" :"));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (verb == "EHLO") {
      // In a multi-line reply a hyphen follows the code on all lines but the last. With SIZE and
      // AUTH PLAIN the lines are "250-scripted.test", "250-SIZE" and "250 AUTH PLAIN".
      std::string r = extensions.empty() ? "250 scripted.test\r\n" : "250-scripted.test\r\n";
      for (size_t i = 0; i < extensions.size(); i++) {
        r += (i + 1 < extensions.size() ? "250-" : "250 ") + extensions[i] + "\r\n";
      }
      return r;
    }
    if (verb == "HELO") return "250 scripted.test\r\n";
    if (verb == "AUTH") return "235 2.7.0 Authentication successful\r\n";
    if (verb == "MAIL" || verb == "RCPT") return "250 OK\r\n";
    if (verb == "DATA") return "354 go ahead\r\n";
    if (verb == ".") return "250 queued\r\n";
    if (verb == "QUIT") return "221 bye\r\n";
    // Refused even when listed in extensions, as this peer speaks plain TCP.
    if (verb == "STARTTLS") return "454 not now\r\n";
    return "502 unknown\r\n";
  };
}

}  // namespace lumbra::test
