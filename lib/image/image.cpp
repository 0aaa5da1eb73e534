#include "lib/image/image.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstring>
#include <csetjmp>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace lumbra::image {

namespace {

// libjpeg and libpng report a fatal error by calling a handler that must
// not return. Theirs ends the process; ours jumps back to a setjmp in the
// one function that drives the library. Those functions keep only plain C
// objects in their own frame and put every result into a job record owned
// by the caller, so the jump skips no C++ destructor and leaves no local
// whose value the jump would make indeterminate.

// A progressive JPEG may carry any number of scans, each one a pass over
// the whole coefficient buffer: a few kilobytes could keep a decoder busy
// for minutes. Real pictures carry a dozen or so.
constexpr int maxJPEGScans = 100;

struct JPEGError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JPEGError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings are silent, except that data ending early is an error: libjpeg
// would otherwise fill the missing rows with grey and call it a success.
void jpegMessage(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpegErrorExit(c);
}

void jpegProgress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > maxJPEGScans) {
    auto* e = reinterpret_cast<JPEGError*>(c->err);
    std::snprintf(e->message, sizeof e->message, "too many progressive scans");
    std::longjmp(e->jump, 1);
  }
}

struct JPEGJob {
  const unsigned char* data = nullptr;
  unsigned long size = 0;
  bool headerOnly = false;
  Limits limits;
  int width = 0;
  int height = 0;
  int outWidth = 0;
  int outHeight = 0;
  std::vector<uint8_t>* out = nullptr;
  char message[JMSG_LENGTH_MAX] = {};
};

// The largest of 8, 4 and 2 that divides the image (rounding up, as the
// decoder does) to no less than the size to cover; 1 when none does.
unsigned jpegScaleDenominator(uint64_t w, uint64_t h, Size cover) {
  if (cover.width < 1 || cover.height < 1) return 1;
  for (unsigned d : {8u, 4u, 2u}) {
    const bool covers = (w + d - 1) / d >= static_cast<uint64_t>(cover.width) &&
                        (h + d - 1) / d >= static_cast<uint64_t>(cover.height);
    if (covers) return d;
  }
  return 1;
}

// The coefficient buffer a decoder of a multi-scan JPEG allocates whole
// before it reads the first scan: per component its blocks, rounded up to
// whole MCUs, of 64 coefficients each. Known once jpeg_read_header is done.
uint64_t jpegCoefficientBytes(const jpeg_decompress_struct& cinfo) {
  uint64_t total = 0;
  for (int i = 0; i < cinfo.num_components; i++) {
    const jpeg_component_info& c = cinfo.comp_info[i];
    const uint64_t h = std::max(1, c.h_samp_factor);
    const uint64_t v = std::max(1, c.v_samp_factor);
    const uint64_t across = (c.width_in_blocks + h - 1) / h * h;
    const uint64_t down = (c.height_in_blocks + v - 1) / v * v;
    total += across * down * sizeof(JBLOCK);
  }
  return total;
}

