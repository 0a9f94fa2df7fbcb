#pragma once

// The coloured lines that `authenticate` shows its user. They go to the
// run's standard output: that is where the administrator reads the dialogue.

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace korvid::cli {

class Terminal {
 public:
  explicit Terminal(std::FILE* out) : out_(out) {}

  // Red "[ERROR] " line.
  template <typename... Args>
  void PrintError(fmt::format_string<Args...> f, Args&&... args) {
    PrintFramed("\033[31m[ERROR] ", fmt::format(f, std::forward<Args>(args)...));
  }
  // Green "[SUCCESS] " line.
  template <typename... Args>
  void PrintSuccess(fmt::format_string<Args...> f, Args&&... args) {
    PrintFramed("\033[32m[SUCCESS] ", fmt::format(f, std::forward<Args>(args)...));
  }
  // Cyan "[INFO] " line.
  template <typename... Args>
  void PrintInfo(fmt::format_string<Args...> f, Args&&... args) {
    PrintFramed("\033[36m[INFO] ", fmt::format(f, std::forward<Args>(args)...));
  }

  // Writes prefix, the message, "\033[0m" and "\n" in one call.
  void PrintFramed(std::string_view prefix, std::string_view message);

 private:
  std::FILE* out_;
};

// `text` in yellow, for values the user is meant to copy.
std::string printYellow(std::string_view text);

}  // namespace korvid::cli
