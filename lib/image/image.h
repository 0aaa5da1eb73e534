// Still images from untrusted bytes: the header of a JPEG, PNG or GIF read
// without decoding it, the full decode into an 8-bit RGBA raster, a
// thumbnail canvas and JPEG encoding.
//
// Every decoder reports malformed or truncated input as an error value;
// none of them ends the process or throws. readHeader allocates nothing
// in proportion to the dimensions it reports, so a caller can refuse a
// decompression bomb before decode allocates its raster; decode checks the
// same limit again itself.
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

// An 8-bit RGBA raster with straight (not premultiplied) alpha, rows top to
// bottom. (minX, minY) is where the raster sits in the image's own
// coordinates: the offset of a GIF frame, (0, 0) otherwise.
struct Image {
  int width = 0;
  int height = 0;
  int minX = 0;
  int minY = 0;
  std::vector<uint8_t> rgba;
};

// Decodes the whole image (the first frame of a GIF). An image of more than
// maxPixels pixels is refused before its raster is allocated.
Result<Image> decode(std::string_view data, uint64_t maxPixels);

struct Size {
  int width = 0;
  int height = 0;
};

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
