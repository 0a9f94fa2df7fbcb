#pragma once

// A small URL parser: just enough to tell the scheme, to refuse what is not
// a URL before a request is built, and to compose the API's URLs. Errors
// read like "parse \"<url>\": <reason>".

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvid::http {

struct Url {
  // Lower-cased; empty for a reference without scheme ("//host/x").
  std::string Scheme{};
  // Text after "scheme:" when it has no "//" and no leading "/".
  std::string Opaque{};
  // "user:password" before the host, without the "@".
  std::string UserInfo{};
  // Host name or bracketed address, with ":port" when one was given.
  std::string Host{};
  std::string Path{};
  // After "?", without it.
  std::string RawQuery{};
  bool ForceQuery = false;
  // After "#", without it.
  std::string Fragment{};

  // The URL as text; a path without a leading "/" after a host gets one.
  std::string String() const;
};

// Parses an absolute URL or a network-path reference.
util::Result<Url> ParseUrl(std::string_view raw);

}  // namespace korvid::http
