/*
 * Gives tests their temp files, child processes, free ports and an HTTP client. Processes start
 * through one fork and exec helper; runProcess collects output until both pipes close or time runs
 * out, while Child keeps the process running and gathers output whenever one of its methods pumps
 * the pipes. Requests go through libcurl, whose callbacks share a small state struct. Upload
 * tokens seen in prepare answers are kept in a process-wide map under a mutex, and later writes to
 * the same upload get them added.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/json/json.h"

namespace lumbra::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "lumbra-test-XXXXXX").string();
  // mkdtemp creates the directory and replaces the X characters in place, so it needs the string's
  // own writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Overwrites one 4096-byte block near the middle and keeps the file's size. The noise starts from
// a fixed seed, so the damage is the same on each run.
void garbleMiddle(const std::string& path) {
  std::string bytes = readFile(path);
  // Rounds half the size down to a block boundary: 10000 bytes give 5000, then 4096, so bytes 4096
  // to 8191 change. Below 8192 bytes the start is 0, and an empty file stays empty.
  const size_t at = bytes.size() / 2 / 4096 * 4096;
  // Must not be zero, because the shifts and xors below would then yield zero forever.
  uint32_t x = 2463534242u;
  for (size_t i = at; i < at + 4096 && i < bytes.size(); i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  writeFile(path, bytes);
}

// A child does not inherit the whole environment, just PATH, HOME and the sanitizer options, plus
// what the caller gives. An entry of the caller's suppresses the default, so no name appears
// twice.
static std::vector<std::string> envStrings(const Env& env) {
  std::vector<std::string> out;
  bool hasPath = env.count("PATH"), hasHome = env.count("HOME");
  if (!hasPath) out.push_back(std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
  if (!hasHome) out.push_back(std::string("HOME=") + (getenv("HOME") ? getenv("HOME") : "/tmp"));
  // Keep sanitizer settings of the test run for child processes.
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (getenv(k) && !env.count(k)) out.push_back(std::string(k) + "=" + getenv(k));
  }
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// A negative inFd means /dev/null, while a negative outFd or errFd leaves the child on the
// parent's stream. argv[0] has to be a path, since execve does not search PATH.
static pid_t spawn(const std::vector<std::string>& argv, const Env& env, const std::string& cwd, int inFd,
                   int outFd, int errFd) {
  // All strings and arrays are built before the fork. Another thread may hold the allocator's lock
  // at that moment, and a child that allocates memory could then hang.
  std::vector<std::string> envs = envStrings(env);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (inFd >= 0) dup2(inFd, 0);
    else {
      int dn = open("/dev/null", O_RDONLY);
      dup2(dn, 0);
    }
    if (outFd >= 0) dup2(outFd, 1);
    if (errFd >= 0) dup2(errFd, 2);
    // Comes after the dup2 calls, which need the originals. A pipe end left open here would keep a
    // reader from ever seeing end of file, for example the child's own stdin.
    for (int fd = 3; fd < 1024; fd++) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(cargv[0], cargv.data(), cenv.data());
    // 127 is the shell's code for a command that could not be run. _exit skips the exit handlers
    // and stdio buffers copied from the parent.
    _exit(127);
  }
  return pid;
}

// Gathers both streams until they reach end of file, then reaps the child. A grandchild that
// inherited a stream keeps the loop going until it closes it or the deadline passes.
ProcessResult runProcess(const std::vector<std::string>& argv, const Env& env, const std::string& stdinData,
                         int timeoutMs, const std::string& cwd) {
  int inP[2], outP[2], errP[2];
  if (pipe(inP) || pipe(outP) || pipe(errP)) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, env, cwd, inP[0], outP[1], errP[1]);
  // The parent has to drop its copies of the child's ends, or the reads below would never report
  // end of file.
  close(inP[0]);
  close(outP[1]);
  close(errP[1]);
  if (!stdinData.empty()) {
    ssize_t w = write(inP[1], stdinData.data(), stdinData.size());
    (void)w;
  }
  // Closed even when there was nothing to send, so a child that reads stdin gets end of file
  // instead of waiting.
  close(inP[1]);
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{outP[0], POLLIN, 0}, {errP[0], POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; i++) {
      // A pipe whose writer has gone and which holds no data reports POLLHUP without POLLIN, so
      // that must lead to a read as well.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t k = read(fds[i].fd, buf, sizeof buf);
        if (k <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
        }
      }
    }
  }
  close(outP[0]);
  close(errP[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // After a timeout or death by a signal exitCode keeps its initial value.
  if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

ProcessResult runNode(const std::string& folder, std::vector<std::string> args, const Env& env, int timeoutMs) {
  const std::string dir = sourceDir() + "/tests/" + folder;
  // Preparation has its own limit of ten minutes and does not use up timeoutMs. If it fails, its
  // result is returned, so the caller sees that error output.
  auto ready = runProcess({"/bin/sh", sourceDir() + "/tests/tools/npm-ready.sh", dir}, {}, "", 600000);
  if (ready.exitCode != 0) return ready;
  args.insert(args.begin(), "/usr/bin/node");
  return runProcess(args, env, "", timeoutMs, dir);
}

// Captures stderr alone; stdin is /dev/null and stdout stays that of the test run.
Child::Child(const std::vector<std::string>& argv, const Env& env, const std::string& cwd) {
  int errP[2];
  if (pipe(errP)) throw std::runtime_error("pipe failed");
  pid_ = spawn(argv, env, cwd, -1, -1, errP[1]);
  close(errP[1]);
  errFd_ = errP[0];
  // Non-blocking, because pump() reads until nothing is left and would otherwise hang on a quiet
  // child.
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Child::Child(const std::vector<std::string>& argv, const Env& env, Interactive) {
  int inP[2], outP[2], errP[2];
  if (pipe(inP) || pipe(outP) || pipe(errP)) throw std::runtime_error("pipe failed");
  pid_ = spawn(argv, env, "", inP[0], outP[1], errP[1]);
  close(inP[0]);
  close(outP[1]);
  close(errP[1]);
  inFd_ = inP[1];
  outFd_ = outP[0];
  errFd_ = errP[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

// The child is killed and reaped before its pipes are closed. Whoever needs a normal exit must
// call wait() first.
Child::~Child() {
  kill();
  if (errFd_ >= 0) close(errFd_);
  if (outFd_ >= 0) close(outFd_);
  closeIn();
}

// Waits up to timeoutMs for output on either pipe, then empties both into the buffers. Nothing
// reads in the background, so a child that writes a lot can block on a full pipe until one of the
// methods that pump is called.
void Child::pump(int timeoutMs) {
  pollfd p[2];
  nfds_t n = 0;
  if (errFd_ >= 0) p[n++] = {errFd_, POLLIN, 0};
  if (outFd_ >= 0) p[n++] = {outFd_, POLLIN, 0};
  if (n == 0 || poll(p, n, timeoutMs) <= 0) return;
  // Takes the descriptor by reference: at end of file it is closed and the member becomes -1,
  // which leaves it out of later polls. An error, including "no data yet", just ends the round.
  auto drain = [](int& fd, std::string& into) {
    char buf[65536];
    while (fd >= 0) {
      ssize_t k = read(fd, buf, sizeof buf);
      if (k > 0) {
        into.append(buf, static_cast<size_t>(k));
        continue;
      }
      if (k == 0) {
        close(fd);
        fd = -1;
      }
      break;
    }
  };
  drain(errFd_, errBuf_);
  drain(outFd_, outBuf_);
}

void Child::writeIn(const std::string& text) {
  if (inFd_ < 0) return;
  ssize_t w = write(inFd_, text.data(), text.size());
  (void)w;
}

// May be called repeatedly; the child sees end of file on stdin, and later writeIn calls do
// nothing.
void Child::closeIn() {
  if (inFd_ >= 0) close(inFd_);
  inFd_ = -1;
}

std::string Child::out() {
  pump(0);
  return outBuf_;
}

// Searches everything collected so far, so text printed before the call counts too. It gives up
// early once both streams have closed, as no more output can come.
bool Child::waitForOut(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pump(50);
    if (outBuf_.find(text) != std::string::npos) return true;
    if (outFd_ < 0 && errFd_ < 0) break;
  }
  return outBuf_.find(text) != std::string::npos;
}

std::string Child::err() {
  pump(0);
  return errBuf_;
}

bool Child::waitForErr(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pump(50);
    if (errBuf_.find(text) != std::string::npos) return true;
    // With stderr closed nothing can be added, so the answer is final before the deadline.
    if (errFd_ < 0) return errBuf_.find(text) != std::string::npos;
  }
  return false;
}

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The first port of the kernel's range for outgoing connections.
unsigned ephemeralLow() {
  // Read once per process; 32768 stands when the file cannot be opened.
  static const unsigned low = [] {
    unsigned v = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> v;
    return v;
  }();
  return low;
}

}  // namespace

// The log line comes first because it is read from this child's own stderr, whereas a successful
// connect alone could be the work of some other process on that port.
bool Child::waitServing(uint16_t port, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  if (!waitForErr("Lumbra Core listening", timeoutMs)) return false;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The port check gets what is left of the time, but at least a second: with 5000 ms allowed and
  // 4700 spent, the remaining 300 become 1000.
  return waitForPort(port, std::max<int>(1000, timeoutMs - static_cast<int>(spent.count())));
}

// Tries at least once, even with a timeout of 0, and uses a new socket each time because one whose
// connect failed should not be reused.
bool waitForPort(uint16_t port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns the exit code, or -1 when the child is still running at the deadline or died from a
// signal.
int Child::wait(int timeoutMs) {
  if (exited_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Draining while waiting keeps a child from blocking on a full pipe and so never exiting.
    pump(20);
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Picks up what the child wrote between the last pump and its exit.
      pump(0);
      return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
  }
  return -1;
}

void Child::kill() {
  // Once reaped, the pid may belong to another process, so exited_ must keep the signal from being
  // sent again.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    exited_ = true;
  }
}

// The kernel hands out ports of its ephemeral range both to port-0
// listeners and to the source side of every outgoing connection, and with
// many tests running at once a port that was free a moment ago is soon the
// source port of some client, so that the server started on it cannot
// bind. Ports are taken below that range instead, at random, where only
// another caller of freePort could meet them.
uint16_t freePort() {
  // If outgoing ports start at 32768, candidates are 10000 to 32767. If they start at 11000 or
  // lower, too little room is left below, and 10000 to 30000 is used.
  const unsigned low = ephemeralLow(), first = 10000, last = low > first + 1000 ? low - 1 : 30000;
  static std::mt19937 pick(std::random_device{}());
  // Tests may ask from several threads, and the shared generator is not safe for concurrent use.
  static std::mutex pickMu;
  for (;;) {
    unsigned candidate;
    {
      std::lock_guard lk(pickMu);
      candidate = std::uniform_int_distribution<unsigned>(first, last)(pick);
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(static_cast<uint16_t>(candidate));
    // Without SO_REUSEADDR, a port with connections still in TIME_WAIT also counts as taken. The
    // port is not held after the check, so the caller should bind it soon.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return static_cast<uint16_t>(candidate);
  }
}

static bool ieq(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Returns the first match, ignoring case. A missing header and one with an empty value look the
// same here; headerValues tells them apart.
std::string HttpResponse::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return "";
}

std::vector<std::string> HttpResponse::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers)
    if (ieq(k, name)) out.push_back(v);
  return out;
}

namespace {
// Passed to all three callbacks; sent is the offset of the next byte of req->body to upload.
struct CurlState {
  const HttpRequest* req;
  HttpResponse* resp;
  size_t sent = 0;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CurlState*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // curl hands over the status line like a header, which is how the start of another response is
  // noticed.
  if (line.rfind("HTTP/", 0) == 0) {
    st->resp->headers.clear();  // a new response (after 100 Continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
    size_t s = v.find_first_not_of(" \t");
    v = s == std::string::npos ? "" : v.substr(s);
    st->resp->headers.emplace_back(k, v);
  }
  return size * n;
}

// Returning fewer bytes than were given makes curl abort, so a sink that returns false ends the
// transfer with an error in resp.error.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CurlState*>(user);
  if (st->req->bodySink) return st->req->bodySink(data, size * n) ? size * n : 0;
  st->resp->body.append(data, size * n);
  return size * n;
}

// Each call continues where the last one stopped: a 10-byte body with room for 4 goes out as 4, 4
// and 2. A return of 0 means the body is finished.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<CurlState*>(user);
  if (st->req->bodySource) return st->req->bodySource(buf, size * n);
  size_t left = st->req->body.size() - st->sent;
  size_t k = std::min(left, size * n);
  std::memcpy(buf, st->req->body.data() + st->sent, k);
  st->sent += k;
  return k;
}

// The upload tokens that prepares answered, by upload id, for the whole
// test process (an id is random, and a restarted server keeps its uploads).
std::mutex tokensMu;
// Read and written under tokensMu, since requests may run on several threads.
std::map<std::string, std::string> uploadTokens;

std::string urlPath(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  return url.substr(start, url.find_first_of("?#", start) - start);
}

// The upload a request writes to, or empty when it is no such write.
std::string writtenUpload(const HttpRequest& req) {
  const std::string path = urlPath(req.url);
  // Takes the piece after the prefix up to the next slash: "/api/upload/data/abc/3" gives "abc".
  auto segment = [&path](std::string_view prefix) {
    std::string rest = path.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
  };
  if (req.method == "PUT" && path.starts_with("/api/upload/data/")) return segment("/api/upload/data/");
  if (req.method == "PATCH" && path.starts_with("/api/upload/session/")) return segment("/api/upload/session/");
  // Here the id is inside the JSON body. A streamed body is left out because looking at it would
  // consume it.
  if (req.method == "POST" && path == "/api/upload/complete" && !req.bodySource) {
    // Exceptions are off, so a body that is not JSON yields a value that fails is_object and the
    // request counts as no upload write. Tests can therefore send broken bodies.
    auto body = json::Value::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("id") && body["id"].is_string()) return body["id"].get<std::string>();
  }
  return "";
}

// Ignores anything but a successful prepare whose id and token are both strings. A repeated id
// takes the newer token.
void rememberUploadToken(const HttpRequest& req, const HttpResponse& resp) {
  if (req.method != "POST" || resp.status != 200 || urlPath(req.url) != "/api/upload/prepare") return;
  auto body = json::Value::parse(resp.body, nullptr, false);
  if (!body.is_object() || !body.contains("id") || !body.contains("uploadToken")) return;
  if (!body["id"].is_string() || !body["uploadToken"].is_string()) return;
  std::lock_guard lock(tokensMu);
  uploadTokens[body["id"].get<std::string>()] = body["uploadToken"].get<std::string>();
}

}  // namespace

std::string rememberedUploadToken(const std::string& id) {
  std::lock_guard lock(tokensMu);
  auto it = uploadTokens.find(id);
  return it == uploadTokens.end() ? "" : it->second;
}

// Runs one request on a fresh handle, so no connection or cookie carries over to the next. A
// transport failure is reported in resp.error and does not throw.
HttpResponse http(const HttpRequest& req) {
  HttpResponse resp;
  CURL* c = curl_easy_init();
  CurlState st{&req, &resp};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  // Keeps curl from using signals for timeouts, which is needed when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  const std::string from = "host!" + req.fromAddress;
  if (!req.fromAddress.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, from.c_str());
  curl_slist* hs = nullptr;
  bool hasLength = false;
  bool hasToken = false;
  for (auto& [k, v] : req.headers) {
    if (ieq(k, "Content-Length")) hasLength = true;
    if (ieq(k, "Upload-Token")) hasToken = true;
    // curl drops a header written as "Name:" with nothing after it; "Name;" is its form for
    // sending one with an empty value.
    hs = curl_slist_append(hs, (k + (v.empty() ? ";" : ": " + v)).c_str());
  }
  // A token header given by the caller wins, so a test can send a wrong one, or clear
  // sendUploadToken to send none.
  if (req.sendUploadToken && !hasToken) {
    if (const std::string id = writtenUpload(req); !id.empty()) {
      if (const std::string token = rememberedUploadToken(id); !token.empty()) {
        hs = curl_slist_append(hs, ("Upload-Token: " + token).c_str());
      }
    }
  }
  // Removes the "Expect: 100-continue" curl may add to uploads, so the body is sent without
  // waiting for an interim answer.
  hs = curl_slist_append(hs, "Expect:");
  if (req.method == "HEAD") {
    // Tells curl that no body follows; with just the method name changed it would wait for
    // Content-Length bytes that never come.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.bodySource || !req.body.empty() || req.sendBody) {
    // Upload mode makes curl pull the body through onRead, but also implies PUT, so the real
    // method is set further down.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &st);
    // A string body has a known size. A streamed one relies on the caller's Content-Length, or
    // goes out chunked when there is none.
    if (!req.bodySource) {
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (!hasLength) {
      hs = curl_slist_append(hs, "Transfer-Encoding: chunked");
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) resp.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // curl does not copy the header list, so it has to live until the transfer is over.
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  if (rc == CURLE_OK) rememberUploadToken(req, resp);
  return resp;
}

HttpResponse httpGet(const std::string& url, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return http(r);
}

// Sends bytes exactly as given and returns what the server answers until it closes or time runs
// out. A server that keeps the connection open therefore costs the full timeoutMs. A failed
// connect gives an empty string.
std::string rawExchange(uint16_t port, const std::string& bytes, int timeoutMs, RawEnd end) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // Not treated as a failure: a server may refuse early and stop reading, and its answer can
    // still be collected below.
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  std::string out;
  if (end == RawEnd::Abort) {
    close(fd);
    return out;
  }
  // Ends the sending side alone, so the server sees end of input while its reply can still arrive.
  if (end == RawEnd::HalfClose) shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  close(fd);
  return out;
}

// The same seed gives the same bytes, and a shorter result is a prefix of a longer one. With seed
// 0, x starts at 1, becomes 1015568748, and its top byte makes the first character 60.
std::string patternBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// For "VmRSS:    5120 kB" it skips the field name and atol reads 5120, ignoring the blanks and the
// unit. Gives -1 when the process is gone or has no such line.
static long statusField(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

long rssKiB(pid_t pid) { return statusField(pid, "VmRSS:"); }
// The high-water mark, which does not drop when the process frees memory.
long peakRssKiB(pid_t pid) { return statusField(pid, "VmHWM:"); }

}  // namespace lumbra::test
