// The pages a browser gets for a share link (/d/{id}, /i/{id}): the share
// page of a file that can be downloaded (file_share.cpp) and the waiting
// page of one whose sender is still uploading (share_pending.cpp).
// Programs never see them: wantsFileSharePage tells a browser's visit from
// a request for the bytes.
//
// The pages are rendered from the templates "file-share" and
// "pending-share" carried by the server (server/assets/templates), parsed
// once at start and rendered into a buffer before anything is written, so
// a rendering failure never leaves half a page. The templates escape every
// value by where it lands (lib/html/template.h); only the desktop-client
// link is handed over as a trusted URL, so its own scheme survives. Any
// number of request threads may render at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/html/template.h"
#include "lib/http/http.h"

namespace lumbra {

// True exactly for a GET without (or with an empty) Range header whose
// query has neither download=1 nor play=1 as first value and whose Accept
// header contains "text/html".
bool wantsFileSharePage(const http::Request& r);

// What the share page shows of one file.
struct fileSharePageData {
  std::string Name;
  std::string Size;          // formatBytes of the size (expected size while uploading)
  std::string UploadedAt;    // displayUploadTime of the creation time
  std::string Extension;     // the label of the file icon
  std::string Status;        // "可下载", or the live-upload text
  std::string DownloadURL;   // share URL + "?download=1"
  std::string ShareURL;      // public URL + "/d/" + id
  std::string ThumbnailURL;  // empty: no thumbnail
  html::TrustedURL ClientURL;
  bool Encrypted = false;
};

// The icon label of a file name: its extension in upper case when that is
// 1 to 8 bytes long, else "FILE".
std::string shareExtensionLabel(std::string_view name);

// "2026-12-15 06:00 UTC" for an RFC 3339 time; "—" when it does not parse.
std::string displayUploadTime(std::string_view rfc3339);

// Parses a carried template; a missing or broken one ends the process.
const html::Template& carriedTemplate(const char* name);

// Parses both page templates; call it once at start.
void initFileShareTemplates();

// The share page and the waiting page; they fail only when the template does.
Result<std::string> renderFileSharePage(const fileSharePageData& d);
Result<std::string> renderPendingSharePage(std::string_view name, std::string_view size, int64_t count);

// The headers and body of a rendered page about a file.
void writeSharePage(http::ResponseWriter& w, const std::string& page);

}  // namespace lumbra
