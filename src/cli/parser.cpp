/*
 * Parses command lines against a list of accepted flags. walk does all the tokenising and hands
 * each positional to a callback. ParseFlags stores values and collects every positional, while
 * FindFirstPositional walks with no value store and stops at the first positional. Both report the
 * same errors, so a command can be found before its flags are parsed.
 */
#include "cli/parser.h"

#include <fmt/format.h>

#include "util/text.h"

namespace korvid::cli {

namespace {

const Flag* byName(std::span<const FlagId> accepted, std::string_view name) {
  for (const FlagId id : accepted) {
    if (FlagOf(id).name == name) {
      return &FlagOf(id);
    }
  }
  return nullptr;
}

// A shorthand of 0 means the flag has none, so it is skipped rather than matched.
const Flag* byShorthand(std::span<const FlagId> accepted, char c) {
  for (const FlagId id : accepted) {
    if (FlagOf(id).shorthand != 0 && FlagOf(id).shorthand == c) {
      return &FlagOf(id);
    }
  }
  return nullptr;
}

std::string describe(const Flag& f) {
  return f.shorthand != 0 ? fmt::format("-{}, --{}", f.shorthand, f.name) : fmt::format("--{}", f.name);
}

// The character starting at `s` for an error text: a whole UTF-8 sequence
// (never part of one), or \xNN for a byte that starts none.
std::string shownChar(std::string_view s) {
  uint32_t cp = 0;
  const size_t n = util::DecodeUtf8(s, cp);
  // DecodeUtf8 gives 0 for a byte that begins no valid sequence. s is never empty here, because
  // walk passes the rest of a group from an index inside it.
  if (n == 0) {
    return fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
  }
  return std::string(s.substr(0, n));
}

// With null values the value is still checked, so a bad boolean is an error for
// FindFirstPositional too; nothing is stored or marked.
util::Status setValue(const Flag& f, std::string_view value, FlagValues* values) {
  if (f.IsBool()) {
    util::Result<bool> b = util::ParseBool(value);
    if (!b.ok()) {
      return util::Error(fmt::format("invalid argument {} for {} flag: {}", util::Quote(value),
                                     util::Quote(describe(f)), b.error().Message()));
    }
    if (values != nullptr) {
      values->args.*f.boolean = *b;
    }
  } else if (values != nullptr) {
    (values->args.*f.text).assign(value);
  }
  if (values != nullptr) {
    values->given.set(static_cast<size_t>(f.id));
  }
  return util::Ok();
}

// Walks the arguments; `onPositional(index, afterDashes)` returns false to
// stop. Values go to `values` unless it is null.
template <typename OnPositional>
util::Status walk(const std::vector<std::string_view>& args, std::span<const FlagId> accepted, FlagValues* values,
                  OnPositional onPositional) {
  const size_t n = args.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view a = args[i];
    // Everything after "--" is positional, with afterDashes true, and the walk ends there.
    if (a == "--") {
      for (size_t j = i + 1; j < n; ++j) {
        if (!onPositional(j, true)) {
          return util::Ok();
        }
      }
      return util::Ok();
    }
    // A lone "-" and any argument not starting with '-' are positional.
    if (a.size() < 2 || a[0] != '-') {
      if (!onPositional(i, false)) {
        return util::Ok();
      }
      continue;
    }
    if (a[1] == '-') {
      std::string_view name = a.substr(2);
      std::string_view value;
      const size_t eq = name.find('=');
      const bool hasValue = eq != std::string_view::npos;
      if (hasValue) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const Flag* f = byName(accepted, name);
      if (f == nullptr) {
        return util::Error(fmt::format("unknown flag: --{}", name));
      }
      // "--debug" alone means true. A text flag without "=" takes the next argument, whatever it
      // is.
      if (!hasValue) {
        if (f->IsBool()) {
          value = "true";
        } else if (i + 1 < n) {
          value = args[++i];
        } else {
          return util::Error(fmt::format("flag needs an argument: --{}", name));
        }
      }
      if (util::Status st = setValue(*f, value, values); !st.ok()) {
        return st;
      }
      continue;
    }
    // Short flags in one group are read left to right. "-du bob" sets debug, then takes "bob" for
    // user; "-ubob" takes "bob" from the rest of the group; "-d=0" gives "0".
    const std::string_view group = a.substr(1);
    for (size_t j = 0; j < group.size(); ++j) {
      const Flag* f = byShorthand(accepted, group[j]);
      if (f == nullptr) {
        return util::Error(fmt::format("unknown shorthand flag: '{}' in {}", shownChar(group.substr(j)), a));
      }
      std::string_view value;
      bool consumedRest = false;
      if (j + 1 < group.size() && group[j + 1] == '=') {
        value = group.substr(j + 2);
        consumedRest = true;
      } else if (f->IsBool()) {
        value = "true";
      } else if (j + 1 < group.size()) {
        value = group.substr(j + 1);
        consumedRest = true;
      } else if (i + 1 < n) {
        value = args[++i];
      } else {
        return util::Error(fmt::format("flag needs an argument: '{}' in {}", group[j], a));
      }
      if (util::Status st = setValue(*f, value, values); !st.ok()) {
        return st;
      }
      // A text flag, or a value taken from the group, ends the group. Only a boolean without "="
      // lets the next letter be read.
      if (consumedRest || !f->IsBool()) {
        break;
      }
    }
  }
  return util::Ok();
}

}  // namespace

util::Result<std::vector<std::string>> ParseFlags(const std::vector<std::string_view>& args,
                                                  std::span<const FlagId> accepted, FlagValues& values) {
  std::vector<std::string> positionals;
  // Positionals after "--" are collected like the others.
  util::Status st = walk(args, accepted, &values, [&](size_t i, bool /*afterDashes*/) {
    positionals.emplace_back(args[i]);
    return true;
  });
  if (!st.ok()) {
    return st.error();
  }
  return positionals;
}

util::Result<int> FindFirstPositional(const std::vector<std::string_view>& args, std::span<const FlagId> accepted) {
  int found = -1;
  // The callback returns false on the first positional, so the walk stops there. A positional
  // after "--" is not counted, which leaves -1.
  util::Status st = walk(args, accepted, nullptr, [&](size_t i, bool afterDashes) {
    if (!afterDashes) {
      found = static_cast<int>(i);
    }
    return false;
  });
  if (!st.ok()) {
    return st.error();
  }
  return found;
}

}  // namespace korvid::cli
