#pragma once

// The coloured lines that `authenticate` shows its user. They go to standard
// output: that is where the administrator reads the dialogue.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvid::cli {

// Writes prefix, the message, "\033[0m" and "\n" to `out` in one call.
void PrintFramed(std::FILE* out, std::string_view prefix, std::string_view message);

// Red "[ERROR] " line on standard output.
template <typename... Args>
void PrintError(fmt::format_string<Args...> f, Args&&... args) {
  PrintFramed(stdout, "\033[31m[ERROR] ", fmt::format(f, std::forward<Args>(args)...));
}

// Green "[SUCCESS] " line on standard output.
template <typename... Args>
void PrintSuccess(fmt::format_string<Args...> f, Args&&... args) {
  PrintFramed(stdout, "\033[32m[SUCCESS] ", fmt::format(f, std::forward<Args>(args)...));
}

// Cyan "[INFO] " line on standard output.
template <typename... Args>
void PrintInfo(fmt::format_string<Args...> f, Args&&... args) {
  PrintFramed(stdout, "\033[36m[INFO] ", fmt::format(f, std::forward<Args>(args)...));
}

// `text` in yellow, for values the user is meant to copy.
std::string printYellow(std::string_view text);

}  // namespace korvid::cli
