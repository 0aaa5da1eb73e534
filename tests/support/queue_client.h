// A small client of the queue routes for tests: any method with a JSON
// body and the credential in X-API-Key, queue creation, claims and
// actions over real HTTP, plus a quick upload into a queue.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/json/json.h"
#include "tests/support/app_fixture.h"
#include "tests/support/support.h"
#include "tests/support/transfer.h"

namespace lumbra::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request: a body is sent as JSON when it is not null; key goes into
// X-API-Key when not empty.
inline Answer call(TestApp& t, const std::string& method, const std::string& path, const json::Value& body,
                   const std::string& key, Headers extra = {}) {
  HttpRequest req;
  req.method = method;
  req.url = t.url(path);
  if (!key.empty()) req.headers.push_back({"X-API-Key", key});
  for (auto& h : extra) req.headers.push_back(std::move(h));
  if (!body.is_null()) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json::dump(body);
    req.sendBody = true;
  }
  return answerOf(http(req));
}

// A created queue and the texts of its two first credentials.
struct QueueKeys {
  std::string id;
  std::string producer;
  std::string consumer;
  std::string producerID;
  std::string consumerID;
};

inline QueueKeys createQueue(TestApp& t, const std::string& ownerKey, json::Value body) {
  Answer a = call(t, "POST", "/api/queues", body, ownerKey);
  EXPECT_EQ(a.status, 201) << a.raw.body;
  QueueKeys q;
  if (a.status != 201) return q;
  q.id = a.body["queue"]["id"];
  q.producer = a.body["producer"]["key"];
  q.consumer = a.body["consumer"]["key"];
  q.producerID = a.body["producer"]["id"];
  q.consumerID = a.body["consumer"]["id"];
  return q;
}

// A new credential of the queue with that role; its text.
inline std::string issueKey(TestApp& t, const std::string& queue, const std::string& adminKey,
                            const std::string& role) {
  Answer a = call(t, "POST", "/api/queues/" + queue + "/keys", json::Value{{"role", role}}, adminKey);
  EXPECT_EQ(a.status, 201) << a.raw.body;
  return a.status == 201 ? std::string(a.body["key"]["key"]) : std::string();
}

inline Answer claim(TestApp& t, const std::string& queue, const std::string& key, json::Value body = json::Value::object()) {
  return call(t, "POST", "/api/queues/" + queue + "/claim", body, key);
}

inline Answer queueAction(TestApp& t, const std::string& queue, const std::string& id, const std::string& action,
                          const std::string& key, const std::string& receipt) {
  return call(t, "POST", "/api/queues/" + queue + "/files/" + id + "/" + action, json::Value{{"receipt", receipt}},
              key);
}

// GET /d/{id} with a credential and, when given, a lease receipt.
inline HttpResponse download(TestApp& t, const std::string& id, const std::string& key,
                             const std::string& receipt = "") {
  Headers h;
  if (!key.empty()) h.push_back({"X-API-Key", key});
  if (!receipt.empty()) h.push_back({"Queue-Receipt", receipt});
  return httpGet(t.url("/d/" + id), std::move(h));
}

// A quick upload of content into the queue (extra form values as given).
inline Answer quickQueued(TestApp& t, const std::string& queue, const std::string& key, const std::string& name,
                          const std::string& content, std::vector<std::pair<std::string, std::string>> values = {}) {
  const std::string boundary = "----queueBoundary42";
  std::string form;
  values.insert(values.begin(), {"queue", queue});
  for (const auto& [k, v] : values) {
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  HttpRequest req;
  req.method = "POST";
  req.url = t.url("/api/upload/quick");
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"X-API-Key", key}};
  req.body = form;
  req.sendBody = true;
  return answerOf(http(req));
}

}  // namespace lumbra::test
