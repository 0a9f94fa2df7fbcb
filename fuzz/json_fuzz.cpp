// The first byte picks a decoder ('0' to '4', modulo 5); the rest is its
// input. Whatever decodes must survive a trip through the encoder and the
// decoder again unchanged: the two sides of the wire format must agree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"

namespace {

namespace core = korvid::core;

template <typename T, typename Parse>
void roundTrip(std::string_view input, Parse parse) {
  const auto first = parse(input);
  if (!first.ok()) {
    return;
  }
  const std::string encoded = core::ToJson(*first);
  const auto second = parse(encoded);
  if (!second.ok() || !(*second == *first) || core::ToJson(*second) != encoded) {
    __builtin_trap();
  }
  if constexpr (std::is_same_v<T, core::AuthResult>) {
    const auto indented = parse(core::ToIndentedJson(*first));
    if (!indented.ok() || !(*indented == *first)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (static_cast<uint8_t>(data[0] - '0') % 5) {
    case 0: roundTrip<core::AuthResult>(input, core::ParseAuthResult); break;
    case 1: roundTrip<core::KeyEntry>(input, core::ParseKeyEntry); break;
    case 2: roundTrip<core::PrincipalEntry>(input, core::ParsePrincipalEntry); break;
    case 3: roundTrip<std::vector<core::KeyEntry>>(input, core::ParseKeyEntries); break;
    default: roundTrip<std::vector<core::PrincipalEntry>>(input, core::ParsePrincipalEntries); break;
  }
  return 0;
}
