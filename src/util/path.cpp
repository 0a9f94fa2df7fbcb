/*
 * Implements the lexical path helpers. ExpandPath chains the others: it replaces a leading $HOME,
 * passes the text to ExpandEnv (which uses shellName to measure each variable reference), joins a
 * relative result to the given directory and normalises it with CleanPath.
 */
#include "util/path.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace korvid::util {

namespace {

bool isShellSpecial(char c) { return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos; }

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a "$" at the start of `s` and how many bytes it
// spans; an empty name with a non-zero width is bad syntax, eaten whole.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  // Callers pass at least one byte. "{1}" gives "1" over 3 bytes, "{ab}" gives "ab" over 4 and
  // "{}" an empty name over 2. An unclosed "{ab" gives an empty name over 1, so only the brace is
  // eaten and "ab" is copied literally.
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') {
      return {s.substr(1, 1), 3};
    }
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) {
          return {{}, 2};
        }
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};
  }
  if (isShellSpecial(s[0])) {
    return {s.substr(0, 1), 1};
  }
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) {
    ++i;
  }
  // A byte that starts no name, such as "%", gives width 0, which ExpandEnv turns back into a
  // literal "$".
  return {s.substr(0, i), i};
}

}  // namespace

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::string WorkingDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // The buffer doubles from 256 bytes on ERANGE; after a failure at 1 MiB it tries 2 MiB once
    // more, then gives up.
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const std::string_view part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // "a/../../b" becomes "../b": the first ".." removes "a", and the second has nothing to
      // remove and is kept because the path is relative. In "/../x" it is dropped instead, giving
      // "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = fmt::format("{}{}", rooted ? "/" : "", fmt::join(parts, "/"));
  return out.empty() ? "." : out;
}

std::string ExpandEnv(std::string_view s, const GetenvFunc& getenv) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out += s[i++];
      continue;
    }
    const auto [name, width] = shellName(s.substr(i + 1));
    if (name.empty() && width == 0) {
      out += '$';
    } else if (!name.empty()) {
      out += getenv(std::string(name));
    }
    i += 1 + width;
  }
  return out;
}

std::string ExpandPath(std::string_view path, const GetenvFunc& getenv, std::string_view cwd) {
  if (path.empty()) {
    return {};
  }
  std::string out;
  if (path == "$HOME" || path.starts_with("$HOME/")) {
    out = getenv("HOME");
    // substr(5) keeps what follows "$HOME", either nothing or text starting with "/"; with HOME
    // set to "/home/u", "$HOME/x" becomes "/home/u/x".
    out += path.substr(5);
  } else {
    out = path;
  }
  out = ExpandEnv(out, getenv);
  if (!out.starts_with('/')) {
    if (cwd.empty()) {
      return {};
    }
    // With cwd "/srv", "a/./b" becomes "/srv/a/./b" here and "/srv/a/b" after CleanPath.
    out = std::string(cwd) + "/" + out;
  }
  return CleanPath(out);
}

}  // namespace korvid::util