bool runJPEGDecode(JPEGJob* job) {
  jpeg_decompress_struct cinfo;
  JPEGError err;
  jpeg_progress_mgr progress;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegErrorExit;
  err.pub.emit_message = jpegMessage;
  err.message[0] = '\0';
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::memcpy(job->message, err.message, sizeof job->message);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = jpegProgress;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, job->data, job->size);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    std::snprintf(job->message, sizeof job->message, "no image in JPEG data");
    return false;
  }
  job->width = static_cast<int>(cinfo.image_width);
  job->height = static_cast<int>(cinfo.image_height);
  if (job->headerOnly) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  const uint64_t w = cinfo.image_width;
  const uint64_t h = cinfo.image_height;
  if (w < 1 || h < 1 || w * h > job->limits.maxPixels) {
    jpeg_destroy_decompress(&cinfo);
    std::snprintf(job->message, sizeof job->message, "image too large");
    return false;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo.scale_num = 1;
  cinfo.scale_denom = jpegScaleDenominator(w, h, job->limits.cover);
  jpeg_calc_output_dimensions(&cinfo);
  const uint64_t raster = uint64_t{cinfo.output_width} * cinfo.output_height * 4;
  const uint64_t coefficients = jpeg_has_multiple_scans(&cinfo) ? jpegCoefficientBytes(cinfo) : 0;
  if (raster + coefficients > job->limits.maxBytes) {
    jpeg_destroy_decompress(&cinfo);
    std::snprintf(job->message, sizeof job->message, "image too large");
    return false;
  }
  // The library's own large buffers stay within the budget too: past it,
  // it would need a backing store, which it does not have, and fails.
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(job->limits.maxBytes, LONG_MAX));
  const JDIMENSION outW = cinfo.output_width;
  const JDIMENSION outH = cinfo.output_height;
  jpeg_start_decompress(&cinfo);
  const size_t stride = static_cast<size_t>(cinfo.output_width) * 4;
  if (cinfo.output_components != 4 || cinfo.output_width != outW || cinfo.output_height != outH) {
    jpeg_destroy_decompress(&cinfo);
    std::snprintf(job->message, sizeof job->message, "unexpected JPEG output format");
    return false;
  }
  job->outWidth = static_cast<int>(outW);
  job->outHeight = static_cast<int>(outH);
  try {
    job->out->assign(stride * cinfo.output_height, 0);
  } catch (const std::bad_alloc&) {
    jpeg_destroy_decompress(&cinfo);
    std::snprintf(job->message, sizeof job->message, "out of memory");
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = job->out->data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (cmyk) {
    // Adobe's CMYK JPEGs (the only kind in use) store inverted values.
    for (size_t i = 0; i < job->out->size(); i += 4) {
      uint8_t* p = job->out->data() + i;
      const unsigned k = p[3];
      p[0] = static_cast<uint8_t>(p[0] * k / 255);
      p[1] = static_cast<uint8_t>(p[1] * k / 255);
      p[2] = static_cast<uint8_t>(p[2] * k / 255);
      p[3] = 255;
    }
  }
  return true;
}

struct JPEGEncodeJob {
  const Image* img = nullptr;
  int quality = 0;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  char message[JMSG_LENGTH_MAX] = {};
};

