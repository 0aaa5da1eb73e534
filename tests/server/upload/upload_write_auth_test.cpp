// Who may write into an open upload: the single and part PUTs, the
// sequential append and the completion, each tried with every kind of
// credential. The file id is the public link, so a stranger who has it must
// not be able to put bytes into the file or publish it; a refusal changes
// nothing, and the owner still finishes the file with its own bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/http/context.h"
#include "lib/json/json.h"
#include "server/base/helpers.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"
#include "tests/support/queue_client.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::Answer;
using test::Headers;
using test::TestApp;

// The four ways of writing into a session.
enum class Road { Put, Part, Patch, Complete };

const char* roadName(Road r) {
  switch (r) {
    case Road::Put: return "single PUT";
    case Road::Part: return "part PUT";
    case Road::Patch: return "sequential PATCH";
    case Road::Complete: return "completion";
  }
  return "";
}

const char* modeOf(Road r) {
  switch (r) {
    case Road::Part: return "multipart";
    case Road::Patch: return "sequential";
    default: return "single";
  }
}

// A member of an answer's JSON body; empty when the body is none.
std::string member(const Answer& a, const char* key) {
  if (!a.body.is_object() || !a.body.contains(key)) return "";
  return a.body[key].dump();
}

const std::string ownerBytes = "the owner's bytes";
const std::string evilBytes = "EVIL-CONTENT-here";  // the same length

// One request of the road with exactly the given credential headers: the
// test client's own memory of upload tokens is switched off.
Answer send(TestApp& t, Road road, const std::string& id, const std::string& data, const Headers& credential) {
  test::HttpRequest req;
  req.sendUploadToken = false;
  req.headers = credential;
  switch (road) {
    case Road::Put:
      req.method = "PUT";
      req.url = t.url("/api/upload/data/" + id);
      req.body = data;
      break;
    case Road::Part:
      req.method = "PUT";
      req.url = t.url("/api/upload/data/" + id + "/parts/1");
      req.body = data;
      break;
    case Road::Patch:
      // The last append: accepted, it would publish the file at once.
      req.method = "PATCH";
      req.url = t.url("/api/upload/session/" + id);
      req.headers.push_back({"Content-Type", "application/partial-upload"});
      req.headers.push_back({"Upload-Offset", "0"});
      req.headers.push_back({"Upload-Complete", "?1"});
      req.body = data;
      break;
    case Road::Complete:
      req.method = "POST";
      req.url = t.url("/api/upload/complete");
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = json::dump(json::Value{{"id", id}});
      break;
  }
  req.sendBody = true;
  return test::answerOf(test::http(req));
}

// What a write could have changed: the session's row, its part rows, and
// every byte under the data directory (objects, parts, staging files),
// leaving out the database and the lock files that every request makes.
std::string stateOf(TestApp& t, const std::string& id) {
  std::string out;
  auto row = t.app().db()->queryRow(
      "SELECT status, size, expected_size, upload_offset, COALESCE(etag, ''), COALESCE(checksum, ''), "
      "COALESCE(completed_at, '') FROM files WHERE id = ?",
      id);
  EXPECT_TRUE(row && *row);
  if (row && *row) {
    const auto& r = **row;
    out = r.text(0) + "|" + std::to_string(r.int64(1)) + "|" + std::to_string(r.int64(2)) + "|" +
          std::to_string(r.int64(3)) + "|" + r.text(4) + "|" + r.text(5) + "|" + r.text(6) + "\n";
  }
  (void)t.app().db()->queryEach(
      "SELECT part_number, size, COALESCE(etag, ''), COALESCE(checksum, ''), COALESCE(completed_at, '') "
      "FROM upload_parts WHERE file_id = ? ORDER BY part_number",
      [&out](const sql::RowReader& r) {
        out += "part " + std::to_string(r.int64(0)) + "|" + std::to_string(r.int64(1)) + "|" + r.text(2) + "|" +
               r.text(3) + "|" + r.text(4) + "\n";
      },
      id);
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(t.dataDir())) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), t.dataDir()).string();
    if (rel.starts_with("lumbra.db") || rel.starts_with("tmp/upload-locks/")) continue;
    files[rel] = hashString(test::readFile(e.path().string()));
  }
  for (const auto& [path, digest] : files) out += path + " " + digest + "\n";
  return out;
}

