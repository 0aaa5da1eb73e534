// Thumbnails over real HTTP: the sizes, the drawing on white, the files and
// types that get one, decompression bombs and the memory a picture may make
// the server take, the cache and its static-file answers, the two slots
// every decode waits for, the bounded waits for them and the one making of
// a thumbnail that many ask for at once, the client's own thumbnails and
// their checks, and a source object on the S3 gateway.
#include "server/sites/site_thumbnail.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/image/image.h"
#include "server/base/helpers.h"
#include "server/download/file_password.h"
#include "server/sites/sites.h"
#include "server/storage/storage.h"
#include "tests/support/allocation_peak.h"
#include "tests/support/app_fixture.h"
#include "tests/support/images.h"
#include "tests/support/radosgw.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::HttpResponse;
using test::RGBA;

const std::string uploadToken = "upload-token-of-the-sender";

struct Row {
  std::string data;
  std::string contentType = "image/jpeg";
  std::string status = "done";
  std::optional<int64_t> size;  // default: the data's size
  bool writeObject = true;
  std::string profile = "local";
  std::optional<std::string> expiresAt;
  std::optional<std::string> consumedAt;
  bool burn = false;
  std::optional<std::string> password;
  std::optional<std::string> encryption;
  std::optional<std::string> queue;
  std::optional<std::string> apiKeyID = "key1";
  std::optional<std::string> uploadExpiresAt;
  std::optional<std::string> checksum;
};

