/*
 * Makes image files in memory for tests, both ordinary pictures and small files that decode to
 * very large ones. The first group feeds pixels through libjpeg, libpng and giflib and collects
 * the output in a string. The second writes PNG chunks by hand or patches a finished JPEG, so that
 * a header can promise far more than the file's size suggests. decompressionBombs combines both
 * groups into one named list.
 */
#include "tests/support/images.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace lumbra::test {

std::string makeJPEG(int width, int height, const PixelFn& pixel, bool progressive, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // libjpeg allocates this buffer and may replace it as it grows, so out and outSize are valid
  // only after jpeg_finish_compress. Destroying the compressor does not free it, hence the
  // std::free below.
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so it is set before this call; quality and progression
  // change the defaults and come after.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < width; x++) {
      RGBA p = pixel(x, y);
      // Copies red, green and blue and drops alpha, as the JPEG has three components.
      std::memcpy(&row[static_cast<size_t>(x) * 3], p.data(), 3);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string s(reinterpret_cast<const char*>(out), outSize);
  std::free(out);
  return s;
}

std::string makePNG(int width, int height, const PixelFn& pixel) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng hands its output to this callback in pieces; &out comes back through png_get_io_ptr, so
  // out must stay in place until png_write_end.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      RGBA p = pixel(x, y);
      std::memcpy(&row[static_cast<size_t>(x) * 4], p.data(), 4);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string makeGIF(int screenWidth, int screenHeight, const std::vector<std::array<uint8_t, 3>>& palette,
                    const std::vector<GIFFrame>& frames) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        return n;
      },
      &err);
  if (!gif) throw std::runtime_error("EGifOpen failed");
  // giflib takes only colour tables whose size is a power of two. Five colours give 2, 4, 8, and
  // the three spare entries stay black.
  int colors = 2;
  while (colors < static_cast<int>(palette.size())) colors *= 2;
  std::vector<GifColorType> table(static_cast<size_t>(colors));
  for (size_t i = 0; i < palette.size(); i++) table[i] = {palette[i][0], palette[i][1], palette[i][2]};
  ColorMapObject* map = GifMakeMapObject(colors, table.data());
  // Extension blocks belong to GIF89a, so the newer version is asked for.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, screenWidth, screenHeight, 8, 0, map);
  if (frames.size() > 1) {
    const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    // Sub-block 1 with a 16-bit count of 0, which means the animation repeats for ever.
    const GifByteType loop[] = {1, 0, 0};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, sizeof app, app);
    EGifPutExtensionBlock(gif, sizeof loop, loop);
    EGifPutExtensionTrailer(gif);
  }
  for (const GIFFrame& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    // In hundredths of a second, so each frame shows for 100 ms.
    gcb.DelayTime = 10;
    gcb.TransparentColor = f.transparent < 0 ? NO_TRANSPARENT_COLOR : f.transparent;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr);
    std::vector<GifPixelType> line(static_cast<size_t>(f.width));
    for (int y = 0; y < f.height; y++) {
      // Row y starts at y * width, so index must hold width * height entries. The row is copied
      // because EGifPutLine wants a line it may write to.
      std::memcpy(line.data(), f.index.data() + static_cast<size_t>(y) * f.width, line.size());
      EGifPutLine(gif, line.data(), f.width);
    }
  }
  // Closing writes the trailer into out and frees gif. The colour map is still ours, since giflib
  // kept its own copy.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// Rewrites the size in the frame header and leaves the compressed data as it was. Both numbers
// must fit 16 bits.
std::string withJPEGSize(std::string jpeg, int width, int height) {
  // Marker segments from the one after SOI: 0xFF, the marker, a 16-bit
  // length that counts itself.
  size_t i = 2;
  while (i + 9 < jpeg.size() && static_cast<unsigned char>(jpeg[i]) == 0xff) {
    const auto m = static_cast<unsigned char>(jpeg[i + 1]);
    // Baseline, extended and progressive frame headers. After the marker, length and precision
    // byte come height and then width, high byte first: 8000 x 4000 is stored as 0F A0 1F 40.
    if (m == 0xc0 || m == 0xc1 || m == 0xc2) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xff);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xff);
      return jpeg;
    }
    // The length leaves out the two marker bytes. A segment at 2 with length 16 puts the next one
    // at 20.
    const size_t len = (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    i += 2 + len;
  }
  throw std::runtime_error("no frame header in JPEG");
}

