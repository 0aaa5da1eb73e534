/*
 * Sends signed S3 requests over libcurl and turns the answers into results. Each Client method
 * fills a Call and gives it to a Transfer, which signs it, builds the curl handles and moves bytes
 * only while drive() runs. Small answers go through perform(), which runs to the end and checks
 * the transport first, then the status and any XML error. getObject() stops driving once the
 * headers are in and leaves the rest to a StreamReader, whose read() drives the same Transfer
 * further. The presign methods send nothing and just build a signed URL.
 */
#include "lib/s3/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pugixml.hpp>

#include "lib/crypto/crypto.h"

namespace lumbra::s3 {

namespace {

// curl_global_init has to run before the first handle is made, and once for the process; start()
// sees to both through this flag, whichever thread gets there first.
std::once_flag curlInit;

// Bytes of an XML answer (or error body) that are kept; ListParts pages of
// 1000 parts stay far below this.
constexpr size_t maxAnswer = 8u << 20;
// Bytes of a GetObject body held between the network and the reader.
constexpr size_t streamBuffer = 256u << 10;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A variable that is set but empty counts as unset, so the search goes on to the next name.
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = envValue(n);
    if (!v.empty()) return v;
  }
  return "";
}

// One request as the client builds it.
struct Call {
  std::string op;  // "PutObject": names the request in messages
  std::string method;
  std::string bucket, key;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // signed along with host and x-amz-*
  BodySource* source = nullptr;  // the body, when the request has one
  int64_t size = 0;
  // Starts as the hash for a request without a body. putObject and uploadPart replace it with the
  // unsigned marker, completeMultipartUpload with the hash of its XML.
  std::string payloadHash = std::string(emptyPayloadHash);
  bool stream = false;  // GetObject: hand the body to a reader
};

std::string describeTarget(const Call& c) { return c.bucket + "/" + c.key; }

// Header lines arrive with their CR LF, which is cut here at the end only. The blank line that
// closes a header block therefore becomes empty, and onHeader relies on that.
std::string trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// A running request: one easy handle on its own multi handle, so that the
// caller decides when the transfer moves (streamed bodies pause while the
// reader is not reading).
class Transfer {
 public:
  // Keeps the address of ctx, so the context must outlive the Transfer. For getObject that means
  // as long as the returned reader is open.
  Transfer(Call call, const http::Context& ctx) : call_(std::move(call)), ctx_(&ctx) {}
  ~Transfer() { finish(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result<void> start(const Client& client, const Credentials& creds, std::chrono::system_clock::time_point now);

  // Runs the transfer until pred() holds or the transfer has ended.
  Result<void> drive(const std::function<bool()>& pred);
  Result<void> runToEnd() {
    return drive([] { return false; });
  }

  // The failure of an ended transfer, or success.
  Result<void> outcome() const;
  // A service error from the status and the error body, or success for 2xx.
  Result<void> serviceOutcome() const;

  // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
  // the header list goes last because curl uses it without copying it. The pointers are reset so
  // that the destructor can call this again after a cancel or a stall has already done so.
  void finish() {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headerList_) curl_slist_free_all(headerList_);
    easy_ = nullptr;
    multi_ = nullptr;
    headerList_ = nullptr;
  }

  // Switches a streamed transfer to collecting (an error body).
  void collect() {
    // With stream off, onWrite keeps up to maxAnswer bytes and no longer pauses at streamBuffer,
    // so runToEnd() cannot hang on a buffer that nobody empties.
    call_.stream = false;
    resume();
  }
  void resume() {
    if (paused_ && easy_) {
      // Cleared before the call, not after: curl_easy_pause may deliver the held data through
      // onWrite at once, and onWrite may pause again. Clearing it afterwards would lose that
      // second pause and the transfer would stay stuck.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
  }

  const Call& call() const { return call_; }
  int status() const { return status_; }
  const http::Headers& headers() const { return headers_; }
  bool headersDone() const { return headersDone_; }
  bool ended() const { return ended_; }
  std::string& body() { return body_; }
  size_t& bodyPos() { return bodyPos_; }
  const http::Context& ctx() const { return *ctx_; }

  ObjectInfo info() const;

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* user);
  static size_t onWrite(char* data, size_t size, size_t n, void* user);
  static size_t onRead(char* buf, size_t size, size_t n, void* user);
  size_t readBody(char* buf, size_t n);
  // The source's read, its time kept off the stall clock.
  Result<size_t> timedRead(std::span<char> buf);
  // Adds the time of one turn of drive to the stall clock, unless a byte
  // moved in it; true once the clock has reached the limit.
  bool stalledAfter(std::chrono::steady_clock::duration turn);

  Call call_;
  const http::Context* ctx_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;

  int status_ = 0;
  http::Headers headers_;
  bool headersDone_ = false;
  bool ended_ = false;
  CURLcode rc_ = CURLE_OK;
  std::string body_;
  size_t bodyPos_ = 0;
  bool paused_ = false;
  bool tooLarge_ = false;

  int64_t sent_ = 0;
  // Stands in as the body of a PUT or POST without one. As a member it lives as long as
  // call_.source, which points to it.
  StringSource noBody_{""};
  std::optional<Error> sourceError_;
  bool canceled_ = false;

  // The stall clock: time spent waiting on the service with no byte moving
  // either way. It runs only inside drive and leaves out the time the body
  // source takes to give its bytes, so neither a slow sender of the body
  // nor a slow reader of a streamed answer looks like a stalled service.
  std::chrono::steady_clock::duration stallLimit_{};
  std::chrono::steady_clock::duration idle_{};
  std::chrono::steady_clock::duration inSource_{};
  // Below any real byte total, so the first turn counts as progress and the stall clock starts at
  // zero.
  curl_off_t moved_ = -1;
  bool stalled_ = false;
};

// curl calls this once per header line. The status line resets the collected headers, so with an
// interim 100 followed by a 200 just the headers of the 200 remain.
size_t Transfer::onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): start over.
    t->headers_ = http::Headers();
    auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200, and so does
    // "HTTP/2 200", which has no reason phrase.
    t->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  std::string trimmed = trimSpaces(line);
  if (trimmed.empty()) {
    // The blank line after an interim 1xx answer does not count, or getObject would take the
    // interim status for the real one.
    if (t->status_ >= 200) t->headersDone_ = true;
    return size * n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string::npos) t->headers_.add(trimmed.substr(0, colon), trimSpaces(trimmed.substr(colon + 1)));
  return size * n;
}

