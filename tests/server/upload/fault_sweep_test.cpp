// Every file call and every statement of an upload step failed in turn, as
// the storage engines that are trusted most test themselves: a clean run of
// the step records the calls it makes (through os::setFileFault and
// sql::Database::setFault), then each call, told by its name, the kind of
// path it reaches and its statement, is failed in a run of its own on a
// fresh session: its first and its last time, once as an I/O error and,
// where a full disk can refuse it, once as one (ENOSPC for a file call,
// SQLite's SQLITE_FULL for a write). Whatever call fails, the answer is one
// a client can act on:
// - a server's failure is the retryable 503 (507 for a full disk) in the
//   JSON error form, whose log line names the failure;
// - never a client's 4xx: a failed call is the server's, not the client's;
// - a 2xx only where the log names the failure the step took in its stride,
//   or where this file names the call as harmless (a look that is made
//   again, a removal left to the cleanup);
// - never a hang or a dropped connection.
// A refused step leaves the session as it was (its row, its parts, its
// stored files and staging bytes), the same request once the seam is off
// succeeds, and the upload then finishes with exactly its bytes. The single
// PUT's body is over 8 MiB, so its failures reach the session's look every
// 4 MiB, the free-space look again at 8 MiB, the write-back and the hashing
// of the spool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/os.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/log/throttle.h"
#include "lib/sql/sqlite.h"
#include "server/storage/storage.h"
#include "server/upload/upload_domain.h"
#include "tests/support/app_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "tests/support/transfer.h"
#include "tests/support/upload_session.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TestApp;

constexpr int64_t MiB = 1048576;
const http::Context& bg() { return http::BackgroundContext::instance(); }

// How a call is failed: an I/O error, or a full disk.
enum class Kind { io, full };
const char* kindName(Kind k) { return k == Kind::io ? "I/O error" : "full disk"; }

// The one text of a statement's injected failures, found in the log.
const std::string injected = "(injected)";

// What a call is, the same in every run of a step: its name, the path it
// reaches with the names a session makes (ids, random spool names: runs of
// 8 or more letters and digits) left out, or its statement.
std::string callKey(const std::string& dataDir, std::string_view op, std::string_view path) {
  std::string p(path);
  if (p.starts_with(dataDir)) p = "DATA" + p.substr(dataDir.size());
  static const std::set<std::string> words = {"multipart", "sequential", "resumable", "checksum"};
  std::string out = "file " + std::string(op) + " ";
  size_t at = 0;
  while (at < p.size()) {
    size_t end = at;
    while (end < p.size() && std::isalnum(static_cast<unsigned char>(p[end]))) end++;
    if (end == at) {
      out += p[at++];
      continue;
    }
    const std::string token = p.substr(at, end - at);
    out += token.size() >= 8 && !words.contains(token) ? "*" : token;
    at = end;
  }
  return out;
}

// Whether a full disk can refuse the call: file calls that take room,
// and the statements that write.
bool canBeFull(const std::string& key) {
  for (const char* op : {"file write ", "file pwrite ", "file reserveSpace ", "file sync ", "file syncDir ",
                         "file mkdir ", "file link ", "file rename ", "file open ", "file truncateFile ",
                         "file close "}) {
    if (key.starts_with(op)) return true;
  }
  for (const char* sql : {"sql INSERT", "sql UPDATE", "sql DELETE", "sql REPLACE", "sql COMMIT"}) {
    if (key.starts_with(sql)) return true;
  }
  return false;
}

// The calls one run of a step makes (their keys, in the order first made,
// and how often each), and the choice of one to fail: the n-th time a key
// is called.
class CallSweep {
 public:
  explicit CallSweep(TestApp& t) : t_(t), dataDir_(t.dataDir()) {}
  ~CallSweep() { off(); }