// The size and the pixels of a JPEG answer.
struct Picture {
  int width = 0;
  int height = 0;
  image::Image img;
  RGBA at(int x, int y) const {
    const uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

Picture picture(const std::string& jpeg) {
  Picture p;
  auto h = image::readHeader(jpeg);
  EXPECT_TRUE(h && h->format == image::Format::jpeg) << (h ? "not a JPEG" : h.error().message());
  if (!h || h->format != image::Format::jpeg) return p;
  auto d = image::decode(jpeg, 1 << 20);
  EXPECT_TRUE(d) << d.error().message();
  if (!d) return p;
  p.width = d->width;
  p.height = d->height;
  p.img = std::move(*d);
  return p;
}

// Whether a JPEG pixel is near the colour (JPEG is lossy).
bool near(RGBA got, RGBA want, int tolerance = 12) {
  for (int c = 0; c < 3; c++) {
    if (std::abs(int{got[c]} - int{want[c]}) > tolerance) return false;
  }
  return true;
}

class Thumbnails : public ::testing::Test {
 protected:
  explicit Thumbnails(std::map<std::string, std::string> env = {}) : t_(test::newTransferApp(std::move(env))) {}

  test::RunningApp& app() { return t_->app(); }

  std::string add(const Row& row) {
    const std::string id = newID(10);
    const std::string path = "objects/" + id;
    const int64_t size = row.size.value_or(static_cast<int64_t>(row.data.size()));
    auto r = app().db()->exec(
        "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, storage_profile, "
        "created_at, expires_at, burn_after_read, burn_consumed_at, password_hash, client_encryption, queue_id, "
        "api_key_id, upload_token_hash, upload_expires_at, checksum) "
        "VALUES (?, 'picture', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, row.contentType, size, size, row.status, path, row.profile, isoNow(), row.expiresAt, row.burn ? 1 : 0,
        row.consumedAt, row.password, row.encryption, row.queue, row.apiKeyID, hashString(uploadToken),
        row.uploadExpiresAt, row.checksum);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (row.writeObject) {
      auto store = app().stores()->Select(row.profile);
      EXPECT_TRUE(store);
      StringReader object(row.data);
      auto put = (*store)->Put(http::BackgroundContext::instance(), path, object,
                               static_cast<int64_t>(row.data.size()), "");
      EXPECT_TRUE(put) << (put ? "" : put.error().message());
    }
    return id;
  }

  HttpResponse get(const std::string& id, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return test::httpGet(t_->url("/api/files/" + id + "/thumbnail"), std::move(headers));
  }

  test::Answer putThumb(const std::string& id, const std::string& jpeg,
                        std::vector<std::pair<std::string, std::string>> headers) {
    return test::put(*t_, "/api/upload/thumbnail/" + id, jpeg, std::move(headers));
  }

  std::string cacheDir() const { return t_->dataDir() + "/thumbnails"; }

  std::unique_ptr<test::TestApp> t_;
};

const std::vector<std::pair<std::string, std::string>> ownerHeader = {{"X-API-Key", test::ownerKey}};

TEST_F(Thumbnails, DimensionsFitTheBoxWithIntegerArithmetic) {
  struct {
    int w, h, tw, th;
  } cases[] = {
      {1920, 1080, 160, 90}, {1600, 1200, 160, 120}, {100, 1000, 12, 120},
      {5000, 1, 160, 1},     {1, 5000, 1, 120},      {10, 10, 120, 120},
  };
  for (const auto& c : cases) {
    const std::string id = add({.data = test::makeJPEG(c.w, c.h, test::solid({200, 40, 40, 255}))});
    auto r = get(id);
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h);
    ASSERT_EQ(r.status, 200) << label << " " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg") << label;
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=300") << label;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << label;
    Picture p = picture(r.body);
    EXPECT_EQ(p.width, c.tw) << label;
    EXPECT_EQ(p.height, c.th) << label;
    if (p.width > 0) {
      EXPECT_TRUE(near(p.at(0, 0), {200, 40, 40, 255})) << label;
    }
  }
}

TEST_F(Thumbnails, EveryFormatIsDrawnOnWhite) {
  // Left half transparent, right half black at half opacity.
  const std::string png = test::makePNG(40, 30, [](int x, int) -> RGBA {
    return x < 20 ? RGBA{255, 0, 0, 0} : RGBA{0, 0, 0, 128};
  });
  // Two frames: only the first (green with a transparent left half, drawn
  // at an offset inside its screen) makes the thumbnail.
  test::GIFFrame first{.left = 0, .top = 0, .width = 40, .height = 30, .transparent = 0};
  for (int y = 0; y < 30; y++) {
    for (int x = 0; x < 40; x++) first.index.push_back(x < 20 ? 0 : 1);
  }
  test::GIFFrame second{.left = 0, .top = 0, .width = 40, .height = 30, .index = std::vector<uint8_t>(1200, 2)};
  const std::string gif = test::makeGIF(40, 30, {{0, 0, 0}, {0, 200, 0}, {0, 0, 255}}, {first, second});
  const std::string progressive = test::makeJPEG(
      400, 300, [](int x, int) -> RGBA { return x < 200 ? RGBA{0, 0, 230, 255} : RGBA{230, 230, 0, 255}; }, true);
  ASSERT_NE(progressive.find("\xff\xc2"), std::string::npos);

  struct {
    const char* name;
    std::string data;
    std::string type;
    RGBA left, right;
  } cases[] = {
      {"transparent png", png, "image/png", {255, 255, 255, 255}, {127, 127, 127, 255}},
      {"animated gif", gif, "image/gif", {255, 255, 255, 255}, {0, 200, 0, 255}},
      {"progressive jpeg", progressive, "image/jpeg", {0, 0, 230, 255}, {230, 230, 0, 255}},
  };
  for (const auto& c : cases) {
    auto r = get(add({.data = c.data, .contentType = c.type}));
    ASSERT_EQ(r.status, 200) << c.name;
    Picture p = picture(r.body);
    ASSERT_EQ(p.width, 160) << c.name;
    ASSERT_EQ(p.height, 120) << c.name;
    EXPECT_TRUE(near(p.at(20, 60), c.left)) << c.name;
    EXPECT_TRUE(near(p.at(140, 60), c.right)) << c.name;
  }
}

TEST_F(Thumbnails, FilesThatGetNone) {
  auto hash = hashFilePassword("pw");
  ASSERT_TRUE(hash);
  const std::string jpeg = test::makeJPEG(64, 48, test::solid({10, 20, 30, 255}));
  // A 32,000,001-pixel frame header (57041 x 561) over a small image.
  const std::string claims = test::withJPEGSize(jpeg, 57041, 561);
  std::string pngBomb = test::makePNG(8, 8, test::solid({1, 2, 3, 255}));
  pngBomb.replace(16, 8, std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0", 8));  // 100000 x 100000
  const std::string png = test::makePNG(64, 48, test::solid({1, 2, 3, 255}));
  const std::string gif = test::makeGIF(
      32, 32, {{0, 0, 0}, {255, 255, 255}},
      {test::GIFFrame{.width = 32, .height = 32, .index = std::vector<uint8_t>(32 * 32, 1)}});

  struct {
    const char* name;
    Row row;
    bool cacheHeader;  // the refusal comes after the headers of the answer were set
  } cases[] = {
      {"unfinished", {.data = jpeg, .status = "preparing"}, false},
      {"expired", {.data = jpeg, .expiresAt = "2000-01-01T00:00:00Z"}, false},
      {"consumed", {.data = jpeg, .consumedAt = "2026-01-01T00:00:00Z"}, false},
      {"burn after reading", {.data = jpeg, .burn = true}, false},
      {"password", {.data = jpeg, .password = *hash}, false},
      {"client encrypted", {.data = jpeg, .encryption = "password-v1"}, false},
      {"queued", {.data = jpeg, .queue = "q_1"}, false},
      {"type with a parameter", {.data = jpeg, .contentType = "image/jpeg; charset=binary"}, true},
      {"webp", {.data = jpeg, .contentType = "image/webp"}, true},
      {"capitals", {.data = png, .contentType = "IMAGE/PNG"}, true},
      {"video", {.data = jpeg, .contentType = "video/mp4"}, true},
      {"over 32 MiB", {.data = jpeg, .size = (32 << 20) + 1}, true},
      {"object missing", {.data = jpeg, .writeObject = false}, true},
      {"unknown profile", {.data = jpeg, .writeObject = false, .profile = "nowhere"}, true},
      {"32,000,001 pixels", {.data = claims}, true},
      {"png bomb header", {.data = pngBomb, .contentType = "image/png"}, true},
      {"truncated jpeg", {.data = jpeg.substr(0, jpeg.size() / 2)}, true},
      {"truncated png", {.data = png.substr(0, png.size() - 20), .contentType = "image/png"}, true},
      {"truncated gif", {.data = gif.substr(0, gif.size() / 2), .contentType = "image/gif"}, true},
      {"not an image", {.data = "plain text, not a picture", .contentType = "image/gif"}, true},
      {"empty", {.data = ""}, true},
  };
  for (const auto& c : cases) {
    auto r = get(add(c.row));
    EXPECT_EQ(r.status, 404) << c.name;
    EXPECT_EQ(r.body, "404 page not found\n") << c.name;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.header("Cache-Control"), c.cacheHeader ? "public, max-age=300" : "") << c.name;
  }
  EXPECT_EQ(get("nosuchfile").status, 404);
  // The server is still there after all of that.
  EXPECT_EQ(get(add({.data = jpeg})).status, 200);
}

TEST_F(Thumbnails, ExactlyThePixelLimitIsAccepted) {
  // 8000 x 4000 = 32,000,000 pixels.
  const std::string id = add({.data = test::makeJPEG(8000, 4000, test::solid({90, 90, 90, 255}), false, 30)});
  auto r = get(id);
  ASSERT_EQ(r.status, 200);
  Picture p = picture(r.body);
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 80);
}