// Has two modes. A streamed success fills a bounded buffer for the reader; anything else,
// including the error body of a streamed request, is collected whole up to maxAnswer.
size_t Transfer::onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->call_.stream && t->status_ < 300) {
    // The check comes before the append, so the unread bytes may pass streamBuffer by one chunk.
    // On a pause curl keeps the chunk and delivers it again later, so nothing of it may be stored
    // here.
    if (t->body_.size() - t->bodyPos_ >= streamBuffer) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->bodyPos_ > 0 && t->bodyPos_ == t->body_.size()) {
      t->body_.clear();
      t->bodyPos_ = 0;
    }
    t->body_.append(data, len);
    return len;
  }
  if (t->body_.size() + len > maxAnswer) {
    t->tooLarge_ = true;
    // A count other than the one offered makes curl end the transfer with a write error. tooLarge_
    // lets outcome() name the real cause.
    return 0;
  }
  t->body_.append(data, len);
  return len;
}

size_t Transfer::onRead(char* buf, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->readBody(buf, size * n);
}

Result<size_t> Transfer::timedRead(std::span<char> buf) {
  auto began = std::chrono::steady_clock::now();
  auto got = call_.source->read(buf);
  // Summed over all reads of one turn of drive(), which resets it at the start of the turn;
  // stalledAfter() then takes it off the turn's length.
  inSource_ += std::chrono::steady_clock::now() - began;
  return got;
}

