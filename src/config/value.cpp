/*
 * Converts a stored Value to the kind a reader asks for, using std::visit with one lambda per
 * variant alternative. Text is parsed with parseDecimalInt and util::ParseBool, and doubles are
 * printed by floatText. Null and composites read as the zero value of every kind.
 */
#include "config/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "util/text.h"

namespace korvid::config {

namespace {

// A decimal whole number with an optional sign and nothing else.
std::optional<int64_t> parseDecimalInt(std::string_view s) {
  // from_chars takes a leading '-' but not '+', so '+' is stripped by hand and "+-5" is refused
  // rather than read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') {
      return std::nullopt;
    }
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "", "+", "12abc", " 12" and out-of-range text such as "99999999999999999999" all fail here,
  // and AsInt turns them into 0.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

std::string floatText(double f) {
  if (std::isnan(f)) {
    return "NaN";
  }
  if (std::isinf(f)) {
    return f > 0 ? "+Inf" : "-Inf";
  }
  char buf[400];
  // Fixed notation with the shortest round-trip digits: 1e20 prints as "100000000000000000000". If
  // the buffer is too small, fmt's default form is used instead.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) {
    return fmt::format("{}", f);
  }
  return std::string(buf, end);
}

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace

std::string Value::AsString() const {
  return std::visit(overloaded{
                        [](std::monostate) { return std::string(); },
                        [](const std::string& s) { return s; },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](int64_t i) { return std::to_string(i); },
                        [](BigUnsigned u) { return std::to_string(u.value); },
                        [](double f) { return floatText(f); },
                        [](Composite) { return std::string(); },
                    },
                    data);
}

// Text goes through util::ParseBool, and text it rejects reads false. A BigUnsigned lies above the
// int64 range and so always reads true.
bool Value::AsBool() const {
  return std::visit(overloaded{
                        [](std::monostate) { return false; },
                        [](const std::string& s) { return util::ParseBool(s).value_or(false); },
                        [](bool b) { return b; },
                        [](int64_t i) { return i != 0; },
                        [](BigUnsigned) { return true; },
                        [](double f) { return f != 0; },
                        [](Composite) { return false; },
                    },
                    data);
}

// A bool reads as 0, so true does not become 1; a BigUnsigned reads as 0 because it cannot fit.
int64_t Value::AsInt() const {
  return std::visit(overloaded{
                        [](std::monostate) -> int64_t { return 0; },
                        [](const std::string& s) -> int64_t { return parseDecimalInt(s).value_or(0); },
                        [](bool) -> int64_t { return 0; },
                        [](int64_t i) -> int64_t { return i; },
                        [](BigUnsigned) -> int64_t { return 0; },
                        [](double f) -> int64_t {
                          // The range check keeps the conversion defined; NaN fails it too.
                          if (!(f > -9223372036854775808.0 && f < 9223372036854775808.0)) {
                            // Both bounds are exclusive: ±9223372036854775808.0 and anything
                            // beyond them, or NaN, give 0.
                            return 0;
                          }
                          // Truncates towards zero: 2.9 gives 2, -2.7 gives -2.
                          return static_cast<int64_t>(f);
                        },
                        [](Composite) -> int64_t { return 0; },
                    },
                    data);
}

}  // namespace korvid::config
