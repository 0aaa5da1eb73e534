// The status of an error answer, split by whose fault it is, so that the
// failure rule is the compiler's: a client error (4xx) is answered with a
// message alone, a server error (5xx) only together with the failure that
// caused it (an Error, named in the log line, never sent to the client).
// Both are made from a constant status and checked when compiled: a 5xx
// where a ClientStatus is taken, or a 4xx where a ServerStatus is, does
// not compile. A 503 that no failure caused (a service this server is not
// set up for) has its own writer, notConfigured (base/jsonapi.h).
#pragma once

namespace lumbra {

class ClientStatus {
 public:
  consteval ClientStatus(int status) : status_(status) {
    // A 5xx answers a failure: errorJSON(w, status, message, cause).
    if (status < 400 || status > 499) throw "a client error is a 4xx; a 5xx takes its cause";
  }
  constexpr int code() const { return status_; }

 private:
  int status_;
};

class ServerStatus {
 public:
  consteval ServerStatus(int status) : status_(status) {
    if (status < 500 || status > 599) throw "a server error is a 5xx";
  }
  constexpr int code() const { return status_; }

 private:
  int status_;
};

// The status of a refusal (base/jsonapi.h), an error answer not written
// yet: a constant 4xx or 5xx, or one of the two types above, never an int
// worked out at run time. A 5xx refusal carries its cause or names the
// policy that refused (base/jsonapi.h, Refusal).
class RefusalStatus {
 public:
  consteval RefusalStatus(int status) : status_(status) {
    if (status < 400 || status > 599) throw "a refusal is a 4xx or a 5xx";
  }
  constexpr RefusalStatus(ClientStatus status) : status_(status.code()) {}
  constexpr RefusalStatus(ServerStatus status) : status_(status.code()) {}
  constexpr int code() const { return status_; }
  constexpr operator int() const { return status_; }

 private:
  int status_;
};

}  // namespace lumbra