// Hands curl at most the announced size. The last bytes are held back until
// one more read has shown that the source ends there, so that a source with
// too much (or too little) never produces a stored object.
size_t Transfer::readBody(char* buf, size_t n) {
  int64_t left = call_.size - sent_;
  // Returning 0 tells curl that the body is complete.
  if (left <= 0) return 0;
  size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
  auto got = timedRead(std::span<char>(buf, want));
  if (!got) {
    sourceError_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  // The source ended early. Returning 0 here would pass for a normal end of the body, so the
  // transfer is aborted with its own error instead.
  if (*got == 0) {
    sourceError_ = errBodyLength.withMessage("body length mismatch: expected " + std::to_string(call_.size) +
                                             ", got " + std::to_string(sent_));
    return CURL_READFUNC_ABORT;
  }
  sent_ += static_cast<int64_t>(*got);
  // With size 10, the read that brings sent_ to 10 is followed by a probe for one more byte. If it
  // finds one, the request is aborted before those last bytes reach curl. The message then says
  // "got 11" however much more the source holds, since one byte is all that was tried.
  if (sent_ == call_.size) {
    char probe;
    auto more = timedRead(std::span<char>(&probe, 1));
    if (!more) {
      sourceError_ = more.error();
      return CURL_READFUNC_ABORT;
    }
    if (*more > 0) {
      sourceError_ = errBodyLength.withMessage("body length mismatch: expected " + std::to_string(call_.size) +
                                               ", got " + std::to_string(call_.size + 1));
      return CURL_READFUNC_ABORT;
    }
  }
  return *got;
}

// Checks the body, signs the request and sets up the handles, but sends nothing: the network
// starts moving with the first drive(). Called once per Transfer. If it fails halfway, the
// destructor frees what was made.
Result<void> Transfer::start(const Client& client, const Credentials& creds,
                             std::chrono::system_clock::time_point now) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // PUT and POST always carry a length, if only 0: some services refuse
  // them without one.
  if (!call_.source && (call_.method == "PUT" || call_.method == "POST")) {
    // createBucket, createMultipartUpload and uploadPartCopy come this way. With a source set they
    // take the upload branch below, and curl sends a Content-Length of 0.
    call_.source = &noBody_;
    call_.size = 0;
  }
  if (call_.source && call_.size == 0) {
    // Nothing will be asked of the source: check here that it is empty.
    char probe;
    auto more = call_.source->read(std::span<char>(&probe, 1));
    if (!more) return fail(more.error());
    if (*more > 0) return fail(errBodyLength.withMessage("body length mismatch: expected 0, got 1"));
  }

  Client::Target t = client.target(call_.bucket, call_.key);
  // The same instant goes into the x-amz-date header and into sign(), since the service checks the
  // signature against the date it is sent.
  std::string date = amzDate(now);
  Canonical can;
  can.method = call_.method;
  can.path = t.path;
  can.query = call_.query;
  can.headers.emplace_back("host", t.authority);
  for (const auto& h : call_.headers) can.headers.push_back(h);
  can.headers.emplace_back("x-amz-content-sha256", call_.payloadHash);
  can.headers.emplace_back("x-amz-date", date);
  if (!creds.sessionToken.empty()) can.headers.emplace_back("x-amz-security-token", creds.sessionToken);
  can.payloadHash = call_.payloadHash;
  Signature sig = sign(can, creds, client.config().region, "s3", now);

  // t.path is unescaped, and so is the path in the canonical request. It is escaped here for the
  // URL, with its slashes kept as separators.
  std::string url = t.scheme + "://" + t.authority + uriEncode(t.path, false);
  std::string q = canonicalQuery(call_.query);
  if (!q.empty()) url += "?" + q;

  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) return fail("s3 " + call_.op + " " + describeTarget(call_) + ": cannot create request");

  // The headers sent come from the very list that was signed. A header changed or dropped between
  // the two would make the service refuse the signature. Authorization follows separately because
  // it holds the signature.
  for (const auto& [k, v] : can.headers) headerList_ = curl_slist_append(headerList_, (k + ": " + v).c_str());
  headerList_ = curl_slist_append(headerList_, ("Authorization: " + sig.authorization).c_str());
  // Small bodies go at once; big ones wait for the service's 100 Continue,
  // so a refused request does not cost its whole body.
  if (!call_.source || call_.size < (1 << 20)) headerList_ = curl_slist_append(headerList_, "Expect:");
  headerList_ = curl_slist_append(headerList_, "Accept:");

  // curl copies string options, so url may be a local. The header list is not copied, which is why
  // it is a member that finish() frees.
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  // Object keys may contain "/../" or "/./". curl would normally fold these, and the path sent
  // would no longer be the path that was signed.
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // The signature covers the host, so it would not hold at a redirect's target. A 3xx answer ends
  // up as an error in serviceOutcome().
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off, even those named in the environment.
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.config().connectTimeout.count()));
  if (!client.config().caFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, client.config().caFile.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  if (call_.method == "HEAD") {
    // Without this curl would wait for the body that the Content-Length of a HEAD answer announces
    // but that never comes.
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (call_.source) {
    // Upload mode makes curl send PUT, so a POST with a body has its method name put back below.
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call_.size));
    if (call_.method != "PUT") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, call_.method.c_str());
  } else if (call_.method != "GET") {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, call_.method.c_str());
  }
  if (call_.stream) {
    // A reader that stops reading pauses the transfer; the service may keep
    // the connection open as long as it likes meanwhile.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 64L * 1024);
  }
  // Not libcurl's low-speed limit: it counts the time the body source
  // spends in the read callback as the service's, so a slow sender of the
  // body would look like a stalled service. drive keeps its own clock.
  stallLimit_ = client.config().stallTimeout;
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
    return fail("s3 " + call_.op + " " + describeTarget(call_) + ": cannot start request");
  return ok();
}

// Each turn lets curl do what it can without blocking, collects the result if the transfer is
// over, then checks the caller's condition and the context, and last waits for socket activity.
// pred() is tested before any work, so a condition that already holds costs no network turn. If
// the transfer has already ended, its outcome is returned at once.
Result<void> Transfer::drive(const std::function<bool()>& pred) {
  while (!ended_) {
    if (pred()) return ok();
    const auto began = std::chrono::steady_clock::now();
    inSource_ = {};
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      // curl_multi_perform itself failed, so no completion message will come. A nonzero code is
      // set here to make outcome() report a failure.
      ended_ = true;
      rc_ = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    // curl gives a transfer's final result through this queue and nowhere else, so it is drained
    // after each perform.
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        ended_ = true;
        rc_ = m->data.result;
      }
    }
    if (ended_ || pred()) break;
    if (ctx_->done()) {
      // The flags are set before the handles are freed: ended_ keeps later drive() calls away from
      // them, and canceled_ makes outcome() go on reporting the context's error.
      canceled_ = true;
      ended_ = true;
      finish();
      return fail(wrap(ctx_->err(), "s3 " + call_.op + " " + describeTarget(call_) + ": "));
    }
    // Returns early when the socket is ready. The 100 ms cap sets how soon a cancel or a stall is
    // noticed on a silent connection.
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    if (stalledAfter(std::chrono::steady_clock::now() - began)) {
      stalled_ = true;
      ended_ = true;
      finish();
      return outcome();
    }
  }
  return outcome();
}

