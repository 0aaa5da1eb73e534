// The administration area: its routes, the console page and its sign-in
// and first-run pages, sign-out, and the JSON administration API
// (overview, lists, deletions, system keys and the cleanup on request).
#include "server/admin/admin.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

#include "lib/core/ascii.h"
#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/admin/admin_auth.h"
#include "server/base/assets.h"
#include "server/cleanup/cleanup.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/download/file_password.h"
#include "server/download/traffic.h"
#include "server/mail/mail_config.h"
#include "server/upload/upload_lock.h"

namespace lumbra {

namespace {

// A page that is not among the assets is thrown as a logic_error instead of being answered: the
// names are literals in this file, so a miss is a mistake in the program and not in the request.
std::string_view asset(std::string_view name) {
  auto page = assets::find(name);
  if (!page) throw std::logic_error("missing asset " + std::string(name));
  return *page;
}

// Compresses the whole input in one call at level 1, the fastest. Failures are thrown, so the
// caller never gets a partial gzip stream.
std::string gzipFast(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper rather than a zlib one.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot start");
  }
  // deflateBound is the upper limit for this stream's settings, so a single deflate with Z_FINISH
  // has room to end and no output loop is needed. It has to be asked after deflateInit2, which
  // sets what the limit depends on.
  std::string out(deflateBound(&z, data.size()), '\0');
  // zlib's next_in is not const by default; deflate does not write to its input, so the cast does
  // not endanger the view's data.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // The string was sized to the upper limit; total_out is what was really written. The state is
  // then freed before rc is looked at, so the failing path releases it too.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: cannot finish");
  return out;
}

// The console's pages, sign-in and setup included, are never shown in a
// frame: SameSite keeps the session cookie from other sites but not from a
// sibling page of the same site, and inside a frame of one a click on the
// console would be the console's own request. The console does not frame
// itself.
void forbidFraming(http::ResponseWriter& w) {
  w.header().set("Content-Security-Policy", "frame-ancestors 'none'");
  // The older header says the same to browsers that do not know frame-ancestors.
  w.header().set("X-Frame-Options", "DENY");
}

// SQLite keeps a type per value, not per column, so the lists check what a row really holds before
// reading it. A NULL is neither Text nor Integer, which is why nullable columns have their own
// checks.
bool isText(const sql::RowReader& row, int i) { return row.type(i) == sql::Type::Text; }
bool isInt(const sql::RowReader& row, int i) { return row.type(i) == sql::Type::Integer; }
bool isTextOrNull(const sql::RowReader& row, int i) { return isText(row, i) || row.type(i) == sql::Type::Null; }
bool isIntOrNull(const sql::RowReader& row, int i) { return isInt(row, i) || row.type(i) == sql::Type::Null; }

// Tells NULL from text and nothing else: a caller first checks the column with isTextOrNull. NULL
// becomes a JSON null, so the field stays in the answer.
json::Ordered nullableText(const sql::RowReader& row, int i) {
  if (row.type(i) == sql::Type::Null) return nullptr;
  return row.text(i);
}

json::Ordered nullableInt(const sql::RowReader& row, int i) {
  if (row.type(i) == sql::Type::Null) return nullptr;
  return row.int64(i);
}

// Runs a list query row by row. A query that cannot run or step is answered
// 500 naming the database's error as its cause (false).
template <class F>
[[nodiscard]] bool listRows(http::ResponseWriter& w, DB& db, std::string_view query, F&& fn) {
  // The callers collect rows into an array and write nothing meanwhile, so a failure at the last
  // row can still be answered with a clean status. After false the response is already written and
  // the caller must just return.
  auto rows = db.rows(query);
  if (!rows) {
    errorJSON(w, 500, "Cannot list records", rows.error());
    return false;
  }
  for (;;) {
    auto more = rows->next();
    if (!more) {
      errorJSON(w, 500, "Cannot read records", more.error());
      return false;
    }
    if (!*more) return true;
    // The callback gets the row as const: it may read the columns, while stepping stays with this
    // loop.
    fn(static_cast<const sql::RowReader&>(*rows));
  }
}

// The answer to a statement that changes one row by id: 500 naming the
// database's error as its cause when it failed, 404 with notFound when no
// row had the id; true when a row changed.
[[nodiscard]] bool changedOneRow(http::ResponseWriter& w, const Result<int64_t>& changed, std::string_view notFound) {
  if (!changed) {
    errorJSON(w, 500, "Cannot save the change", changed.error());
    return false;
  }
  // SQLite counts the rows that matched, even when the new value equals the old one. Setting a
  // disabled key to disabled again therefore counts 1 and is no 404.
  if (*changed == 0) {
    errorJSON(w, 404, notFound);
    return false;
  }
  return true;
}

// One figure of the overview, or the failure of its read: a figure that
// cannot be read is no 0.
Result<int64_t> countOf(DB& db, std::string_view query) {
  auto row = db.queryRow(query);
  if (!row) return fail(row.error());
  // A missing row and a value that is not an integer (a SUM over no rows gives NULL, for one) are
  // failures as well, so the figures' queries must turn NULL into a number themselves.
  if (!*row || !isInt(**row, 0)) return fail("an overview figure is not a number");
  return (*row)->int64(0);
}

struct createKeyRequest {
  std::string Name;
};
// Ties the JSON member "name" to the struct field. A new request field needs its line here as well
// as in the struct.
void describe(json::Fields& f, createKeyRequest& r) { f("name", r.Name); }

struct updateKeyRequest {
  std::string Status;
};
void describe(json::Fields& f, updateKeyRequest& r) { f("status", r.Status); }

}  // namespace

