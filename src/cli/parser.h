#pragma once

// Tokenising of command-line flags: "--name value", "--name=value", "-n value",
// "-nvalue", "-n=value", grouped one-letter booleans ("-dv"), "--" ending the
// flags. A flag that takes a value takes the next argument whatever it looks
// like, so `-u -x` gives the user "-x".

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvid::cli {

// One flag as the parser sees it. `text` or `boolean` receives the value.
struct ParsedFlag {
  std::string name;
  char shorthand = 0;
  bool isBool = false;
  std::string* text = nullptr;
  bool* boolean = nullptr;
  bool changed = false;  // given on the command line
};

// Parses `args` against `flags`, storing values and marking given flags as
// changed; returns the positional arguments. Errors: "unknown flag: --x",
// "unknown shorthand flag: 'x' in -xyz", "flag needs an argument: --x" (or
// "'x' in -x"), and "invalid argument ..." for a boolean that is not one.
util::Result<std::vector<std::string>> ParseFlags(const std::vector<std::string_view>& args,
                                                   std::vector<ParsedFlag*>& flags);

// The index in `args` of the first argument that is neither a flag nor the
// value of one of `flags` (unknown flags are taken to have no value); -1 when
// there is none before "--" or the end.
int FindFirstPositional(const std::vector<std::string_view>& args, const std::vector<ParsedFlag*>& flags);

// Go-style boolean text: 1 t T TRUE true True, 0 f F FALSE false False.
util::Result<bool> ParseBool(std::string_view text);

}  // namespace korvid::cli
