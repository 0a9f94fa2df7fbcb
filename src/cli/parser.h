#pragma once

// Tokenising of command-line flags: "--name value", "--name=value", "-n value",
// "-nvalue", "-n=value", grouped one-letter booleans ("-dv"), "--" ending the
// flags. A flag that takes a value takes the next argument whatever it looks
// like, so `-u -x` gives the user "-x". A boolean takes a value only after
// "=" ("--debug=false", "-d=0").

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "util/error.h"

namespace korvid::cli {

// Parses `args` against the flags `accepted`, storing values in `values`
// and marking the given flags; returns the positional arguments. Errors:
// "unknown flag: --x", "unknown shorthand flag: 'x' in -xyz", "flag needs an
// argument: --x" (or "'x' in -x"), and "invalid argument ..." for a boolean
// value that is not one.
util::Result<std::vector<std::string>> ParseFlags(const std::vector<std::string_view>& args,
                                                  std::span<const FlagId> accepted, FlagValues& values);

// The index in `args` of the first argument that is neither a flag of
// `accepted` nor the value of one; -1 when there is none before "--" or the
// end. An unknown flag before it is an error, as in ParseFlags: its value
// cannot be told from a command name.
util::Result<int> FindFirstPositional(const std::vector<std::string_view>& args, std::span<const FlagId> accepted);

}  // namespace korvid::cli
