#pragma once

// Keys and certificates made by the real ssh-keygen (see
// tests/fixtures/make-ssh-fixtures) and helpers that assemble SSH wire
// encodings by hand for the cases ssh-keygen will not produce.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::testutil {

struct SshFixture {
  const char* name;
  // The authorized_keys line as ssh-keygen wrote it.
  const char* line;
  // The type ssh-keygen -l names in parentheses (ED25519, RSA-CERT, ...).
  const char* keygenType;
  int bits;
  // The principals ssh-keygen -L lists.
  std::vector<std::string> principals;
};

inline const std::vector<SshFixture>& SshFixtures() {
  static const std::vector<SshFixture> fixtures = {
#include "crypto/ssh_fixtures.inc"
  };
  return fixtures;
}

inline const SshFixture& SshFixtureNamed(std::string_view name) {
  for (const auto& f : SshFixtures()) {
    if (f.name == name) {
      return f;
    }
  }
  static const SshFixture none{"", "", "", 0, {}};
  return none;
}

// The first and second words of a line: type and base64.
inline std::string KeyTypeOf(std::string_view line) { return std::string(line.substr(0, line.find(' '))); }
inline std::string KeyTextOf(std::string_view line) {
  const size_t a = line.find(' ') + 1;
  const size_t b = line.find(' ', a);
  return std::string(line.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
}
inline std::string TypeAndKey(std::string_view line) { return KeyTypeOf(line) + " " + KeyTextOf(line); }

// Wire encoding helpers.
inline std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF),
                     static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
inline std::string U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)) + U32(static_cast<uint32_t>(v)); }
inline std::string Str(std::string_view s) { return U32(static_cast<uint32_t>(s.size())) + std::string(s); }

}  // namespace korvid::testutil
