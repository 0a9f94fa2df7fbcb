#pragma once

// The development-mode switch: with mode=dev in the environment the state
// directory moves next to the working directory, so a developer's runs never
// touch the host's real grant.

namespace korvid::files {

// True exactly when the environment variable "mode" holds "dev" (case and
// blanks significant). Read afresh on every call.
bool IsDev();

}  // namespace korvid::files
