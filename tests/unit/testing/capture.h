#pragma once

// Reading back what a run wrote to a captured stream (a tmpfile).

#include <cstdio>
#include <string>

namespace korvid::testutil {

// Everything written to `f` so far.
inline std::string Slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    s.append(buf, n);
  }
  return s;
}

}  // namespace korvid::testutil
