// In-process doubles of the HTTP layer: a ResponseWriter that records the
// answer and a Body that serves a fixed text.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/http/http.h"

namespace lumbra::test {

// Keeps an HTTP answer in memory for a test to inspect. The first writeHeader() fixes the status
// and later calls are ignored, while a write() before it sends 200 on its own. StringBody hands
// out its text in pieces: pos_ moves on with each read(), and a text longer than limit() ends in
// errBodyTooLarge.
class ResponseRecorder : public http::ResponseWriter {
 public:
  http::Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
    // A copy, so changes a handler makes to header() after this point don't reach sentHeader().
    sent_ = header_;
  }
  Result<void> write(std::string_view bytes) override {
    if (!wrote_) writeHeader(200);
    body += bytes;
    return ok();
  }
  Result<void> sendFile(int, uint64_t, uint64_t) override { return fail("sendFile not recorded"); }
  void flush() override {}
  bool wroteHeader() const override { return wrote_; }
  int status() const override { return wrote_ ? status_ : 200; }
  void closeAfter() override { closed = true; }

  // The header as it was when the status was sent.
  const http::Headers& sentHeader() const { return sent_; }

  std::string body;
  bool closed = false;

 private:
  http::Headers header_, sent_;
  bool wrote_ = false;
  int status_ = 200;
};

class StringBody : public http::Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t left = data_.size() - pos_;
    if (left > 0 && pos_ >= limit_) return fail(http::errBodyTooLarge);
    // With 10 bytes, a limit of 4 and a buffer of 8, the first read gives 4 and the next fails
    // above. The inner min keeps the unsigned subtraction from wrapping when the limit is set
    // below pos_.
    size_t n = std::min({buf.size(), left, static_cast<size_t>(limit_ - std::min<uint64_t>(limit_, pos_))});
    if (n == 0 && left > 0) return fail(http::errBodyTooLarge);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void limit(uint64_t max) override { limit_ = max; }
  bool finished() const override { return pos_ == data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
  uint64_t limit_ = UINT64_MAX;
};

}  // namespace lumbra::test
