// The image library on files made here: headers without decoding, decoded
// pixels of each format, the pixel limit on both sides of the edge, the
// decode budget (decompression bombs of each format refused before they
// are allocated, a big JPEG scaled down at decode to fit it), malformed
// input as errors, and the drawing on white.
#include "lib/image/image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/allocation_peak.h"
#include "tests/support/images.h"

namespace lumbra::image {
namespace {

using test::RGBA;

// Builds image files in memory, feeds them to readHeader and decode, and compares sizes, frame
// offsets and single pixels with the values used to make them. Pixels are read at byte (y * width
// + x) * 4 with no bounds check, so a test first makes sure that the image exists. The resource
// tests run decode inside an allocation meter, which shows that a refusal or a scaled decode
// happens without the full raster being allocated.
RGBA pixel(const Image& img, int x, int y) {
  const uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The frame is 4 by 2 on a 10 by 6 screen, so it fits while left is at most 6 and top at most 4.
// Index 2 is transparent and appears once, at the frame's last pixel (3, 1). The same frame is
// written twice.
std::string gifWithFrameAt(int left, int top) {
  test::GIFFrame f{.left = left, .top = top, .width = 4, .height = 2, .index = {0, 1, 1, 0, 1, 0, 0, 2}, .transparent = 2};
  return test::makeGIF(10, 6, {{255, 0, 0}, {0, 0, 255}, {9, 9, 9}}, {f, f});
}

TEST(Image, EachFormatDecodes) {
  const std::string jpeg = test::makeJPEG(33, 17, test::solid({250, 250, 250, 255}), false, 95);
  const std::string progressive = test::makeJPEG(33, 17, test::solid({250, 250, 250, 255}), true, 95);
  const std::string png = test::makePNG(5, 3, [](int x, int y) -> RGBA {
    return {static_cast<uint8_t>(x * 50), static_cast<uint8_t>(y * 100), 7, static_cast<uint8_t>(x * 60)};
  });
  struct {
    const char* name;
    std::string data;
    Format format;
    int64_t headerW, headerH;
    int w, h, minX, minY;
  } cases[] = {
      {"jpeg", jpeg, Format::jpeg, 33, 17, 33, 17, 0, 0},
      {"progressive jpeg", progressive, Format::jpeg, 33, 17, 33, 17, 0, 0},
      {"png", png, Format::png, 5, 3, 5, 3, 0, 0},
      // The header is the logical screen; the decoded image is the first frame.
      {"gif", gifWithFrameAt(3, 2), Format::gif, 10, 6, 4, 2, 3, 2},
  };
  for (const auto& c : cases) {
    auto h = readHeader(c.data);
    // A failure must stop the test here, because the lines below dereference the result.
    ASSERT_TRUE(h) << c.name << ": " << h.error().message();
    EXPECT_EQ(h->format, c.format) << c.name;
    EXPECT_EQ(h->width, c.headerW) << c.name;
    EXPECT_EQ(h->height, c.headerH) << c.name;
    auto img = decode(c.data, 1000);
    ASSERT_TRUE(img) << c.name << ": " << img.error().message();
    EXPECT_EQ(img->width, c.w) << c.name;
    EXPECT_EQ(img->height, c.h) << c.name;
    EXPECT_EQ(img->minX, c.minX) << c.name;
    EXPECT_EQ(img->minY, c.minY) << c.name;
    EXPECT_EQ(img->rgba.size(), static_cast<size_t>(c.w) * c.h * 4) << c.name;
  }
  // The limit is exactly 5 * 3 pixels. Pixel (4, 2) was made as 4 * 50, 2 * 100, 7 and 4 * 60, and
  // its colour must come back unmultiplied by its alpha of 240.
  auto p = decode(png, 15);
  ASSERT_TRUE(p);
  EXPECT_EQ(pixel(*p, 4, 2), (RGBA{200, 200, 7, 240}));
  // 60 is the pixel count of the 10 by 6 screen; the frame itself has 8.
  auto g = decode(gifWithFrameAt(0, 0), 60);
  ASSERT_TRUE(g);
  EXPECT_EQ(pixel(*g, 0, 0), (RGBA{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*g, 1, 0), (RGBA{0, 0, 255, 255}));
  EXPECT_EQ(pixel(*g, 3, 1), (RGBA{0, 0, 0, 0}));  // the transparent index
}

TEST(Image, PixelLimitOnBothSidesOfTheEdge) {
  const std::string jpeg = test::makeJPEG(20, 10, test::solid({1, 2, 3, 255}));
  const std::string png = test::makePNG(20, 10, test::solid({1, 2, 3, 255}));
  const std::string gif = test::makeGIF(20, 10, {{1, 2, 3}, {4, 5, 6}},
                                        {test::GIFFrame{.width = 20, .height = 10, .index = std::vector<uint8_t>(200, 1)}});
  // Each picture has 20 * 10 = 200 pixels, so the limit is inclusive: 200 passes and 199 fails.
  for (const std::string& data : {jpeg, png, gif}) {
    EXPECT_TRUE(decode(data, 200));
    EXPECT_FALSE(decode(data, 199));
  }
  // Headers that claim far more than the data holds are refused before any
  // raster is allocated (16 GB or 40 GB would end a sanitized test).
  std::string pngBomb = png;
  // Width and height sit at bytes 16 to 23 of a PNG, after the 8-byte signature and the chunk's
  // length and type. Both become 0x000186a0, or 100000. The explicit length 8 is needed because
  // the literal contains zero bytes.
  pngBomb.replace(16, 8, std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0", 8));
  const std::string jpegBomb = test::withJPEGSize(jpeg, 65500, 65500);  // libjpeg's largest
  for (const std::string& data : {pngBomb, jpegBomb}) {
    auto h = readHeader(data);
    ASSERT_TRUE(h);
    // The product, 4,290,250,000 for the JPEG, does not fit in 32 bits, hence the 64-bit
    // arithmetic.
    EXPECT_GE(h->width * h->height, int64_t{65500} * 65500);
    EXPECT_FALSE(decode(data, 32'000'000));
  }
}

TEST(Image, DecompressionBombsCostNoMoreThanTheirBytes) {
  for (const test::NamedImage& bomb : test::decompressionBombs()) {
    // Within the pixel limit: the byte budget is what refuses them; the
    // text chunks are passed over, and the small picture under them read.
    auto header = readHeader(bomb.data);
    ASSERT_TRUE(header) << bomb.name;
    EXPECT_LE(header->width * header->height, 32'000'000) << bomb.name;
    bool decoded = false;
    // The meter returns the peak, so the outcome leaves through the captured flag. 32,000,000
    // pixels would take 128,000,000 bytes as RGBA, well over the 48 MiB budget, so the pixel limit
    // alone would not hold memory down.
    const int64_t peak = test::AllocationPeak::during(
        [&] { decoded = !!decode(bomb.data, {.maxPixels = 32'000'000, .maxBytes = 48 << 20, .cover = {160, 120}}); });
    EXPECT_EQ(decoded, bomb.readable) << bomb.name;
    if (test::AllocationPeak::supported) {
      // The bound is 1 MiB, far below the 48 MiB allowed, so a decoder that allocates up to its
      // budget before giving up fails here.
      EXPECT_LT(peak, 1 << 20) << bomb.name;
    }
  }
}

TEST(Image, AJPEGIsScaledDownAtDecodeWhileItStillCoversTheSize) {
  const std::string photo = test::makeJPEG(4000, 3000, test::solid({40, 90, 160, 255}), false, 30);
  // The smallest reduction still covering the requested size is expected. For 1100 by 700 a
  // quarter gives 1000 by 750, which is too narrow, so a half is used: 2000 by 1500.
  struct {
    const char* name;
    Size cover;
    int w, h;
  } cases[] = {
      {"thumbnail", {160, 120}, 500, 375},
      {"a quarter still covers", {900, 700}, 1000, 750},
      {"a half is the least that covers", {1100, 700}, 2000, 1500},
  };
  for (const auto& c : cases) {
    // The placeholder error is overwritten inside the lambda.
    Result<Image> img = fail("not run");
    const int64_t peak = test::AllocationPeak::during(
        [&] { img = decode(photo, {.maxPixels = 32'000'000, .maxBytes = 48 << 20, .cover = c.cover}); });
    ASSERT_TRUE(img) << c.name << ": " << img.error().message();
    EXPECT_EQ(img->width, c.w) << c.name;
    EXPECT_EQ(img->height, c.h) << c.name;
    // The full size still reports the original picture, whatever reduction was used.
    EXPECT_EQ(img->fullWidth, 4000) << c.name;
    EXPECT_EQ(img->fullHeight, 3000) << c.name;
    // Blue was 160 in the source; the bound is loose because JPEG is lossy.
    EXPECT_GT(pixel(*img, c.w / 2, c.h / 2)[2], 140) << c.name;
    if (test::AllocationPeak::supported) {
      // The allowance is the scaled raster plus 4 MiB. For the thumbnail that is 750,000 +
      // 4,194,304 bytes, so decoding whole and shrinking afterwards would exceed it.
      EXPECT_LT(peak, int64_t{c.w} * c.h * 4 + (4 << 20)) << c.name;
    }
  }
  // Whole, the picture is more than the budget.
  EXPECT_FALSE(decode(photo, {.maxPixels = 32'000'000, .maxBytes = 32 << 20}));
  // The whole raster is 4000 * 3000 * 4 = 48,000,000 bytes: over 32 MiB (33,554,432) but under 48
  // MiB (50,331,648). The reductions above therefore follow from the cover size, not from the
  // budget.
  auto whole = decode(photo, {.maxPixels = 32'000'000, .maxBytes = 48 << 20});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 4000);
  EXPECT_EQ(whole->fullWidth, 4000);
}

TEST(Image, MalformedInputIsAnError) {
  const std::string jpeg = test::makeJPEG(64, 64, [](int x, int y) -> RGBA {
    return {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4), static_cast<uint8_t>(x ^ y), 255};
  });
  const std::string png = test::makePNG(64, 64, [](int x, int y) -> RGBA {
    return {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4), 0, 255};
  });
  const std::string gif = gifWithFrameAt(1, 1);
  std::string badCRC = png;
  badCRC[45] = static_cast<char>(badCRC[45] ^ 0x55);  // inside the first IDAT
  std::string outside = gif;
  // The first frame's left edge pushed past the screen.
  const size_t desc = outside.find('\x2c');
  ASSERT_NE(desc, std::string::npos);
  // With left at 9 the 4-pixel frame would end at column 13 of a 10-pixel screen.
  outside[desc + 1] = 9;
  struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, not an image"},
      {"jpeg signature only", "\xff\xd8\xff"},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"png with a damaged chunk", badCRC},
      {"png signature only", png.substr(0, 8)},
      {"gif cut inside its first frame", gif.substr(0, desc + 12)},
      {"gif header only", gif.substr(0, 13)},
      {"gif frame outside its screen", outside},
  };
  // The limit is far above the 4096 pixels of the largest picture here, so the refusals come from
  // the data.
  for (const auto& c : cases) EXPECT_FALSE(decode(c.data, 1 << 20)) << c.name;
  EXPECT_FALSE(readHeader(""));
  EXPECT_FALSE(readHeader("\x89PNG\r\n\x1a\n"));
}

