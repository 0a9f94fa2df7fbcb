/*
 * Formats coloured terminal lines; PrintFramed sends prefix, message, colour reset and newline in
 * one fwrite, then flushes.
 */
#include "cli/term.h"

namespace korvid::cli {

void Terminal::PrintFramed(std::string_view prefix, std::string_view message) {
  const std::string line = fmt::format("{}{}\033[0m\n", prefix, message);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

std::string printYellow(std::string_view text) { return fmt::format("\033[33m{}\033[0m", text); }

}  // namespace korvid::cli
