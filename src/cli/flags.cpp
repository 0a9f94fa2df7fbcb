/*
 * Fills and describes flag values through the kFlags table. Each row's member pointer selects the
 * Args slot it writes or reads, and the `given` bits limit the debug listing to flags the command
 * line set. SetDefaults writes every slot, so calling it after parsing would overwrite the parsed
 * values.
 */
#include "cli/flags.h"

#include "log/logger.h"

namespace korvid::cli {

std::string Flag::UsageRequired() const {
  std::string s(usage);
  s += ' ';
  s += kRequiredMarker;
  return s;
}

void FlagValues::SetDefaults() {
  for (const Flag& f : kFlags) {
    if (f.IsBool()) {
      args.*f.boolean = false;
    } else {
      args.*f.text = std::string(f.defaultText);
    }
  }
}

std::string DescribeFlags(const FlagValues& values, std::span<const FlagId> ids) {
  std::string out;
  for (const FlagId id : ids) {
    if (!values.Given(id)) {
      continue;
    }
    const Flag& f = FlagOf(id);
    out += '"';
    out += f.name;
    out += '"';
    if (!f.IsBool()) {
      out += ":\"";
      out += values.args.*f.text;
      out += '"';
    }
    out += ';';
  }
  return out;
}

void logFlags(log::Logger& logger, const FlagValues& values, std::span<const FlagId> ids) {
  if (!logger.Enabled(log::Level::kDebug)) {
    return;
  }
  logger.Debugf("Flags: {}", DescribeFlags(values, ids));
}

}  // namespace korvid::cli
