// Reads arbitrary bytes as the YAML configuration, then every typed getter
// on a few keys so that the conversions run on whatever the file held. Two
// contracts are checked: keys match without regard to letter case, and a
// read that fails leaves the values of the previous read in place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/store.h"

namespace {

using korvid::config::Store;

// Real keys (nested and dotted) plus short ones the fuzzer reaches easily.
constexpr std::string_view kKeys[] = {
    "debug", "api-host", "lock-file-retry-policy.max-attempts", "http-timeout-seconds", "a", "a.b", "a.b.c", "x",
};
constexpr std::string_view kBefore =
    "debug: true\napi-host: Example.COM\na.b: {c: 1.5}\nx: [1, 2]\n"
    "lock-file-retry-policy:\n  max-attempts: 0x1F\n";

struct Read {
  std::string text;
  bool boolean;
  int64_t integer;
  bool operator==(const Read&) const = default;
};

Read read(const Store& store, std::string_view key) {
  return {store.GetString(key), store.GetBool(key), store.GetInt(key)};
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::vector<Read> readAll(const Store& store) {
  std::vector<Read> out;
  for (const std::string_view key : kKeys) {
    out.push_back(read(store, key));
    if (!(read(store, upper(key)) == out.back())) {
      __builtin_trap();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Store store;
  if (!store.ReadConfig(kBefore).ok()) {
    __builtin_trap();
  }
  const std::vector<Read> before = readAll(store);
  const bool ok = store.ReadConfig(std::string_view(reinterpret_cast<const char*>(data), size)).ok();
  const std::vector<Read> after = readAll(store);
  if (!ok && after != before) {
    __builtin_trap();
  }
  return 0;
}