namespace {

void putBE32(std::string& out, uint32_t v) {
  // High byte first, as PNG stores its numbers: 5656 becomes 00 00 16 18.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string pngChunk(std::string_view type, std::string_view data) {
  std::string c;
  putBE32(c, static_cast<uint32_t>(data.size()));
  c.append(type);
  c.append(data);
  // The CRC covers the type and the data but not the length, so it starts 4 bytes in.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(c.size() - 4));
  putBE32(c, static_cast<uint32_t>(crc));
  return c;
}

// zlib data of `size` bytes of one value, deflated in steps from one small
// buffer.
std::string deflateRun(uint64_t size, unsigned char value) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit failed");
  std::vector<unsigned char> in(1 << 20, value);
  std::vector<unsigned char> buf(1 << 16);
  std::string out;
  uint64_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const uInt n = static_cast<uInt>(std::min<uint64_t>(left, in.size()));
    left -= n;
    // Z_FINISH must go with the last input. For 7,000,000 bytes that is the seventh pass, with
    // 708,544 bytes; a size of 0 makes one empty pass and still ends the stream properly.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = in.data();
    z.avail_in = n;
    // A full output buffer means deflate may have more to give, so it is called again with the
    // same input state.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace

// The sum is done in 64 bits, so large sizes do not wrap. For 1 x 32,000,000 the rows inflate to
// 64,000,000 bytes, two for each row.
std::string makeGreyPNG(uint32_t width, uint32_t height) {
  std::string ihdr;
  putBE32(ihdr, width);
  putBE32(ihdr, height);
  ihdr.append(std::string("\x08\x00\x00\x00\x00", 5));  // 8-bit grey, deflate, the one filter method, not interlaced
  // Every row is its filter byte (none) and width zero samples.
  const std::string idat = deflateRun(static_cast<uint64_t>(height) * (uint64_t{width} + 1), 0);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) + pngChunk("IEND", "");
}

std::string withPNGTextChunks(const std::string& png, int count, size_t bytesEach) {
  // Keyword, its NUL, compression method 0, then the zlib stream of a text
  // (NUL-free: a reader keeps the text up to its first NUL).
  const std::string text = pngChunk("zTXt", std::string("Comment\0\0", 9) + deflateRun(bytesEach, 'a'));
  // 8 bytes of signature and 25 of IHDR: length 4, type 4, data 13, CRC 4. IHDR must stay the
  // first chunk, so the text goes right after it.
  std::string out = png.substr(0, 33);  // the signature and IHDR
  for (int i = 0; i < count; i++) out += text;
  return out + png.substr(33);
}

// The large pictures all come to 32 million pixels or slightly fewer. The text case is only 8 x 8,
// but its chunks inflate to 280 MB together.
std::vector<NamedImage> decompressionBombs() {
  const std::string progressive = makeJPEG(64, 64, solid({9, 9, 9, 255}), true);
  return {
      {"png of 1 x 32,000,000 grey pixels", makeGreyPNG(1, 32'000'000), "image/png"},
      {"png of 5656 x 5656 grey pixels", makeGreyPNG(5656, 5656), "image/png"},
      {"png with 40 text chunks of 7 MB", withPNGTextChunks(makePNG(8, 8, solid({1, 2, 3, 255})), 40, 7'000'000),
       "image/png", true},
      // Every scan of a progressive JPEG adds to one buffer of the whole
      // picture's coefficients, which a decoder allocates before the first
      // pixel; the data ends long before.
      {"progressive jpeg of 8000 x 4000", withJPEGSize(progressive, 8000, 4000), "image/jpeg"},
      {"gif of one 5600 x 5600 frame",
       makeGIF(5600, 5600, {{0, 0, 0}, {255, 255, 255}},
               {GIFFrame{.width = 5600, .height = 5600, .index = std::vector<uint8_t>(5600 * 5600, 1)}}),
       "image/gif"},
  };
}

}  // namespace lumbra::test
