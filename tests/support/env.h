// A clean slate of the server's environment variables for one test: every
// LUMBRA_* variable, MAIL_FROM and RESEND_API_KEY are removed on entry, and
// the process environment as it was is put back on exit. Tests of one
// executable run one after another, so changing the process environment
// inside a test is safe.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace lumbra::test {

class ServerEnv {
 public:
  ServerEnv() {
    for (char** e = environ; e && *e; e++) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      if (ours(name)) saved_.emplace_back(name, entry.substr(eq + 1));
    }
    clear();
  }
  ~ServerEnv() {
    clear();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ServerEnv(const ServerEnv&) = delete;
  ServerEnv& operator=(const ServerEnv&) = delete;

  void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

  static bool ours(const std::string& name) {
    return name.rfind("LUMBRA_", 0) == 0 || name == "MAIL_FROM" || name == "RESEND_API_KEY";
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;

  static void clear() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; e++) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq != std::string::npos && ours(entry.substr(0, eq))) names.push_back(entry.substr(0, eq));
    }
    for (const std::string& n : names) ::unsetenv(n.c_str());
  }
};

}  // namespace lumbra::test
