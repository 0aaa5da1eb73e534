// The process logger: one text line per record on standard error (or a
// sink set by tests), in the form
//   2026/12/15 06:00:00 INFO message key=value key2="value with space"
// with the local date and time, the level, the message and the attributes
// in the order given. Safe to use from any thread; lines never interleave.
// Secrets must never be passed as attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumbra::log {

enum class Level { Info, Warn, Error };

struct Attr {
  std::string key;
  std::string value;
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
};

class Logger {
 public:
  using Sink = std::function<void(const std::string& line)>;

  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Error, msg, attrs); }
  void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
  void write(Level level, std::string_view msg, std::span<const Attr> attrs);

  // Replaces standard error as the destination (tests). The line passed
  // has no trailing newline.
  void setSink(Sink sink);

  // Renders a record without the time stamp, e.g. `INFO msg k=v`.
  static std::string format(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
  static std::string format(Level level, std::string_view msg, std::span<const Attr> attrs);

 private:
  std::mutex mu_;
  Sink sink_;
};

// The one logger of the process.
Logger& processLogger();

// A value as it appears after "key=": bare when it is safe, else quoted
// with backslash escapes.
std::string renderValue(std::string_view v);

}  // namespace lumbra::log
