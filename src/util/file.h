#pragma once

// Bounded reading of a whole file into memory.

#include <cstddef>
#include <string>

#include "util/error.h"

namespace korvid::util {

// Reads the regular file at `path` whole. The open does not block, so a FIFO
// put in the file's place cannot stall the process; anything but a regular
// file is refused ("read PATH: not a regular file"), and a file longer than
// `maxBytes` fails with the EFBIG error. Open errors are the operating
// system's ("open PATH: reason"; a missing file tests as ErrNotExist).
Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes);

}  // namespace korvid::util
