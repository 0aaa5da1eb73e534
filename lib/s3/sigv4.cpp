/*
 * Signs S3 requests by building text forms of a request and chaining HMACs over them. sign and
 * presignQuery follow the same path: canonicalRequest gives the text, stringToSign hashes it
 * together with the date and scope, and the key from signingKey signs the result. One time point
 * feeds the scope, the date line and the key, because all three must name the same day for the
 * signature to match. No mutable state is shared, and sortedHeaders and canonicalQuery do the
 * ordering, so callers need not sort.
 */
#include "lib/s3/sigv4.h"

#include <algorithm>
#include <ctime>

#include "lib/core/os.h"
#include "lib/crypto/crypto.h"

namespace lumbra::s3 {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Header values are signed trimmed, with runs of blanks inside made one.
std::string trimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A run of blanks is written only when another character follows it, so leading and trailing
    // runs vanish: "  a \t b " gives "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string formatUTC(std::chrono::system_clock::time_point t, const char* fmt) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  os::utcTime(secs, tm);
  char buf[32];
  // The longer of the two formats gives 16 characters, well within buf. If a new format did not
  // fit, strftime would return 0 and the result would be an empty string.
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// Lower-case names with their values, sorted by name; a repeated name gets
// its values joined by commas in the order given.
std::vector<std::pair<std::string, std::string>> sortedHeaders(const Canonical& req) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : req.headers) {
    std::string name = lower(k);
    std::string value = trimValue(v);
    // Names are compared after lowering, so "X-A: 1" and "x-a: 2" meet in one entry, x-a with
    // "1,2". Merging before the sort keeps the values in the caller's order.
    auto it = std::find_if(hs.begin(), hs.end(), [&](const auto& h) { return h.first == name; });
    if (it != hs.end()) {
      it->second += "," + value;
    } else {
      hs.emplace_back(std::move(name), std::move(value));
    }
  }
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return hs;
}

}  // namespace

std::string uriEncode(std::string_view s, bool encodeSlash) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (c == '/' && !encodeSlash)) {
      out += ch;
    } else {
      out += '%';
      // The unsigned byte keeps both indexes within 0 to 15: 0xC3 gives hex[12] and hex[3], so
      // "%C3".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string amzDate(std::chrono::system_clock::time_point t) { return formatUTC(t, "%Y%m%dT%H%M%SZ"); }
std::string dateStamp(std::chrono::system_clock::time_point t) { return formatUTC(t, "%Y%m%d"); }

std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uriEncode(k, true), uriEncode(v, true));
  // Sorted after encoding, since the order must be that of the encoded text: raw "-" comes before
  // "/", but "%2F" comes before "-". Pairs are compared by name and then value; sorting joined
  // strings would put "a-b=" ahead of "a=".
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string signedHeaders(const Canonical& req) {
  std::string out;
  // Uses the same list as canonicalRequest, so the names given here match the header lines that
  // are signed, in the same order.
  for (const auto& [k, v] : sortedHeaders(req)) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

std::string canonicalRequest(const Canonical& req) {
  std::string out = req.method + "\n";
  // An empty path is signed as "/".
  out += uriEncode(req.path.empty() ? "/" : req.path, false) + "\n";
  out += canonicalQuery(req.query) + "\n";
  for (const auto& [k, v] : sortedHeaders(req)) out += k + ":" + v + "\n";
  // Each header line already ends in its own newline, so this one makes the blank line that closes
  // the header block.
  out += "\n";
  out += signedHeaders(req) + "\n";
  out += req.payloadHash;
  return out;
}

std::string credentialScope(std::chrono::system_clock::time_point t, std::string_view region,
                            std::string_view service) {
  return dateStamp(t) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
}

std::string stringToSign(std::chrono::system_clock::time_point t, std::string_view scope,
                         std::string_view canonical) {
  return "AWS4-HMAC-SHA256\n" + amzDate(t) + "\n" + std::string(scope) + "\n" + crypto::sha256Hex(canonical);
}

std::string signingKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  auto step = [](std::string_view key, std::string_view data) {
    return std::string(crypto::bytesView(crypto::hmacSha256(key, data)));
  };
  // Each digest is the key of the next step, so the order date, region, service is fixed. The date
  // must be the dateStamp form used in the scope.
  std::string k = step("AWS4" + std::string(secret), date);
  k = step(k, region);
  k = step(k, service);
  return step(k, "aws4_request");
}

// creds.sessionToken is not read here, so a token is covered by the signature only when the caller
// has put it among req.headers.
Signature sign(const Canonical& req, const Credentials& creds, std::string_view region, std::string_view service,
               std::chrono::system_clock::time_point t) {
  Signature s;
  std::string scope = credentialScope(t, region, service);
  s.canonicalRequest = canonicalRequest(req);
  s.stringToSign = stringToSign(t, scope, s.canonicalRequest);
  std::string key = signingKey(creds.secretAccessKey, dateStamp(t), region, service);
  s.signature = crypto::hmacSha256Hex(key, s.stringToSign);
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.accessKeyID + "/" + scope +
                    ", SignedHeaders=" + signedHeaders(req) + ", Signature=" + s.signature;
  return s;
}

std::string presignQuery(Canonical req, const Credentials& creds, std::string_view region, std::string_view service,
                         std::chrono::system_clock::time_point t, std::chrono::seconds expires) {
  // req is a copy, so the parameters added below do not reach the caller's request.
  std::string scope = credentialScope(t, region, service);
  req.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  req.query.emplace_back("X-Amz-Credential", creds.accessKeyID + "/" + scope);
  req.query.emplace_back("X-Amz-Date", amzDate(t));
  req.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  if (!creds.sessionToken.empty()) req.query.emplace_back("X-Amz-Security-Token", creds.sessionToken);
  req.query.emplace_back("X-Amz-SignedHeaders", signedHeaders(req));
  // Replaces whatever payload hash the caller set. This and the parameters above must be in place
  // before canonicalRequest runs, because the signature covers them.
  req.payloadHash = std::string(unsignedPayload);
  std::string canonical = canonicalRequest(req);
  std::string key = signingKey(creds.secretAccessKey, dateStamp(t), region, service);
  std::string signature = crypto::hmacSha256Hex(key, stringToSign(t, scope, canonical));
  // The signature cannot cover itself, so it is appended after the signed query; being hex, it
  // needs no encoding.
  return canonicalQuery(req.query) + "&X-Amz-Signature=" + signature;
}

}  // namespace lumbra::s3
