/*
 * Reads settings from environment variables and from private files in the data folder. The numeric
 * and duration readers fall back to a default when a value is missing or unusable, while the file
 * readers report content they can't use and leave the file as it is. Mail settings are saved
 * through privateWrite, which fills a temporary file and renames it into place; the server token
 * is created once and read back afterwards.
 */
#include "server/base/config.h"


#include <boost/url/parse.hpp>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/core/ascii.h"
#include "lib/core/os.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/platform/private_file.h"

namespace lumbra {

using namespace std::chrono_literals;

// ---- environment rules ----

std::string envRaw(const char* name) {
  return os::getEnv(name);
}

std::string envString(const char* name, const std::string& def) {
  std::string v(trimSpace(envRaw(name)));
  return v.empty() ? def : v;
}

// Splits at commas and keeps the first of each item after trimming and lowercasing: "A, b,,a"
// gives "a" and "b". An unset variable gives an empty list.
std::vector<std::string> envList(const char* name) {
  std::string raw = envRaw(name);
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= raw.size()) {
    size_t comma = raw.find(',', i);
    if (comma == std::string::npos) comma = raw.size();
    std::string item = unicodeLower(trimSpace(std::string_view(raw).substr(i, comma - i)));
    i = comma + 1;
    if (item.empty()) continue;
    bool seen = false;
    for (const std::string& s : out) seen = seen || s == item;
    if (!seen) out.push_back(std::move(item));
  }
  return out;
}

// Zero, negatives and text that doesn't parse all give the default, so setting 0 can't turn a
// limit off.
int64_t envInt(const char* name, int64_t def) {
  auto v = parseDecimalInt(envRaw(name));
  return v && *v >= 1 ? *v : def;
}

int64_t envBytes(const char* name, int64_t def) { return envInt(name, def); }

std::chrono::nanoseconds envDuration(const char* name, std::chrono::nanoseconds def) {
  auto d = parseDuration(envRaw(name));
  return d && d->count() >= 1 ? *d : def;
}

bool envSwitch(const char* name) { return asciiEqualFold(envRaw(name), "true"); }

http::ServerOptions httpServerOptions(const Config& c) {
  http::ServerOptions o;
  o.maxBodyWaits = static_cast<size_t>(c.MaxBodyWaits);
  o.maxSendWaits = static_cast<size_t>(c.MaxAnswerWaits);
  o.maxWaitsPerClient = static_cast<size_t>(c.MaxWaitsPerClient);
  return o;
}

