// Downloads redirected to a presigned storage URL. Only S3 profiles can
// hand one out; until that store exists every download is proxied.
#include "server/app.h"

namespace lumbra {

bool App::directDownload(http::ResponseWriter&, http::Request&, const fileRecord&) { return false; }

}  // namespace lumbra