// ---- the page and its helpers ----

bool acceptsAdminGzip(std::string_view header) {
  // Walks the comma-separated entries and lets the first one named gzip decide. "br, gzip;q=0.5"
  // skips br and gives true; "gzip;q=0" gives false. A "*" entry does not count as gzip, so such a
  // client gets the plain page.
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    std::string_view entry = header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // One past the end is the stop mark: after the last entry start becomes size + 1 and the loop
    // ends. An empty header makes one pass with an empty entry and then gives false.
    start = comma == std::string_view::npos ? header.size() + 1 : comma + 1;

    size_t semi = entry.find(';');
    if (!asciiEqualFold(trimSpace(entry.substr(0, semi)), "gzip")) continue;
    // An entry without a q parameter counts as fully wanted.
    double quality = 1;
    while (semi != std::string_view::npos) {
      size_t from = semi + 1;
      // semi moves to the next parameter before anything is skipped, so the continue below cannot
      // loop on the same piece. If q is given twice, the last value holds.
      semi = entry.find(';', from);
      std::string_view piece =
          trimSpace(entry.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from));
      size_t eq = piece.find('=');
      if (!asciiEqualFold(piece.substr(0, eq), "q")) continue;
      // strtod reads up to a terminating zero, which a string_view does not promise, hence the
      // copy.
      std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      char* end = nullptr;
      double q = value.empty() ? 0 : std::strtod(value.c_str(), &end);
      // strtod skips leading blanks and stops quietly at the first character it cannot use, so
      // both are checked here: "q= 1", "q=0.5x", "q=" and a bare "q" refuse gzip. A malformed
      // weight thus costs compression, never a body the client may not want.
      if (value.empty() || value.front() == ' ' || value.front() == '\t' || end != value.c_str() + value.size())
        return false;
      quality = q;
    }
    return quality > 0;
  }
  return false;
}

// The reference stays good for the life of the process. Should gzipFast or asset throw, the static
// is left unmade and the next call tries again.
const std::string& compressedAdminConsole() {
  // Made once, by the first request served compressed; concurrent first
  // requests wait for it.
  static const std::string compressed = gzipFast(asset("admin/admin.html"));
  return compressed;
}

// Puts the light style sheet right behind the page's first style block. Standing later, its rules
// win over the page's own of equal specificity. A page without a "</style>" comes back unchanged.
std::string withAdminLightStyle(std::string_view page) {
  std::string out(page);
  constexpr std::string_view close = "</style>";
  if (size_t at = out.find(close); at != std::string::npos) {
    out.replace(at, close.size(), "</style><style>" + std::string(asset("admin/light.css")) + "</style>");
  }
  return out;
}

