// Checks the text helpers against an independent reading of the same bytes.
// The UTF-8 decoder below follows the table of well-formed byte sequences
// (rather than decode-then-range-check as the library does), so a
// disagreement points at one of the two.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/text.h"

namespace {

namespace util = korvid::util;

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if none.
size_t wellFormed(std::string_view s, uint32_t& cp) {
  // Reads bytes as unsigned and does no bounds check. Every caller passes a non-empty view, and
  // longer reads happen only after the size check below.
  const auto b = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = b(0);
  size_t len = 0;
  // The range the second byte must fall in. Lead byte E0 and F0 raise the floor to reject overlong
  // forms, ED lowers the ceiling to exclude surrogates, and F4 lowers it to stop at U+10FFFF. Lead
  // bytes C0, C1 and F5 to FF start nothing.
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (b0 <= 0x7F) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (s.size() < len || b(1) < lo || b(1) > hi) {
    return 0;
  }
  // Keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For
  // example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  cp = b0 & (0xFFu >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    // Bytes after the second need only be continuation bytes, since the second byte's range
    // already rules out overlong, surrogate and out-of-range values.
    if (i > 1 && (b(i) < 0x80 || b(i) > 0xBF)) {
      return 0;
    }
    cp = (cp << 6) | (b(i) & 0x3Fu);
  }
  return len;
}

bool isValidUtf8(std::string_view s) {
  uint32_t cp = 0;
  for (size_t n = 0; !s.empty(); s.remove_prefix(n)) {
    if ((n = wellFormed(s, cp)) == 0) {
      return false;
    }
  }
  return true;
}

// The input with every byte that starts no well-formed sequence as U+FFFD.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  uint32_t cp = 0;
  while (!s.empty()) {
    const size_t n = wellFormed(s, cp);
    // One byte is consumed per replacement, so a truncated E2 82 yields two U+FFFD.
    // checkJsonString requires AppendJsonString to match this.
    out += n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(0, n);
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads `digits` hex digits at s[i]; false if they are not all there.
bool hexAt(std::string_view s, size_t i, size_t digits, uint32_t& v) {
  // Only lower-case hex digits count, so an upper-case escape from Quote makes unquote trap.
  v = 0;
  if (i + digits > s.size()) {
    return false;
  }
  for (size_t k = i; k < i + digits; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) {
      return false;
    }
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// Undoes Quote(): the body between the quotes with every escape decoded.
// Traps on an escape that Quote never writes.
std::string unquote(std::string_view q) {
  std::string out;
  // Starts after the opening quote and stops before the closing one; checkQuote has already
  // checked both are there.
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    // The escape letter must come before the closing quote. A lone backslash just inside it traps.
    if (i + 2 >= q.size()) {
      __builtin_trap();
    }
    uint32_t v = 0;
    switch (q[++i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
        if (!hexAt(q, i + 1, 2, v)) __builtin_trap();
        out += static_cast<char>(v);
        i += 2;
        break;
      case 'u':
      case 'U': {
        const size_t digits = q[i] == 'u' ? 4 : 8;
        // Code points past U+10FFFF and surrogates are refused, since appendUtf8 would turn them
        // into ill-formed bytes.
        if (!hexAt(q, i + 1, digits, v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) __builtin_trap();
        appendUtf8(out, v);
        i += digits;
        break;
      }
      default: __builtin_trap();
    }
  }
  return out;
}

void checkQuote(std::string_view in) {
  const std::string q = util::Quote(in);
  // Quote must give valid UTF-8 even for invalid input, and its output must hold no raw control
  // byte or DEL, so such bytes have to reach it as escapes that unquote turns back into the exact
  // input.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"' || !isValidUtf8(q)) {
    __builtin_trap();
  }
  for (const char c : q) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) {
      __builtin_trap();
    }
  }
  if (unquote(q) != in) {
    __builtin_trap();
  }
}

void checkJsonString(std::string_view in, util::JsonEscape mode) {
  // The leading "x" shows that AppendJsonString appends rather than overwrites. The parse runs
  // without exceptions, so malformed output fails is_string().
  std::string out = "x";
  util::AppendJsonString(out, in, mode);
  const auto parsed = nlohmann::json::parse(std::string_view(out).substr(1), nullptr, false);
  if (out[0] != 'x' || !parsed.is_string() || parsed.get<std::string>() != replaceInvalid(in)) {
    __builtin_trap();
  }
  // HTML-safe output may hold neither <, > and & nor the two raw three-byte sequences listed.
  if (mode == util::JsonEscape::kHtmlSafe &&
      (out.find_first_of("<>&") != std::string::npos || out.find("\xE2\x80\xA8") != std::string::npos ||
       out.find("\xE2\x80\xA9") != std::string::npos)) {
    __builtin_trap();
  }
}

void checkTrimSpace(std::string_view in) {
  const std::string_view t = util::TrimSpace(in);
  // The trimmed view must lie inside the input buffer and be stable under a second trim. It must
  // also not cut a valid UTF-8 input in the middle of a sequence.
  if (t.data() < in.data() || t.data() + t.size() > in.data() + in.size() || util::TrimSpace(t) != t ||
      (isValidUtf8(in) && !isValidUtf8(t))) {
    __builtin_trap();
  }
}

void checkDecodeUtf8(std::string_view in) {
  // Every byte offset is tried, not just sequence starts, so continuation bytes and truncated
  // tails reach DecodeUtf8. Code points are compared only when both sides agree a sequence is
  // there.
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t got = 0;
    uint32_t want = 0;
    const size_t n = util::DecodeUtf8(in.substr(i), got);
    if (n != wellFormed(in.substr(i), want) || (n != 0 && got != want)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkQuote(in);
  checkJsonString(in, util::JsonEscape::kPlain);
  checkJsonString(in, util::JsonEscape::kHtmlSafe);
  checkTrimSpace(in);
  checkDecodeUtf8(in);
  return 0;
}