  // Records every call from now on; with a key, that key's n-th call fails.
  void on(std::string key = "", int nth = 0, Kind kind = Kind::io) {
    {
      std::lock_guard lock(mu_);
      order_.clear();
      counts_.clear();
      lastStatement_.clear();
      target_ = std::move(key);
      nth_ = nth;
      kind_ = kind;
      failed_.clear();
    }
    os::setFileFault([this](const os::FileCall& c) {
      return next(callKey(dataDir_, c.op, c.path)) ? (kind_ == Kind::io ? EIO : ENOSPC) : 0;
    });
    t_.app().db()->setFault([this](std::string_view sql) -> std::optional<Error> {
      // A transaction's BEGIN and COMMIT are told by the statement before
      // them, which names the transaction they open or end.
      std::string key = "sql " + std::string(sql);
      {
        std::lock_guard lock(mu_);
        if (sql.starts_with("BEGIN") || sql == "COMMIT") key += " after " + lastStatement_.substr(0, 60);
        lastStatement_ = std::string(sql);
      }
      if (!next(key)) return std::nullopt;
      if (kind_ == Kind::full) return sql::errFull.withMessage("database or disk is full " + injected);
      return Error("disk I/O error " + injected);
    });
  }
  void off() {
    os::setFileFault({});
    t_.app().db()->setFault({});
  }
  std::vector<std::pair<std::string, int>> calls() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, int>> out;
    for (const std::string& k : order_) out.emplace_back(k, counts_[k]);
    return out;
  }
  // The call that was failed (its key), "" when the run did not make it.
  std::string failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  bool next(const std::string& key) {
    std::lock_guard lock(mu_);
    int& n = counts_[key];
    if (n == 0) order_.push_back(key);
    const bool fail = failed_.empty() && key == target_ && n == nth_;
    n++;
    if (fail) failed_ = key;
    return fail;
  }

  TestApp& t_;
  const std::string dataDir_;
  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, int> counts_;
  std::string target_;
  int nth_ = 0;
  Kind kind_ = Kind::io;
  std::string failed_;
  std::string lastStatement_;
};

// The part files of the local store that the session's rows say were
// received: a part's bytes count once its row records them (a part PUT
// marks the row unreceived before it writes, and the next PUT of that
// part replaces whatever bytes a failed one left).
std::set<std::string> recordedParts(TestApp& t, const std::string& id) {
  std::set<std::string> out;
  auto rows = t.app().db()->query(
      "SELECT COALESCE(f.provider_upload_id, ''), p.part_number FROM upload_parts p JOIN files f ON f.id = p.file_id "
      "WHERE p.file_id = ? AND p.completed_at IS NOT NULL",
      id);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
  if (!rows) return out;
  for (const auto& row : *rows) {
    char name[32];
    std::snprintf(name, sizeof name, "part-%05d", static_cast<int>(row.int64(1)));
    out.insert((fs::path("tmp") / "multipart" / row.text(0) / name).string());
  }
  return out;
}

// What a session is made of, seen from outside the handlers: its rows, and
// every file of the data directory but the database's own and the part
// files no row records (name, size and digest), after the leftovers no one
// owns were swept, as the hourly cleanup would.
std::map<std::string, std::string> stateOf(TestApp& t, const std::string& id) {
  t.app().uploads().removeLeftovers(0s, std::chrono::system_clock::now());
  std::map<std::string, std::string> out;
  const std::string database = "lumbra.db";
  const std::set<std::string> parts = recordedParts(t, id);
  for (auto it = fs::recursive_directory_iterator(t.dataDir()); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->path().filename().string().starts_with(database)) continue;
    const std::string relative = fs::relative(it->path(), t.dataDir()).string();
    if (relative.starts_with("tmp/multipart/") && !parts.contains(relative)) continue;
    // A file read once per change: the files of earlier sessions stay.
    static std::map<std::string, std::string> digests;
    struct stat st {};
    const std::string path = it->path().string();
    if (::stat(path.c_str(), &st) != 0) continue;
    std::string& digest = digests[path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                                  "." + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino)];
    if (digest.empty()) {
      const std::string bytes = test::readFile(path);
      digest = std::to_string(bytes.size()) + " " + crypto::hexLower(crypto::sha256(bytes));
    }
    out["file " + relative] = digest;
  }
  // A step that makes its file (the quick upload) has no id before: every
  // row counts.
  if (id.empty()) {
    auto n = t.app().db()->queryRow("SELECT COUNT(*) FROM files");
    out["rows files"] = n && *n ? std::to_string((*n)->int64(0)) : "(unreadable)";
    return out;
  }
  for (const char* table : {"files", "upload_parts", "multipart_verification", "live_uploads"}) {
    const std::string key = std::string(table) == "files" ? "id" : "file_id";
    // Every column but the anonymous declaration's lease, which moves on
    // while bytes arrive even when the request then fails: the budget's
    // clock, not the upload's state.
    std::string columns;
    auto info = t.app().db()->query(std::string("SELECT name FROM pragma_table_info('") + table + "')");
    EXPECT_TRUE(info) << (info ? "" : info.error().message());
    if (!info) continue;
    for (const auto& c : *info) {
      if (c.text(0) == "anonymous_hold_until") continue;
      columns += (columns.empty() ? "" : ", ") + c.text(0);
    }
    auto rows = t.app().db()->query("SELECT " + columns + " FROM " + table + " WHERE " + key + " = ? ORDER BY rowid", id);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    if (!rows) continue;
    for (size_t r = 0; r < rows->size(); r++) {
      std::string line;
      for (int c = 0; c < (*rows)[r].columnCount(); c++) {
        for (unsigned char ch : (*rows)[r].text(c)) {  // a blob as hex where it is not text
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", ch);
          line += ch >= 0x20 && ch < 0x7f ? std::string(1, static_cast<char>(ch)) : std::string(hex);
        }
        line += "|";
      }
      out["row " + std::string(table) + " " + std::to_string(r)] = line;
    }
  }
  return out;
}