// The first three routes are registered without the administrator gate, because a visitor who is
// not signed in must reach them: adminPage picks the sign-in or setup page itself. The JSON routes
// go through adminOnly, so their handlers do not check the session again.
void AdminConsole::routes(Routes& routes) {
  routes.handle("GET /admin", *this, &AdminConsole::adminRedirect);
  routes.handle("GET /admin/", *this, &AdminConsole::adminPage);
  routes.handle("POST /admin/logout", *this, &AdminConsole::adminLogout);
  routes.adminOnly("GET /api/admin/overview", Routes::bind(*this, &AdminConsole::adminOverview));
  routes.adminOnly("GET /api/admin/files", Routes::bind(*this, &AdminConsole::adminFiles));
  routes.adminOnly("GET /api/admin/users", Routes::bind(*this, &AdminConsole::adminUsers));
  routes.adminOnly("GET /api/admin/instances", Routes::bind(*this, &AdminConsole::adminInstances), true);
  routes.adminOnly("DELETE /api/admin/files/{id}", Routes::bind(*this, &AdminConsole::adminDeleteFile));
  routes.adminOnly("GET /api/admin/sites", Routes::bind(*this, &AdminConsole::adminSites));
  routes.adminOnly("DELETE /api/admin/sites/{id}", Routes::bind(*this, &AdminConsole::adminDeleteSite));
  routes.adminOnly("GET /api/admin/api-keys", Routes::bind(*this, &AdminConsole::adminKeys));
  routes.adminOnly("POST /api/admin/api-keys", Routes::bind(*this, &AdminConsole::adminCreateKey));
  routes.adminOnly("PATCH /api/admin/api-keys/{id}", Routes::bind(*this, &AdminConsole::adminUpdateKey));
  routes.adminOnly("DELETE /api/admin/api-keys/{id}", Routes::bind(*this, &AdminConsole::adminDeleteKey));
  routes.adminOnly("POST /api/admin/cleanup-expired", Routes::bind(*this, &AdminConsole::adminCleanup));
  routes.adminOnly("GET /api/admin/storage", Routes::bind(*this, &AdminConsole::adminStorage));
  routes.adminOnly("PUT /api/admin/storage", Routes::bind(*this, &AdminConsole::adminUpdateStorage));
  // The report is the download domain's; it stands with the rest of the
  // console's API behind the same gate.
  routes.adminOnly("GET /api/admin/traffic", needs_.trafficReport);
}

void AdminConsole::adminRedirect(http::ResponseWriter& w, http::Request&) {
  forbidFraming(w);
  w.header().set("Location", "/admin/");
  w.writeHeader(302);
}

// Serves one of several pages at the same address: setup while no administrator is configured, the
// console for a valid session, a sign-in page otherwise. The headers set first hold for all of
// them and must come before writeHeader.
void AdminConsole::adminPage(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  forbidFraming(w);
  // Setup comes before any credential: an installation without an
  // administrator offers nothing else.
  if (!auth_.adminConfigured()) {
    writeAdminAuth(w, asset("admin/setup.html"));
    return;
  }
  // Two different negatives: an error means the session could not be checked and is answered 503,
  // while false means not signed in and leads to a sign-in page. Treating the error as false would
  // send a signed-in administrator to sign in again.
  auto authorized = auth_.adminAuthorized(r);
  if (!authorized) {
    errorJSON(w, 503, "Cannot check the administrator session", authorized.error());
    return;
  }
  if (*authorized) {
    // The body depends on Accept-Encoding from here on, so both the compressed and the plain
    // answer carry Vary. It is added, not set, to keep any value already there.
    w.header().add("Vary", "Accept-Encoding");
    if (acceptsAdminGzip(r.header.get("Accept-Encoding"))) {
      const std::string& body = compressedAdminConsole();
      w.header().set("Content-Encoding", "gzip");
      // The length is that of the compressed bytes on the wire, not of the page.
      w.header().set("Content-Length", std::to_string(body.size()));
      w.writeHeader(200);
      (void)w.write(body);
      return;
    }
    w.writeHeader(200);
    (void)w.write(asset("admin/admin.html"));
    return;
  }
  if (cfg_.AdminTokenLogin && !cfg_.AdminEmails.empty()) {
    writeAdminAuth(w, asset("admin/token-login.html"));
    return;
  }
  writeAdminAuth(w, asset("admin/email-login.html"));
}

// Sends the status and the body in one go, so the content type, cache and framing headers must
// already be set, as adminPage does. The status is 200 even though the visitor is not signed in,
// since the page itself is the way in.
void AdminConsole::writeAdminAuth(http::ResponseWriter& w, std::string_view page) {
  w.writeHeader(200);
  (void)w.write(withAdminLightStyle(page));
}

