/*
 * Runs one HTTP request through libcurl and collects the status, header and body of the answer.
 * roundTrip sets up a fresh handle, points the callbacks at one CallState on its stack and blocks
 * in curl_easy_perform, which calls them to store the answer, feed the request body and ask
 * whether the context has ended. A callback stops the transfer by its return value, and roundTrip
 * tells a wanted stop from a failure by the result code.
 */
#include "lib/http/client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace lumbra::http {

namespace {

std::once_flag curlInit;

struct CallState {
  const ClientRequest* req;
  const Context* ctx;
  ClientResponse* resp;
  size_t sent = 0;
  bool inHeaders = true;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new header block, so after an interim answer such as 100 only the final
  // answer's fields remain.
  if (line.substr(0, 5) == "HTTP/") {
    st->resp->header = Headers();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    st->resp->header.add(line.substr(0, colon), v);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  size_t len = size * n;
  // The stored body never exceeds maxBody, so this cannot wrap. With maxBody 65536 and 65000 bytes
  // held, a piece of 1000 adds 536 and ends the transfer.
  size_t room = st->req->maxBody - st->resp->body.size();
  if (len > room) {
    st->resp->body.append(data, room);
    st->resp->truncated = true;
    return 0;  // stop reading: the rest is not wanted
  }
  st->resp->body.append(data, len);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  size_t left = st->req->body.size() - st->sent;
  size_t k = std::min(left, size * n);
  std::memcpy(buf, st->req->body.data() + st->sent, k);
  st->sent += k;
  // Returning 0 once everything is sent tells libcurl that the upload is complete.
  return k;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<CallState*>(user);
  return st->ctx->done() ? 1 : 0;
}

}  // namespace

Result<ClientResponse> roundTrip(const ClientRequest& req, const Context& ctx) {
  // Concurrent first calls wait here until the global set-up has run once, before any handle is
  // made.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ClientResponse resp;
  CURL* c = curl_easy_init();
  if (!c) return fail("http client: cannot create request");
  CallState st{&req, &ctx, &resp};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  // Without this libcurl never calls onProgress, and a finished context would not end the call.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // An empty string also turns off proxies named in environment variables.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  curl_slist* hs = nullptr;
  // libcurl sends "Name;" as a field with an empty value; "Name:" would remove the field instead.
  for (const auto& [k, v] : req.headers) hs = curl_slist_append(hs, (k + (v.empty() ? ";" : ": " + v)).c_str());
  // Removes the Expect field, so that an upload does not wait for a 100 answer first.
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &st);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // CURLOPT_UPLOAD alone would send PUT; this puts the caller's method in the request line.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  // onBody's short return shows up as a write error; with truncated set it is the cap at work, and
  // the part kept is a valid answer.
  if (rc == CURLE_WRITE_ERROR && resp.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(req.method + " " + req.url + ": context canceled");
    return fail(req.method + " " + req.url + ": " + curl_easy_strerror(rc));
  }
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace lumbra::http
