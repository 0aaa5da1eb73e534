// The directory page of a published site: every finished file below one
// folder of the site (sub-folders included, as one flat list) with its
// size, upload time, preview and download links and, for pictures and
// videos, a thumbnail; the page sorts and searches in the browser and
// hands the whole site to the desktop client through its own link scheme.
//
// The page is rendered from the carried template "directory", parsed once
// at start (a template that does not parse ends the process), into a
// buffer before anything is sent, so a failing render never leaves half a
// page. Every value is escaped by where it lands; only the desktop-client
// link is a trusted URL. Any number of request threads may render at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"
#include "lib/html/template.h"

namespace lumbra {

// One listed file.
struct directoryItem {
  std::string Name;          // last element of the path below the folder
  std::string Folder;        // its directory part; empty directly in the folder
  std::string SizeLabel;     // formatBytes of the size
  std::string UploadedAt;    // displayUploadTime of created_at
  std::string Timestamp;     // created_at as stored (sorting)
  std::string PreviewURL;    // public URL + "/sites/" + site + "/" + escaped path
  std::string DownloadURL;   // public URL + "/d/" + id + "?download=1"
  std::string ThumbnailURL;  // pictures and videos only
  std::string Icon;          // "图片", "视频", "音频", "TXT" or "FILE"
  int64_t Size = 0;
};

// The record handed to the template.
struct directoryPage {
  std::string Name;
  std::string TotalSize;
  std::string CreatedAt;
  std::string SiteURL;  // always the root, in the /sites/ form
  html::TrustedURL ClientURL;
  int64_t Count = 0;
  std::vector<directoryItem> Items;
};

// The icon label of a stored content type, and whether the file gets a
// thumbnail link: JPEG, PNG and GIF (type before ";", lower-cased) are
// pictures; otherwise "video/", "audio/" and "text/" prefixes, as stored.
struct directoryIcon {
  std::string Icon;
  bool Thumbnail = false;
};
directoryIcon directoryIconFor(std::string_view contentType);

// Parses the template; call it once at start.
void initSiteDirectoryTemplate();

// The page; fails only when the template does.
Result<std::string> renderDirectoryPage(const directoryPage& page);

}  // namespace lumbra