TEST_F(Thumbnails, DecompressionBombsAreUnreadablePictures) {
  for (const test::NamedImage& bomb : test::decompressionBombs()) {
    const std::string id = add({.data = bomb.data, .contentType = bomb.contentType});
    HttpResponse r;
    const int64_t growth = test::AllocationPeak::during([&] { r = get(id); });
    // Refused as a picture that cannot be read, or the small picture under
    // the bomb drawn.
    EXPECT_EQ(r.status, bomb.readable ? 200 : 404) << bomb.name;
    if (!bomb.readable) {
      EXPECT_EQ(r.body, "404 page not found\n") << bomb.name;
    }
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=300") << bomb.name;
    if (test::AllocationPeak::supported) {
      EXPECT_LT(growth, 8 << 20) << bomb.name;
    }
  }

  // Sixteen asked at once take no more.
  const std::string strip = test::makeGreyPNG(1, 32'000'000);
  std::vector<std::string> ids;
  for (int i = 0; i < 16; i++) ids.push_back(add({.data = strip, .contentType = "image/png"}));
  std::vector<long> statuses(ids.size());
  const int64_t growth = test::AllocationPeak::during([&] {
    std::vector<std::thread> askers;
    for (size_t i = 0; i < ids.size(); i++) askers.emplace_back([&, i] { statuses[i] = get(ids[i]).status; });
    for (auto& a : askers) a.join();
  });
  EXPECT_EQ(statuses, std::vector<long>(ids.size(), 404));
  if (test::AllocationPeak::supported) {
    EXPECT_LT(growth, 16 << 20);
  }
}

