/*
 * Parses URL text into Url's parts by peeling pieces off a view from the outside in: fragment,
 * scheme, query, then either an opaque remainder or an optional authority and path. It also
 * renders a Url back to text. Every error is built by parseError and quotes the whole input rather
 * than the failing piece. The helpers are ASCII-only tests and validators that ParseUrl and
 * parseAuthority call in turn.
 */
#include "http/url.h"

#include <fmt/format.h>

#include <optional>

#include "util/text.h"

namespace korvid::http {

namespace {

// ASCII ranges only, so bytes above 0x7f are never letters, digits or hex digits.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

util::Error parseError(std::string_view raw, std::string_view reason) {
  return util::Error(fmt::format("parse \"{}\": {}", raw, reason));
}

// Every "%" must start a two-digit hexadecimal escape.
std::optional<std::string> badEscape(std::string_view s) {
  // Example: "a%2fb" passes; "a%2" fails at i=1 because i+2 equals the size, and returns "%2";
  // "%zz1" returns "%zz".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return std::string(s.substr(i, 3));
    }
  }
  return std::nullopt;
}

// Besides letters and digits, takes the punctuation below, including brackets and ':' for
// bracketed addresses and ports, and '%' whose escapes badEscape checks afterwards; anything else,
// such as a space, is refused.
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c)) {
    return true;
  }
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%': return true;
    default: return false;
  }
}

util::Status parseAuthority(std::string_view raw, std::string_view authority, Url& url) {
  std::string_view host = authority;
  // The last '@' splits user info from host, so "a@b@c" gives UserInfo "a@b" and Host "c"; the
  // user info gets no character check.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.UserInfo = std::string(authority.substr(0, at));
    host = authority.substr(at + 1);
  }
  for (char c : host) {
    if (!hostChar(c)) {
      return parseError(raw, fmt::format("invalid character {} in host name", util::Quote(std::string(1, c))));
    }
  }
  std::string_view port;
  // For a bracketed address the port may only follow ']': "[::1]:8080" gives ":8080", "[::1]x" is
  // refused, and colons inside the brackets are not ports.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return parseError(raw, "missing ']' in host");
    }
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') {
      return parseError(raw, fmt::format("invalid port {} after host", util::Quote(port)));
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  // Starts at 1 to skip the ':'; a bare ":" passes, and the port stays part of Host.
  for (size_t i = 1; i < port.size(); ++i) {
    if (!isDigit(port[i])) {
      return parseError(raw, fmt::format("invalid port {} after host", util::Quote(port)));
    }
  }
  if (auto bad = badEscape(host)) {
    return parseError(raw, fmt::format("invalid URL escape {}", util::Quote(*bad)));
  }
  url.Host = std::string(host);
  return util::Ok();
}

}  // namespace

util::Result<Url> ParseUrl(std::string_view raw) {
  // Control bytes anywhere, the fragment included, reject the input before any splitting.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return parseError(raw, "net/url: invalid control character in URL");
    }
  }
  Url url;
  std::string_view rest = raw;
  // The first '#' ends the URL and everything after it, even another '#', is the fragment; an
  // input that is only a fragment counts as empty.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) {
    return parseError(raw, "empty url");
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    // Input made only of letters, such as "abc", never reaches a colon and so has no scheme.
    const char c = rest[i];
    if (isAlpha(c)) {
      continue;
    }
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return parseError(raw, "missing protocol scheme");
      }
      url.Scheme = util::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Any other character ends the scan without a scheme, so "/a:b" has none.
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    // Remembers a bare '?' so String() writes it back: "x?" sets ForceQuery, "x?a" does not.
    url.ForceQuery = url.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  // With a scheme, a remainder not starting with '/' is opaque, as "mailto:a@b" gives Opaque
  // "a@b", and gets no escape check.
  if (!url.Scheme.empty() && !rest.empty() && rest.front() != '/') {
    url.Opaque = std::string(rest);
    return url;
  }
  // Without a scheme, a colon in the first segment is refused: "1a:b/c" fails, "./1a:b" passes.
  if (url.Scheme.empty() && !rest.starts_with("//")) {
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return parseError(raw, "first path segment in URL cannot contain colon");
    }
  }
  // The authority runs to the next '/' or the end; "//h" leaves an empty path, "//h/x" the path
  // "/x".
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (auto st = parseAuthority(raw, rest.substr(0, slash), url); !st) {
      return st.error();
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (auto bad = badEscape(rest)) {
    return parseError(raw, fmt::format("invalid URL escape {}", util::Quote(*bad)));
  }
  url.Path = std::string(rest);
  return url;
}

// Writes "//" whenever Opaque is empty and a scheme, host or user info is present, and adds a '/'
// before a relative path that follows a host, so Host "h" with Path "x" gives "//h/x".
std::string Url::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || !UserInfo.empty()) {
      out += "//";
      if (!UserInfo.empty()) {
        out += UserInfo;
        out += '@';
      }
      out += Host;
    }
    if (!Path.empty() && Path.front() != '/' && !Host.empty()) {
      out += '/';
    }
    out += Path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += Fragment;
  }
  return out;
}

}  // namespace korvid::http
