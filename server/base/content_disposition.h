// The Content-Disposition header of a stored file, shared by the download
// paths and the presigned URLs of the S3 store.
#pragma once

#include <string>
#include <string_view>

namespace lumbra {

// The Content-Disposition value: the type ("attachment" or "inline"), then
// "; filename=" and the name as a token when it is one, else in double
// quotes with quotes and backslashes escaped. A name holding a control
// character other than tab, or any byte outside printable ASCII, becomes
// "; filename*=utf-8''" followed by the name with every byte that is not
// an attribute character percent-encoded (upper-case hex digits).
std::string contentDisposition(std::string_view type, std::string_view filename);

}  // namespace lumbra