std::string storedObject(TestApp& t, const std::string& id) {
  auto f = getFile(bg(), *t.app().db(), id);
  if (!f || f->Status != "done") return "(not published)";
  auto store = t.app().stores()->Select(f->StorageProfile);
  if (!store) return "(no store)";
  auto range = (*store)->OpenRange(bg(), f->StoragePath, 0, -1);
  if (!range) return "(unreadable: " + range.error().message() + ")";
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = range->Reader->read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// What differs between two states, one line a member.
std::string changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end()) {
      out += "gone: " + k + "\n";
    } else if (it->second != v) {
      out += "changed: " + k + ": " + v + " -> " + it->second + "\n";
    }
  }
  for (const auto& [k, v] : after) {
    if (!before.contains(k)) out += "new: " + k + " " + v + "\n";
  }
  return out;
}

// The answer of one step, as a client sees it.
struct Reply {
  long status = 0;
  std::string body;
  std::string error;  // the transport's: the connection dropped, or no answer came
};

Reply replyOf(test::HttpResponse r) { return Reply{r.status, r.body, r.error}; }
Reply replyOf(const test::Answer& a) { return Reply{a.status, a.raw.body, a.raw.error}; }

// One step of an upload: arrange makes a fresh session just before the
// step (its id; none for a step that makes its own file), act sends the
// step, which a clean run answers with ok; finish takes a session whose
// step took effect on to its published file, whose bytes are then data
// (none: the step ends the upload unpublished).
struct Step {
  const char* name;
  std::function<std::string(TestApp&)> arrange;
  std::function<Reply(TestApp&, const std::string& id)> act;
  long ok;
  std::function<void(TestApp&, const std::string& id)> finish;
  const std::string* data;
  // A refused step may leave the upload one documented step further on
  // (a completion's object assembled, its digest not finished; a cancel's
  // row closed, its files to be freed by the retry): the lines of
  // changes() it may show; none for a step that must change nothing.
  std::vector<std::string> progress = {};
  // A download's errors are plain text for a browser, and a store that
  // failed it is its 502; it makes no room of its own, so a full disk
  // only refuses its statements.
  bool download = false;
};

// Over the 8 MiB between two looks at the free space.
const std::string bigData = test::patternBytes(static_cast<size_t>(8 * MiB + 65536 + 7), 7);
const std::string smallData = test::patternBytes(3000, 9);

// The upload tokens the prepares answered, by upload id: a cancel names
// its session's.
std::map<std::string, std::string> tokens;

std::string prepared(TestApp& t, const std::string& mode, const std::string& data) {
  auto p = test::prepare(t, {{"filename", "swept.bin"}, {"size", static_cast<int64_t>(data.size())}, {"mode", mode}});
  EXPECT_EQ(p.status, 200) << p.raw.body;
  EXPECT_EQ(p.body.value("mode", ""), mode) << p.raw.body;
  const std::string id = p.body.value("id", "");
  tokens[id] = p.body.value("uploadToken", "");
  return id;
}

std::string preparedPart(TestApp& t) {
  const std::string id = prepared(t, "multipart", smallData);
  EXPECT_EQ(test::putPart(t, id, 1, smallData).status, 200);
  return id;
}

std::string preparedSequential(TestApp& t, int64_t sent) {
  const std::string id = prepared(t, "sequential", smallData);
  EXPECT_EQ(test::patchAppend(t, id, 0, smallData.substr(0, static_cast<size_t>(sent))).status, 204);
  return id;
}

