// Command-line flags: "-name" or "--name", booleans optionally "=value".
//
// Parsing stops at the first argument that is not a flag, or after "--";
// the rest is left alone. An undefined flag or a bad value is an error;
// "-h" / "-help" asks for the usage text. A boolean flag never takes the
// next argument as its value; a text flag takes "=value" or the next
// argument.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace lumbra::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a boolean flag (default false) and returns where its value lands.
  bool* boolean(const std::string& name, const std::string& help);
  // Registers a text flag and returns where its value lands.
  std::string* text(const std::string& name, const std::string& help, std::string def = "");

  enum class Outcome { Ok, Help, Error };
  // Parses argv without the program name. On Error, error() tells why.
  Outcome parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }
  // "Usage of NAME:" and one entry per flag in alphabetical order.
  std::string usage() const;
  // Arguments left after parsing stopped.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag {
    std::string help;
    bool value = false;
    bool isText = false;
    std::string text, def;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace lumbra::flags
