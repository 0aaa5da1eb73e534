// Collects the lines a logger writes while it lives, in place of standard
// error; any thread may log meanwhile.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/log/log.h"

namespace lumbra::test {

class LogCapture {
 public:
  explicit LogCapture(log::Logger& l) : log_(l) {
    log_.setSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { log_.setSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string all() {
    std::string out;
    for (const std::string& l : lines()) out += l + "\n";
    return out;
  }

 private:
  log::Logger& log_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lumbra::test
