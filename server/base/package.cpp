/*
 * Keeps the shared patterns as function-local statics, each built on the first call of its
 * accessor; initPackage calls them all so that this happens at start.
 */
#include "server/base/package.h"

#include <cstdio>
#include <cstdlib>

namespace lumbra {

namespace {

const RE2& compiled(const RE2& re) {
  if (!re.ok()) {
    std::fprintf(stderr, "fatal: pattern %s: %s\n", re.pattern().c_str(), re.error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace

const RE2& identifierPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  return compiled(re);
}

const RE2& sixDigitCodePattern() {
  static const RE2 re("^[0-9]{6}$");
  return compiled(re);
}

const RE2& releaseVersionPattern() {
  // Only digit counts are checked: 2024.1.15.3 matches, and so does 2024.99.99.1.
  static const RE2 re("^[0-9]{4}\\.[0-9]{1,2}\\.[0-9]{1,2}\\.[0-9]{1,6}$");
  return compiled(re);
}

const RE2& sha256HexPattern() {
  static const RE2 re("^[a-f0-9]{64}$");
  return compiled(re);
}

void initPackage() {
  identifierPattern();
  sixDigitCodePattern();
  releaseVersionPattern();
  sha256HexPattern();
}

}  // namespace lumbra
