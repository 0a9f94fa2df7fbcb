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

using korvid::cli::ParsedFlag;

constexpr std::string_view kMarker = "\x01marker";

struct Table {
  std::array<std::string, 5> text{};
  std::array<bool, 5> boolean{};
  std::array<ParsedFlag, 10> flags{{
      {"user", 'u', false, &text[0]},     {"log", 'l', false, &text[1]},   {"api-host", 'a', false, &text[2]},
      {"config-path", 0, false, &text[3]}, {"hostname", 'n', false, &text[4]},
      {"debug", 'd', true, nullptr, &boolean[0]}, {"version", 'v', true, nullptr, &boolean[1]},
      {"help", 0, true, nullptr, &boolean[2]},    {"test", 0, true, nullptr, &boolean[3]},
      {"code", 'c', true, nullptr, &boolean[4]},
  }};
  std::vector<ParsedFlag*> pointers;

  Table() {
    for (ParsedFlag& f : flags) {
      pointers.push_back(&f);
    }
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  bool sameValues(const Table& o) const {
    for (size_t i = 0; i < flags.size(); ++i) {
      if (flags[i].changed != o.flags[i].changed) {
        return false;
      }
    }
    return text == o.text && boolean == o.boolean;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> args;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= bytes.size();) {
    const size_t end = std::min(bytes.find('\0', start), bytes.size());
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }

  Table table;
  const int index = korvid::cli::FindFirstPositional(args, table.pointers);
  const auto positionals = korvid::cli::ParseFlags(args, table.pointers);
  if (index < -1 || index >= static_cast<int>(args.size())) {
    __builtin_trap();
  }
  if (!positionals.ok()) {
    return 0;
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
  Table again;
  const auto remarked = korvid::cli::ParseFlags(marked, again.pointers);
  if (!remarked.ok() || remarked->size() != positionals->size() || remarked->front() != kMarker ||
      !again.sameValues(table)) {
    __builtin_trap();
  }
  return 0;
}
