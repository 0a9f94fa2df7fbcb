/*
 * Reads the "mode" variable on every call, with nothing cached.
 */
#include "files/env.h"

#include <cstdlib>
#include <cstring>

namespace korvid::files {

bool IsDev() {
  const char* mode = std::getenv("mode");
  return mode != nullptr && std::strcmp(mode, "dev") == 0;
}

}  // namespace korvid::files
