// Splits the bytes at NUL into arguments and runs both walks of the flag
// parser over them against the program's flag table.
//
// When the strict parse succeeds, the two walks saw the same flags, so the
// argument FindFirstPositional names must be the first positional that
// ParseFlags returned. To show that it is not some flag's value, it is then
// replaced by a marker: a positional never changes the walk, so the parse
// must give the same flag values, with the marker as first positional.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser.h"

namespace {

using korvid::cli::FlagId;
using korvid::cli::FlagValues;

constexpr std::string_view kMarker = "\x01marker";

constexpr std::array kAccepted = {FlagId::kUser,     FlagId::kLog,   FlagId::kApiHost, FlagId::kConfigPath,
                                  FlagId::kHostname, FlagId::kDebug, FlagId::kVersion, FlagId::kHelp,
                                  FlagId::kTest,     FlagId::kCode};

bool sameValues(const FlagValues& a, const FlagValues& b) {
  const auto& x = a.args;
  const auto& y = b.args;
  return a.given == b.given && x.userName == y.userName && x.log == y.log && x.apiHost == y.apiHost &&
         x.configPath == y.configPath && x.hostName == y.hostName && x.debug == y.debug && x.version == y.version &&
         x.help == y.help && x.test == y.test && x.codeAuth == y.codeAuth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> args;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= bytes.size();) {
    const size_t end = std::min(bytes.find('\0', start), bytes.size());
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }

  FlagValues values;
  const auto found = korvid::cli::FindFirstPositional(args, kAccepted);
  const auto positionals = korvid::cli::ParseFlags(args, kAccepted, values);
  if (!found.ok() || !positionals.ok()) {
    return 0;
  }
  const int index = *found;
  if (index < -1 || index >= static_cast<int>(args.size())) {
    __builtin_trap();
  }
  const bool anyDashes = std::find(args.begin(), args.end(), "--") != args.end();
  if (index == -1) {
    if (!positionals->empty() && !anyDashes) {
      __builtin_trap();
    }
    return 0;
  }
  if (positionals->empty() || positionals->front() != args[static_cast<size_t>(index)]) {
    __builtin_trap();
  }
  std::vector<std::string_view> marked = args;
  marked[static_cast<size_t>(index)] = kMarker;
  FlagValues again;
  const auto remarked = korvid::cli::ParseFlags(marked, kAccepted, again);
  if (!remarked.ok() || remarked->size() != positionals->size() || remarked->front() != kMarker ||
      !sameValues(again, values)) {
    __builtin_trap();
  }
  return 0;
}
