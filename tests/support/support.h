// Shared fixtures of the tests: temporary directories, child processes,
// and a small libcurl HTTP client for talking to servers over loopback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumbra::test {

// This build's source folder, the server it built and its staged payload
// files. Only tests/support/paths.cpp is compiled with them, so that no
// other unit's compile line names a folder and a compiler cache serves a
// clone in another folder as well.
std::string sourceDir();
std::string serverBin();
// Whether the tests run in CI (the CI variable set, not "0" or "false"),
// where a test peer that is missing fails its tests instead of skipping
// them: CI installs every peer, so a missing one is a fault of the run.
bool inCI();
std::string payloadDir();

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// Overwrites 4 KiB in the middle of the file, from the 4 KiB boundary at or
// below half its size, with garbage (the same on every run), as a damaged
// disk or a stray write would.
void garbleMiddle(const std::string& path);

// Environment for a child: only what is listed, plus PATH and HOME.
using Env = std::map<std::string, std::string>;

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs a program to its end (or kills it after timeoutMs).
ProcessResult runProcess(const std::vector<std::string>& argv, const Env& env,
                         const std::string& stdinData = "", int timeoutMs = 20000,
                         const std::string& cwd = "");

// Runs a node checker of the tests' own folder tests/<folder> (its npm
// packages installed from its lock file on first use), with args after
// node; the install's failure is returned in its place.
ProcessResult runNode(const std::string& folder, std::vector<std::string> args, const Env& env = {},
                      int timeoutMs = 240000);

// A long-running child (a server). stderr is collected in the background.
// An interactive child also has its standard input and output on pipes of
// the test (a console dialogue driven line by line).
class Child {
 public:
  struct Interactive {};
  Child(const std::vector<std::string>& argv, const Env& env, const std::string& cwd = "");
  Child(const std::vector<std::string>& argv, const Env& env, Interactive);
  ~Child();  // kills the child
  pid_t pid() const { return pid_; }
  std::string err();  // everything written to stderr so far
  // Waits until stderr contains text (or the child exits / times out).
  bool waitForErr(const std::string& text, int timeoutMs = 10000);
  // Waits for the server's start line and then for its port to take a
  // connection: the line is written before the socket listens.
  bool waitServing(uint16_t port, int timeoutMs = 10000);
  // Interactive only: writes to the child's standard input, closes it, and
  // reads what it wrote to standard output.
  void writeIn(const std::string& text);
  void closeIn();
  std::string out();
  bool waitForOut(const std::string& text, int timeoutMs = 10000);
  // Waits for the exit; -1 on timeout.
  int wait(int timeoutMs = 10000);
  void kill();

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;
  std::string errBuf_;
  std::string outBuf_;
  bool exited_ = false;
  int status_ = 0;
  void pump(int timeoutMs);
};

// Waits until 127.0.0.1:port takes a TCP connection.
bool waitForPort(uint16_t port, int timeoutMs = 10000);

// A port that was free a moment ago on 127.0.0.1, below the range of
// ports the kernel picks for outgoing connections.
uint16_t freePort();

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  std::string error;  // transport failure, empty on success
  std::string header(const std::string& name) const;  // first, case-insensitive
  std::vector<std::string> headerValues(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sendBody = false;  // send `body` even when empty
  long timeoutMs = 30000;
  // Streams a request body of this size from the source when set
  // (chunked unless a Content-Length header is given).
  std::function<size_t(char* buf, size_t n)> bodySource;
  // Receives the response body instead of collecting it.
  std::function<bool(const char* data, size_t n)> bodySink;
  // Writes to an upload (its data and part PUTs, appends and completion)
  // carry the Upload-Token that the upload's prepare answered, as a real
  // client keeps and sends it, unless the request names an Upload-Token
  // itself. Off: exactly the headers given.
  bool sendUploadToken = true;
  // The local address the request leaves from, e.g. "127.0.0.2" for
  // another client on loopback; empty: the system's choice.
  std::string fromAddress;
};

// The Upload-Token that http() saw a prepare answer for the upload; empty
// when none.
std::string rememberedUploadToken(const std::string& id);

HttpResponse http(const HttpRequest& req);
HttpResponse httpGet(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {});

// How a raw exchange ends its sending side once the bytes are out: left
// open, shut (the client has no more to give), or the whole connection
// closed at once without reading, as a killed client does.
enum class RawEnd { KeepOpen, HalfClose, Abort };

// Sends raw bytes on a fresh TCP connection to 127.0.0.1:port and returns
// everything read until the peer closes or timeoutMs passes.
std::string rawExchange(uint16_t port, const std::string& bytes, int timeoutMs = 5000, RawEnd end = RawEnd::KeepOpen);

// Bytes that differ from position to position, so that a part in the
// wrong place changes the digest; the same n and seed give the same bytes.
std::string patternBytes(size_t n, unsigned seed = 1);

// Peak and current resident set size of a process in KiB (from /proc).
long rssKiB(pid_t pid);
long peakRssKiB(pid_t pid);

}  // namespace lumbra::test
