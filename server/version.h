// The server's version, one constant. The build (CMakeLists.txt) and the
// Windows packing script (scripts/windows-payload.py) read it from this
// file as text, so it stays a single line of the form below.
#pragma once

namespace lumbra {

inline constexpr const char* programVersion = "2026.10.23.1";

}  // namespace lumbra