TEST_F(Thumbnails, EverydayPicturesOfTwelveMegapixelsGetTheirs) {
  const auto photo = [](int x, int) -> RGBA { return x < 2000 ? RGBA{30, 60, 200, 255} : RGBA{220, 200, 20, 255}; };
  struct {
    const char* name;
    std::string data;
    std::string type;
    int64_t maxGrowth;
  } cases[] = {
      // Decoded at an eighth of its size, which still covers the box.
      {"jpeg", test::makeJPEG(4000, 3000, photo, false, 30), "image/jpeg", 8 << 20},
      // Its coefficients are held whole, within the budget.
      {"progressive jpeg", test::makeJPEG(4000, 3000, photo, true, 30), "image/jpeg",
       static_cast<int64_t>(thumbnailMaxDecodeBytes) + (8 << 20)},
      {"png", test::makePNG(4000, 3000, photo), "image/png", static_cast<int64_t>(thumbnailMaxDecodeBytes) + (8 << 20)},
  };
  for (const auto& c : cases) {
    const std::string id = add({.data = c.data, .contentType = c.type});
    HttpResponse r;
    const int64_t growth = test::AllocationPeak::during([&] { r = get(id); });
    ASSERT_EQ(r.status, 200) << c.name;
    Picture p = picture(r.body);
    ASSERT_EQ(p.width, 160) << c.name;
    ASSERT_EQ(p.height, 120) << c.name;
    EXPECT_TRUE(near(p.at(40, 60), {30, 60, 200, 255})) << c.name;
    EXPECT_TRUE(near(p.at(120, 60), {220, 200, 20, 255})) << c.name;
    if (test::AllocationPeak::supported) {
      EXPECT_LT(growth, c.maxGrowth) << c.name;
    }
  }
}

