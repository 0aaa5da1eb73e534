// A streaming reader of multipart/form-data request bodies.
//
// The reader pulls the body through a fixed buffer and never holds more of
// it than that buffer (64 KiB, or a little more when the header limit asks
// for it): part bodies are handed to the caller as they arrive, so a file
// part can go straight into a spool file. What it keeps per part is the
// part's header, bounded by the limits below.
//
// Use: make a reader from the request (newMultipartReader checks the
// Content-Type and takes the boundary from it), then call next() until it
// gives false; after each true, part() describes the current part and
// read() gives its body bytes until 0. next() skips whatever the caller
// left unread of the current part.
//
// Grammar: a preamble (ignored), then parts separated by CRLF "--"
// boundary, each delimiter line ending in optional blanks and CRLF; the
// last delimiter has "--" after the boundary, and what follows it (the
// epilogue) is not read. A delimiter at the very start of the body needs
// no CRLF before it. Lines are ended by CRLF only. Bytes that merely begin
// like a delimiter ("--boundaryX") are content.
//
// Faults of the form are errors with the identity errMalformedMultipart
// and a text that names the fault; an error of the body itself (a client
// that broke off, a body over its limit) is passed on with its own
// identity. Once read() or next() failed, every later call gives the same
// error.
//
// One reader belongs to one request thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.h"
#include "lib/http/http.h"

namespace lumbra::http {

// Every fault of a form (and of its Content-Type) has this identity.
inline const Error errMalformedMultipart = Error::sentinel("malformed multipart form");

struct MultipartLimits {
  // Parts a form may have; one more is a fault.
  size_t maxParts = 1000;
  // Bytes of one part's header block, line ends and the closing empty line
  // included.
  size_t maxHeaderBytes = 16384;
  // Header fields of one part.
  size_t maxHeaders = 64;
};

// One part as its header describes it.
struct MultipartPart {
  Headers header;
  // The Content-Disposition type in lower case ("form-data"); empty when
  // the part has no Content-Disposition.
  std::string disposition;
  // The "name" parameter; empty when absent.
  std::string name;
  // The file name as sent: "filename*" (RFC 2231/5987) when present and
  // decodable, else "filename"; quoted-string escapes resolved. No path
  // element is removed here.
  std::string filename;
  bool hasFilename = false;
  // The part's Content-Type as sent; empty when absent.
  std::string contentType;
};

// A parsed header value of the "type; attr=value; ..." form (Content-Type,
// Content-Disposition).
struct HeaderParams {
  std::string type;  // lower case
  // Attribute names in lower case, values decoded; RFC 2231 extended and
  // continued values are joined under their plain name, and win over a
  // plain value of the same name.
  std::vector<std::pair<std::string, std::string>> params;
  // The value of a parameter (name in lower case), if present.
  std::optional<std::string> get(std::string_view name) const;
};

// Parses "type/sub; a=b; c=\"d\"" or "form-data; name=x". Quoted strings
// take a backslash as an escape only before a separator character (so a
// Windows path sent unescaped keeps its backslashes). A duplicate
// parameter or any syntax fault is errMalformedMultipart.
Result<HeaderParams> parseHeaderParams(std::string_view value);

// The boundary of a multipart/form-data Content-Type: 1 to 70 characters
// of printable ASCII, not ending in a blank. Any other content type, a
// missing or bad boundary: errMalformedMultipart.
Result<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  MultipartReader(Body& body, std::string boundary, MultipartLimits limits = {});
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Moves to the next part, skipping the rest of the current one. True
  // when there is one (part() describes it), false after the closing
  // delimiter.
  Result<bool> next();
  // The current part; only meaningful after next() gave true.
  const MultipartPart& part() const { return part_; }
  // Body bytes of the current part: up to buf.size(), 0 at the part's end
  // (and outside a part).
  Result<size_t> read(std::span<char> buf);
  // How many parts next() has found so far.
  size_t parts() const { return count_; }

 private:
  enum class State { Start, Body, Headers, Done, Failed };

  std::unexpected<Error> fail(Error err);
  // Reads more of the body behind what is buffered; false at its end.
  Result<bool> fill();
  // Bytes of content from pos_ that can be handed out (0: the part ended
  // at pos_, which then holds the delimiter, classified into delimKind_).
  Result<size_t> content();
  Result<void> readHeaders();

  Body& body_;
  std::string delim_;  // CRLF "--" boundary
  MultipartLimits limits_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  State state_ = State::Start;
  Error err_;
  MultipartPart part_;
  size_t count_ = 0;
  // Set by content() when it stops at a delimiter: its length (delimiter
  // line with its CRLF) and whether it closes the form.
  size_t delimLen_ = 0;
  bool closing_ = false;
  // Bytes from pos_ already known to be content of the current part.
  size_t avail_ = 0;
  // The current part's body has been read to its delimiter.
  bool atDelim_ = false;
  // pos_ stands on the CRLF that ended the part's header block.
  bool fresh_ = false;
};

// The reader of a request whose Content-Type is multipart/form-data.
Result<std::unique_ptr<MultipartReader>> newMultipartReader(Request& r, MultipartLimits limits = {});

}  // namespace lumbra::http
