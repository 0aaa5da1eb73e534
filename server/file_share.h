// The pages a browser gets for a share link (/d/{id}, /i/{id}): the share
// page of a file that can be downloaded and the waiting page of one whose
// sender is still uploading. Programs never see them: wantsFileSharePage
// tells a browser's visit from a request for the bytes.
//
// The pages are rendered from the templates "file-share" and
// "pending-share" carried by the server (server/assets/templates), parsed
// once and rendered into a buffer before anything is written, so a
// rendering failure never leaves half a page. Every value is HTML-escaped
// by the template. The App members fileSharePage and pendingSharePage live
// in file_share.cpp; any number of request threads may render at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"

namespace lumbra {

// True exactly for a GET without (or with an empty) Range header whose
// query has neither download=1 nor play=1 as first value and whose Accept
// header contains "text/html".
bool wantsFileSharePage(const http::Request& r);

// What the share page shows of one file.
struct fileSharePageData {
  std::string Name;
  std::string Size;         // formatBytes of the size (expected size while uploading)
  std::string Status;       // "可下载", or the live-upload text
  std::string DownloadURL;  // share URL + "?download=1"
  std::string ShareURL;     // public URL + "/d/" + id
};

// Parses both page templates; a missing or broken one ends the process,
// so call it once at start.
void initFileShareTemplates();

// The share page and the waiting page; they fail only when the template does.
Result<std::string> renderFileSharePage(const fileSharePageData& d);
Result<std::string> renderPendingSharePage(std::string_view name, std::string_view size, int64_t count);

}  // namespace lumbra
