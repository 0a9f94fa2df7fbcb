#pragma once

// The configuration file's YAML text as a flat map of typed values.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "config/value.h"
#include "util/error.h"

namespace korvid::config {

// Keyed by the lower-cased, dotted key.
using ValueMap = std::map<std::string, Value, std::less<>>;

// Parses `content` (a mapping at the top level; empty or null gives no
// values). A nested mapping contributes its keys joined with dots, and the
// mapping itself reads as a composite; merge keys ("<<") are honoured.
// Errors read "While parsing config: <detail>". Never throws.
util::Result<ValueMap> ParseYaml(std::string_view content);

}  // namespace korvid::config