void AdminConsole::adminLogout(http::ResponseWriter& w, http::Request&) {
  auth_.setAdminCookie(w, "", -1);
  w.header().set("Location", "/admin/");
  // 303 makes the browser follow with a GET after this POST, so a reload of the page it lands on
  // does not post the sign-out again.
  w.writeHeader(303);
}

// ---- the administration API ----

void AdminConsole::adminOverview(http::ResponseWriter& w, http::Request& r) {
  // The same text bounds the traffic query and is returned as downloadTrafficMonthStart, so the
  // client sees exactly which start the two byte counts belong to.
  const std::string monthStart = trafficMonthStart(timeutil::now());
  auto traffic = trafficTotalsSince(r.ctx(), db_, monthStart);
  if (!traffic) return errorJSON(w, 503, "Cannot read the overview", traffic.error());
  auto [actual, estimated] = *traffic;
  struct Figure {
    const char* name;
    const char* query;
  };
  // The name is the JSON field and the query must give one integer, as countOf demands. COALESCE
  // is needed because SUM over no rows is NULL: without it an installation with no finished file
  // would get 503 instead of 0.
  static constexpr Figure figures[] = {
      {"files", "SELECT COUNT(*) FROM files WHERE status = 'done'"},
      {"storageBytes", "SELECT COALESCE(SUM(size), 0) FROM files WHERE status = 'done'"},
      {"sites", "SELECT COUNT(*) FROM sites WHERE status = 'active'"},
      {"apiKeys", "SELECT COUNT(*) FROM api_keys WHERE status = 'active'"},
      {"users", "SELECT COUNT(*) FROM accounts"},
      {"instances", "SELECT COUNT(*) FROM registered_instances"},
  };
  json::Ordered out = json::Ordered::object();
  // Each figure is a query of its own, so a change between two of them can show in one and not in
  // the other. The first failure ends the request with 503 and no partial overview is sent.
  for (const Figure& fig : figures) {
    auto n = countOf(db_, fig.query);
    if (!n) return errorJSON(w, 503, "Cannot read the overview", n.error());
    out[fig.name] = *n;
  }

  // The e-mail is read back out of a valid session cookie only.
  std::string email;
  // The order matters: the cookie must be there before it is read, and verified before its content
  // is believed. A failed check counts as not valid, which leaves adminEmail empty and does not
  // fail the overview.
  if (auto cookie = requestCookie(r, "lumbra_admin"); cookie && auth_.verifyAdminSession(*cookie).value_or(false)) {
    // The payload is what stands before the first dot of the cookie, in base64url.
    auto payload = crypto::decodeBase64URLRaw(std::string_view(*cookie).substr(0, cookie->find('.')));
    if (payload) {
      size_t bar = payload->rfind('|');
      if (bar != std::string::npos) email = normalizeAdminEmail(payload->substr(0, bar));
    }
  }

  out["downloadTrafficMonthStart"] = monthStart;
  out["downloadActualBytes"] = actual;
  out["downloadEstimatedBytes"] = estimated;
  out["baseUrl"] = cfg_.BaseURL;
  out["dataDir"] = cfg_.DataDir;
  out["adminEmail"] = email;
  jsonResponse(w, 200, out);
}