TEST(Image, DrawnOnWhiteByNearestNeighbour) {
  Image src;
  src.width = 2;
  src.height = 1;
  // One opaque black pixel and one red pixel at alpha 128. Doubled in both directions, each fills
  // a 2 by 2 block; over white the red one keeps 255 in red and gets 255 - 128 = 127 in green and
  // blue.
  src.rgba = {0, 0, 0, 255, 255, 0, 0, 128};
  Image out = renderOnWhite(src, {4, 2});
  ASSERT_EQ(out.rgba.size(), 4u * 2 * 4);
  for (int y = 0; y < 2; y++) {
    EXPECT_EQ(pixel(out, 0, y), (RGBA{0, 0, 0, 255}));
    EXPECT_EQ(pixel(out, 1, y), (RGBA{0, 0, 0, 255}));
    EXPECT_EQ(pixel(out, 2, y), (RGBA{255, 127, 127, 255}));
    EXPECT_EQ(pixel(out, 3, y), (RGBA{255, 127, 127, 255}));
  }
  auto jpeg = encodeJPEG(out, 82);
  ASSERT_TRUE(jpeg);
  auto back = decode(*jpeg, 8);
  ASSERT_TRUE(back);
  // Only the size is compared after the round trip, since JPEG does not keep exact colours.
  EXPECT_EQ(back->width, 4);
  EXPECT_EQ(back->height, 2);
  EXPECT_FALSE(encodeJPEG(Image{}, 82));
}

}  // namespace
}  // namespace lumbra::image
