#include "cli/flags.h"

namespace korvid::cli {

std::string FlagDefinition::UsageRequired() const {
  std::string s = Usage;
  s += ' ';
  s += kRequiredMarker;
  return s;
}

}  // namespace korvid::cli

#include "log/logger.h"

namespace korvid::cli {

const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

std::string FlagSet::Describe(const std::vector<std::string_view>& names) const {
  std::string out;
  for (std::string_view name : names) {
    const Flag* f = Lookup(name);
    if (f == nullptr || !f->changed) {
      continue;
    }
    out += '"';
    out += f->name;
    out += '"';
    if (!f->isBool) {
      out += ":\"";
      out += f->value;
      out += '"';
    }
    out += ';';
  }
  return out;
}

void FlagSet::logFlags(log::Logger& logger, const std::vector<std::string_view>& names) const {
  if (!logger.Enabled(log::Level::kDebug)) {
    return;
  }
  logger.Debugf("Flags: {}", Describe(names));
}

}  // namespace korvid::cli
