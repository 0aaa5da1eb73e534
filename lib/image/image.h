// Still images from untrusted bytes: the header of a JPEG, PNG or GIF read
// without decoding it, the full decode into an 8-bit RGBA raster, a
// thumbnail canvas and JPEG encoding.
//
// Every decoder reports malformed or truncated input as an error value;
// none of them ends the process or throws. readHeader allocates nothing
// in proportion to the dimensions it reports, so a caller can refuse a
// decompression bomb before decode allocates its raster. decode checks
// its limits itself from what the headers declare, before it allocates
// anything in proportion to the image: a few kilobytes that declare a huge
// picture cost no more than the kilobytes. What the PNG reader would keep
// beside the picture (text, profiles and other ancillary chunks) is skipped
// unread; a transparency chunk is the one it uses.
//
// Threads: no shared state; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"

namespace lumbra::image {

enum class Format { unknown, jpeg, png, gif };

// The format by the first bytes of the data.
Format detectFormat(std::string_view data);

struct Header {
  Format format = Format::unknown;
  int64_t width = 0;
  int64_t height = 0;
};

// The format and the dimensions the image declares (for a GIF, its logical
// screen), from the header alone.
Result<Header> readHeader(std::string_view data);

struct Size {
  int width = 0;
  int height = 0;
};

// An 8-bit RGBA raster with straight (not premultiplied) alpha, rows top to
// bottom. (minX, minY) is where the raster sits in the image's own
// coordinates: the offset of a GIF frame, (0, 0) otherwise. fullWidth x
// fullHeight is the size the raster shows: width x height, but for a JPEG
// decoded scaled down, the size it has in the file.
struct Image {
  int width = 0;
  int height = 0;
  int minX = 0;
  int minY = 0;
  int fullWidth = 0;
  int fullHeight = 0;
  std::vector<uint8_t> rgba;
};

// What a decode may take when its caller names no budget (64 MiB).
inline constexpr uint64_t defaultMaxDecodeBytes = 64 << 20;

// The bounds of one decode, each checked before anything it bounds is
// allocated.
struct Limits {
  // The pixels the image (a GIF's logical screen) may declare.
  uint64_t maxPixels = 0;
  // What the decode may allocate in proportion to the image: the raster as
  // decoded, 4 bytes a pixel, and for a JPEG of several scans (progressive,
  // or one component a scan) the coefficients of the whole picture that its
  // decoder holds, 128 bytes per 8 x 8 block of each component.
  uint64_t maxBytes = defaultMaxDecodeBytes;
  // A JPEG is decoded at 1/8, 1/4 or 1/2 of its size, the smallest of them
  // that still covers this size in both directions (0 x 0: whole). Its DCT
  // decoder scales for free, so a big photo meant for a small picture
  // costs a fraction of its raster.
  Size cover;
};

// Decodes the image (the first frame of a GIF) within the limits; an image
// beyond them is an error, as malformed data is.
Result<Image> decode(std::string_view data, const Limits& limits);
// The whole image within maxPixels and the default byte budget.
inline Result<Image> decode(std::string_view data, uint64_t maxPixels) {
  return decode(data, Limits{.maxPixels = maxPixels});
}

// The size of an image of w x h fitted into a box of boxW x boxH with its
// proportions kept, in integers: the wider side meets the box, the other
// is rounded down but at least 1. Smaller images are enlarged the same way.
Size fitInto(int64_t w, int64_t h, int boxW, int boxH);

// An opaque canvas of the given size: white, with the source drawn over it
// by nearest-neighbour sampling and source-over compositing, so that
// transparent pixels come out on white.
Image renderOnWhite(const Image& src, Size size);

// The raster as a baseline JPEG (alpha ignored) at the quality (1-100).
Result<std::string> encodeJPEG(const Image& img, int quality);

}  // namespace lumbra::image
