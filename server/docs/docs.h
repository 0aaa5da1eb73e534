// The documentation the server carries and serves: pages, guides, the
// agent skill and index, the protocol documents, the client install and
// update scripts and the command-line client's archives.
//
// The texts are assets (server/assets/docs, server/assets/scripts; the
// archives under downloads/) and never change at run time; the public URL
// is filled in on every request, nothing is cached per URL. Stateless:
// any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lumbra {

// The placeholder of the server's public URL in the carried texts.
inline constexpr std::string_view serverPlaceholder = "__LUMBRA_SERVER__";
// The placeholder of the server's version on the self-hosting page.
inline constexpr std::string_view versionPlaceholder = "__SERVER_VERSION__";
// Where a guide page takes the guides' shared script (docs/guide-script.js).
inline constexpr std::string_view guideScriptPlaceholder = "__GUIDE_SCRIPT__";

// Every occurrence of placeholder in text (left to right, non-overlapping)
// replaced by value.
std::string replaceAll(std::string_view text, std::string_view placeholder, std::string_view value);

// How a carried archive is answered.
enum class wheelVariant {
  A,  // application/zip, no caching header
  B,  // application/zip, cacheable for a year, immutable
  C,  // application/octet-stream, cacheable for a year, immutable
};

struct clientWheel {
  std::string_view version;
  std::string_view operation;  // the handler's name in the route table
  wheelVariant variant;
};

// The 43 carried archives in registration order.
std::span<const clientWheel> clientWheels();

// "lumbra-" + version + "-py3-none-any.whl"
std::string clientWheelName(std::string_view version);

}  // namespace lumbra