TEST_F(Thumbnails, SecondRequestIsServedFromTheCacheWithoutASlot) {
  const std::string jpeg = test::makeJPEG(300, 200, test::solid({0, 120, 0, 255}));
  const std::string id = add({.data = jpeg, .checksum = "sha256 abc="});
  auto first = get(id);
  ASSERT_EQ(first.status, 200);

  // The cache file is named by id, storage path and checksum, in a private
  // folder, and no temporary file is left behind.
  const std::string name = hashString(id + "objects/" + id + "sha256 abc=") + ".jpg";
  EXPECT_EQ(test::readFile(cacheDir() + "/" + name), first.body);
  struct stat st{};
  ASSERT_EQ(::stat(cacheDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(cacheDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".thumb-")) << e.path();
  }

  // Both slots taken and the source gone: only the cache can answer now.
  app().sites().thumbnailSlots().acquire();
  app().sites().thumbnailSlots().acquire();
  ASSERT_TRUE(std::filesystem::remove(t_->dataDir() + "/objects/" + id));
  auto second = get(id);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
  EXPECT_FALSE(second.header("Last-Modified").empty());
  EXPECT_EQ(second.header("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(second.header("Content-Type"), "image/jpeg");
  auto notModified = get(id, {{"If-Modified-Since", second.header("Last-Modified")}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  auto range = get(id, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, first.body.substr(0, 10));
  EXPECT_EQ(range.header("Content-Range"), "bytes 0-9/" + std::to_string(first.body.size()));
  app().sites().thumbnailSlots().release(2);
}

TEST_F(Thumbnails, AThirdGenerationWaitsForASlot) {
  // Every decode waits for one of the two slots: a generation, and the
  // decoding of a thumbnail the uploader sent.
  const std::string id = add({.data = test::makeJPEG(320, 240, test::solid({0, 0, 200, 255}))});
  const std::string video = add({.data = "video bytes", .contentType = "video/mp4"});
  const std::string sent = test::makeJPEG(160, 120, test::solid({3, 3, 3, 255}));
  struct {
    const char* name;
    std::function<long()> ask;
  } cases[] = {
      {"generation", [&] { return get(id).status; }},
      {"client thumbnail", [&] { return putThumb(video, sent, ownerHeader).status; }},
  };
  for (const auto& c : cases) {
    // The test holds both slots in place of two decodes in flight.
    app().sites().thumbnailSlots().acquire();
    app().sites().thumbnailSlots().acquire();
    std::mutex mu;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
      std::lock_guard lock(mu);
      order.push_back(what);
    };
    long status = 0;
    std::thread third([&] {
      status = c.ask();
      note("answered");
    });
    // Time enough for a decode that does not wait to answer first.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    note("slot freed");
    app().sites().thumbnailSlots().release();
    third.join();
    EXPECT_EQ(order, (std::vector<std::string>{"slot freed", "answered"})) << c.name;
    EXPECT_EQ(status, 200) << c.name;
    app().sites().thumbnailSlots().release();
  }
  // A waiter whose client goes away gives up: once the slots are free
  // again it makes nothing.
  const std::string gone = add({.data = test::makeJPEG(320, 240, test::solid({0, 0, 200, 255}))});
  app().sites().thumbnailSlots().acquire();
  app().sites().thumbnailSlots().acquire();
  const std::string answer = test::rawExchange(
      t_->port(), "GET /api/files/" + gone + "/thumbnail HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 300,
      test::RawEnd::KeepOpen);
  EXPECT_TRUE(answer.empty()) << answer.substr(0, answer.find("\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app().sites().thumbnailSlots().release(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(cacheDir())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files.size(), 2u);  // the generated one and the client's only
  EXPECT_FALSE(std::filesystem::exists(cacheDir() + "/" + hashString(gone + "objects/" + gone) + ".jpg"));
}

TEST_F(Thumbnails, ClientThumbnailsOfTypesTheServerCannotDraw) {
  const std::string client = test::makeJPEG(100, 75, test::solid({250, 200, 0, 255}));
  for (const char* type : {"image/jpeg; charset=binary", "image/webp", "video/mp4"}) {
    const std::string id = add({.data = "not decoded", .contentType = type});
    EXPECT_EQ(get(id).status, 404) << type;
    auto put = putThumb(id, client, ownerHeader);
    EXPECT_EQ(put.status, 200) << type << " " << put.raw.body;
    EXPECT_EQ(put.body, (json::Value{{"success", true}})) << type;
    auto r = get(id);
    ASSERT_EQ(r.status, 200) << type;
    Picture p = picture(r.body);
    EXPECT_EQ(p.width, 100) << type;
    EXPECT_EQ(p.height, 75) << type;
    EXPECT_TRUE(near(p.at(50, 37), {250, 200, 0, 255})) << type;
  }
  const std::string capitals = add({.data = test::makePNG(8, 8, test::solid({0, 0, 0, 255})), .contentType = "IMAGE/PNG"});
  auto refused = putThumb(capitals, client, ownerHeader);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["message"], "此文件类型不支持缩略图");
  EXPECT_EQ(refused.body["code"], "INVALID_REQUEST");
  EXPECT_EQ(get(capitals).status, 404);
}

TEST_F(Thumbnails, OnlyTheUploaderMayPutOne) {
  const std::string jpeg = test::makeJPEG(80, 60, test::solid({9, 9, 9, 255}));
  const std::string past = "2001-01-01T00:00:00Z";
  const std::string future = "2099-01-01T00:00:00Z";
  struct {
    const char* name;
    Row row;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  } cases[] = {
      {"token before the deadline", {.uploadExpiresAt = future}, {{"Upload-Token", uploadToken}}, 200},
      {"token after the deadline", {.uploadExpiresAt = past}, {{"Upload-Token", uploadToken}}, 403},
      {"token after the deadline with the owner's key",
       {.uploadExpiresAt = past},
       {{"Upload-Token", uploadToken}, {"X-API-Key", test::ownerKey}},
       200},
      {"owner's key", {}, {{"X-API-Key", test::ownerKey}}, 200},
      {"another key", {}, {{"X-API-Key", test::otherKey}}, 403},
      {"another key with a wrong token", {.uploadExpiresAt = future}, {{"Upload-Token", "x"}, {"X-API-Key", test::otherKey}}, 403},
      {"unknown key", {}, {{"X-API-Key", "nobody"}}, 403},
      {"owner's key of an ownerless file", {.apiKeyID = std::nullopt}, {{"X-API-Key", test::ownerKey}}, 403},
      {"nothing", {}, {}, 403},
  };
  for (auto& c : cases) {
    Row row = c.row;
    row.data = jpeg;
    const std::string id = add(row);
    auto r = putThumb(id, jpeg, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.raw.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body["message"], "只有文件上传者可以提供缩略图") << c.name;
      EXPECT_FALSE(std::filesystem::exists(cacheDir() + "/" + hashString(id + "objects/" + id) + ".jpg")) << c.name;
    }
  }
  auto missing = putThumb("nosuchfile", jpeg, ownerHeader);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.raw.body, "404 page not found\n");
  EXPECT_EQ(putThumb(add({.data = jpeg, .burn = true}), jpeg, ownerHeader).status, 404);
}

TEST_F(Thumbnails, ClientThumbnailChecks) {
  const std::string id = add({.data = "video bytes", .contentType = "video/mp4"});
  const std::string ok = test::makeJPEG(160, 120, test::solid({1, 1, 1, 255}));
  const std::string tall = test::makeJPEG(160, 121, test::solid({1, 1, 1, 255}));
  const std::string wide = test::makeJPEG(161, 120, test::solid({1, 1, 1, 255}));
  const std::string png = test::makePNG(16, 16, test::solid({1, 1, 1, 255}));
  std::string big = test::makeJPEG(16, 16, test::solid({1, 1, 1, 255}));
  big.resize(65537, '\0');
  std::string broken = test::makeJPEG(120, 90, [](int x, int y) -> RGBA {
    return {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 13), static_cast<uint8_t>(x ^ y), 255};
  });
  broken.resize(broken.size() / 2);
  const char* shape = "缩略图必须是最多 160×120 的 JPEG 图片";
  struct {
    const char* name;
    std::string body;
    long status;
    const char* message;
  } cases[] = {
      {"160 x 121", tall, 400, shape},
      {"161 x 120", wide, 400, shape},
      {"png", png, 400, shape},
      {"empty", "", 400, shape},
      {"65,537 bytes", big, 400, "缩略图不能超过 64KB"},
      {"truncated data", broken, 400, "缩略图数据无效"},
      {"160 x 120", ok, 200, nullptr},
  };
  for (const auto& c : cases) {
    auto r = putThumb(id, c.body, ownerHeader);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.message) {
      EXPECT_EQ(r.body["message"], c.message) << c.name;
    }
  }
  // Sent without a length, the limit holds just the same.
  auto chunked = test::put(*t_, "/api/upload/thumbnail/" + id, big, ownerHeader, true);
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body["message"], "缩略图不能超过 64KB");
}

