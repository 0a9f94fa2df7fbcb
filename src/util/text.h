#pragma once

// Small text helpers shared by every component: the renderings that the
// program's messages use for quoted texts and lists, white-space trimming and
// the JSON string escaping shared by the records and the log file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvid::util {

// Length of the valid UTF-8 sequence at the start of `s` (which must not be
// empty), with its code point in `cp`; 0 when the bytes there are not valid
// UTF-8 (overlong forms, surrogates and code points above U+10FFFF).
size_t DecodeUtf8(std::string_view s, uint32_t& cp);

// Double-quoted text with special characters escaped: backslash and quote,
// \a \b \f \n \r \t \v, other ASCII control bytes, DEL and each byte of
// invalid UTF-8 as \xNN; other non-printing characters (C1 controls, spaces
// other than the blank, U+2028/U+2029, format characters such as U+200B or
// U+202E, private use, noncharacters) as \uNNNN, or \UNNNNNNNN above U+FFFF.
// Printable UTF-8 is kept.
std::string Quote(std::string_view s);

// "[a b c]": the elements separated by blanks inside square brackets.
std::string FormatList(const std::vector<std::string>& items);

// "[\"a\" \"b\"]": like FormatList with every element quoted by Quote().
std::string QuoteList(const std::vector<std::string>& items);

// Removes leading and trailing white space: blank, \t, \n, \v, \f, \r,
// U+0085 and the Unicode space, line and paragraph separators (U+00A0,
// U+2000..U+200A, U+2028, U+3000, ...). Invalid UTF-8 stops the trimming.
std::string_view TrimSpace(std::string_view s);

// The one boolean truth table of the program (flags and configuration):
// 1 t T TRUE true True, 0 f F FALSE false False; anything else is the error
// "parsing \"x\": invalid syntax".
Result<bool> ParseBool(std::string_view text);

// ASCII lower case: configuration keys, the API host and the failure mode
// are compared in this form (ARCHITECTURE.md says why ASCII is enough).
std::string ToLower(std::string_view s);

// Trims white space, then lower-cases: the normal form of the API host.
std::string Sanitize(std::string_view s);

// How AppendJsonString escapes beyond what JSON requires.
enum class JsonEscape {
  // Only what JSON needs: quote, backslash, control characters.
  kPlain,
  // Also "<", ">", "&", U+2028 and U+2029, so the text is safe to embed in
  // HTML and JavaScript.
  kHtmlSafe,
};

// Appends `s` to `out` as a JSON string literal (with the quotes). \n \r \t
// use their short forms, other control characters \u00xx with lowercase hex;
// each invalid UTF-8 byte becomes \ufffd.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape mode);

// `s` with every byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

}  // namespace korvid::util