bool Transfer::stalledAfter(std::chrono::steady_clock::duration turn) {
  // Bytes handed to the socket, and header and body bytes taken from it.
  curl_off_t up = 0, down = 0;
  long head = 0;
  curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &head);
  const curl_off_t moved = up + down + head;
  // The three counters are compared as one sum with the previous turn's, and any change, up or
  // down, restarts the clock.
  if (moved != moved_) {
    moved_ = moved;
    idle_ = {};
    return false;
  }
  // A turn of 100 ms in which the source took 30 ms adds 70 ms, so a limit of 30 s is reached
  // after some 300 silent turns of full length. Looking up the host and connecting move no counted
  // bytes, so they use up this limit as well. A limit of zero turns the check off.
  if (turn > inSource_) idle_ += turn - inSource_;
  return stallLimit_ > std::chrono::steady_clock::duration::zero() && idle_ >= stallLimit_;
}

// The order of the checks is the point. Cancel and stall leave rc_ at CURLE_OK, so without their
// flags they would look like success. For a source error or an answer that is too large, curl's
// code would just say that a callback stopped the transfer. A transfer that is still running
// counts as a success so far.
Result<void> Transfer::outcome() const {
  std::string where = "s3 " + call_.op + " " + describeTarget(call_) + ": ";
  if (canceled_) return fail(wrap(ctx_->err(), where));
  if (stalled_) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stallLimit_).count();
    return fail(errStalled.withMessage(where + "the service sent and took nothing for " + std::to_string(ms) +
                                       " ms"));
  }
  if (sourceError_) {
    // The source's own error passes through with its identity and text.
    return fail(*sourceError_);
  }
  if (tooLarge_) return fail(where + "answer too large");
  if (ended_ && rc_ != CURLE_OK) return fail(where + curl_easy_strerror(rc_));
  return ok();
}

// Expects the body to be collected to its end. An <Error> root makes the request fail even with
// status 200. Without a code in the body, one is made from the status, so a 412 with no body reads
// "412 PreconditionFailed".
Result<void> Transfer::serviceOutcome() const {
  std::string code, message;
  pugi::xml_document doc;
  bool parsed = !body_.empty() && doc.load_buffer(body_.data(), body_.size());
  pugi::xml_node err = parsed ? doc.child("Error") : pugi::xml_node();
  if (status_ >= 200 && status_ < 300 && !err) return ok();
  if (err) {
    code = err.child_value("Code");
    message = err.child_value("Message");
  }
  if (code.empty()) {
    switch (status_) {
      case 404: code = "NotFound"; break;
      case 403: code = "Forbidden"; break;
      case 412: code = "PreconditionFailed"; break;
      case 416: code = "InvalidRange"; break;
      default: code = std::string(http::statusText(status_)); break;
    }
  }
  std::string text = "s3 " + call_.op + " " + describeTarget(call_) + ": " + std::to_string(status_) + " " + code;
  if (!message.empty()) text += ": " + message;
  // An answer to HEAD has no body and so no error code, which is why a bare 404 counts as a
  // missing key there. For other methods the service has to say NoSuchKey itself; a 404 with
  // another code stays a plain error.
  if (code == "NoSuchKey" || (status_ == 404 && code == "NotFound" && call_.method == "HEAD"))
    return fail(errNoSuchKey.withMessage(text));
  if (code == "NoSuchUpload") return fail(errNoSuchUpload.withMessage(text));
  return fail(text);
}

ObjectInfo Transfer::info() const {
  ObjectInfo info;
  info.status = status_;
  std::string len = headers_.get("Content-Length");
  if (!len.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(len.c_str(), &end, 10);
    // Set only if the whole text is a number of zero or more; otherwise the field keeps its
    // default. The same goes for a date that curl_getdate cannot read.
    if (end && *end == '\0' && v >= 0) info.contentLength = v;
  }
  info.contentRange = headers_.get("Content-Range");
  info.etag = headers_.get("ETag");
  info.contentType = headers_.get("Content-Type");
  std::string lm = headers_.get("Last-Modified");
  if (!lm.empty()) {
    time_t t = curl_getdate(lm.c_str(), nullptr);
    if (t != -1) info.lastModified = std::chrono::system_clock::from_time_t(t);
  }
  return info;
}

// Runs a request with a small (or no) answer to its end.
Result<std::unique_ptr<Transfer>> perform(const Client& client, const Credentials& creds,
                                          std::chrono::system_clock::time_point now, Call call,
                                          const http::Context& ctx) {
  // The returned Transfer has ended, with its headers and whole body in memory, so callers can
  // read both without driving it again.
  auto t = std::make_unique<Transfer>(std::move(call), ctx);
  if (auto s = t->start(client, creds, now); !s) return fail(s.error());
  if (auto r = t->runToEnd(); !r) return fail(r.error());
  if (auto r = t->serviceOutcome(); !r) return fail(r.error());
  return t;
}