Reply completeUpload(TestApp& t, const std::string& id, const std::string& data) {
  const json::Value body{{"id", id}, {"checksum", test::sha256Text(data)}};
  test::Answer done = test::complete(t, body);
  // A joined upload's digest may still be under way.
  for (int round = 0; round < 40 && done.status == 202; round++) {
    std::this_thread::sleep_for(50ms);
    done = test::complete(t, body);
  }
  return replyOf(done);
}

void completes(TestApp& t, const std::string& id, const std::string& data) {
  Reply done = completeUpload(t, id, data);
  EXPECT_EQ(done.status, 200) << done.body;
}

Reply quickUpload(TestApp& t, const std::string&) { return replyOf(test::http(test::quickUploadRequest(t, smallData))); }

std::string idOf(const Reply& r) {
  auto body = json::Value::parse(r.body, nullptr, false);
  return body.is_object() ? body.value("id", "") : "";
}

const Step steps[] = {
    {"single PUT", [](TestApp& t) { return prepared(t, "single", bigData); },
     [](TestApp& t, const std::string& id) { return replyOf(test::putData(t, id, bigData, test::sha256Text(bigData))); },
     200, [](TestApp& t, const std::string& id) { completes(t, id, bigData); }, &bigData},
    {"part PUT", [](TestApp& t) { return prepared(t, "multipart", smallData); },
     [](TestApp& t, const std::string& id) {
       return replyOf(test::putPart(t, id, 1, smallData, test::sha256Text(smallData)));
     },
     200, [](TestApp& t, const std::string& id) { completes(t, id, smallData); }, &smallData},
    {"quick upload", [](TestApp&) { return std::string(); }, quickUpload, 200, [](TestApp&, const std::string&) {},
     &smallData},
    {"append", [](TestApp& t) { return preparedSequential(t, 1000); },
     [](TestApp& t, const std::string& id) { return replyOf(test::patchAppend(t, id, 1000, smallData.substr(1000, 1000))); },
     204,
     [](TestApp& t, const std::string& id) {
       auto last = test::patchAppend(t, id, 2000, smallData.substr(2000), {{"Upload-Complete", "?1"}});
       EXPECT_EQ(last.status, 200) << last.body;
     },
     &smallData},
    // As a client resumes: from the offset the server has, which a
    // completing append that recorded its bytes but failed to publish them
    // has moved on (the retry is then an empty completing append).
    {"completing append", [](TestApp& t) { return preparedSequential(t, 2000); },
     [](TestApp& t, const std::string& id) {
       const std::string offset = test::headSession(t, id).header("Upload-Offset");
       const size_t at = offset.empty() ? 2000 : std::stoul(offset);
       return replyOf(test::patchAppend(t, id, static_cast<int64_t>(at), smallData.substr(std::min(at, smallData.size())),
                                        {{"Upload-Complete", "?1"}}));
     },
     200, [](TestApp&, const std::string&) {}, &smallData,
     {"changed: row files 0", "changed: file tmp/resumable/", "new: file objects/"}},
    {"completion", preparedPart, [](TestApp& t, const std::string& id) { return completeUpload(t, id, smallData); },
     200, [](TestApp&, const std::string&) {}, &smallData,
     {"gone: file tmp/multipart/", "new: file objects/", "new: row multipart_verification "}},
    {"cancel", [](TestApp& t) { return preparedSequential(t, 1000); },
     [](TestApp& t, const std::string& id) {
       test::HttpRequest req;
       req.method = "DELETE";
       req.url = t.url("/api/upload/session/" + id);
       req.headers = {{"Upload-Token", tokens[id]}};
       return replyOf(test::http(req));
     },
     204, [](TestApp&, const std::string&) {}, nullptr,
     {"changed: row files 0", "gone: file tmp/resumable/", "gone: file objects/"}},
    {"download",
     [](TestApp& t) {
       Reply made = quickUpload(t, "");
       EXPECT_EQ(made.status, 200) << made.body;
       return idOf(made);
     },
     [](TestApp& t, const std::string& id) {
       Reply got = replyOf(test::httpGet(t.url("/d/" + id)));
       if (got.status == 200 && got.body.size() < smallData.size()) {
         got.error = "cut after " + std::to_string(got.body.size()) + " bytes (" + got.error + ")";
       } else if (got.status == 200 && got.body != smallData) {
         got.error = "a 200 with other bytes";
       }
       return got;
     },
     200, [](TestApp&, const std::string&) {}, &smallData,
     // The count is taken before the bytes are read: a download the store
     // fails keeps its count.
     {"changed: row files 0"}, true},
};

