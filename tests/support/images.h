// Image files made by the tests themselves, with the same libraries the
// server decodes with: JPEG (baseline or progressive, written row by row
// so that large ones cost little memory), PNG with alpha, GIF with several
// frames, and headers rewritten to claim other dimensions; decompression
// bombs (a huge grey PNG, compressed text chunks) made as they are written,
// so that they cost the test little memory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumbra::test {

using RGBA = std::array<uint8_t, 4>;
// The colour of the pixel at (x, y).
using PixelFn = std::function<RGBA(int x, int y)>;

inline PixelFn solid(RGBA c) {
  return [c](int, int) { return c; };
}

std::string makeJPEG(int width, int height, const PixelFn& pixel, bool progressive = false, int quality = 75);
std::string makePNG(int width, int height, const PixelFn& pixel);

struct GIFFrame {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> index;  // width * height palette indexes
  int transparent = -1;        // the palette index drawn transparent, -1: none
};
// An animated GIF (a loop extension when there is more than one frame)
// with one global palette of up to 256 colours.
std::string makeGIF(int screenWidth, int screenHeight, const std::vector<std::array<uint8_t, 3>>& palette,
                    const std::vector<GIFFrame>& frames);

// The JPEG with the dimensions of its frame header replaced (the data that
// follows still describes the old ones).
std::string withJPEGSize(std::string jpeg, int width, int height);

// An 8-bit grey PNG, every pixel black, deflated as it is written: a
// 1 x 32,000,000 one is some 60 KB.
std::string makeGreyPNG(uint32_t width, uint32_t height);

// The PNG with `count` compressed text chunks (zTXt) after its header,
// each of which inflates to `bytesEach` bytes.
std::string withPNGTextChunks(const std::string& png, int count, size_t bytesEach);

struct NamedImage {
  std::string name;
  std::string data;
  std::string contentType;
  // A sound small picture under the bomb: it is to decode, without what
  // the bomb would have allocated.
  bool readable = false;
};
// Small files, one or more of each format, within 32,000,000 pixels, that
// would decode into hundreds of MiB (or, for the text chunks, make the PNG
// reader keep that much beside a small picture).
std::vector<NamedImage> decompressionBombs();

}  // namespace lumbra::test
