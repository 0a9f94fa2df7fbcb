/*
 * Tests the text helpers. Quote escapes text into a double-quoted literal, and FormatList and
 * QuoteList build bracketed lists. TrimSpace trims Unicode-aware white space, ToLower and Sanitize
 * lowercase ASCII letters, AppendJsonString escapes in plain or HTML-safe mode, and ParseBool
 * reads the accepted spellings.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace korvid::util {
namespace {

TEST(QuoteTest, EscapesSpecialCharactersAndKeepsPrintableText) {
  const struct {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "alice", R"("alice")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote kept", "it's", R"("it's")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control bytes and DEL", std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"truncated sequence byte by byte", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"printable multi-byte kept", "ключ é € 日本 😀", "\"ключ é € 日本 😀\""},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"line and paragraph separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"byte order mark", "\uFEFF", R"("\ufeff")"},
      {"spaces other than the blank", "\u00A0\u2003\u3000", R"("\u00a0\u2003\u3000")"},
      {"format characters", "\u00AD\u200B\u202E\u2066", R"("\u00ad\u200b\u202e\u2066")"},
      {"private use", "\uE000", R"("\ue000")"},
      {"noncharacter", "\uFFFF", R"("\uffff")"},
      {"non-printing above the BMP", "\U000E0001\U000F0000", R"("\U000e0001\U000f0000")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.name;
  }
}

TEST(ListTest, FormatsBracketedBlankSeparatedLists) {
  // FormatList joins elements with one blank inside brackets and does not quote them, so an empty
  // element vanishes: {""} gives "[]", and {"a", "", "b c"} gives two blanks between a and b.
  // QuoteList quotes and escapes each element, so empty elements and embedded blanks stay visible.
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({""}), "[]");
  EXPECT_EQ(FormatList({"/var/opt/orvendal/keyfleet"}), "[/var/opt/orvendal/keyfleet]");
  EXPECT_EQ(FormatList({"a", "", "b c"}), "[a  b c]");

  EXPECT_EQ(QuoteList({}), "[]");
  EXPECT_EQ(QuoteList({""}), R"([""])");
  EXPECT_EQ(QuoteList({"/etc", "a\"b\n"}), R"(["/etc" "a\"b\n"])");
}

// TrimSpace removes ASCII white space and Unicode spaces such as NBSP, U+3000, U+2028 and U+0085
// from both ends only. It keeps NUL, zero-width space, and bytes of malformed sequences, which
// stop the trim.
TEST(TrimSpaceTest, RemovesWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\ta\t\nb\r\n", "a\t\nb"},
      {"x", "x"},
      {std::string("\0a\0", 3), std::string("\0a\0", 3)},  // NUL is not white space
      {"\u00A0\u3000host\u2028\u0085", "host"},
      {"\u2003 \u00A0", ""},
      {"\u00A0é\u00A0", "é"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"a\xc2", "a\xc2"},                  // a truncated sequence is kept
      {"\xa0z", "\xa0z"},                  // so is a lone continuation byte
  };
  for (const auto& c : cases) {
    // The input is quoted in the failure message so that invisible characters can be read.
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  }
}

TEST(SanitizeTest, TrimsThenLowersAsciiLetters) {
  EXPECT_EQ(ToLower("KeyFleet.Example-01:8443"), "keyfleet.example-01:8443");
  // Sanitize trims before lowercasing, so the surrounding blanks and the newline are gone, and
  // blanks-only input gives "".
  EXPECT_EQ(Sanitize("  API.Example.COM\n"), "api.example.com");
  EXPECT_EQ(Sanitize("\t\t"), "");
  EXPECT_EQ(Sanitize("Ünï"), "Ünï");  // only ASCII letters change (see ARCHITECTURE.md)
}

TEST(AppendJsonStringTest, EscapesPerMode) {
  const struct {
    const char* name;
    std::string in;
    const char* plain;
    const char* htmlSafe;
  } cases[] = {
      {"empty", "", R"("")", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short forms", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"other controls lower-case hex", std::string("\x00\x08\x0c\x1f", 4), R"("\u0000\u0008\u000c\u001f")",
       R"("\u0000\u0008\u000c\u001f")"},
      {"DEL kept", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"html characters", "<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"separators", "\u2028\u2029", "\"\u2028\u2029\"", R"("\u2028\u2029")"},
      {"invalid bytes", "a\xff\xc3(\xed\xa0\x80", R"("a\ufffd\ufffd(\ufffd\ufffd\ufffd")",
       R"("a\ufffd\ufffd(\ufffd\ufffd\ufffd")"},
      {"multi-byte kept", "é€😀", "\"é€😀\"", "\"é€😀\""},
      {"slash and single quote kept", "a/b'c", R"("a/b'c")", R"("a/b'c")"},
  };
  for (const auto& c : cases) {
    // plain starts as "x" to prove that AppendJsonString appends to the buffer rather than
    // overwriting it.
    std::string plain = "x";
    AppendJsonString(plain, c.in, JsonEscape::kPlain);
    EXPECT_EQ(plain, std::string("x") + c.plain) << c.name;
    std::string html;
    AppendJsonString(html, c.in, JsonEscape::kHtmlSafe);
    EXPECT_EQ(html, c.htmlSafe) << c.name;
  }
}

// Each value has exactly six accepted spellings. Mixed case such as "tRUE", "yes", the empty
// string and a leading blank all fail.
TEST(ParseBoolTest, AcceptsOnlyTheKnownSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // value_or(false) makes a parse error fail the check instead of passing silently.
    EXPECT_TRUE(ParseBool(t).value_or(false)) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBool(t).value_or(true)) << t;
  }
  for (const char* t : {"yes", "tRUE", "", " true"}) {
    ASSERT_FALSE(ParseBool(t).ok()) << t;
  }
  EXPECT_EQ(ParseBool("yes").error().Message(), "parsing \"yes\": invalid syntax");
}

}  // namespace
}  // namespace korvid::util
