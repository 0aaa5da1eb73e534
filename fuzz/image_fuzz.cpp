// Feeds arbitrary bytes to the three image decoders (the format is picked
// by the bytes, as the thumbnail road does), then draws and encodes what
// decoded. Besides crashes, hangs and leaks it checks what the callers
// rely on: a decoded raster holds exactly width x height pixels within the
// limit, JPEG and PNG decode to the size their header declared, and a
// decode scaled down to cover a thumbnail still says the size it shows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/image/image.h"

namespace {

[[noreturn]] void broken() { __builtin_trap(); }

// Small enough that a few kilobytes cannot make each run slow.
constexpr uint64_t maxPixels = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumbra::image;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto header = readHeader(bytes);
  auto img = decode(bytes, maxPixels);
  if (!img) return 0;
  if (!header) broken();
  if (img->width < 1 || img->height < 1) broken();
  if (static_cast<uint64_t>(img->width) * static_cast<uint64_t>(img->height) > maxPixels) broken();
  if (img->rgba.size() != static_cast<size_t>(img->width) * static_cast<size_t>(img->height) * 4) broken();
  if (header->format != Format::gif && (header->width != img->width || header->height != img->height)) broken();
  if (img->fullWidth != img->width || img->fullHeight != img->height) broken();
  if (header->format == Format::gif &&
      (img->minX + img->width > header->width || img->minY + img->height > header->height)) {
    broken();
  }
  auto scaled = decode(bytes, Limits{.maxPixels = maxPixels, .cover = {160, 120}});
  if (!scaled) broken();
  if (scaled->fullWidth != img->fullWidth || scaled->fullHeight != img->fullHeight) broken();
  if (scaled->width < 1 || scaled->width > scaled->fullWidth || scaled->height < 1 ||
      scaled->height > scaled->fullHeight) {
    broken();
  }
  if (scaled->rgba.size() != static_cast<size_t>(scaled->width) * static_cast<size_t>(scaled->height) * 4) broken();
  Size s = fitInto(img->width, img->height, 160, 120);
  if (s.width < 1 || s.height < 1 || s.width > 160 || s.height > 120) broken();
  Image canvas = renderOnWhite(*img, s);
  for (size_t i = 3; i < canvas.rgba.size(); i += 4) {
    if (canvas.rgba[i] != 255) broken();
  }
  auto jpeg = encodeJPEG(canvas, 82);
  if (!jpeg) broken();
  return 0;
}
