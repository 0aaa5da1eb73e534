/*
 * Parses command-line arguments into values that the caller reads through pointers. boolean() and
 * text() return the address of a field in flags_, and parse() later writes to those same fields,
 * so flags have to be registered first and the FlagSet has to outlive the use of the pointers.
 */
#include "lib/flags/flags.h"

namespace lumbra::flags {

bool* FlagSet::boolean(const std::string& name, const std::string& help) {
  // A std::map does not move its entries, so the returned pointer stays valid while more flags are
  // registered.
  Flag& f = flags_[name];
  f.help = help;
  f.value = false;
  return &f.value;
}

std::string* FlagSet::text(const std::string& name, const std::string& help, std::string def) {
  Flag& f = flags_[name];
  f.help = help;
  f.isText = true;
  f.text = def;
  f.def = std::move(def);
  return &f.text;
}

static bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not a flag ("x" or "-")
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first '=': "-o=a=b" gives the name o and the value "a=b". "-o=" gives an empty
    // value that still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    if (it->second.isText) {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          error_ = "flag needs an argument: -" + name;
          return Outcome::Error;
        }
        // Taken whatever it looks like: for a text flag o, "-o -v" stores "-v". Advancing i keeps
        // it from being parsed again as a flag.
        value = args[++i];
      }
      it->second.text = value;
    } else if (hasValue) {
      bool v;
      if (!parseBool(value, v)) {
        error_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return Outcome::Error;
      }
      it->second.value = v;
    } else {
      it->second.value = true;
    }
  }
  // Error and Help return earlier and leave rest_ as it was, though flags set before that point
  // keep their new values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + (f.isText ? " string" : "") + "\n    \t" + f.help;
    if (f.isText && !f.def.empty()) out += " (default \"" + f.def + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace lumbra::flags
