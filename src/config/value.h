#pragma once

// One configuration value, kept in the type it was written as, and its
// conversions to the kind a reader asks for.

#include <cstdint>
#include <string>
#include <variant>

namespace korvid::config {

struct Value {
  // A mapping or a sequence: reads as the zero value of any kind.
  struct Composite {
    bool operator==(const Composite&) const = default;
  };
  // A whole number above the signed 64-bit range, kept for its text.
  struct BigUnsigned {
    uint64_t value;
    bool operator==(const BigUnsigned&) const = default;
  };
  using Data = std::variant<std::monostate, std::string, bool, int64_t, BigUnsigned, double, Composite>;
  Data data;

  static Value String(std::string s) { return {Data(std::in_place_type<std::string>, std::move(s))}; }
  static Value Bool(bool b) { return {Data(b)}; }
  static Value Int(int64_t i) { return {Data(i)}; }
  static Value Float(double f) { return {Data(f)}; }

  // The text a text key reads: a string as written, "true"/"false", an
  // integer in decimal, a float in plain decimal notation ("+Inf", "-Inf",
  // "NaN" for the special values); "" for null and composites.
  std::string AsString() const;
  // Text in the program's boolean truth table (util::ParseBool) that reads
  // true; a number that is not zero; everything else false.
  bool AsBool() const;
  // An integer as it is; text holding a whole decimal number; a float
  // truncated towards zero when it is in range; everything else 0.
  int64_t AsInt() const;

  bool operator==(const Value&) const = default;
};

}  // namespace korvid::config
