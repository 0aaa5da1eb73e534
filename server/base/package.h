// Values built once before the command line is read and shared read-only
// by every task afterwards: the patterns that several components check
// input against. A pattern that does not compile ends the process.
#pragma once

#include <re2/re2.h>

namespace lumbra {

// Builds every value now, so a fault shows at start, not at first use.
void initPackage();

const RE2& identifierPattern();     // queue names, storage profile ids
const RE2& sixDigitCodePattern();   // relayed verification codes
const RE2& releaseVersionPattern(); // server release feed versions
const RE2& sha256HexPattern();      // server release feed digests

}  // namespace lumbra
