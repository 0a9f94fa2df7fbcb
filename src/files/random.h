#pragma once

// The two random sources of the state code: a fast one for temporary-file
// names and retry jitter, where only spread matters, and the kernel's
// cryptographic one for salts, nonces and agent IDs.

#include <cstdint>
#include <span>

#include "util/error.h"

namespace korvid::files {

// A fast non-cryptographic 64-bit number (splitmix64). Seeded from the
// kernel's per-exec random bytes, the process ID and the clock, and seeded
// again after a fork so that parent and child do not draw the same numbers.
uint64_t FastRandom();

// Fills `out` completely from getrandom(2), or reports why it could not.
util::Status CryptoRandom(std::span<uint8_t> out);

}  // namespace korvid::files