void AdminConsole::adminUsers(http::ResponseWriter& w, http::Request&) {
  w.header().set("Cache-Control", "no-store");
  json::Ordered users = json::Ordered::array();
  {
    // The left join keeps accounts with no login activity row; their lastLoginAt is null. The
    // first count takes every key linked to the account, the second the active ones: three keys
    // with one disabled give 3 and 2. The id breaks ties of created_at, so the order is stable.
    auto rows = db_.rows(
        "SELECT a.id, a.email, a.created_at, l.last_login_at, "
        "(SELECT COUNT(*) FROM account_api_keys k WHERE k.account_id = a.id), "
        "(SELECT COUNT(*) FROM account_api_keys k JOIN api_keys ak ON ak.id = k.key_id "
        "WHERE k.account_id = a.id AND ak.status = 'active') "
        "FROM accounts a LEFT JOIN account_login_activity l ON l.account_id = a.id "
        "ORDER BY a.created_at DESC, a.id ASC");
    if (!rows) {
      errorJSON(w, 500, "Cannot list registered users", rows.error());
      return;
    }
    for (;;) {
      auto more = rows->next();
      if (!more) {
        errorJSON(w, 500, "Cannot read registered users", more.error());
        return;
      }
      if (!*more) break;
      const sql::RowReader& row = *rows;
      // Unlike the lists of files, sites and keys, which leave out a row of an unexpected type,
      // one such row here fails the whole answer.
      if (!isText(row, 0) || !isText(row, 1) || !isText(row, 2) || !isTextOrNull(row, 3) || !isInt(row, 4) ||
          !isInt(row, 5)) {
        errorJSON(w, 500, "Cannot read registered user", Error("a registered user row of an unexpected type"));
        return;
      }
      users.push_back(json::Ordered{
          {"id", row.text(0)},
          {"email", row.text(1)},
          {"createdAt", row.text(2)},
          {"lastLoginAt", nullableText(row, 3)},
          {"apiKeyCount", row.int64(4)},
          {"activeApiKeyCount", row.int64(5)},
      });
    }
  }
  // The block above has ended, so the query is closed before the answer is written.
  jsonResponse(w, 200, json::Ordered{{"users", std::move(users)}});
}

void AdminConsole::adminInstances(http::ResponseWriter& w, http::Request&) {
  json::Ordered instances = json::Ordered::array();
  {
    // The inner join supplies the owner's e-mail and leaves out an instance whose account does not
    // exist.
    auto rows = db_.rows(
        "SELECT i.id, i.name, i.base_url, i.account_id, a.email, i.status, i.created_at, i.updated_at, "
        "i.last_used_at FROM registered_instances i JOIN accounts a ON a.id = i.account_id "
        "ORDER BY i.created_at DESC, i.id ASC");
    if (!rows) {
      errorJSON(w, 500, "Cannot list registered instances", rows.error());
      return;
    }
    for (;;) {
      auto more = rows->next();
      if (!more) {
        errorJSON(w, 500, "Cannot read registered instances", more.error());
        return;
      }
      if (!*more) break;
      const sql::RowReader& row = *rows;
      // Columns 0 to 7 must all be text; last_used_at, column 8, is checked apart because it may
      // be NULL. Adding a column to the SELECT means moving these bounds and the numbers below.
      for (int i = 0; i < 8; i++) {
        if (!isText(row, i)) {
          errorJSON(w, 500, "Cannot read registered instances", Error("a registered instance row of an unexpected type"));
          return;
        }
      }
      if (!isTextOrNull(row, 8)) {
        errorJSON(w, 500, "Cannot read registered instances", Error("a registered instance row of an unexpected type"));
        return;
      }
      // The services are a fixed list, the same for each instance, and not read from the row.
      instances.push_back(json::Ordered{
          {"id", row.text(0)},
          {"name", row.text(1)},
          {"baseUrl", row.text(2)},
          {"accountId", row.text(3)},
          {"email", row.text(4)},
          {"status", row.text(5)},
          {"createdAt", row.text(6)},
          {"updatedAt", row.text(7)},
          {"lastUsedAt", nullableText(row, 8)},
          {"services", {"mail", "ai"}},
      });
    }
  }
  jsonResponse(w, 200, json::Ordered{{"instances", std::move(instances)}});
}

void AdminConsole::adminFiles(http::ResponseWriter& w, http::Request&) {
  json::Ordered files = json::Ordered::array();
  // The newest 1000 files in any status. The overview counts those that are 'done', so its number
  // can differ from the length of this list.
  bool listed = listRows(
      w, db_, "SELECT id, name, content_type, size, status, storage_profile, created_at, completed_at, expires_at, "
      "download_count, max_downloads FROM files ORDER BY created_at DESC, id ASC LIMIT 1000",
      [&](const sql::RowReader& row) {
        // The return leaves the callback, not the handler: a row of an unexpected type is skipped
        // and the list goes on.
        if (!isText(row, 0) || !isText(row, 1) || !isText(row, 2) || !isInt(row, 3) || !isText(row, 4) ||
            !isText(row, 5) || !isText(row, 6) || !isTextOrNull(row, 7) || !isTextOrNull(row, 8) ||
            !isInt(row, 9) || !isIntOrNull(row, 10))
          return;
        files.push_back(json::Ordered{
            {"id", row.text(0)},
            {"name", row.text(1)},
            {"contentType", row.text(2)},
            {"size", row.int64(3)},
            {"status", row.text(4)},
            {"storage", row.text(5)},
            {"createdAt", row.text(6)},
            {"completedAt", nullableText(row, 7)},
            {"expiresAt", nullableText(row, 8)},
            {"downloadCount", row.int64(9)},
            {"maxDownloads", nullableInt(row, 10)},
            {"url", cfg_.BaseURL + "/i/" + row.text(0)},
        });
      });
  if (!listed) return;
  jsonResponse(w, 200, json::Ordered{{"files", std::move(files)}});
}

