/*
 * Decodes UTF-8 one sequence at a time with DecodeUtf8, and every other helper is built on that
 * loop. Quote, AppendJsonString and ReplaceInvalidUtf8 walk the input, copying each valid sequence
 * as its original bytes and escaping or replacing the rest. TrimSpace decodes from both ends of
 * the text. The range tables behind isPrintable and isWhiteSpace decide what is escaped or
 * trimmed, and kHex supplies the lowercase digits for every escape. ToLower, and Sanitize through
 * it, change ASCII letters only.
 */
#include "util/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <iterator>

namespace korvid::util {

namespace {

// Digits indexed by a nibble value 0..15; every escape in this file goes through it, so all hex
// output is lowercase.
constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Eight digits, most significant first: U+1F600 gives \U0001f600.
void appendLongUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\U";
  for (int shift = 28; shift >= 0; shift -= 4) {
    out += kHex[(cp >> shift) & 0xF];
  }
}

// A closed interval; both first and last belong to it.
struct Range {
  uint32_t first;
  uint32_t last;
};

// Linear scan in which any hit returns true, so the order of the table and overlaps between ranges
// do not matter.
bool inRanges(uint32_t cp, const Range* begin, const Range* end) {
  for (const Range* r = begin; r != end; ++r) {
    if (cp >= r->first && cp <= r->last) {
      return true;
    }
  }
  return false;
}

// White space as the rest of the system's trimming understands it: the
// ASCII blanks and controls plus U+0085 and the Unicode space separators.
constexpr Range kWhiteSpace[] = {
    {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

bool isWhiteSpace(uint32_t cp) { return inRanges(cp, std::begin(kWhiteSpace), std::end(kWhiteSpace)); }

// Assigned characters that print nothing visible or move text around:
// controls, spaces other than the blank, line and paragraph separators,
// format characters (bidirectional overrides, zero-width characters, the
// byte order mark), private use and noncharacters. Unassigned code points
// are not known here and are kept.
constexpr Range kNonPrinting[] = {
    {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},     {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrintable(uint32_t cp) {
  if ((cp & 0xFFFE) == 0xFFFE) {  // U+FFFE, U+FFFF and their copies in every plane
    return false;
  }
  return !inRanges(cp, std::begin(kNonPrinting), std::end(kNonPrinting));
}

}  // namespace

// Reads s[0] without a size check, so callers must pass a non-empty view. The lead byte picks the
// length and its payload bits; for example, C3 A9 gives len 2 and cp (0x03 << 6) | 0x29 = 0xE9.
size_t DecodeUtf8(std::string_view s, uint32_t& cp) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1Fu;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0Fu;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid as a whole, and the callers then consume
  // only its first byte.
  if (s.size() < len) {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    // A byte that is not a continuation byte fails the whole sequence; that byte is left for the
    // caller's next decode.
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF, and
  // surrogates (ED A0 80 decodes to 0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

std::string Quote(std::string_view s) {
  std::string out;
  // Only a lower bound, because escapes make the result longer than the input.
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(s, cp);
    // Handles one invalid byte at a time: FF becomes \xff and decoding restarts at the next byte,
    // so a truncated E3 80 yields two escapes.
    if (n == 0) {
      const auto b = static_cast<uint8_t>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else if (!isPrintable(cp)) {
          if (cp < 0x10000) {
            appendUnicodeEscape(out, cp);
          } else {
            appendLongUnicodeEscape(out, cp);
          }
        } else {
          // Copies the original bytes instead of re-encoding cp; valid UTF-8 has only one
          // encoding, so the two agree.
          out.append(s.substr(0, n));
        }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

// No quoting or escaping, so an element containing a blank reads like two elements; an empty list
// gives [].
std::string FormatList(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

std::string QuoteList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const std::string& item : items) {
    quoted.push_back(Quote(item));
  }
  return FormatList(quoted);
}

Result<bool> ParseBool(std::string_view text) {
  // Matches are exact and case-sensitive, so tRUE and yes are both errors. The error quotes the
  // text with Quote, giving parsing "yes": invalid syntax.
  for (const std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      return true;
    }
  }
  for (const std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      return false;
    }
  }
  return Error(fmt::format("parsing {}: invalid syntax", Quote(text)));
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(s, cp);
    // Invalid UTF-8 stops trimming at the front, exactly as a non-space character does.
    if (n == 0 || !isWhiteSpace(cp)) {
      break;
    }
    s.remove_prefix(n);
  }
  // Every white-space character is one to three bytes long.
  while (!s.empty()) {
    size_t n = 1;
    // Counts trailing continuation bytes to find where the last character starts, at most 3 bytes
    // back. For a trailing U+3000 (E3 80 80), n ends at 3 and the decode from E3 covers exactly
    // those bytes.
    while (n < 3 && n < s.size() && (static_cast<uint8_t>(s[s.size() - n]) & 0xC0) == 0x80) {
      ++n;
    }
    uint32_t cp = 0;
    // The decoded length must equal n. A stray continuation byte, or a sequence longer than the
    // counted bytes, therefore ends the trimming instead of cutting a character apart.
    if (DecodeUtf8(s.substr(s.size() - n), cp) != n || !isWhiteSpace(cp)) {
      break;
    }
    s.remove_suffix(n);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Every byte of a multi-byte UTF-8 sequence lies outside 'A'..'Z', so non-ASCII text passes
    // through unchanged.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// TrimSpace returns a view into s, so ToLower makes the only copy.
std::string Sanitize(std::string_view s) { return ToLower(TrimSpace(s)); }

void AppendJsonString(std::string& out, std::string_view s, JsonEscape mode) {
  out += '"';
  while (!s.empty()) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(s, cp);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20) {
          appendUnicodeEscape(out, cp);
        } else if (mode == JsonEscape::kHtmlSafe &&
                   (cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029)) {
          appendUnicodeEscape(out, cp);
        } else {
          out.append(s.substr(0, n));
        }
    }
    s.remove_prefix(n);
  }
  out += '"';
}

std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(s, cp);
    if (n == 0) {
      // Appends the three UTF-8 bytes of U+FFFD once per invalid byte, so a truncated E3 80
      // becomes two replacement characters.
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace korvid::util