// A call whose failure a step may take in its stride without a log line,
// and why nothing is lost by that. lastOnly: only its last call in the
// step (the release of a lock, where its first calls take it).
struct Harmless {
  const char* step;  // "" for every step
  const char* call;  // a part of the call's key
  bool lastOnly;
  const char* why;
};
const Harmless harmless[] = {
    {"", "sql SELECT anonymous_hold_until FROM files WHERE", false,
     "the look at the session while a body arrives: a failed one ends nothing, and the session is read again "
     "after the body"},
    {"", "sql BEGIN IMMEDIATE after SELECT anonymous_hold_until FROM files WHERE", false,
     "the anonymous declaration's lease moved on while its body arrives: bookkeeping, a lease not moved only "
     "lapses sooner"},
    {"", "UPDATE files SET anonymous_hold_until = ?", false, "the same lease"},
    {"", "sql COMMIT after UPDATE files SET anonymous_hold_until = ?", false, "the same lease"},
    {"", "sql PRAGMA synchronous=", false,
     "the sync level of an unsynced commit: one not lowered leaves the commit synced, and one not restored is "
     "tried again at once (a second failure is logged and holds the connection's statements until it is back)"},
    {"", "file stat DATA/tmp/upload-locks", false,
     "the look whether a folder is there before it is made: a failed look makes it, and mkdir finds it there"},
    {"", "file stat DATA/tmp/upload-bodies", false, "the same look at the spool's folder"},
    {"", "file stat DATA/tmp/resumable", false, "the same look at the staging folder"},
    {"", "file stat DATA/tmp/multipart/*", false, "the same look at the part folder"},
    {"", "file stat DATA/objects", false, "the same look at the objects' folder"},
    {"", "file lock DATA/tmp/upload-locks/*.lock", true,
     "the release of the upload's lock: a lock file left behind is taken by the next lock, and swept"},
    {"", "file fstat DATA/tmp/upload-locks/*.lock", true, "the same release"},
    {"", "file stat DATA/tmp/upload-locks/*.lock", true, "the same release"},
    {"", "file unlink DATA/tmp/upload-locks/*.lock", false, "the same release's removal"},
    {"", "file link DATA/tmp/upload-bodies/body-*", false,
     "the spool linked into place: a failed link falls back to a copy of the bytes"},
    {"", "file rename DATA/objects/.lumbra-*", false, "the linked spool given its name: the same fallback"},
    {"", "file rename DATA/tmp/multipart/*/.lumbra-*", false, "the same fallback for a part"},
    {"", "file sync DATA/tmp/upload-bodies/body-*", false,
     "the spool's sync before the link: a store that cannot sync it writes the bytes again itself"},
    {"", "file stat DATA/tmp/upload-bodies/body-*", false, "the spool's look before the link: the same fallback"},
    {"", "file unlink DATA/tmp/upload-bodies/body-*", false, "the spool removed once its bytes are stored: the same"},
    {"", "file open DATA/tmp/upload-bodies/body-*", true,
     "the spool opened for its sync before the link: a failed one falls back to a copy"},
    {"", "file close DATA/tmp/upload-bodies/body-*", false,
     "the spool closed after its sync, or once its bytes are stored: nothing unsynced is lost, a leftover is swept"},
    {"", "file close DATA/tmp/resumable/*.part", false, "the staging file closed after its sync"},
    {"", "file open DATA/tmp/resumable/*.part", true,
     "the staging file opened for its sync before it is linked into place: a failed one falls back to a copy"},
    {"", "sql SELECT 1 FROM files WHERE id = ? AND status = 'preparing' AND anonymous_client IS NOT NULL", false,
     "the look whether a released declaration must be held again: the deciding transaction reads again"},
    {"", "FROM anonymous_holdings WHERE client IN", false,
     "the look whether lapsed declarations must be freed first: the deciding transaction reads again and answers"},
    {"", "file fstat DATA/tmp/upload-bodies/body-*", false, "the spool's look before the link: the same fallback"},
    {"", "file sync DATA/tmp/resumable/*.part", true,
     "the staging file's sync before it is linked into place (its appends synced it already): the same fallback"},
    {"", "file link DATA/tmp/resumable/*.part", false, "the staging file linked into place: the same fallback"},
    {"", "file lstat DATA/tmp/multipart/*", false,
     "the look whether a file stands in the part folder's place: a failed look leaves it to the write"},
    {"", "file open DATA/tmp/multipart/*/part-", false,
     "the look whether a part can be read: a failed one leaves it to the join, which opens it again"},
    {"", "file close DATA/tmp/multipart/*/part-", false, "a part's descriptor that only read"},
    {"", "file fstat DATA/objects/.lumbra-*", false,
     "the look at a temporary file's name as it is made: a failed one gives the name up and makes another"},
    {"", "file unlink DATA/tmp/resumable/*.part", false,
     "the staging file removed once its upload is published: a leftover is swept"},
    {"cancel", "sql SELECT released FROM live_uploads", false,
     "the look whether a live upload's parts were released before: a failed one releases them (again)"},
    {"download", "sql SELECT s.resource_id, s.owner_id, s.email", false,
     "the share event of a download, bookkeeping of a download that was served: its subscribers' notice is "
     "dropped, and the failed read is logged (bestEffort)"},
    {"download", "INSERT INTO download_traffic", false,
     "the traffic booking as the answer ends, bookkeeping committed unsynced: no effect the client is told of, and "
     "its failure is logged"},
};

