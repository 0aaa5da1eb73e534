// Every file call and every statement of an upload step failed in turn, as
// the storage engines that are trusted most test themselves: a clean run of
// the step records the calls it makes (through os::setFileFault and
// sql::Database::setFault), then for each i the step runs again on a fresh
// session with the i-th call failed. Whatever call fails, the answer is one
// a client can act on (the JSON error form, never a 2xx for an effect that
// did not happen, never a hang or a dropped connection); a refused step
// leaves the session as it was (its row, its parts, its stored files and
// staging bytes), and the same request once the seam is off succeeds; and
// the upload then finishes with exactly its bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include <vector>

#include "lib/core/os.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/sql/sqlite.h"
#include "server/storage/storage.h"
#include "server/upload/upload_domain.h"
#include "tests/support/app_fixture.h"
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

// The calls one run of a step makes, file calls and statements in the one
// order they were made, and the choice of one of them to fail.
class CallSweep {
 public:
  explicit CallSweep(TestApp& t) : t_(t) {}
  ~CallSweep() { off(); }

  // Records every call from now on; with failAt >= 0 the call of that
  // index fails (a file call with EIO, a statement with a disk error).
  void on(int failAt) {
    std::lock_guard lock(mu_);
    calls_.clear();
    failAt_ = failAt;
    failed_.clear();
    os::setFileFault([this](const os::FileCall& c) {
      return next("file " + std::string(c.op) + " " + std::string(c.path)) ? EIO : 0;
    });
    t_.app().db()->setFault([this](std::string_view sql) -> std::optional<Error> {
      if (next("sql " + std::string(sql))) return Error("disk I/O error (injected)");
      return std::nullopt;
    });
  }
  void off() {
    os::setFileFault({});
    t_.app().db()->setFault({});
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The call that was failed, "" when the run made fewer calls.
  std::string failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  bool next(std::string call) {
    std::lock_guard lock(mu_);
    const bool fail = static_cast<int>(calls_.size()) == failAt_;
    if (fail) failed_ = call;
    calls_.push_back(std::move(call));
    return fail;
  }

  TestApp& t_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  int failAt_ = -1;
  std::string failed_;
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

// One step of an upload: arrange makes a fresh session just before the
// step (its id), act sends the step, which a clean run answers with ok;
// finish takes a session whose step took effect on to its published file.
struct Step {
  const char* name;
  std::function<std::string(TestApp&)> arrange;
  std::function<Reply(TestApp&, const std::string& id)> act;
  long ok;
  std::function<void(TestApp&, const std::string& id)> finish;
  // A refused step may leave the upload one documented step further on
  // (a completion's object assembled, its digest not finished): the lines
  // of changes() it may show; none for a step that must change nothing.
  std::vector<std::string> progress = {};
};

const std::string partData = test::patternBytes(static_cast<size_t>(10 * MiB + 1000), 7);
const std::string part1 = partData.substr(0, 10 * MiB), part2 = partData.substr(10 * MiB);
const std::string seqData = test::patternBytes(3000, 9);

std::string preparedParts(TestApp& t) {
  auto p = test::prepare(t, {{"filename", "parts.bin"}, {"size", partData.size()}, {"mode", "multipart"}});
  EXPECT_EQ(p.status, 200) << p.raw.body;
  EXPECT_EQ(p.body.value("totalParts", 0), 2) << p.raw.body;
  const std::string id = p.body.value("id", "");
  EXPECT_EQ(test::putPart(t, id, 1, part1).status, 200);
  return id;
}

Reply putSecondPart(TestApp& t, const std::string& id) {
  test::HttpRequest req;
  req.method = "PUT";
  req.url = t.url("/api/upload/data/" + id + "/parts/2");
  req.headers = {{"Upload-Checksum", test::sha256Text(part2)}};
  req.body = part2;
  req.sendBody = true;
  return replyOf(test::http(req));
}

Reply completeParts(TestApp& t, const std::string& id) {
  test::HttpRequest req;
  req.method = "POST";
  req.url = t.url("/api/upload/complete");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::dump(json::Value{{"id", id}, {"checksum", test::sha256Text(partData)}});
  req.sendBody = true;
  return replyOf(test::http(req));
}

std::string preparedSequential(TestApp& t) {
  auto a = test::prepareSession(
      t, R"({"filename":"s.bin","size":)" + std::to_string(seqData.size()) + R"(,"mode":"sequential"})");
  const std::string id = a.value("id", "");
  EXPECT_EQ(test::patchAppend(t, id, 0, seqData.substr(0, 1000)).status, 204);
  return id;
}

const Step steps[] = {
    {"part PUT", preparedParts, putSecondPart, 200,
     [](TestApp& t, const std::string& id) {
       Reply done = completeParts(t, id);
       EXPECT_EQ(done.status, 200) << done.body;
     }},
    {"sequential append", preparedSequential,
     [](TestApp& t, const std::string& id) { return replyOf(test::patchAppend(t, id, 1000, seqData.substr(1000, 1000))); },
     204,
     [](TestApp& t, const std::string& id) {
       auto last = test::patchAppend(t, id, 2000, seqData.substr(2000), {{"Upload-Complete", "?1"}});
       EXPECT_EQ(last.status, 200) << last.body;
     }},
    {"completion",
     [](TestApp& t) {
       const std::string id = preparedParts(t);
       EXPECT_EQ(putSecondPart(t, id).status, 200);
       return id;
     },
     completeParts, 200, [](TestApp&, const std::string&) {},
     {"gone: file tmp/multipart/", "new: file objects/", "new: row multipart_verification "}},
};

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

const std::string& dataOf(const Step& s) { return std::string(s.name) == "sequential append" ? seqData : partData; }

// A refusal a client can act on: the system's JSON error form, a status
// that says whether to retry, and for a failure of the server no word of
// the internal error.
void expectActionableError(const Reply& r) {
  EXPECT_GE(r.status, 400) << r.body;
  EXPECT_LT(r.status, 600) << r.body;
  auto body = json::Value::parse(r.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_FALSE(body.value("error", "").empty()) << r.body;
  EXPECT_FALSE(body.value("code", "").empty()) << r.body;
  EXPECT_TRUE(body.contains("retryable")) << r.body;
  if (r.status >= 500) {
    EXPECT_EQ(r.body.find("injected"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(os::errorText(EIO)), std::string::npos) << r.body;
  }
}

TEST(FaultSweep, EveryFailedCallOfAnUploadStepIsAClearErrorThatChangesNothing) {
  auto t = std::make_unique<TestApp>(std::map<std::string, std::string>{}, test::addUploadSessionRoutes);
  CallSweep sweep(*t);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The clean run: the calls to fail, one by one.
    const std::string cleanId = step.arrange(*t);
    sweep.on(-1);
    Reply clean = step.act(*t, cleanId);
    sweep.off();
    ASSERT_EQ(clean.status, step.ok) << clean.body;
    const std::vector<std::string> calls = sweep.calls();
    ASSERT_FALSE(calls.empty());

    for (size_t i = 0; i < calls.size(); i++) {
      const std::string id = step.arrange(*t);
      const auto before = stateOf(*t, id);
      sweep.on(static_cast<int>(i));
      Reply faulted = step.act(*t, id);
      sweep.off();

      const std::string failed = sweep.failed();
      SCOPED_TRACE("failed call " + std::to_string(i) + ": " + (failed.empty() ? calls[i] + " (not reached)" : failed));
      ASSERT_EQ(faulted.error, "") << "no answer";
      if (faulted.status == step.ok) {
        // The failure was one the step may take in its stride (a look, a
        // removal, a way round it); its effect happened all the same. A
        // sync that failed is never one: what was acknowledged would not
        // be on the disk. The received body's spool is the exception: a
        // store that cannot sync it writes the bytes again itself.
        const bool durability = failed.starts_with("file sync") || failed == "sql COMMIT";
        EXPECT_FALSE(durability && failed.find("/tmp/upload-bodies/") == std::string::npos)
            << "a failed sync answered as a success";
        step.finish(*t, id);
      } else {
        expectActionableError(faulted);
        const std::string changed = changes(before, stateOf(*t, id));
        EXPECT_TRUE(onlyProgress(changed, step)) << changed << faulted.status << " " << faulted.body;
        Reply again = step.act(*t, id);
        ASSERT_EQ(again.status, step.ok) << again.body;
        step.finish(*t, id);
      }
      EXPECT_TRUE(storedObject(*t, id) == dataOf(step)) << "published bytes differ";
    }
  }
}

}  // namespace
}  // namespace lumbra
