#include "cli/term.h"

namespace korvid::cli {

void PrintFramed(std::FILE* out, std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 5);
  line.append(prefix).append(message).append("\033[0m\n");
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::string printYellow(std::string_view text) {
  std::string s = "\033[33m";
  s.append(text).append("\033[0m");
  return s;
}

}  // namespace korvid::cli