// A call whose failure a download may answer by cutting its answer short
// of its length, which a client sees as a failed transfer: the sync of a
// limited file's count, which its last bytes wait for.
const Harmless cutAnswers[] = {
    {"download", "DATA/lumbra.db-wal", false, "the write-ahead log's sync that carries the download's count"},
    // Its descriptor was opened before any run, so the seam has no path
    // for it; a download syncs nothing else.
    {"download", "file sync ", false, "the same sync"},
};

bool matches(const char* step, const char* call, const Step& s, const std::string& key) {
  return (std::string_view(step).empty() || std::string_view(step) == s.name) && !std::string_view(call).empty() &&
         key.find(call) != std::string::npos;
}

bool isHarmless(const Step& s, const std::string& key, bool last) {
  for (const Harmless& h : harmless) {
    if ((last || !h.lastOnly) && matches(h.step, h.call, s, key)) return true;
  }
  return false;
}

bool mayCut(const Step& s, const std::string& key) {
  for (const Harmless& h : cutAnswers) {
    if (matches(h.step, h.call, s, key)) return true;
  }
  return false;
}

// Whether every line of a change is one the step's progress allows.
bool onlyProgress(const std::string& changed, const Step& step) {
  if (changed.empty()) return true;
  size_t at = 0;
  while (at < changed.size()) {
    const size_t end = changed.find('\n', at);
    const std::string line = changed.substr(at, end - at);
    at = end == std::string::npos ? changed.size() : end + 1;
    bool allowed = false;
    for (const std::string& p : step.progress) allowed = allowed || line.starts_with(p);
    if (!allowed) return false;
  }
  return true;
}

// A refusal a client can act on: the system's JSON error form, a status
// that says whether to retry, and for a failure of the server no word of
// the internal error.
void expectErrorForm(const Reply& r, bool plain) {
  if (plain) {
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.find(injected), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(os::errorText(EIO)), std::string::npos) << r.body;
    return;
  }
  auto body = json::Value::parse(r.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_FALSE(body.value("error", "").empty()) << r.body;
  EXPECT_FALSE(body.value("code", "").empty()) << r.body;
  EXPECT_TRUE(body.contains("retryable")) << r.body;
  if (r.status >= 500) {
    EXPECT_TRUE(body.value("retryable", false)) << r.body;
    EXPECT_EQ(r.body.find(injected), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(os::errorText(EIO)), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(os::errorText(ENOSPC)), std::string::npos) << r.body;
  }
}

// Whether the log names the failure: a statement's injected error, or the
// file call's error (with its path, or the descriptor it was made on).
bool logNames(const std::string& logged, const std::string& key, Kind kind) {
  if (key.starts_with("sql ")) return logged.find(injected) != std::string::npos;
  return logged.find(os::errorText(kind == Kind::io ? EIO : ENOSPC)) != std::string::npos;
}