// Owns the Transfer of a streamed object. There is no background thread: bytes arrive while read()
// drives the transfer, so a caller that stops reading stops the download once the buffers are
// full.
class StreamReader : public ObjectReader {
 public:
  StreamReader(std::unique_ptr<Transfer> t, ObjectInfo info) : t_(std::move(t)), info_(std::move(info)) {}
  ~StreamReader() override { close(); }

  // Gives out buffered bytes first and goes to the network only when there are none. A result may
  // be shorter than buf; 0 for a buffer that is not empty means the end of the object.
  Result<size_t> read(std::span<char> buf) override {
    if (!t_) return fail("s3 GetObject: reader is closed");
    if (buf.empty()) return size_t{0};
    for (;;) {
      std::string& body = t_->body();
      size_t& pos = t_->bodyPos();
      if (pos < body.size()) {
        size_t n = std::min(buf.size(), body.size() - pos);
        std::memcpy(buf.data(), body.data() + pos, n);
        pos += n;
        if (pos == body.size()) {
          body.clear();
          pos = 0;
        }
        // Reading has made room, so a paused transfer may go on. n was worked out before this,
        // because resuming can append to body at once.
        t_->resume();
        return n;
      }
      if (t_->ended()) {
        // Without this check a connection cut halfway would look like the normal end of a shorter
        // object.
        if (auto r = t_->outcome(); !r) return fail(r.error());
        return size_t{0};
      }
      // A paused transfer moves no bytes, so drive() would wait on it in vain.
      t_->resume();
      auto r = t_->drive([this] { return t_->bodyPos() < t_->body().size(); });
      if (!r) return fail(r.error());
    }
  }

  // Destroying the Transfer drops the connection with whatever was not read, instead of draining
  // the rest. Closing twice does no harm, and a later read() returns an error.
  void close() override { t_.reset(); }
  const ObjectInfo& info() const override { return info_; }

 private:
  std::unique_ptr<Transfer> t_;
  ObjectInfo info_;
};

// ETags come with their quotes as part of the value, so "abc" is written as &quot;abc&quot; in the
// completion request.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The node returned points into doc, so the caller must keep doc alive for as long as it uses the
// node or its text.
Result<pugi::xml_node> parseAnswer(const Transfer& t, pugi::xml_document& doc, const char* root) {
  const std::string& body = const_cast<Transfer&>(t).body();
  std::string where = "s3 " + t.call().op + " " + describeTarget(t.call()) + ": ";
  if (!doc.load_buffer(body.data(), body.size())) return fail(where + "cannot parse the answer");
  pugi::xml_node node = doc.child(root);
  if (!node) return fail(where + "answer without " + root);
  return node;
}

// Returns 0 for text that is empty, not wholly a number, negative or above 1000000000. Part
// numbers start at 1, so listAllParts can take 0 to mean that no marker was given.
int parseInt(const char* s) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!end || *end != '\0' || v < 0 || v > 1000000000) return 0;
  return static_cast<int>(v);
}

}  // namespace

// Returns 0 once the data is used up, which is what the probes in start() and readBody() look for.
Result<size_t> StringSource::read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Client::Client(Config cfg) : cfg_(std::move(cfg)) {}

Result<std::shared_ptr<Client>> Client::make(Config cfg) {
  if (cfg.region.empty()) cfg.region = firstEnv({"AWS_REGION", "AWS_DEFAULT_REGION"});
  if (cfg.region.empty()) return fail("s3: a region is required");
  // All three values come from the environment or none do, so a session token found there is not
  // combined with keys from cfg. Keys that are still missing are no error yet; credentials()
  // reports them when a request is made.
  if (cfg.credentials.empty()) {
    cfg.credentials.accessKeyID = firstEnv({"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"});
    cfg.credentials.secretAccessKey = firstEnv({"AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"});
    cfg.credentials.sessionToken = envValue("AWS_SESSION_TOKEN");
  }
  if (cfg.endpoint.empty()) cfg.endpoint = firstEnv({"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"});
  if (cfg.endpoint.empty()) {
    cfg.endpoint = "https://s3." + cfg.region + ".amazonaws.com";
    if (cfg.region.starts_with("cn-")) cfg.endpoint += ".cn";
  }
  while (!cfg.endpoint.empty() && cfg.endpoint.back() == '/') cfg.endpoint.pop_back();

  auto c = std::make_shared<Client>(cfg);
  std::string_view ep = c->cfg_.endpoint;
  auto sep = ep.find("://");
  std::string scheme = sep == std::string_view::npos ? "" : std::string(ep.substr(0, sep));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view rest = sep == std::string_view::npos ? "" : ep.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view base = slash == std::string_view::npos ? "" : rest.substr(slash);
  if ((scheme != "http" && scheme != "https") || authority.empty() ||
      authority.find_first_of("@?# ") != std::string_view::npos || base.find_first_of("?#") != std::string_view::npos)
    return fail("s3: invalid endpoint \"" + c->cfg_.endpoint + "\"");
  c->scheme_ = scheme;
  c->authority_ = std::string(authority);
  c->basePath_ = std::string(base);
  return c;
}

