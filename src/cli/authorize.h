#pragma once

// The pure pieces of `authorize`, exposed for tests.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "cli/flags.h"
#include "cli/wiring.h"
#include "core/records.h"

namespace korvid::cli {

// "/Date(<ms>)/" with the whole milliseconds since the Unix epoch of `t`;
// a fraction of a millisecond is dropped.
std::string getSeenString(std::chrono::system_clock::time_point t);

// `output` without its trailing newlines and with "#" after every newline
// left, so that one log entry cannot pose as several.
std::string sanitizeOutputForLog(std::string_view output);

// The request for the server, from the flags, the configuration, the
// resolved user ID, the agent ID and the local material; `now` gives Seen.
api::AuthRequest buildAuthRequest(const Args& a, const CommandConfig& cfg, const std::string& userId,
                                  const std::string& agentId, std::vector<core::KeyEntry> allKeys,
                                  const std::vector<core::PrincipalEntry>& principals,
                                  const std::vector<core::KeyEntry>& outputKeys,
                                  std::chrono::system_clock::time_point now);

}  // namespace korvid::cli