TEST_F(Thumbnails, ACacheThatCannotBeWritten) {
  // A file where the folder should be: nothing can be kept.
  test::writeFile(cacheDir(), "in the way");
  const std::string jpeg = test::makeJPEG(64, 64, test::solid({5, 5, 5, 255}));
  auto generated = get(add({.data = jpeg}));
  EXPECT_EQ(generated.status, 200);
  EXPECT_EQ(picture(generated.body).width, 120);
  auto put = putThumb(add({.data = "x", .contentType = "video/mp4"}), jpeg, ownerHeader);
  // A cache that cannot be written is a failure a retry can get past.
  EXPECT_EQ(put.status, 503);
  EXPECT_EQ(put.body["message"], "无法保存缩略图");
  EXPECT_EQ(put.body["retryable"], true);
}

// The threads of this process (the in-process server's and the test's).
size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

// A raw connection to the server with the request sent; -1 when either failed.
int sendRaw(uint16_t port, const std::string& req) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

std::string thumbnailRequest(const std::string& id) {
  return "GET /api/files/" + id + "/thumbnail HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// One raw request per connection, read from one thread (so that the test
// adds no thread per request to the count), sent in waves: a wave goes out
// once no more than `held` requests are still unanswered, or after a
// generous wait for that. A server that answers at once every request past
// its bound of waiting ones so never has many more than held + wave
// requests at a time; one that holds a thread for each waiting request
// falls behind, and the waves pile up on it.
// progress(sent, answered) runs after each look at the connections.
std::vector<std::string> exchangeInWaves(uint16_t port, const std::vector<std::string>& requests, size_t wave,
                                         size_t held, int timeoutMs,
                                         const std::function<void(size_t sent, size_t answered)>& progress) {
  std::vector<int> fds(requests.size(), -1);
  std::vector<std::string> answers(requests.size());
  size_t sent = 0, answered = 0;
  auto waveDue = std::chrono::steady_clock::now();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[16 << 10];
  while (answered < requests.size() && std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (sent < requests.size() && (sent - answered <= held || now >= waveDue)) {
      for (size_t end = std::min(requests.size(), sent + wave); sent < end; sent++) {
        fds[sent] = sendRaw(port, requests[sent]);
        if (fds[sent] < 0) answered++;
      }
      waveDue = now + std::chrono::seconds(2);
    }
    std::vector<pollfd> polled;
    std::vector<size_t> which;
    for (size_t i = 0; i < sent; i++) {
      if (fds[i] < 0) continue;
      polled.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (polled.empty()) {
      progress(sent, answered);
      continue;
    }
    if (::poll(polled.data(), polled.size(), 50) < 0 && errno != EINTR) break;
    for (size_t k = 0; k < polled.size(); k++) {
      if (polled[k].revents == 0) continue;
      const size_t i = which[k];
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) {
        answers[i].append(buf, static_cast<size_t>(n));
        continue;
      }
      ::close(fds[i]);
      fds[i] = -1;
      answered++;
    }
    progress(sent, answered);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return answers;
}

TEST_F(Thumbnails, ManyParallelRequestsDecodeEachPictureOnceBesideADownload) {
  // Large but legal pictures, each some time to decode, none cached yet.
  constexpr int pictures = 5;
  constexpr int perPicture = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < pictures; i++) {
    const auto pattern = [i](int x, int y) -> RGBA {
      return {static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(x * 3 + y), static_cast<uint8_t>(i * 40), 255};
    };
    const std::string png = test::makePNG(2800, 2800, pattern);
    ASSERT_LT(png.size(), static_cast<size_t>(thumbnailMaxSourceBytes));
    ids.push_back(add({.data = png, .contentType = "image/png"}));
  }
  const std::string bytes = test::patternBytes(24 << 20, 7);
  const std::string download = add({.data = bytes, .contentType = "application/octet-stream"});

  std::vector<std::string> requests;
  for (int k = 0; k < perPicture; k++) {
    for (const std::string& id : ids) {
      requests.push_back(thumbnailRequest(id));
    }
  }

  // The test holds both slots while the requests arrive, as two decodes
  // in flight would; the pictures are decoded once they are all in, beside
  // a download and a health check.
  app().sites().thumbnailSlots().acquire();
  app().sites().thumbnailSlots().acquire();
  const size_t before = threadCount();
  std::atomic<bool> sampling{true};
  std::atomic<size_t> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      const size_t n = threadCount();
      if (n > peak) peak = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  HttpResponse got, health;
  std::thread beside;
  const auto allSent = [&](size_t sent, size_t) {
    if (sent < requests.size() || beside.joinable()) return;
    app().sites().thumbnailSlots().release(2);
    beside = std::thread([&] {
      got = test::http({.url = t_->url("/d/" + download), .timeoutMs = 120000});
      health = test::http({.url = t_->url("/healthz"), .timeoutMs = 120000});
    });
  };
  // The requests the server may hold at once: those waiting, and the two
  // making a thumbnail.
  const size_t held = thumbnailMaxWaits + 2;
  constexpr size_t wave = 24;
  const std::vector<std::string> answers = exchangeInWaves(t_->port(), requests, wave, held, 180000, allSent);
  if (beside.joinable()) beside.join();
  sampling = false;
  sampler.join();

  // Each answer is the thumbnail or a refusal to come back later.
  size_t made = 0;
  for (size_t i = 0; i < answers.size(); i++) {
    const std::string& a = answers[i];
    const std::string line = a.substr(0, a.find("\r\n"));
    if (line == "HTTP/1.1 200 OK") {
      EXPECT_NE(a.find("Content-Type: image/jpeg\r\n"), std::string::npos) << i;
      EXPECT_NE(a.find("\r\n\r\n\xFF\xD8"), std::string::npos) << i;
      made++;
    } else if (line == "HTTP/1.1 503 Service Unavailable") {
      EXPECT_NE(a.find("Retry-After: " + std::to_string(thumbnailBusyRetrySeconds) + "\r\n"), std::string::npos)
          << i << a;
      EXPECT_NE(a.find("Cache-Control: no-store\r\n"), std::string::npos) << i << a;
    } else {
      ADD_FAILURE() << "answer " << i << ": " << a.substr(0, 300);
    }
  }
  EXPECT_GE(made, static_cast<size_t>(pictures));
  EXPECT_LE(made, held);
  // The download and the health check went through beside them.
  EXPECT_EQ(got.status, 200) << got.error;
  EXPECT_TRUE(got.body == bytes) << got.body.size();
  EXPECT_EQ(health.status, 200) << health.error;
  // The server's threads: the requests it held and a wave arriving, a
  // leader for each waiting set, and room for the test's own and the
  // download's. A thread for each waiting request would be some 200.
  const size_t bound = held + wave + std::thread::hardware_concurrency() + 24;
  EXPECT_LT(peak - before, bound) << "threads before " << before << ", at most " << peak;

  // Each picture was decoded once, and each is in the cache now.
  for (const std::string& id : ids) EXPECT_EQ(get(id).status, 200) << id;
  EXPECT_EQ(app().sites().thumbnailDecodes(), static_cast<uint64_t>(pictures));
}

TEST_F(Thumbnails, PastTheWaitsBothThumbnailRoutesAnswerARetryable503) {
  const std::string id = add({.data = test::makeJPEG(640, 480, test::solid({0, 90, 0, 255}))});
  const std::string video = add({.data = "video bytes", .contentType = "video/mp4"});
  const std::string sent = test::makeJPEG(160, 120, test::solid({3, 3, 3, 255}));
  // Both slots held as two decodes in flight: of the requests sent at
  // once, as many as there are waits wait, and the rest are answered.
  app().sites().thumbnailSlots().acquire();
  app().sites().thumbnailSlots().acquire();
  constexpr size_t past = 8;
  const std::vector<std::string> requests(thumbnailMaxWaits + past, thumbnailRequest(id));
  test::Answer put;
  HttpResponse probe;
  bool released = false;
  const std::vector<std::string> answers =
      exchangeInWaves(t_->port(), requests, requests.size(), 0, 120000, [&](size_t, size_t answered) {
        if (answered < past || released) return;
        // Every wait is taken now: the uploader's own thumbnail, which
        // waits for a slot too, is refused in its route's JSON form, and a
        // further request as the others were.
        put = putThumb(video, sent, ownerHeader);
        probe = get(id);
        app().sites().thumbnailSlots().release(2);
        released = true;
      });
  ASSERT_TRUE(released);
  EXPECT_EQ(put.status, 503);
  EXPECT_EQ(put.body["code"], "UNAVAILABLE");
  EXPECT_EQ(put.body["retryable"], true);
  EXPECT_FALSE(put.header("Retry-After").empty());
  EXPECT_EQ(probe.status, 503);
  EXPECT_EQ(probe.header("Retry-After"), std::to_string(thumbnailBusyRetrySeconds));
  EXPECT_EQ(probe.header("Cache-Control"), "no-store");
  EXPECT_EQ(probe.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(probe.body, "Thumbnails busy, try again shortly\n");

  // Once the slots are free, every request that waited gets the one
  // thumbnail made for them all.
  size_t refused = 0, made = 0;
  std::string first;
  for (const std::string& a : answers) {
    if (a.starts_with("HTTP/1.1 503 ")) {
      refused++;
      continue;
    }
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a.substr(0, 200);
    const std::string body = a.substr(a.find("\r\n\r\n") + 4);
    if (first.empty()) first = body;
    EXPECT_TRUE(body == first);
    made++;
  }
  EXPECT_EQ(refused, past);
  EXPECT_EQ(made, thumbnailMaxWaits);
  EXPECT_EQ(app().sites().thumbnailDecodes(), 1u);
  EXPECT_EQ(putThumb(video, sent, ownerHeader).status, 200);
}

class GatewayThumbnails : public Thumbnails {
 protected:
  static std::map<std::string, std::string> env(const test::TempDir& dir) {
    const auto& state = test::radosGateway();
    if (!state.gateway) return {};
    return test::gatewayDefaultEnv(dir, *state.gateway, "thumbs-" + newID(6) + "/");
  }
  GatewayThumbnails() : Thumbnails(env(dir_)) {}
  static inline test::TempDir dir_;
};

TEST_F(GatewayThumbnails, FromAnObjectOnAnS3Profile) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  (void)gw;
  const std::string png = test::makePNG(300, 100, test::solid({0, 0, 0, 0}));
  const std::string id = add({.data = png, .contentType = "image/png", .profile = "bucket"});
  auto r = get(id);
  ASSERT_EQ(r.status, 200) << r.body;
  Picture p = picture(r.body);
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 53);
  EXPECT_TRUE(near(p.at(80, 26), {255, 255, 255, 255}));
  EXPECT_EQ(get(id).body, r.body);
}

}  // namespace
}  // namespace lumbra
