// The waiting page of a share link whose upload is still running.
#include "server/base/helpers.h"
#include "server/base/plain_error.h"
#include "server/sharing/file_share.h"
#include "server/sharing/sharing.h"

namespace lumbra {

// Builds the page shown for an upload still in progress and sends it to the browser. A template
// failure is logged and answered with a 500 instead of a page.
Result<std::string> renderPendingSharePage(std::string_view name, std::string_view size, int64_t count) {
  return carriedTemplate("pending-share").render({
      {"Name", std::string(name)},
      {"Size", std::string(size)},
      {"Count", count},
  });
}

void Sharing::pendingSharePage(http::ResponseWriter& w, http::Request&, const std::string& name, int64_t bytes,
                           int64_t count) {
  auto page = renderPendingSharePage(name, formatBytes(bytes), count);
  if (!page) {
    log_.warn("render waiting page", {{"error", page.error().message()}});
    plainError(w, 500, "暂时无法显示上传状态", page.error());
    return;
  }
  // Must come before writeSharePage, which sends the headers together with the body. The value
  // counts seconds.
  w.header().set("Retry-After", "5");
  writeSharePage(w, *page);
}

}  // namespace lumbra
