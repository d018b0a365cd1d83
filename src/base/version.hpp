// The program's version: the CMake project's (CMakeLists.txt), answered by the window's version
// query.
#pragma once

#include <string_view>

namespace version {

inline constexpr std::string_view kVersion = QUILLET_VERSION;

}  // namespace version
