// A small client of the upload road for tests: a TestApp with the transfer
// and completion routes, and calls for prepare, data and part PUTs and
// completion over real HTTP.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "server/base/helpers.h"
#include "tests/support/app_fixture.h"
#include "tests/support/radosgw.h"
#include "tests/support/support.h"

namespace lumbra::test {

inline constexpr const char* ownerKey = "owner-secret-key";
inline constexpr const char* otherKey = "other-secret-key";

// The environment of an app whose default profile "bucket" is on the
// gateway (under prefix), beside a "local" profile; the profile file is
// written into dir.
inline std::map<std::string, std::string> gatewayDefaultEnv(const TempDir& dir, const RadosGateway& gw,
                                                            const std::string& prefix) {
  const json::Value cfg{{"default", "bucket"},
                        {"profiles", json::Value::array({json::Value{{"id", "local"}, {"type", "local"}},
                                                         gatewayProfile(gw, "bucket", prefix)})}};
  const std::string path = dir.path() + "/storage.json";
  writeFile(path, json::dump(cfg));
  return {{"LUMBRA_STORAGE_CONFIG", path}};
}

// A TestApp with two API keys (key1 = ownerKey,
// key2 = otherKey).
inline std::unique_ptr<TestApp> newTransferApp(std::map<std::string, std::string> env = {}) {
  auto t = std::make_unique<TestApp>(std::move(env));
  for (auto [id, key] : {std::pair{"key1", ownerKey}, std::pair{"key2", otherKey}}) {
    auto res = t->app().db()->exec(
        "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES (?, 'k', 'ke', ?, ?)", id,
        hashString(key), isoNow());
    EXPECT_TRUE(res) << res.error().message();
  }
  return t;
}

inline std::string sha256Text(std::string_view data) {
  return "sha256 " + crypto::base64Std(crypto::bytesView(crypto::sha256(data)));
}
inline std::string sha1Text(std::string_view data) {
  return "sha1 " + crypto::base64Std(crypto::bytesView(crypto::sha1(data)));
}

struct Answer {
  long status = 0;
  json::Value body;
  HttpResponse raw;
  std::string header(const std::string& name) const { return raw.header(name); }
};

inline Answer answerOf(HttpResponse resp) {
  EXPECT_EQ(resp.error, "");
  Answer a;
  a.status = resp.status;
  a.body = json::Value::parse(resp.body, nullptr, false);
  a.raw = std::move(resp);
  return a;
}

inline Answer postJSON(TestApp& t, const std::string& path, const json::Value& body, const char* key = nullptr) {
  HttpRequest req;
  req.method = "POST";
  req.url = t.url(path);
  req.headers = {{"Content-Type", "application/json"}};
  if (key) req.headers.push_back({"X-API-Key", key});
  req.body = json::dump(body);
  req.sendBody = true;
  return answerOf(http(req));
}

inline Answer prepare(TestApp& t, json::Value body, const char* key = nullptr) {
  return postJSON(t, "/api/upload/prepare", body, key);
}

// PUT of data to path; headers as given (Content-Length is set from the
// data unless chunked is asked for).
inline Answer put(TestApp& t, const std::string& path, const std::string& data,
                  std::vector<std::pair<std::string, std::string>> headers = {}, bool chunked = false) {
  HttpRequest req;
  req.method = "PUT";
  req.url = t.url(path);
  req.headers = std::move(headers);
  if (chunked) {
    auto pos = std::make_shared<size_t>(0);
    req.bodySource = [data, pos](char* buf, size_t n) {
      size_t k = std::min(n, data.size() - *pos);
      std::memcpy(buf, data.data() + *pos, k);
      *pos += k;
      return k;
    };
  } else {
    req.body = data;
    req.sendBody = true;
  }
  return answerOf(http(req));
}

inline Answer putData(TestApp& t, const std::string& id, const std::string& data, const std::string& checksum = "") {
  std::vector<std::pair<std::string, std::string>> h;
  if (!checksum.empty()) h.push_back({"Upload-Checksum", checksum});
  return put(t, "/api/upload/data/" + id, data, std::move(h));
}

inline Answer putPart(TestApp& t, const std::string& id, int part, const std::string& data,
                      const std::string& checksum = "") {
  std::vector<std::pair<std::string, std::string>> h;
  if (!checksum.empty()) h.push_back({"Upload-Checksum", checksum});
  return put(t, "/api/upload/data/" + id + "/parts/" + std::to_string(part), data, std::move(h));
}

// The quick form's POST of one file part holding content.
// The quick form's upload of content to the server at base
// ("http://127.0.0.1:port").
inline HttpRequest quickUploadRequest(const std::string& base, const std::string& content) {
  const std::string boundary = "quick-boundary-51c2";
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/upload/quick";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = "--" + boundary +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"quick.bin\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" +
             content + "\r\n--" + boundary + "--\r\n";
  req.sendBody = true;
  return req;
}
inline HttpRequest quickUploadRequest(TestApp& t, const std::string& content) {
  return quickUploadRequest(t.url(""), content);
}

inline Answer complete(TestApp& t, json::Value body, const char* key = nullptr) {
  return postJSON(t, "/api/upload/complete", body, key);
}

// A single-mode upload of data, finished; its file id. extra adds members
// to the prepare body.
inline std::string finishedUpload(TestApp& t, const std::string& name, const std::string& data, const char* key,
                                  json::Value extra = json::Value::object()) {
  extra["filename"] = name;
  extra["size"] = data.size();
  Answer p = prepare(t, extra, key);
  EXPECT_EQ(p.status, 200) << p.raw.body;
  const std::string id = p.body.value("id", "");
  Answer put = putData(t, id, data);
  EXPECT_EQ(put.status, 200) << put.raw.body;
  Answer c = complete(t, {{"id", id}}, key);
  EXPECT_EQ(c.status, 200) << c.raw.body;
  return id;
}

// One integer of the first row of a query.
inline int64_t queryInt(TestApp& t, const std::string& sql, const std::string& arg) {
  auto row = t.app().db()->queryRow(sql, arg);
  EXPECT_TRUE(row && *row) << sql;
  return row && *row ? (*row)->int64(0) : -1;
}
// The count once it reaches atLeast, or the last one after a bounded wait:
// a download books its traffic after its last byte went out, so the client
// can be done before the row is written.
inline int64_t queryIntReaching(TestApp& t, const std::string& sql, const std::string& arg, int64_t atLeast) {
  int64_t n = queryInt(t, sql, arg);
  for (int i = 0; i < 1000 && n >= 0 && n < atLeast; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = queryInt(t, sql, arg);
  }
  return n;
}
inline std::string queryText(TestApp& t, const std::string& sql, const std::string& arg) {
  auto row = t.app().db()->queryRow(sql, arg);
  EXPECT_TRUE(row && *row) << sql;
  return row && *row ? (*row)->text(0) : "<no row>";
}

// What a raw connection receives until the server closes it, `until`
// arrives (when not empty) or timeoutMs pass without a byte.
inline std::string readAnswer(int fd, int timeoutMs, std::string_view until = {}) {
  std::string out;
  char buf[4096];
  while (until.empty() || out.find(until) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A client on a raw connection: it sends what it is given and can then
// close its sending side and read the answer until the server closes (the
// way a client that breaks off mid-body looks to the server).
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes) {
    size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  std::string halfCloseAndRead() {
    if (fd_ < 0) return "";
    ::shutdown(fd_, SHUT_WR);
    return readAnswer(fd_, 20000);
  }
  // The answer's head, read with the connection left open (a client that
  // sent its whole body and waits).
  std::string readHead() { return fd_ < 0 ? "" : readAnswer(fd_, 20000, "\r\n\r\n"); }

 private:
  int fd_ = -1;
};

// Waits (bounded) until some request's body has reached the server's
// spool folder with at least `bytes` in one file, so a test knows that a
// handler is reading that body.
inline bool waitUntilSpooled(const std::string& dataDir, int64_t bytes) {
  const std::filesystem::path dir = dataDir + "/tmp/upload-bodies";
  for (int attempt = 0; attempt < 4000; attempt++) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code sizeError;
      const auto size = e.file_size(sizeError);
      if (!sizeError && static_cast<int64_t>(size) >= bytes) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace lumbra::test
