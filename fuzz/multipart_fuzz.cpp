// Feeds arbitrary bytes to the multipart reader, the Content-Type and the
// header parameter parsers. The first input byte picks the sizes of the
// body's reads and of the caller's reads, so split points vary too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/http/multipart.h"

namespace {

class FuzzBody : public lumbra::http::Body {
 public:
  FuzzBody(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  lumbra::Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void limit(uint64_t) override {}
  bool finished() const override { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t bodyChunk = 1 + (data[0] & 0x0f) * 3;
  const size_t readChunk = 1 + (data[0] >> 4) * 97;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)lumbra::http::multipartBoundary(input.substr(0, 256));
  (void)lumbra::http::parseHeaderParams(input.substr(0, 256));

  FuzzBody body(input, bodyChunk);
  lumbra::http::MultipartReader reader(body, "fuzz-b", {.maxParts = 64, .maxHeaderBytes = 512, .maxHeaders = 16});
  char buf[4096];
  for (int parts = 0; parts < 100; ++parts) {
    auto more = reader.next();
    if (!more || !*more) break;
    // Every other part is left for next() to skip.
    if (parts % 2 == 1) continue;
    for (;;) {
      auto n = reader.read(std::span<char>(buf, std::min(readChunk, sizeof buf)));
      if (!n || *n == 0) break;
      if (*n > sizeof buf) __builtin_trap();
    }
  }
  return 0;
}