TEST(FaultSweep, EveryFailedCallOfAnUploadStepIsAClearErrorThatChangesNothing) {
  auto t = std::make_unique<TestApp>(std::map<std::string, std::string>{}, test::addUploadSessionRoutes);
  CallSweep sweep(*t);
  int runs = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The clean run: the calls to fail.
    const std::string cleanId = step.arrange(*t);
    sweep.on();
    Reply clean = step.act(*t, cleanId);
    sweep.off();
    ASSERT_EQ(clean.status, step.ok) << clean.body << clean.error;
    const auto calls = sweep.calls();
    ASSERT_FALSE(calls.empty());

    for (const auto& [key, count] : calls) {
      for (Kind kind : {Kind::io, Kind::full}) {
        if (kind == Kind::full && (!canBeFull(key) || (step.download && key.starts_with("file ")))) continue;
        for (int nth : std::set<int>{0, count - 1}) {
          runs++;
          SCOPED_TRACE(std::string(kindName(kind)) + " at call " + std::to_string(nth + 1) + " of " +
                       std::to_string(count) + ": " + key);
          const std::string id = step.arrange(*t);
          const auto before = stateOf(*t, id);
          Reply faulted;
          std::string logged;
          {
            test::LogCapture logs(t->app().log());
            sweep.on(key, nth, kind);
            faulted = step.act(*t, id);
            sweep.off();
            log::Throttle::flushAll(true);
            logged = logs.all();
          }
          const std::string failed = sweep.failed();
          const bool cut = faulted.error.starts_with("cut ") && !failed.empty() && mayCut(step, key);
          ASSERT_TRUE(faulted.error.empty() || cut) << "no answer, or a wrong one: " << faulted.error;
          std::string published = id.empty() ? idOf(faulted) : id;
          if (failed.empty()) {
            // Not made this time (a write of a body cut otherwise).
            EXPECT_EQ(faulted.status, step.ok) << faulted.body;
            step.finish(*t, published);
          } else if (cut) {
            // Refused the only way left once the headers are out.
            const std::string changed = changes(before, stateOf(*t, id));
            EXPECT_TRUE(onlyProgress(changed, step)) << changed;
            Reply again = step.act(*t, id);
            ASSERT_EQ(again.status, step.ok) << again.body << again.error;
            EXPECT_EQ(again.error, "");
          } else if (faulted.status == step.ok) {
            // Taken in its stride, its effect happened all the same: said
            // in the log, or a call this file names as harmless. A sync
            // that failed is never one: what was acknowledged would not be
            // on the disk. The received body's spool is the exception: a
            // store that cannot sync it writes the bytes again itself.
            const bool stride = isHarmless(step, key, nth == count - 1 && count > 1);
            EXPECT_TRUE(stride || logNames(logged, key, kind))
                << "a failure answered as a success, and the log does not say it\n"
                << logged;
            const bool durability = (key.starts_with("file sync ") && key.find("/tmp/upload-bodies/") == std::string::npos) ||
                                    key.starts_with("sql COMMIT");
            EXPECT_FALSE(durability && !stride) << "a failed sync answered as a success";
            step.finish(*t, published);
          } else {
            if (faulted.status < 500) {
              ADD_FAILURE() << "a failure answered as the client's " << faulted.status << ": " << faulted.body;
            } else {
              const bool storeFailed = step.download && faulted.status == 502 && key.starts_with("file ");
              EXPECT_TRUE(faulted.status == 503 || storeFailed || (kind == Kind::full && faulted.status == 507))
                  << faulted.status << " " << faulted.body;
              // A full disk's 507 stands for its failure (storageFullRefusal),
              // logged as the refusal it is, with the failure it keeps.
              EXPECT_TRUE(logNames(logged, key, kind)) << "a failure answered without its cause in the log\n"
                                                       << logged;
              if (faulted.status == 507) EXPECT_NE(logged.find("status=507"), std::string::npos) << logged;
            }
            expectErrorForm(faulted, step.download);
            const std::string changed = changes(before, stateOf(*t, id));
            EXPECT_TRUE(onlyProgress(changed, step)) << changed << faulted.status << " " << faulted.body;
            Reply again = step.act(*t, id);
            ASSERT_EQ(again.status, step.ok) << again.body << again.error;
            if (id.empty()) published = idOf(again);
            step.finish(*t, published);
          }
          if (step.data) {
            EXPECT_TRUE(storedObject(*t, published) == *step.data) << "published bytes differ";
          } else {
            EXPECT_EQ(storedObject(*t, published), "(not published)");
          }
        }
      }
    }
  }
  std::printf("fault sweep: %d runs\n", runs);
}

}  // namespace
}  // namespace lumbra
