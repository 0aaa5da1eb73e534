// Live transfers in tests: a TestApp with the two live download routes and
// the API keys of tests/support/transfer.h, and a reader that follows a
// live upload through its manifest, fetching each part once it is listed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/json/json.h"
#include "server/base/helpers.h"
#include "tests/support/app_fixture.h"
#include "tests/support/transfer.h"

namespace lumbra::test {

inline std::unique_ptr<TestApp> newLiveApp(std::map<std::string, std::string> env = {}) {
  return newTransferApp(std::move(env));
}

inline Answer getLive(TestApp& t, const std::string& path, std::vector<std::pair<std::string, std::string>> h = {}) {
  return answerOf(httpGet(t.url(path), std::move(h)));
}

// The URL of this server that a manifest gives (under the public URL),
// turned into one of the test's loopback server.
inline std::string onServer(TestApp& t, const std::string& url) {
  size_t scheme = url.find("://");
  size_t path = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
  return t.url(path == std::string::npos ? "/" : url.substr(path));
}

// The public URL that answers name (the server's default base URL).
inline const std::string publicBase = "http://localhost";

// The bytes of a part in the answer of the part route.
inline std::string sliceOf(const std::string& data, int64_t partSize, int n) {
  return data.substr(static_cast<size_t>((n - 1) * partSize),
                     static_cast<size_t>(std::min<int64_t>(partSize, static_cast<int64_t>(data.size()) - (n - 1) * partSize)));
}

// Sends the parts of a live upload in the given order from a thread of its
// own, each one only after the reader has confirmed what it saw of the one
// before (so the reader meets every state in between), then completes it.
class LiveSender {
 public:
  LiveSender(TestApp& t, std::string id, std::string data, int64_t partSize, std::vector<int> order)
      : t_(t), id_(std::move(id)), data_(std::move(data)), partSize_(partSize), order_(std::move(order)) {}
  ~LiveSender() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] {
      for (size_t i = 0; i < order_.size(); i++) {
        // A pause until the reader allows the next part.
        while (allowed_.load() <= static_cast<int>(i)) {
          if (stop_) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const int n = order_[i];
        Answer a = putPart(t_, id_, n, sliceOf(data_, partSize_, n));
        if (a.status != 200) failures_ += "part " + std::to_string(n) + ": " + a.raw.body + "\n";
        sent_++;
      }
      while (allowed_.load() <= static_cast<int>(order_.size())) {
        if (stop_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      Answer c = complete(t_, json::Value{{"id", id_}}, ownerKey);
      if (c.status != 200) failures_ += "complete: " + c.raw.body + "\n";
      sent_++;
    });
  }
  // Lets the next step go (a part, or the completion after the last).
  void allow() { allowed_++; }
  int sent() const { return sent_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& failures() const { return failures_; }

 private:
  TestApp& t_;
  std::string id_, data_;
  int64_t partSize_;
  std::vector<int> order_;
  std::atomic<int> allowed_{0}, sent_{0};
  std::atomic<bool> stop_{false};
  std::string failures_;
  std::thread thread_;
};

// What a reader assembled by following the manifest to the end.
struct LiveReading {
  std::string bytes;
  int notReadyAnswers = 0;  // 425 answers of the part route
  std::set<std::string> statuses;
  int64_t lastBytesReady = 0;
};

// Follows the live upload: polls the manifest, fetches every newly listed
// part through its URL (checking its checksum and offset), asks for one
// part that is not listed yet (expecting 425 with Retry-After 1), and lets
// the sender go on once it has seen each step. Ends at status "done".
inline LiveReading followLiveUpload(TestApp& t, const std::string& id, int64_t size, int parts, LiveSender& sender,
                                    const std::function<std::string(const std::string& url)>& fetch) {
  LiveReading out;
  out.bytes.assign(static_cast<size_t>(size), '\0');
  std::set<int> have;
  int seenSent = -1;
  for (int poll = 0; poll < 20000; poll++) {
    Answer m = getLive(t, "/api/download/live/" + id);
    EXPECT_EQ(m.status, 200) << m.raw.body;
    if (m.status != 200) return out;
    EXPECT_EQ(m.header("Cache-Control"), "no-store");
    const std::string status = m.body["status"];
    out.statuses.insert(status);
    out.lastBytesReady = m.body["bytesReady"];
    int64_t listedBytes = 0;
    for (const auto& e : m.body["parts"]) {
      const int n = e["partNumber"];
      listedBytes += e["size"].get<int64_t>();
      if (have.contains(n)) continue;
      const std::string got = fetch(e["downloadUrl"].get<std::string>());
      EXPECT_EQ(sha256Text(got), e["checksum"].get<std::string>()) << "part " << n;
      EXPECT_EQ(static_cast<int64_t>(got.size()), e["size"].get<int64_t>());
      const int64_t offset = e["offset"];
      EXPECT_EQ(offset, (n - 1) * m.body["partSize"].get<int64_t>());
      if (offset + static_cast<int64_t>(got.size()) <= size) out.bytes.replace(static_cast<size_t>(offset), got.size(), got);
      have.insert(n);
    }
    if (status != "done") {
      EXPECT_EQ(listedBytes, out.lastBytesReady);
    }
    if (status == "done") break;
    if (static_cast<int>(have.size()) < parts) {
      for (int n = 1; n <= parts; n++) {
        if (have.contains(n)) continue;
        Answer p = getLive(t, "/api/download/live/" + id + "/parts/" + std::to_string(n));
        // The part may have arrived since the manifest was read.
        if (p.status == 425) {
          out.notReadyAnswers++;
          EXPECT_EQ(p.header("Retry-After"), "1");
          EXPECT_EQ(p.body.value("error", ""), "This live part is not ready yet");
        } else {
          EXPECT_EQ(p.status, 200) << p.raw.body;
        }
        break;
      }
    }
    // The sender's next step goes once this one has been seen.
    if (sender.sent() > seenSent && static_cast<int>(have.size()) >= std::min(sender.sent(), parts)) {
      seenSent = sender.sent();
      sender.allow();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

}  // namespace lumbra::test
