#pragma once

// Lexical path helpers: cleaning, environment expansion and making a path
// absolute. Nothing here touches the file system except WorkingDirectory.

#include <functional>
#include <string>
#include <string_view>

namespace korvid::util {

// Gives the value of an environment variable, empty when it is unset.
using GetenvFunc = std::function<std::string(const std::string&)>;

// The process environment, as a GetenvFunc.
std::string Getenv(const std::string& name);

// The working directory, or empty when it cannot be found.
std::string WorkingDirectory();

// Lexical clean-up of a slash-separated path: repeated slashes collapse, "."
// elements go, ".." removes the element before it (and is dropped right after
// the root), a trailing slash goes; the empty path becomes ".".
std::string CleanPath(std::string_view path);

// Expands $NAME, ${NAME} and the one-letter shell specials ($1, $$, ...)
// through `getenv`; a "$" with no name after it stays, a malformed ${...}
// is dropped.
std::string ExpandEnv(std::string_view s, const GetenvFunc& getenv);

// A leading "$HOME" (alone or followed by "/") replaced by HOME, then
// ExpandEnv, then, if relative, joined to `cwd`, then CleanPath. Empty when
// `path` is empty, or when it is relative and `cwd` is empty (the working
// directory is unknown).
std::string ExpandPath(std::string_view path, const GetenvFunc& getenv, std::string_view cwd);

}  // namespace korvid::util
