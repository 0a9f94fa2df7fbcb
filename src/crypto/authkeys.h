#pragma once

// authorized_keys content and authorized principals files, line by line.

#include <string_view>
#include <vector>

#include "core/records.h"
#include "log/logger.h"
#include "util/error.h"

namespace korvid::crypto {

// The longest line, line feed included, that either parser takes; a longer
// line fails the whole parse.
inline constexpr size_t kMaxLineBytes = 65536;

// Every valid key of `in`, in line order, with Options, PublicKey (without
// line end), Comment and Index (position among the valid keys) set. A line
// that does not parse is skipped with the warning "Skipping invalid line %d
// in authorized_keys: '%v'" when `log` is not null. Empty input gives no
// keys; input without a valid key gives "no valid key found"; a line too long
// gives "error reading authorized_keys content: %w" and no keys at all.
util::Result<std::vector<core::KeyEntry>> GetAllKeysWithLogger(std::string_view in, log::Logger* log);

// The entries of an authorized principals file, in line order: per line an
// optional options text, the last unquoted blank, then the principal. Blank
// lines and "#" lines are skipped. A line too long gives the splitter's error.
util::Result<std::vector<core::PrincipalEntry>> ParseAuthorizedPrincipals(std::string_view data);

namespace detail {

// Splits at commas outside double quotes (no escapes); pieces trimmed, empty
// ones dropped, quotes kept.
std::vector<std::string> splitOptions(std::string_view s);

// Calls `fn(line)` for every line of `in` (line feed ends a line, a carriage
// return before it is dropped); an error when a line does not fit in
// kMaxLineBytes together with its line end.
template <typename Fn>
util::Status forEachLine(std::string_view in, Fn&& fn) {
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    const size_t len = nl == std::string_view::npos ? in.size() : nl;
    if (len + 1 > kMaxLineBytes) {
      return util::Error("token too long");
    }
    std::string_view line = in.substr(0, len);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    fn(line);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  }
  return util::Ok();
}

}  // namespace detail
}  // namespace korvid::crypto
