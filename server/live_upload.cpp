// Live transfers: files whose parts downloaders may fetch while the upload
// is still running.
#include "server/app.h"

namespace lumbra {

bool App::isLive(const http::Context&, const std::string& id) {
  auto row = db->queryRow("SELECT 1 FROM live_uploads WHERE file_id = ?", id);
  return row && *row;
}

}  // namespace lumbra
