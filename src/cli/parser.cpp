#include "cli/parser.h"

#include <fmt/format.h>

#include "util/text.h"

namespace korvid::cli {

namespace {

ParsedFlag* byName(const std::vector<ParsedFlag*>& flags, std::string_view name) {
  for (ParsedFlag* f : flags) {
    if (f->name == name) {
      return f;
    }
  }
  return nullptr;
}

ParsedFlag* byShorthand(const std::vector<ParsedFlag*>& flags, char c) {
  for (ParsedFlag* f : flags) {
    if (f->shorthand != 0 && f->shorthand == c) {
      return f;
    }
  }
  return nullptr;
}

std::string describe(const ParsedFlag& f) {
  return f.shorthand != 0 ? fmt::format("-{}, --{}", f.shorthand, f.name) : fmt::format("--{}", f.name);
}

util::Status setValue(ParsedFlag& f, std::string_view value) {
  if (f.isBool) {
    util::Result<bool> b = ParseBool(value);
    if (!b.ok()) {
      return util::Error(fmt::format("invalid argument {} for {} flag: {}", util::Quote(value),
                                     util::Quote(describe(f)), b.error().Message()));
    }
    if (f.boolean != nullptr) {
      *f.boolean = *b;
    }
  } else if (f.text != nullptr) {
    f.text->assign(value);
  }
  f.changed = true;
  return util::Ok();
}

// Walks the arguments; `onPositional` returns false to stop early. With
// `strict` unknown flags are errors, otherwise they are skipped.
template <typename OnPositional>
util::Status walk(const std::vector<std::string_view>& args, const std::vector<ParsedFlag*>& flags, bool strict,
                  bool store, OnPositional onPositional) {
  const size_t n = args.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      for (size_t j = i + 1; j < n; ++j) {
        if (!onPositional(j, true)) {
          return util::Ok();
        }
      }
      return util::Ok();
    }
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
      ParsedFlag* f = byName(flags, name);
      if (f == nullptr) {
        if (strict) {
          return util::Error(fmt::format("unknown flag: --{}", name));
        }
        continue;
      }
      if (!hasValue) {
        if (f->isBool) {
          value = "true";
        } else if (i + 1 < n) {
          value = args[++i];
        } else {
          return util::Error(fmt::format("flag needs an argument: --{}", name));
        }
      }
      if (store) {
        if (util::Status st = setValue(*f, value); !st.ok()) {
          return st;
        }
      }
      continue;
    }
    const std::string_view group = a.substr(1);
    for (size_t j = 0; j < group.size(); ++j) {
      ParsedFlag* f = byShorthand(flags, group[j]);
      if (f == nullptr) {
        if (strict) {
          return util::Error(fmt::format("unknown shorthand flag: '{}' in {}", group[j], a));
        }
        continue;
      }
      std::string_view value;
      bool consumedRest = false;
      if (j + 1 < group.size() && group[j + 1] == '=') {
        value = group.substr(j + 2);
        consumedRest = true;
      } else if (f->isBool) {
        value = "true";
      } else if (j + 1 < group.size()) {
        value = group.substr(j + 1);
        consumedRest = true;
      } else if (i + 1 < n) {
        value = args[++i];
      } else {
        return util::Error(fmt::format("flag needs an argument: '{}' in {}", group[j], a));
      }
      if (store) {
        if (util::Status st = setValue(*f, value); !st.ok()) {
          return st;
        }
      }
      if (consumedRest || !f->isBool) {
        break;
      }
    }
  }
  return util::Ok();
}

}  // namespace

util::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      return false;
    }
  }
  return util::Error(fmt::format("parsing {}: invalid syntax", util::Quote(text)));
}

util::Result<std::vector<std::string>> ParseFlags(const std::vector<std::string_view>& args,
                                                   std::vector<ParsedFlag*>& flags) {
  std::vector<std::string> positionals;
  util::Status st = walk(args, flags, true, true, [&](size_t i, bool /*afterDashes*/) {
    positionals.emplace_back(args[i]);
    return true;
  });
  if (!st.ok()) {
    return st.error();
  }
  return positionals;
}

int FindFirstPositional(const std::vector<std::string_view>& args, const std::vector<ParsedFlag*>& flags) {
  int found = -1;
  const util::Status st = walk(args, flags, false, false, [&](size_t i, bool afterDashes) {
    if (!afterDashes) {
      found = static_cast<int>(i);
    }
    return false;
  });
  // A value missing at the very end leaves no positional to find.
  return st.ok() ? found : -1;
}

}  // namespace korvid::cli