// Works as adminFiles does, but the address of a site is made by siteURL from the request, the id
// and the entry path, so the request is needed here.
void AdminConsole::adminSites(http::ResponseWriter& w, http::Request& r) {
  json::Ordered sites = json::Ordered::array();
  bool listed = listRows(
      w, db_, "SELECT id, name, entry_path, status, file_count, total_size, created_at, completed_at, expires_at "
      "FROM sites ORDER BY created_at DESC, id ASC LIMIT 1000",
      [&](const sql::RowReader& row) {
        if (!isText(row, 0) || !isText(row, 1) || !isText(row, 2) || !isText(row, 3) || !isInt(row, 4) ||
            !isInt(row, 5) || !isText(row, 6) || !isTextOrNull(row, 7) || !isTextOrNull(row, 8))
          return;
        sites.push_back(json::Ordered{
            {"id", row.text(0)},
            {"name", row.text(1)},
            {"entryPath", row.text(2)},
            {"status", row.text(3)},
            {"fileCount", row.int64(4)},
            {"totalSize", row.int64(5)},
            {"createdAt", row.text(6)},
            {"completedAt", nullableText(row, 7)},
            {"expiresAt", nullableText(row, 8)},
            {"siteUrl", needs_.siteURL(r, row.text(0), row.text(2))},
        });
      });
  if (!listed) return;
  jsonResponse(w, 200, json::Ordered{{"sites", std::move(sites)}});
}

void AdminConsole::adminKeys(http::ResponseWriter& w, http::Request&) {
  json::Ordered keys = json::Ordered::array();
  // No limit applies here, and keys made by accounts appear among the system keys. The key itself
  // is not in the table, so key_prefix is what an administrator can recognise it by.
  bool listed = listRows(
      w, db_, "SELECT id, name, key_prefix, status, created_at, last_used_at FROM api_keys "
      "ORDER BY created_at DESC, id ASC",
      [&](const sql::RowReader& row) {
        if (!isText(row, 0) || !isText(row, 1) || !isText(row, 2) || !isText(row, 3) || !isText(row, 4) ||
            !isTextOrNull(row, 5))
          return;
        keys.push_back(json::Ordered{
            {"id", row.text(0)},
            {"name", row.text(1)},
            {"keyPrefix", row.text(2)},
            {"status", row.text(3)},
            {"createdAt", row.text(4)},
            {"lastUsedAt", nullableText(row, 5)},
        });
      });
  if (!listed) return;
  jsonResponse(w, 200, json::Ordered{{"apiKeys", std::move(keys)}});
}

void AdminConsole::adminCreateKey(http::ResponseWriter& w, http::Request& r) {
  createKeyRequest req;
  if (!decodeJSON(w, r, req)) return;
  std::string name(trimSpace(req.Name));
  // A name that is empty or blank after trimming is no error.
  if (name.empty()) name = "Default";
  const std::string id = "key_" + newID(10);
  const std::string key = "lmf_" + randomString(24);
  // The prefix is "lmf_" and the next eight characters: enough to tell keys apart in the list, not
  // enough to use one.
  const std::string prefix = key.substr(0, 12);
  // The table gets the hash and the prefix, not the key. The answer below is thus the one place
  // where the full key appears; a lost key cannot be read back and has to be replaced.
  auto inserted = db_.exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) VALUES (?, ?, ?, ?, 'active', ?)", id,
      name, prefix, hashString(key), isoNow());
  if (!inserted) {
    errorJSON(w, 500, "Cannot create key", inserted.error());
    return;
  }
  jsonResponse(w, 201,
               json::Ordered{
                   {"success", true},
                   {"apiKey",
                    {{"id", id}, {"name", name}, {"key", key}, {"keyPrefix", prefix}, {"status", keyStatus::active}}}});
}

