#pragma once

// Reading one JSON value from outside text, shared by the record decoders
// here and the server-answer decoders of the API client. Only .cpp files
// include this header, so nlohmann-json stays out of every public header.

#include <nlohmann/json.hpp>
#include <string_view>

#include "util/error.h"

namespace korvid::core {

using Json = nlohmann::ordered_json;

// The first JSON value of `text`; whatever follows it is ignored. Invalid
// UTF-8 bytes read as U+FFFD instead of failing the whole answer. A syntax
// error is "invalid JSON: <reason>". Never throws.
util::Result<Json> ParseFirstValue(std::string_view text);

}  // namespace korvid::core
