/*
 * Turns a level, a message and key=value attributes into one line of text and hands it to standard
 * error or to a replacement sink. The initializer_list overloads forward to the span ones, which
 * do the work. The line is rendered before the mutex is taken; the mutex guards the sink and the
 * output itself.
 */
#include "lib/log/log.h"

#include <cstdio>
#include <ctime>

#include "lib/core/os.h"

namespace lumbra::log {

Attr::Attr(std::string_view k, double v) : key(k) {
  char buf[64];
  // %g keeps six significant digits, so 1234567.0 is logged as 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%g", v);
  value = buf;
}

std::string renderValue(std::string_view v) {
  // An empty value is quoted too, so it shows as key="" and not as a bare "key=".
  bool needQuote = v.empty();
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) {
      needQuote = true;
      break;
    }
  }
  if (!needQuote) return std::string(v);
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become hex, e.g. byte 0x1b gives \x1b. Bytes from 0x80 up pass
        // unchanged, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

static const char* levelName(Level l) {
  switch (l) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string Logger::format(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  return format(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

std::string Logger::format(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line = levelName(level);
  line += ' ';
  line += msg;
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += renderValue(a.value);
  }
  return line;
}

void Logger::write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  write(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::write(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string body = format(level, msg, attrs);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  os::localTime(now, tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::lock_guard lock(mu_);
  // The sink runs with mu_ held, so it must not log through this logger or call setSink.
  if (sink_) {
    sink_(stamp + body);
    return;
  }
  std::string line = stamp + body + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Logger::setSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

Logger& processLogger() {
  static Logger logger;
  return logger;
}

}  // namespace lumbra::log
