// The documentation the server carries and serves: pages, guides, the
// agent skill and index, the protocol documents, the client install and
// update scripts and the command-line client's archives.
//
// The texts are assets (server/assets/docs, server/assets/scripts; the
// archives under downloads/) and never change at run time; the public URL
// is filled in on every request, nothing is cached per URL. Docs holds
// only the configuration (for the public URL): any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "server/base/config.h"
#include "server/base/routes.h"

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

// The documentation's handlers: HTML pages get the public URL HTML-escaped,
// the Markdown and plain texts get it as it is.
class Docs {
 public:
  // cfg outlives the Docs.
  explicit Docs(const Config& cfg) : cfg_(cfg) {}
  Docs(const Docs&) = delete;
  Docs& operator=(const Docs&) = delete;

  // The documents, guides, install scripts and client archives.
  void routes(Routes& routes);

 private:
  void consumerHelp(http::ResponseWriter& w, http::Request& r);
  void developersPage(http::ResponseWriter& w, http::Request& r);
  void selfHostedPage(http::ResponseWriter& w, http::Request& r);
  void commandGuide(http::ResponseWriter& w, http::Request& r);
  void commandGuidePowerShell(http::ResponseWriter& w, http::Request& r);
  void commandGuideChat(http::ResponseWriter& w, http::Request& r);
  void skill(http::ResponseWriter& w, http::Request& r);
  void skillRedirect(http::ResponseWriter& w, http::Request& r);
  void robots(http::ResponseWriter& w, http::Request& r);
  void llms(http::ResponseWriter& w, http::Request& r);
  void cliQuickstart(http::ResponseWriter& w, http::Request& r);
  void installShell(http::ResponseWriter& w, http::Request& r);
  void installPowerShell(http::ResponseWriter& w, http::Request& r);
  void managedClientInstallScript(http::ResponseWriter& w, http::Request& r);
  void mailRelayDocs(http::ResponseWriter& w, http::Request& r);
  void resumableDocs(http::ResponseWriter& w, http::Request& r);
  void cliRecoveryDocs(http::ResponseWriter& w, http::Request& r);
  void passwordDocs(http::ResponseWriter& w, http::Request& r);
  void queueDocs(http::ResponseWriter& w, http::Request& r);
  // A plain text with the raw public URL filled in.
  void writeClientTemplate(http::ResponseWriter& w, http::Request& r, std::string_view text);
  // An HTML page with the public URL, HTML-escaped, filled in.
  std::string page(http::Request& r, std::string_view name) const;
  // A guide page: a page with the guides' shared script.
  std::string guide(http::Request& r, std::string_view name) const;
  // The handler of one carried archive.
  static http::Handler downloadClientWheel(std::string_view version);

  const Config& cfg_;
};

}  // namespace lumbra