// Adds up number and unit pairs as an unsigned count of nanoseconds and applies the sign last:
// "1h30m" is 3600 s plus 1800 s, "-1.5s" is -1500000000 ns. Blanks aren't trimmed, and a failure
// quotes the whole text.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  // 2^63, one more than int64_t holds, because the magnitude of the lowest negative value must
  // pass the checks.
  constexpr uint64_t limit = uint64_t{1} << 63;
  std::string_view s = text;
  const auto bad = [&](std::string_view why) {
    return fail("time: " + std::string(why) + " " + quoted(text));
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad("invalid duration");

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return bad("invalid duration");
    uint64_t v = 0;
    size_t k = 0;
    for (; k < s.size() && digit(s[k]); k++) {
      // Tested before the multiplication, so v * 10 plus a digit can't wrap the unsigned range.
      if (v > limit / 10) return bad("invalid duration");
      v = v * 10 + static_cast<uint64_t>(s[k] - '0');
      if (v > limit) return bad("invalid duration");
    }
    bool pre = k > 0;
    s.remove_prefix(k);

    // The fraction keeps as many digits as fit; later ones are dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t m = 0;
      for (; m < s.size() && digit(s[m]); m++) {
        // Digits that no longer fit must still be consumed, or the unit scan would meet a digit
        // and report a missing unit.
        if (overflow) continue;
        if (frac > (limit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = frac * 10 + static_cast<uint64_t>(s[m] - '0');
        if (y > limit) {
          overflow = true;
          continue;
        }
        frac = y;
        scale *= 10;
      }
      post = m > 0;
      s.remove_prefix(m);
    }
    if (!pre && !post) return bad("invalid duration");

    // The unit runs to the next digit or dot, so a sign inside becomes part of it: "1h-30m" fails
    // on the unknown unit "h-".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !digit(s[u])) u++;
    if (u == 0) return bad("missing unit in duration");
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (name == "ns") unit = 1;
    else if (name == "us" || name == "\xC2\xB5s" || name == "\xCE\xBCs") unit = 1000;
    else if (name == "ms") unit = 1000000;
    else if (name == "s") unit = 1000000000;
    else if (name == "m") unit = 60ull * 1000000000;
    else if (name == "h") unit = 3600ull * 1000000000;
    if (unit == 0) return bad("unknown unit " + quoted(name) + " in duration");

    if (v > limit / unit) return bad("invalid duration");
    v *= unit;
    if (frac > 0) {
      // For "1.5s", frac is 5 and scale 10, so 5 * (1000000000 / 10) adds 500000000 ns. The cast
      // drops what is below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > limit) return bad("invalid duration");
    }
    total += v;
    if (total > limit) return bad("invalid duration");
  }
  if (neg) {
    // The lowest value has no positive counterpart in int64_t, so negation can't produce it.
    if (total == limit) return std::chrono::nanoseconds(INT64_MIN);
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > limit - 1) return bad("invalid duration");
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// ---- loadConfig ----

// ---- private settings files ----

namespace {

// The administrator rule: a saved administrator address replaces a list
// that is empty or holds only the launcher's placeholder.
void applyAdminRule(Config& cfg, const std::string& adminEmail) {
  if (adminEmail.empty()) return;
  bool placeholderOnly = cfg.AdminEmails.size() == 1 && cfg.AdminEmails[0] == placeholderAdminEmail;
  if (cfg.AdminEmails.empty() || placeholderOnly) cfg.AdminEmails = {adminEmail};
}

}  // namespace

// Returns the stored token without surrounding blanks, or makes one when the file doesn't exist. A
// stored token under 32 characters, or any other read error, comes back as a failure and the file
// is not overwritten.
Result<std::string> loadOrCreateServerToken(const std::string& dataDir) {
  std::string path = joinPath(dataDir, serverTokenFileName);
  auto data = readFileAll(path);
  if (data) {
    std::string_view token = trimSpace(*data);
    if (token.size() < 32) return fail("invalid server-token.txt");
    return std::string(token);
  }
  if (!is(data.error(), errNotExist)) return fail(data.error());

  if (auto r = mkdirAllSynced(dataDir, 0700); !r) return fail(r.error());
  // Exclusive creation: if another process made the file since the read, this open fails and that
  // process's token stays.
  int fd = os::open(path, os::writeOnly | os::create | os::exclusive, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string token = randomString(48);
  // Protection comes before the write, so the token's bytes enter the file only once it has
  // succeeded.
  Result<void> r = platform::protectPrivateFile(path);
  if (r) r = writeAll(fd, token + "\n", path);
  if (r) r = syncFile(fd, path);
  int closed = os::close(fd);
  int closeErr = errno;
  if (!r) return fail(r.error());
  if (closed != 0) return fail(osError("close", path, closeErr));
  // The token's name is durable with its folder: the token the first start
  // printed or handed out stays the token after a power cut.
  if (auto synced = syncDir(dataDir); !synced) return fail(synced.error());
  return token;
}

// Writes the bytes to a new file beside path, syncs and closes it, then renames it to path; a
// failure before the rename leaves the old content in place. Using the same folder keeps the
// rename within one file system.
Result<void> privateWrite(const std::string& path, std::string_view bytes, const privateWriteOptions& opt) {
  std::string dir = dirName(path);
  if (auto r = mkdirAll(dir, opt.dirMode); !r) return r;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; attempt++) {
    unsigned char b[4];
    crypto::randomBytes(b, sizeof b);
    uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    tmp = joinPath(dir, std::string(opt.tempPrefix) + std::to_string(n) + std::string(opt.tempSuffix));
    fd = os::open(tmp, os::readWrite | os::create | os::exclusive, 0600);
    if (fd < 0 && errno != EEXIST) return fail(osError("open", tmp, errno));
  }
  if (fd < 0) return fail(osError("open", tmp, EEXIST));

  // From here the temporary file goes away on every path but success.
  struct TempFile {
    std::string path;
    bool keep = false;
    ~TempFile() {
      if (!keep) os::unlink(path);
    }
  } guard{tmp};

  Result<void> r;
  // The umask can cut the mode given to open; this sets it exactly.
  if (os::fchmod(fd, 0600) != 0) r = fail(osError("chmod", tmp, errno));
  if (r) r = platform::protectPrivateFile(tmp);
  if (r) r = writeAll(fd, bytes, tmp);
  if (r) r = syncFile(fd, tmp);
  int closed = os::close(fd);
  int closeErr = errno;
  if (!r) return r;
  if (closed != 0) return fail(osError("close", tmp, closeErr));

  if (opt.replace) {
    if (auto moved = replaceFile(tmp, path); !moved) return moved;
  } else if (os::rename(tmp, path) != 0) {
    return fail(osError("rename", tmp + " " + path, errno));
  }
  // After the rename the temporary name no longer belongs to this call, so the guard must not
  // unlink it.
  guard.keep = true;
  return ok();
}

// A missing file is no error and leaves cfg unchanged. The administrator rule runs only once the
// file has decoded.
Result<void> readLocalMail(Config& cfg) {
  std::string path = joinPath(cfg.DataDir, mailSettingsFileName);
  auto data = readFileAll(path);
  if (!data) {
    if (is(data.error(), errNotExist)) return ok();
    return fail(wrap(data.error(), "read local mail configuration: "));
  }
  if (!decodeMailSettings(*data, cfg.Mail)) return fail("invalid mail-settings.json");
  applyAdminRule(cfg, cfg.Mail.AdminEmail);
  return ok();
}

// The file comes first: when the write fails, cfg keeps its old mail settings and administrators.
Result<void> saveLocalMail(Config& cfg, const MailSettings& settings) {
  std::string bytes = json::dumpIndented(encodeMailSettings(settings)) + "\n";
  if (auto r = privateWrite(joinPath(cfg.DataDir, mailSettingsFileName), bytes); !r)
    return fail(wrap(r.error(), "save local mail configuration: "));
  cfg.Mail = settings;
  applyAdminRule(cfg, settings.AdminEmail);
  return ok();
}

Result<void> replaceFile(const std::string& source, const std::string& target) {
  if (os::rename(source, target) == 0) return ok();
  // Saved for the error below, as lstat may overwrite errno.
  int first = errno;
  // The second try is for a target that stands in the way of the rename. A
  // missing source, or any other failure, must not cost the target.
  os::FileInfo st;
  bool targetInTheWay = first == EISDIR || first == EEXIST || first == ENOTEMPTY || first == EBUSY ||
                        first == ETXTBSY || first == EPERM || first == EACCES;
  if (os::lstat(source, st) != 0 || !targetInTheWay)
    return fail(osError("rename", source + " " + target, first));
  // A target that has vanished meanwhile is no obstacle to the second rename.
  if (os::remove(target) != 0 && errno != ENOENT) return fail(osError("remove", target, errno));
  if (os::rename(source, target) != 0) return fail(osError("rename", source + " " + target, errno));
  return ok();
}

}  // namespace lumbra