void AdminConsole::adminUpdateKey(http::ResponseWriter& w, http::Request& r) {
  updateKeyRequest req;
  if (!decodeJSON(w, r, req)) return;
  // Checked before the database is touched, because the column is plain text and would take any
  // word. An empty status is refused here too.
  if (req.Status != keyStatus::active && req.Status != keyStatus::disabled) {
    errorJSON(w, 400, "status must be active or disabled");
    return;
  }
  auto changed = db_.exec("UPDATE api_keys SET status = ? WHERE id = ?", req.Status, r.pathValue("id"));
  if (!changedOneRow(w, changed, "API Key not found")) return;
  jsonResponse(w, 200, json::Ordered{{"success", true}, {"status", req.Status}});
}

void AdminConsole::adminDeleteKey(http::ResponseWriter& w, http::Request& r) {
  // The link row of an account's key refers to this row with ON DELETE CASCADE and goes with it
  // where SQLite's foreign keys are switched on.
  auto deleted = db_.exec("DELETE FROM api_keys WHERE id = ?", r.pathValue("id"));
  if (!changedOneRow(w, deleted, "API Key not found")) return;
  jsonResponse(w, 200, json::Ordered{{"success", true}});
}

void AdminConsole::adminDeleteFile(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  // Every request of the file that reads or changes its row holds the task
  // lock while it does: the delete waits for those (or for this request to
  // go away). A body on its way holds no lock and is not waited for; its
  // request reads the row again before it stores a byte and finds no
  // upload.
  auto held = needs_.holdFile(r.ctx(), id);
  if (!held) {
    writeRefusal(w, holdRefusal(held.error()));
    return;
  }
  // A reference into held, which lives to the end of the handler. The lock is therefore kept
  // through the site check, the release and the delete.
  const fileRecord& f = held->f;

  // Counted under the lock and before anything is released, so a file that a site uses is refused
  // with 409 while it is still whole.
  auto bound = db_.queryRow("SELECT COUNT(*) FROM site_files WHERE file_id = ?", id);
  if (!bound) {
    errorJSON(w, 500, "Cannot check the file's sites", bound.error());
    return;
  }
  if (*bound && (*bound)->int64(0) > 0) {
    errorJSON(w, 409, "File is used by a published site");
    return;
  }
  // Resources go first and the row last: if the release fails, the row is still there and the
  // delete can be asked for again. The other way round, a failure would leave resources that no
  // row points to.
  if (auto released = needs_.releaseUpload(r.ctx(), f); !released) {
    log_.warn("release deleted file", {{"id", id}, {"error", released.error().message()}});
    errorJSON(w, 503, "Cannot release file resources", released.error());
    return;
  }
  // The number of deleted rows is not looked at: holdFile has already given the record, so there
  // is no 404 to answer at this point.
  if (auto deleted = db_.exec("DELETE FROM files WHERE id = ?", id); !deleted) {
    errorJSON(w, 500, "Cannot delete file", deleted.error());
    return;
  }
  jsonResponse(w, 200, json::Ordered{{"success", true}});
}

void AdminConsole::adminDeleteSite(http::ResponseWriter& w, http::Request& r) {
  // One statement both deletes and tells whether the site was there, with no separate lookup to
  // race against. Asking again for a site already deleted gives 404.
  auto deleted = db_.exec("DELETE FROM sites WHERE id = ?", r.pathValue("id"));
  if (!changedOneRow(w, deleted, "Site not found")) return;
  jsonResponse(w, 200, json::Ordered{{"success", true}});
}

void AdminConsole::adminCleanup(http::ResponseWriter& w, http::Request& r) {
  // The cleanup runs inside the request and under its context; the answer waits for the counts.
  cleanupCounts counts = needs_.cleanupExpired(r.ctx());
  // A run that finds nothing to delete is a success too, with zeros in the counts.
  jsonResponse(w, 200,
               json::Ordered{{"success", true},
                             {"filesDeleted", counts.files},
                             {"sitesDeleted", counts.sites},
                             {"leftoverFilesDeleted", counts.leftovers.files},
                             {"leftoverBytesFreed", counts.leftovers.bytes},
                             {"lockFilesDeleted", counts.leftovers.lockFiles}});
}

}  // namespace lumbra
