#pragma once

// The program's name and version: the syslog tag, the user agent and the
// text of --version.

#include <string_view>

namespace korvid::cli {

inline constexpr std::string_view kCliName = "korvidhelper";
inline constexpr std::string_view kVersion = KORVID_VERSION;

}  // namespace korvid::cli