// Every lock a write takes can be had at once: a refusal left none held.
void expectNoLockHeld(TestApp& t, const std::string& id) {
  for (const char* kind : {"task", "data", "part:1"}) {
    http::DeadlineContext ctx(std::chrono::seconds(10));
    auto lock = t.app().uploads().lockUpload(ctx, id, kind, true);
    EXPECT_TRUE(lock) << kind;
  }
}

// The whole road for one credential: an upload prepared by its owner, the
// write of the road sent with the credential, then the rest of the road.
// A refused write must leave everything as it was, and the owner then
// finishes the file with its own bytes; an admitted one finishes the road
// with the same credential. Either way the link serves the owner's bytes.
TEST(UploadWriteAuth, EveryWriteNeedsTheTokenOrTheOwningKey) {
  auto t = test::newTransferApp();
  const test::QueueKeys q = test::createQueue(*t, test::ownerKey, {{"name", "inbox"}, {"mode", "shared"}});
  const std::string otherProducer = test::issueKey(*t, q.id, test::ownerKey, "producer");
  const std::string writeRefusal = "Upload-Token or the owning API key is required to write to this upload";
  const std::string completeRefusal = "Upload-Token or the owning API key is required to complete this upload";
  const std::string queueRefusal = "Cannot access this queue upload session";

  enum class Prepared { Keyed, Anonymous, Queued, Replayed };
  enum class Credential { None, WrongToken, OtherKey, OwnerKey, Token, Producer, OtherProducer };
  struct Case {
    std::string name;
    Prepared prepared;
    Credential credential;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"no credential", Prepared::Keyed, Credential::None, false},
      {"a wrong token", Prepared::Keyed, Credential::WrongToken, false},
      {"another account's key", Prepared::Keyed, Credential::OtherKey, false},
      {"an account key on an anonymous upload", Prepared::Anonymous, Credential::OwnerKey, false},
      {"no credential on an anonymous upload", Prepared::Anonymous, Credential::None, false},
      {"the token", Prepared::Keyed, Credential::Token, true},
      {"the owning key", Prepared::Keyed, Credential::OwnerKey, true},
      {"the token of an anonymous upload", Prepared::Anonymous, Credential::Token, true},
      {"the token of an idempotent replay", Prepared::Replayed, Credential::Token, true},
      {"the queue guard admits the producer", Prepared::Queued, Credential::Producer, true},
      {"the queue guard refuses another producer", Prepared::Queued, Credential::OtherProducer, false},
  };

  int n = 0;
  for (Road road : {Road::Put, Road::Part, Road::Patch, Road::Complete}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(roadName(road)) + ": " + c.name);
      json::Value body{{"filename", "owner.bin"}, {"size", ownerBytes.size()}, {"mode", modeOf(road)}};
      Headers prepareHeaders;
      if (c.prepared == Prepared::Keyed || c.prepared == Prepared::Replayed) {
        prepareHeaders.push_back({"X-API-Key", test::ownerKey});
      }
      if (c.prepared == Prepared::Queued) {
        body["queue"] = q.id;
        prepareHeaders.push_back({"X-API-Key", q.producer});
      }
      if (c.prepared == Prepared::Replayed) {
        prepareHeaders.push_back({"Idempotency-Key", "write-auth-task-" + std::to_string(n)});
      }
      n++;
      Answer p = test::call(*t, "POST", "/api/upload/prepare", body, "", prepareHeaders);
      if (c.prepared == Prepared::Replayed) {
        // The retry's answer is what the client goes on with.
        Answer again = test::call(*t, "POST", "/api/upload/prepare", body, "", prepareHeaders);
        ASSERT_EQ(again.body.value("idempotentReplay", false), true) << again.raw.body;
        ASSERT_EQ(again.body.value("id", ""), p.body.value("id", ""));
        p = again;
      }
      ASSERT_EQ(p.status, 200) << p.raw.body;
      const std::string id = p.body.value("id", "");
      const std::string token = p.body.value("uploadToken", "");
      ASSERT_FALSE(token.empty()) << p.raw.body;

      // How the owner finishes what a refused caller could not.
      const Headers owner = c.prepared == Prepared::Queued ? Headers{{"X-API-Key", q.producer}}
                                                           : Headers{{"Upload-Token", token}};
      Headers credential;
      switch (c.credential) {
        case Credential::None: break;
        case Credential::WrongToken: credential = {{"Upload-Token", token + "x"}}; break;
        case Credential::OtherKey: credential = {{"X-API-Key", test::otherKey}}; break;
        case Credential::OwnerKey: credential = {{"X-API-Key", test::ownerKey}}; break;
        case Credential::Token: credential = {{"Upload-Token", token}}; break;
        case Credential::Producer: credential = {{"X-API-Key", q.producer}}; break;
        case Credential::OtherProducer: credential = {{"X-API-Key", otherProducer}}; break;
      }

      // The completion is tried on a session that already holds the
      // owner's bytes: refused, it must not publish them.
      if (road == Road::Complete) {
        Answer put = send(*t, Road::Put, id, ownerBytes, owner);
        ASSERT_EQ(put.status, 200) << put.raw.body;
      }
      const std::string before = stateOf(*t, id);
      Answer a = send(*t, road, id, c.admitted ? ownerBytes : evilBytes, credential);
      if (c.admitted) {
        EXPECT_EQ(a.status, 200) << a.raw.body;
        if (road == Road::Put || road == Road::Part) {
          Answer done = send(*t, Road::Complete, id, "", credential);
          EXPECT_EQ(done.status, 200) << done.raw.body;
        }
      } else {
        EXPECT_EQ(a.status, 403) << a.raw.body;
        const std::string& refusal = c.credential == Credential::OtherProducer ? queueRefusal
                                     : road == Road::Complete                 ? completeRefusal
                                                                              : writeRefusal;
        EXPECT_EQ(member(a, "error"), json::Value(refusal).dump()) << a.raw.body;
        EXPECT_EQ(member(a, "retryable"), "false") << a.raw.body;
        EXPECT_EQ(stateOf(*t, id), before);
        expectNoLockHeld(*t, id);

        // The owner's own road is untouched by the attempt.
        if (road != Road::Complete) {
          Answer mine = send(*t, road, id, ownerBytes, owner);
          ASSERT_EQ(mine.status, 200) << mine.raw.body;
        }
        if (road != Road::Patch) {
          Answer done = send(*t, Road::Complete, id, "", owner);
          EXPECT_EQ(done.status, 200) << done.raw.body;
        }
      }
      EXPECT_EQ(test::queryText(*t, "SELECT status FROM files WHERE id = ?", id), "done");
      const std::string reader = c.prepared == Prepared::Queued ? q.consumer : "";
      test::HttpResponse d = test::download(*t, id, reader);
      EXPECT_EQ(d.status, 200) << d.body;
      EXPECT_EQ(d.body, ownerBytes);
    }
  }
}

