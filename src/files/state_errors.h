#pragma once

// Sentinels of the state-file primitives, compared with util::Is.

#include "util/error.h"

namespace korvid::files {

// A non-blocking lock attempt found the lock held by another process.
extern const util::Error ErrBusy;
// FixedRetrier::Retry used every attempt without completion or failure.
extern const util::Error ErrMaxAttempts;
// A state file's permission bits go beyond what its FileInfo allows.
extern const util::Error ErrExcessivePerms;

}  // namespace korvid::files