bool runJPEGEncode(JPEGEncodeJob* job) {
  jpeg_compress_struct cinfo;
  JPEGError err;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegErrorExit;
  err.pub.emit_message = [](j_common_ptr, int) {};
  err.message[0] = '\0';
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::memcpy(job->message, err.message, sizeof job->message);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &job->out, &job->outSize);
  cinfo.image_width = static_cast<JDIMENSION>(job->img->width);
  cinfo.image_height = static_cast<JDIMENSION>(job->img->height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job->quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(job->img->width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(job->img->rgba.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---- PNG ----

struct PNGJob {
  std::string_view data;
  size_t pos = 0;
  Limits limits;
  Image* out = nullptr;
  char message[200] = {};
};

struct PNGState {
  PNGJob* job;
  std::jmp_buf jump;
};

[[noreturn]] void pngError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PNGState*>(png_get_error_ptr(png));
  std::snprintf(st->job->message, sizeof st->job->message, "%s", msg ? msg : "PNG error");
  std::longjmp(st->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep buf, size_t n) {
  auto* st = static_cast<PNGState*>(png_get_io_ptr(png));
  PNGJob* job = st->job;
  if (job->data.size() - job->pos < n) png_error(png, "unexpected end of PNG data");
  std::memcpy(buf, job->data.data() + job->pos, n);
  job->pos += n;
}

bool runPNGDecode(PNGJob* job) {
  PNGState st{job, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (!png) {
    std::snprintf(job->message, sizeof job->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(job->message, sizeof job->message, "out of memory");
    return false;
  }
  if (setjmp(st.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &st, pngRead);
  // The pixel limit below is the rule; libpng's own default caps each side
  // at a million pixels, which would refuse a long strip the limit allows.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // Every ancillary chunk but transparency is skipped unread: the reader
  // would otherwise inflate and keep each compressed text (up to 8 MB
  // apiece, a thousand of them) before the first pixel.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const uint64_t pixels = uint64_t{w} * h;
  if (w < 1 || h < 1 || pixels > job->limits.maxPixels || pixels * 4 > job->limits.maxBytes) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::snprintf(job->message, sizeof job->message, "image too large");
    return false;
  }
  const int colorType = png_get_color_type(png, info);
  png_set_expand(png);  // palettes and small grey depths to 8 bits, tRNS to alpha
  png_set_strip_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);  // no effect where alpha is already there
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::snprintf(job->message, sizeof job->message, "unexpected PNG output format");
    return false;
  }
  job->out->width = job->out->fullWidth = static_cast<int>(w);
  job->out->height = job->out->fullHeight = static_cast<int>(h);
  try {
    job->out->rgba.assign(static_cast<size_t>(pixels) * 4, 0);
  } catch (const std::bad_alloc&) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::snprintf(job->message, sizeof job->message, "out of memory");
    return false;
  }
  // Row by row, each pass of an interlaced image over the same rows: no
  // table of row pointers, which for a tall strip would outweigh its pixels.
  for (int pass = 0; pass < passes; pass++) {
    for (png_uint_32 y = 0; y < h; y++) {
      png_read_row(png, job->out->rgba.data() + static_cast<size_t>(y) * w * 4, nullptr);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---- GIF ----

struct GIFSource {
  std::string_view data;
  size_t pos = 0;
};

int gifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GIFSource*>(gif->UserData);
  size_t k = std::min(static_cast<size_t>(n < 0 ? 0 : n), src->data.size() - src->pos);
  std::memcpy(buf, src->data.data() + src->pos, k);
  src->pos += k;
  return static_cast<int>(k);
}

struct GIFCloser {
  GifFileType* gif;
  ~GIFCloser() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

Result<Image> decodeGIF(std::string_view data, const Limits& limits) {
  GIFSource src{data, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, gifRead, &err);
  if (!gif) {
    const char* why = GifErrorString(err);
    return fail(std::string("gif: ") + (why ? why : "cannot open"));
  }
  GIFCloser closer{gif};
  const int64_t screenW = gif->SWidth;
  const int64_t screenH = gif->SHeight;
  if (screenW < 1 || screenH < 1 || static_cast<uint64_t>(screenW * screenH) > limits.maxPixels) {
    return fail("image too large");
  }
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail("gif: bad record");
    if (type == TERMINATE_RECORD_TYPE) return fail("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return fail("gif: bad extension");
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail("gif: bad extension");
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return fail("gif: bad record");
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail("gif: bad image descriptor");
    const GifImageDesc& d = gif->Image;
    // The first frame must lie within the logical screen, which bounds the
    // raster by the dimensions already checked.
    if (d.Width < 1 || d.Height < 1 || d.Left < 0 || d.Top < 0 || int64_t{d.Left} + d.Width > screenW ||
        int64_t{d.Top} + d.Height > screenH) {
      return fail("gif: frame bounds outside the image");
    }
    const size_t w = static_cast<size_t>(d.Width);
    const size_t h = static_cast<size_t>(d.Height);
    if (uint64_t{w} * h * 4 > limits.maxBytes) return fail("image too large");
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || !map->Colors || map->ColorCount < 1) return fail("gif: no color table");
    Image img;
    img.width = img.fullWidth = d.Width;
    img.height = img.fullHeight = d.Height;
    img.minX = d.Left;
    img.minY = d.Top;
    img.rgba.resize(w * h * 4);
    // Each line of palette indexes goes into the raster as it is read.
    std::vector<GifPixelType> line(w);
    auto readRow = [&](size_t y) -> Result<void> {
      if (DGifGetLine(gif, line.data(), static_cast<int>(w)) != GIF_OK) return fail("gif: truncated image data");
      uint8_t* p = img.rgba.data() + y * w * 4;
      for (size_t x = 0; x < w; x++, p += 4) {
        const int c = line[x];
        if (c == transparent) {
          p[0] = p[1] = p[2] = p[3] = 0;
          continue;
        }
        if (c >= map->ColorCount) return fail("gif: invalid pixel value");
        p[0] = map->Colors[c].Red;
        p[1] = map->Colors[c].Green;
        p[2] = map->Colors[c].Blue;
        p[3] = 255;
      }
      return ok();
    };
    if (d.Interlace) {
      static constexpr size_t start[] = {0, 4, 2, 1};
      static constexpr size_t step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++) {
        for (size_t y = start[pass]; y < h; y += step[pass]) {
          if (auto row = readRow(y); !row) return fail(row.error());
        }
      }
    } else {
      for (size_t y = 0; y < h; y++) {
        if (auto row = readRow(y); !row) return fail(row.error());
      }
    }
    return img;
  }
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

const unsigned char* bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }

}  // namespace

Format detectFormat(std::string_view data) {
  if (data.size() >= 3 && data.substr(0, 3) == "\xff\xd8\xff") return Format::jpeg;
  if (data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::png;
  if (data.size() >= 6 && data.substr(0, 4) == "GIF8" && (data[4] == '7' || data[4] == '9') && data[5] == 'a') {
    return Format::gif;
  }
  return Format::unknown;
}

Result<Header> readHeader(std::string_view data) {
  Header h;
  h.format = detectFormat(data);
  switch (h.format) {
    case Format::jpeg: {
      JPEGJob job;
      job.data = bytes(data);
      job.size = static_cast<unsigned long>(data.size());
      job.headerOnly = true;
      if (!runJPEGDecode(&job)) return fail(std::string("jpeg: ") + job.message);
      h.width = job.width;
      h.height = job.height;
      return h;
    }
    case Format::png: {
      // The signature, then the IHDR chunk: length 13, type, width, height.
      if (data.size() < 24 || be32(bytes(data) + 8) != 13 || data.substr(12, 4) != "IHDR") {
        return fail("png: missing IHDR");
      }
      h.width = be32(bytes(data) + 16);
      h.height = be32(bytes(data) + 20);
      return h;
    }
    case Format::gif: {
      if (data.size() < 10) return fail("gif: short header");
      const unsigned char* p = bytes(data);
      h.width = p[6] | (p[7] << 8);
      h.height = p[8] | (p[9] << 8);
      return h;
    }
    case Format::unknown:
      break;
  }
  return fail("image: unknown format");
}

Result<Image> decode(std::string_view data, const Limits& limits) {
  try {
    switch (detectFormat(data)) {
      case Format::jpeg: {
        Image img;
        JPEGJob job;
        job.data = bytes(data);
        job.size = static_cast<unsigned long>(data.size());
        job.limits = limits;
        job.out = &img.rgba;
        if (!runJPEGDecode(&job)) return fail(std::string("jpeg: ") + job.message);
        img.width = job.outWidth;
        img.height = job.outHeight;
        img.fullWidth = job.width;
        img.fullHeight = job.height;
        return img;
      }
      case Format::png: {
        Image img;
        PNGJob job;
        job.data = data;
        job.limits = limits;
        job.out = &img;
        if (!runPNGDecode(&job)) return fail(std::string("png: ") + job.message);
        return img;
      }
      case Format::gif:
        return decodeGIF(data, limits);
      case Format::unknown:
        break;
    }
  } catch (const std::bad_alloc&) {
    return fail("image: out of memory");
  }
  return fail("image: unknown format");
}

Size fitInto(int64_t w, int64_t h, int boxW, int boxH) {
  if (w < 1 || h < 1) return {};
  if (h * boxW < w * boxH) return {boxW, static_cast<int>(std::max<int64_t>(1, h * boxW / w))};
  return {static_cast<int>(std::max<int64_t>(1, w * boxH / h)), boxH};
}

Image renderOnWhite(const Image& src, Size size) {
  Image out;
  out.width = size.width;
  out.height = size.height;
  out.rgba.assign(static_cast<size_t>(size.width) * size.height * 4, 255);
  if (src.width < 1 || src.height < 1) return out;
  const int64_t W = src.width;
  const int64_t H = src.height;
  for (int y = 0; y < size.height; y++) {
    const int64_t sy = y * H / size.height;
    for (int x = 0; x < size.width; x++) {
      const int64_t sx = x * W / size.width;
      const uint8_t* s = src.rgba.data() + (sy * W + sx) * 4;
      uint8_t* d = out.rgba.data() + (static_cast<size_t>(y) * size.width + x) * 4;
      const unsigned a = s[3];
      for (int c = 0; c < 3; c++) d[c] = static_cast<uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
      d[3] = 255;
    }
  }
  return out;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  if (img.width < 1 || img.height < 1 || img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) {
    return fail("jpeg: empty or inconsistent image");
  }
  JPEGEncodeJob job;
  job.img = &img;
  job.quality = quality;
  const bool done = runJPEGEncode(&job);
  std::string out;
  if (done) out.assign(reinterpret_cast<const char*>(job.out), job.outSize);
  // The destination buffer is the library's (malloc), on success and failure.
  std::free(job.out);
  if (!done) return fail(std::string("jpeg: ") + job.message);
  return out;
}

}  // namespace lumbra::image