// The refusal comes before anything the session's state would answer, so a
// stranger learns nothing from it that the public link and the status route
// do not already tell; the owner's answers are those it always got.
TEST(UploadWriteAuth, AStrangerLearnsNothingTheOwnerSeesTheSameAnswers) {
  auto t = test::newTransferApp();
  const std::string writeRefusal = "Upload-Token or the owning API key is required to write to this upload";
  const std::string completeRefusal = "Upload-Token or the owning API key is required to complete this upload";
  enum class State { Open, Cancelled, Expired, Done };
  struct Case {
    std::string name;
    State state;
    Road road;
    long owner;  // the owner's answer
    std::string ownerCode;
  };
  const std::vector<Case> cases = {
      {"cancelled, PUT", State::Cancelled, Road::Put, 410, "UPLOAD_GONE"},
      {"cancelled, part", State::Cancelled, Road::Part, 410, "UPLOAD_GONE"},
      {"cancelled, PATCH", State::Cancelled, Road::Patch, 410, "UPLOAD_GONE"},
      {"cancelled, completion", State::Cancelled, Road::Complete, 410, "UPLOAD_GONE"},
      {"past its deadline, PUT", State::Expired, Road::Put, 410, "UPLOAD_GONE"},
      {"past its deadline, PATCH", State::Expired, Road::Patch, 410, "UPLOAD_GONE"},
      {"past its deadline, completion", State::Expired, Road::Complete, 410, "UPLOAD_GONE"},
      {"published, PUT", State::Done, Road::Put, 409, "CONFLICT"},
      {"published, part", State::Done, Road::Part, 409, "CONFLICT"},
      {"published, PATCH", State::Done, Road::Patch, 409, "CONFLICT"},
      {"published, completion replay", State::Done, Road::Complete, 200, ""},
      {"open, a part beyond the plan", State::Open, Road::Part, 404, "NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = "x";
    Answer p = test::prepare(*t, {{"filename", "s.bin"}, {"size", data.size()}, {"mode", modeOf(c.road)}},
                             test::ownerKey);
    ASSERT_EQ(p.status, 200) << p.raw.body;
    const std::string id = p.body.value("id", "");
    const Headers owner{{"Upload-Token", p.body.value("uploadToken", "")}};
    switch (c.state) {
      case State::Open:
        break;
      case State::Cancelled: {
        Answer gone = test::call(*t, "DELETE", "/api/upload/session/" + id, nullptr, test::ownerKey);
        ASSERT_EQ(gone.status, 204) << gone.raw.body;
        break;
      }
      case State::Expired:
        ASSERT_TRUE(t->app().db()->exec("UPDATE files SET upload_expires_at = ? WHERE id = ?",
                                      timeutil::formatRFC3339(timeutil::now() - std::chrono::minutes(1)), id));
        break;
      case State::Done: {
        const Road write = c.road == Road::Complete ? Road::Put : c.road;
        ASSERT_EQ(send(*t, write, id, data, owner).status, 200);
        if (write != Road::Patch) {
          ASSERT_EQ(send(*t, Road::Complete, id, "", owner).status, 200);
        }
        break;
      }
    }
    if (c.state == State::Open) {
      // Part 2 of a one-part plan.
      for (const auto& [who, headers, want] :
           {std::tuple{"stranger", Headers{}, 403L}, std::tuple{"owner", owner, c.owner}}) {
        test::HttpRequest req;
        req.sendUploadToken = false;
        req.method = "PUT";
        req.url = t->url("/api/upload/data/" + id + "/parts/2");
        req.headers = headers;
        req.body = data;
        req.sendBody = true;
        Answer a = test::answerOf(test::http(req));
        EXPECT_EQ(a.status, want) << who << " " << a.raw.body;
      }
      continue;
    }
    const std::string before = stateOf(*t, id);
    Answer stranger = send(*t, c.road, id, data, {});
    EXPECT_EQ(stranger.status, 403) << stranger.raw.body;
    EXPECT_EQ(stranger.raw.header("Upload-Offset"), "");
    EXPECT_EQ(stranger.raw.header("Upload-Complete"), "");
    EXPECT_EQ(member(stranger, "error"), json::Value(c.road == Road::Complete ? completeRefusal : writeRefusal).dump())
        << stranger.raw.body;
    EXPECT_EQ(member(stranger, "status"), "");
    Answer mine = send(*t, c.road, id, data, owner);
    EXPECT_EQ(mine.status, c.owner) << mine.raw.body;
    if (!c.ownerCode.empty()) {
      EXPECT_EQ(member(mine, "code"), json::Value(c.ownerCode).dump()) << mine.raw.body;
    }
    if (c.state == State::Done && c.road == Road::Complete) {
      EXPECT_EQ(member(mine, "idempotentReplay"), "true") << mine.raw.body;
    }
    EXPECT_EQ(stateOf(*t, id), before);
  }

  // An id that names no upload is the same 404 for everyone, as before.
  for (Road road : {Road::Put, Road::Part, Road::Patch, Road::Complete}) {
    SCOPED_TRACE(roadName(road));
    Answer a = send(*t, road, "noSuchFile", "x", {});
    EXPECT_EQ(a.status, 404) << a.raw.body;
  }
}

// A session whose row cannot be read is never opened by the queue's gate:
// every route of a queued upload answers a retryable 503 in the JSON error
// form, whoever asks, and nothing is written. Mended, the producer
// finishes its file.
TEST(UploadWriteAuth, AnUnreadableQueuedSessionIsRefusedNotLetThrough) {
  auto t = test::newTransferApp();
  const test::QueueKeys q = test::createQueue(*t, test::ownerKey, {{"name", "inbox"}, {"mode", "shared"}});
  const std::string otherProducer = test::issueKey(*t, q.id, test::ownerKey, "producer");
  auto run = [&](const char* sql) {
    auto r = t->app().db()->execScript(sql);
    ASSERT_TRUE(r) << r.error().message();
  };
  struct Case {
    std::string name;
    Road road;
    std::string method;  // another route of the session, when not empty
  };
  const std::vector<Case> cases = {
      {"single PUT", Road::Put, ""},    {"part PUT", Road::Part, ""},
      {"sequential PATCH", Road::Patch, ""}, {"completion", Road::Complete, ""},
      {"status", Road::Put, "GET"},     {"session head", Road::Put, "HEAD"},
      {"cancel", Road::Put, "DELETE"},
  };
  for (const Case& c : cases) {
    Answer p = test::call(*t, "POST", "/api/upload/prepare",
                          json::Value{{"filename", "q.bin"}, {"size", ownerBytes.size()}, {"queue", q.id},
                                      {"mode", modeOf(c.road)}},
                          q.producer);
    ASSERT_EQ(p.status, 200) << p.raw.body;
    const std::string id = p.body.value("id", "");
    if (c.road == Road::Complete) {
      ASSERT_EQ(send(*t, Road::Put, id, ownerBytes, {{"X-API-Key", q.producer}}).status, 200);
    }
    const std::string before = stateOf(*t, id);
    for (const std::string& key : {q.producer, otherProducer, std::string(test::otherKey)}) {
      SCOPED_TRACE(c.name + " by " + key);
      run("PRAGMA foreign_keys = OFF; ALTER TABLE files RENAME TO files_away");
      Answer a;
      if (c.method.empty()) {
        a = send(*t, c.road, id, evilBytes, {{"X-API-Key", key}});
      } else {
        const std::string path = c.method == "GET" ? "/api/upload/status/" + id : "/api/upload/session/" + id;
        a = test::answerOf(test::http(test::HttpRequest{
            .method = c.method, .url = t->url(path), .headers = {{"X-API-Key", key}}, .sendUploadToken = false}));
      }
      run("ALTER TABLE files_away RENAME TO files; PRAGMA foreign_keys = ON");
      EXPECT_EQ(a.status, 503) << a.raw.body;
      if (c.method != "HEAD") {
        EXPECT_EQ(member(a, "success"), "false") << a.raw.body;
        EXPECT_EQ(member(a, "retryable"), "true") << a.raw.body;
      }
      EXPECT_EQ(stateOf(*t, id), before);
      expectNoLockHeld(*t, id);
    }
    const Headers producer{{"X-API-Key", q.producer}};
    if (c.road != Road::Complete) {
      ASSERT_EQ(send(*t, c.road, id, ownerBytes, producer).status, 200);
    }
    if (c.road != Road::Patch) {
      ASSERT_EQ(send(*t, Road::Complete, id, "", producer).status, 200);
    }
    test::HttpResponse d = test::download(*t, id, q.consumer);
    EXPECT_EQ(d.status, 200) << d.body;
    EXPECT_EQ(d.body, ownerBytes);
  }
}

// What the server tells its clients: every line of the served upload
// documents that names a write (a PUT or PATCH step, the completion, a
// curl example of them) names the token with it.
TEST(UploadWriteAuth, TheServedDocumentsNameTheTokenWithEveryWrite) {
  TestApp t;
  for (const char* path : {"/SKILL.md", "/api/upload/docs"}) {
    SCOPED_TRACE(path);
    test::HttpResponse doc = test::httpGet(t.url(path));
    ASSERT_EQ(doc.status, 200);
    int writes = 0;
    size_t start = 0;
    while (start < doc.body.size()) {
      size_t end = doc.body.find('\n', start);
      if (end == std::string::npos) end = doc.body.size();
      const std::string line = doc.body.substr(start, end - start);
      start = end + 1;
      const bool curlWrite = line.find("curl") != std::string::npos &&
                             (line.find("-X PUT") != std::string::npos || line.find("-X PATCH") != std::string::npos ||
                              line.find("-T ") != std::string::npos || line.find("upload/complete") != std::string::npos);
      const bool step = line.find("`PUT ") != std::string::npos || line.find("`PATCH ") != std::string::npos ||
                        line.find("POST /api/upload/complete") != std::string::npos;
      if (!curlWrite && !step) continue;
      writes++;
      EXPECT_NE(line.find("Upload-Token"), std::string::npos) << line;
    }
    EXPECT_GE(writes, 3);
  }
}

}  // namespace
}  // namespace lumbra