// For bucket "b" and key "x/y" on "host", path style gives "host" and "/b/x/y", the other style
// "b.host" and "/x/y". An empty key, as in createBucket, gives "/b" or "/". The path is not
// escaped yet.
Client::Target Client::target(const std::string& bucket, const std::string& key) const {
  Target t;
  t.scheme = scheme_;
  if (cfg_.pathStyle) {
    t.authority = authority_;
    t.path = basePath_ + "/" + bucket + (key.empty() ? "" : "/" + key);
  } else {
    t.authority = bucket + "." + authority_;
    t.path = basePath_ + "/" + key;
  }
  return t;
}

Result<Credentials> Client::credentials() const {
  if (cfg_.credentials.accessKeyID.empty() || cfg_.credentials.secretAccessKey.empty())
    return fail("s3: no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  return cfg_.credentials;
}

// Every signature takes its time from here, so a clock in the config controls the dates of both
// requests and presigned URLs.
std::chrono::system_clock::time_point Client::now() const {
  return cfg_.clock ? cfg_.clock() : std::chrono::system_clock::now();
}

// Returns from the calling method when there are no credentials. It expands to several statements
// and declares two names, so it must stand on its own line in a method body, not under an if
// without braces. The reference stays valid until that method ends.
#define S3_CREDS(var)                  \
  auto var##_ = credentials();         \
  if (!var##_) return fail(var##_.error()); \
  const Credentials& var = *var##_

// The source must hold exactly size bytes, otherwise the call fails with errBodyLength. It is read
// forward once, so a caller that wants to try again needs a fresh source.
Result<std::string> Client::putObject(const http::Context& ctx, const std::string& bucket, const std::string& key,
                                      BodySource& body, int64_t size, const PutOptions& opts) const {
  S3_CREDS(creds);
  Call c{"PutObject", "PUT", bucket, key};
  c.source = &body;
  c.size = size;
  // The body is streamed, so its hash is not known when the headers are signed. The MD5 and
  // SHA-256 options let the service check the content instead.
  c.payloadHash = std::string(unsignedPayload);
  if (!opts.contentType.empty()) c.headers.emplace_back("content-type", opts.contentType);
  if (!opts.contentMD5.empty()) c.headers.emplace_back("content-md5", opts.contentMD5);
  if (!opts.checksumSHA256.empty()) c.headers.emplace_back("x-amz-checksum-sha256", opts.checksumSHA256);
  auto t = perform(*this, creds, now(), std::move(c), ctx);
  if (!t) return fail(t.error());
  return (*t)->headers().get("ETag");
}

Result<ObjectInfo> Client::headObject(const http::Context& ctx, const std::string& bucket,
                                      const std::string& key) const {
  S3_CREDS(creds);
  auto t = perform(*this, creds, now(), Call{"HeadObject", "HEAD", bucket, key}, ctx);
  if (!t) return fail(t.error());
  return (*t)->info();
}

// Returns as soon as the headers are complete; body bytes that came with them wait in the Transfer
// for the first read(). The range text is sent as it stands, and a partial answer (206) passes as
// a success like any 2xx.
Result<std::unique_ptr<ObjectReader>> Client::getObject(const http::Context& ctx, const std::string& bucket,
                                                        const std::string& key, const std::string& range) const {
  S3_CREDS(creds);
  Call c{"GetObject", "GET", bucket, key};
  if (!range.empty()) c.headers.emplace_back("range", range);
  c.stream = true;
  auto t = std::make_unique<Transfer>(std::move(c), ctx);
  if (auto s = t->start(*this, creds, now()); !s) return fail(s.error());
  Transfer* tp = t.get();
  if (auto r = t->drive([tp] { return tp->headersDone(); }); !r) return fail(r.error());
  if (!t->headersDone()) {
    if (auto r = t->outcome(); !r) return fail(r.error());
  }
  if (t->status() < 200 || t->status() >= 300) {
    // The body is now an error message, not an object, so it is collected whole for
    // serviceOutcome(), which fails for every status outside 2xx. A successful object is never put
    // through that check, so one that is itself XML with an <Error> root is still delivered.
    t->collect();
    if (auto r = t->runToEnd(); !r) return fail(r.error());
    if (auto r = t->serviceOutcome(); !r) return fail(r.error());
  }
  ObjectInfo info = t->info();
  return std::unique_ptr<ObjectReader>(std::make_unique<StreamReader>(std::move(t), std::move(info)));
}

Result<void> Client::deleteObject(const http::Context& ctx, const std::string& bucket, const std::string& key) const {
  S3_CREDS(creds);
  auto t = perform(*this, creds, now(), Call{"DeleteObject", "DELETE", bucket, key}, ctx);
  if (!t) return fail(t.error());
  return ok();
}

Result<void> Client::createBucket(const http::Context& ctx, const std::string& bucket) const {
  S3_CREDS(creds);
  auto t = perform(*this, creds, now(), Call{"CreateBucket", "PUT", bucket, ""}, ctx);
  if (!t) return fail(t.error());
  return ok();
}

Result<std::string> Client::createMultipartUpload(const http::Context& ctx, const std::string& bucket,
                                                  const std::string& key, const std::string& contentType) const {
  S3_CREDS(creds);
  Call c{"CreateMultipartUpload", "POST", bucket, key};
  c.query.emplace_back("uploads", "");
  if (!contentType.empty()) c.headers.emplace_back("content-type", contentType);
  auto t = perform(*this, creds, now(), std::move(c), ctx);
  if (!t) return fail(t.error());
  pugi::xml_document doc;
  auto root = parseAnswer(**t, doc, "InitiateMultipartUploadResult");
  if (!root) return fail(root.error());
  return std::string(root->child_value("UploadId"));
}

// Part number and upload ID travel in the signed query. The ETag returned has to be kept, as
// completeMultipartUpload needs it together with the number.
Result<std::string> Client::uploadPart(const http::Context& ctx, const std::string& bucket, const std::string& key,
                                       const std::string& uploadID, int partNumber, BodySource& body, int64_t size,
                                       const PutOptions& opts) const {
  S3_CREDS(creds);
  Call c{"UploadPart", "PUT", bucket, key};
  c.query.emplace_back("partNumber", std::to_string(partNumber));
  c.query.emplace_back("uploadId", uploadID);
  c.source = &body;
  c.size = size;
  c.payloadHash = std::string(unsignedPayload);
  if (!opts.contentMD5.empty()) c.headers.emplace_back("content-md5", opts.contentMD5);
  if (!opts.checksumSHA256.empty()) c.headers.emplace_back("x-amz-checksum-sha256", opts.checksumSHA256);
  auto t = perform(*this, creds, now(), std::move(c), ctx);
  if (!t) return fail(t.error());
  return (*t)->headers().get("ETag");
}

// The service copies the bytes itself, so no object data passes through here. Unlike uploadPart,
// the ETag is in the XML answer and not in a header. An empty sourceRange copies the whole source
// object.
Result<std::string> Client::uploadPartCopy(const http::Context& ctx, const std::string& bucket,
                                           const std::string& key, const std::string& uploadID, int partNumber,
                                           const std::string& sourceBucket, const std::string& sourceKey,
                                           const std::string& sourceRange) const {
  S3_CREDS(creds);
  Call c{"UploadPartCopy", "PUT", bucket, key};
  c.query.emplace_back("partNumber", std::to_string(partNumber));
  c.query.emplace_back("uploadId", uploadID);
  // One escaped path segment: "/" inside it becomes %2F.
  c.headers.emplace_back("x-amz-copy-source", uriEncode(sourceBucket + "/" + sourceKey, true));
  if (!sourceRange.empty()) c.headers.emplace_back("x-amz-copy-source-range", sourceRange);
  auto t = perform(*this, creds, now(), std::move(c), ctx);
  if (!t) return fail(t.error());
  pugi::xml_document doc;
  auto root = parseAnswer(**t, doc, "CopyPartResult");
  if (!root) return fail(root.error());
  return std::string(root->child_value("ETag"));
}

// Parts are written in the order given, without sorting; S3 expects them by ascending part number.
Result<CompleteResult> Client::completeMultipartUpload(const http::Context& ctx, const std::string& bucket,
                                                       const std::string& key, const std::string& uploadID,
                                                       const std::vector<CompletedPart>& parts) const {
  S3_CREDS(creds);
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CompletedPart& p : parts)
    xml += "<Part><ETag>" + xmlEscape(p.etag) + "</ETag><PartNumber>" + std::to_string(p.number) +
           "</PartNumber></Part>";
  xml += "</CompleteMultipartUpload>";
  // src and xml are locals that the request reads from. That works because perform() does not
  // return before the transfer has ended.
  StringSource src(xml);
  Call c{"CompleteMultipartUpload", "POST", bucket, key};
  c.query.emplace_back("uploadId", uploadID);
  c.headers.emplace_back("content-type", "application/xml");
  c.source = &src;
  c.size = static_cast<int64_t>(xml.size());
  // This body is already in memory, so its real hash can be signed, unlike the streamed uploads.
  c.payloadHash = crypto::sha256Hex(xml);
  // The service may answer 200 and then report a failure in the body:
  // perform reads the body for an <Error> either way.
  auto t = perform(*this, creds, now(), std::move(c), ctx);
  if (!t) return fail(t.error());
  pugi::xml_document doc;
  auto root = parseAnswer(**t, doc, "CompleteMultipartUploadResult");
  if (!root) return fail(root.error());
  return CompleteResult{root->child_value("ETag"), root->child_value("Location")};
}

Result<void> Client::abortMultipartUpload(const http::Context& ctx, const std::string& bucket,
                                          const std::string& key, const std::string& uploadID) const {
  S3_CREDS(creds);
  Call c{"AbortMultipartUpload", "DELETE", bucket, key};
  c.query.emplace_back("uploadId", uploadID);
  auto t = perform(*this, creds, now(), std::move(c), ctx);
  if (!t) return fail(t.error());
  return ok();
}

// Fetches one page. A marker or page size of 0 or less is left out of the query, so the service
// starts at the first part and picks the size.
Result<ListPartsResult> Client::listParts(const http::Context& ctx, const std::string& bucket,
                                          const std::string& key, const std::string& uploadID,
                                          int partNumberMarker, int maxParts) const {
  S3_CREDS(creds);
  Call c{"ListParts", "GET", bucket, key};
  c.query.emplace_back("uploadId", uploadID);
  if (partNumberMarker > 0) c.query.emplace_back("part-number-marker", std::to_string(partNumberMarker));
  if (maxParts > 0) c.query.emplace_back("max-parts", std::to_string(maxParts));
  auto t = perform(*this, creds, now(), std::move(c), ctx);
  if (!t) return fail(t.error());
  pugi::xml_document doc;
  auto root = parseAnswer(**t, doc, "ListPartsResult");
  if (!root) return fail(root.error());
  ListPartsResult out;
  out.isTruncated = std::string_view(root->child_value("IsTruncated")) == "true";
  out.nextPartNumberMarker = parseInt(root->child_value("NextPartNumberMarker"));
  for (pugi::xml_node p : root->children("Part")) {
    PartInfo info;
    info.number = parseInt(p.child_value("PartNumber"));
    info.etag = p.child_value("ETag");
    info.size = std::strtoll(p.child_value("Size"), nullptr, 10);
    info.lastModified = p.child_value("LastModified");
    out.parts.push_back(std::move(info));
  }
  return out;
}

// Follows the markers until a page is not truncated. With 1500 parts and pages of 1000, the first
// call uses marker 0 and the second marker 1000. A failure on any page discards the parts gathered
// so far.
Result<std::vector<PartInfo>> Client::listAllParts(const http::Context& ctx, const std::string& bucket,
                                                   const std::string& key, const std::string& uploadID,
                                                   int pageSize) const {
  std::vector<PartInfo> all;
  int marker = 0;
  for (;;) {
    auto page = listParts(ctx, bucket, key, uploadID, marker, pageSize);
    if (!page) return fail(page.error());
    for (PartInfo& p : page->parts) all.push_back(std::move(p));
    if (!page->isTruncated) return all;
    // A service that says "more" without moving the marker would loop.
    int next = page->nextPartNumberMarker;
    // Falls back to the last part received: a truncated page ending at part 1000 without a marker
    // gives 1000. If that does not move forward either, the listing fails instead of repeating the
    // same page.
    if (next <= marker && !all.empty()) next = all.back().number;
    if (next <= marker)
      return fail("s3 ListParts " + bucket + "/" + key + ": truncated answer without a next part number marker");
    marker = next;
  }
}

// Sends nothing and does not check that the object exists. Host is the one header added for
// signing, so a plain GET of the URL is enough. The content disposition is part of the signed
// query and cannot be altered without breaking the signature.
Result<std::string> Client::presignGetObject(const std::string& bucket, const std::string& key,
                                             std::chrono::seconds expires,
                                             const std::string& contentDisposition) const {
  S3_CREDS(creds);
  Target t = target(bucket, key);
  Canonical can;
  can.method = "GET";
  can.path = t.path;
  can.headers.emplace_back("host", t.authority);
  if (!contentDisposition.empty()) can.query.emplace_back("response-content-disposition", contentDisposition);
  return t.scheme + "://" + t.authority + uriEncode(t.path, false) + "?" +
         presignQuery(can, creds, cfg_.region, "s3", now(), expires);
}

// Content-Length, and Content-MD5 when given, go in as headers to be signed. Whoever uses the URL
// must send exactly these values, so it fits one part of one known size.
Result<std::string> Client::presignUploadPart(const std::string& bucket, const std::string& key,
                                              const std::string& uploadID, int partNumber, int64_t contentLength,
                                              const std::string& contentMD5, std::chrono::seconds expires) const {
  S3_CREDS(creds);
  Target t = target(bucket, key);
  Canonical can;
  can.method = "PUT";
  can.path = t.path;
  can.headers.emplace_back("host", t.authority);
  can.headers.emplace_back("content-length", std::to_string(contentLength));
  if (!contentMD5.empty()) can.headers.emplace_back("content-md5", contentMD5);
  can.query.emplace_back("partNumber", std::to_string(partNumber));
  can.query.emplace_back("uploadId", uploadID);
  return t.scheme + "://" + t.authority + uriEncode(t.path, false) + "?" +
         presignQuery(can, creds, cfg_.region, "s3", now(), expires);
}

}  // namespace lumbra::s3
