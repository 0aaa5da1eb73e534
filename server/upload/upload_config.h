// The upload capability document (GET /api/upload/config): one JSON object
// from which clients learn, before they upload, their size limit, the
// upload modes and part plans, checksum rules, the optional features with
// the fields and headers that switch them on, the error protocol, the
// storage profiles and the command-line client package this server carries.
// Every key, value and type of it is a contract clients read.
//
// The document is built per request from the configuration, the caller
// (API key, queue credential or anonymous), the link lifetime policy and
// the readiness of mail and chat at that moment; it changes nothing but
// the API key's last use. Any number of requests build it at once.
#pragma once

#include <string>
#include <string_view>

namespace lumbra {

// The command-line client package this server carries and advertises.
inline constexpr std::string_view currentClientVersion = "2.17.0";
// Where the server carries that package's archive among its assets.
inline constexpr std::string_view currentClientArchive = "downloads/lumbra-2.17.0-py3-none-any.whl";

// Lower-case hex SHA-256 of the carried archive, computed once on first
// use; empty while the server carries no such archive.
const std::string& currentClientSHA256();

}  // namespace lumbra
