/*
 * Tests how ParseFlags and FindFirstPositional read a command line against the accepted flag set
 * kAccepted. Each parameterised case gives an argument list, the values ParseFlags should store in
 * FlagValues.args and the positional arguments it should return. The error cases require both
 * functions to fail with the same message. Separate tests check three more things: only flags
 * actually present are marked Given, FindFirstPositional returns the index of the first non-flag
 * argument or -1, and the kFlags table is ordered by id with one value slot per row.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace korvid::cli {
namespace {

// A user text flag -u, a config text flag without short form, two booleans.
constexpr std::array kAccepted = {FlagId::kUser, FlagId::kConfigPath, FlagId::kDebug, FlagId::kCode};

// One expected outcome: the argument list, what the four parsed values should hold afterwards, and
// the positionals ParseFlags returns in order.
struct Case {
  std::vector<std::string_view> args;
  std::string user;
  std::string config;
  bool debug;
  bool code;
  std::vector<std::string> positionals;
};

std::string joined(const std::vector<std::string_view>& args) {
  std::string s;
  for (auto a : args) {
    // The space is added only once s holds text, so the first argument gets none; {"-u", "x"}
    // gives "-u x". An empty first argument leaves s empty, so the next one also gets no space.
    s += s.empty() ? "" : " ";
    s += a;
  }
  return s;
}

// Test names show the arguments instead of the parameter's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << joined(c.args); }

class ParseFlagsTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseFlagsTest, StoresValuesAndPositionals) {
  FlagValues v;
  auto result = ParseFlags(GetParam().args, kAccepted, v);
  // ASSERT rather than EXPECT, because neither the stored values nor *result mean anything after a
  // failed parse; the parser's own message is printed.
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(v.args.userName, GetParam().user);
  EXPECT_EQ(v.args.configPath, GetParam().config);
  EXPECT_EQ(v.args.debug, GetParam().debug);
  EXPECT_EQ(v.args.codeAuth, GetParam().code);
  // The success value is the list of positional arguments; the last two cases show that "--"
  // itself is not among them.
  EXPECT_EQ(*result, GetParam().positionals);
}

// Forms covered: a long flag with a separate value, and with "=", where only the first "=" splits,
// so "x=y" keeps its second; a short flag with a separate, attached or "="-joined value; a value
// taken even when it looks like a flag or "--"; booleans clustered; a cluster ending in a text
// flag that takes the rest of the argument or the next one; booleans set with =false, =0 or =True;
// a repeated flag keeping its last value; "--" ending flag parsing; a lone "-" as a positional;
// and an empty value.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseFlagsTest,
    ::testing::Values(
        Case{{"--user", "alice"}, "alice", "", false, false, {}},
        Case{{"--user=alice=x"}, "alice=x", "", false, false, {}}, Case{{"-u", "alice"}, "alice", "", false, false, {}},
        Case{{"-ualice"}, "alice", "", false, false, {}}, Case{{"-u=alice"}, "alice", "", false, false, {}},
        // A value is taken whatever it looks like.
        Case{{"-u", "-d"}, "-d", "", false, false, {}}, Case{{"--user", "--"}, "--", "", false, false, {}},
        Case{{"-dc"}, "", "", true, true, {}}, Case{{"-dualice"}, "alice", "", true, false, {}},
        Case{{"-du", "alice", "pos"}, "alice", "", true, false, {"pos"}},
        Case{{"--debug=false", "-d=0", "--code=True"}, "", "", false, true, {}},
        Case{{"-u", "a", "-u", "b"}, "b", "", false, false, {}},
        Case{{"x", "--", "-d", "--user"}, "", "", false, false, {"x", "-d", "--user"}},
        Case{{"-", "--config-path", ""}, "", "", false, false, {"-"}}));

struct ErrorCase {
  std::vector<std::string_view> args;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << joined(c.args); }

class ParseFlagsErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Both functions walk the same arguments, so each must fail and give the identical message.
TEST_P(ParseFlagsErrorTest, ReportsTheFault) {
  FlagValues v;
  auto result = ParseFlags(GetParam().args, kAccepted, v);
  ASSERT_FALSE(result.ok());
  // The walk that finds the command reports the same fault.
  const auto found = FindFirstPositional(GetParam().args, kAccepted);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Message(), GetParam().message);
  EXPECT_EQ(result.error().Message(), GetParam().message);
}

// An unknown long flag is named without its "=value". An unknown letter in a cluster is named
// together with the whole argument. A missing value names the long flag, or the letter and
// argument inside a cluster. A bad boolean names both spellings of the flag.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseFlagsErrorTest,
    ::testing::Values(ErrorCase{{"--bogus"}, "unknown flag: --bogus"},
                      ErrorCase{{"--bogus=1"}, "unknown flag: --bogus"},
                      ErrorCase{{"-dx"}, "unknown shorthand flag: 'x' in -dx"},
                      // A letter outside ASCII is named whole, never split inside its bytes.
                      ErrorCase{{"-\xC3\xA9"}, "unknown shorthand flag: '\xC3\xA9' in -\xC3\xA9"},
                      ErrorCase{{"-d\xE2\x82\xAC"}, "unknown shorthand flag: '\xE2\x82\xAC' in -d\xE2\x82\xAC"},
                      ErrorCase{{"-\xFF"}, "unknown shorthand flag: '\\xff' in -\xFF"},
                      ErrorCase{{"--user"}, "flag needs an argument: --user"},
                      ErrorCase{{"-du"}, "flag needs an argument: 'u' in -du"},
                      ErrorCase{
                          {"--debug=maybe"},
                          "invalid argument \"maybe\" for \"-d, --debug\" flag: parsing \"maybe\": invalid syntax"}));

// Given records presence, not value: "-d=false" marks debug as given while its value stays false.
TEST(ParseFlagsTest, MarksOnlyGivenFlagsGiven) {
  FlagValues v;
  ASSERT_TRUE(ParseFlags({"--config-path", "/etc/x", "-d=false"}, kAccepted, v).ok());
  EXPECT_TRUE(v.Given(FlagId::kConfigPath));
  EXPECT_TRUE(v.Given(FlagId::kDebug));
  EXPECT_FALSE(v.args.debug);
  EXPECT_FALSE(v.Given(FlagId::kUser));
  EXPECT_FALSE(v.Given(FlagId::kCode));
}

TEST(FindFirstPositionalTest, SkipsFlagsAndTheirValues) {
  // value_or(-99) turns an error into -99, so a failure cannot be mistaken for the -1 that means
  // no positional was found.
  const auto at = [](std::vector<std::string_view> args) { return FindFirstPositional(args, kAccepted).value_or(-99); };
  // "--config-path" consumes "authorize" as its value, so the first positional is "help" at index
  // 2.
  EXPECT_EQ(at({"--config-path", "authorize", "help"}), 2);
  EXPECT_EQ(at({"-d", "authorize"}), 1);
  EXPECT_EQ(at({"-du", "x", "authorize"}), 2);
  // An argument after "--" is not reported, so this gives -1 just like the empty list.
  EXPECT_EQ(at({"--", "authorize"}), -1);
  EXPECT_EQ(at({}), -1);
  // A flag it does not know might take a value, so the command cannot be
  // told apart: that is an error naming the flag.
  const auto unknown = FindFirstPositional({"--hostname", "bob", "authorize"}, kAccepted);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown flag: --hostname");
}

// Row i must carry id i, so kFlags can be indexed directly by a FlagId.
TEST(FlagTableTest, RowsAreInIdOrderWithOneSlotEach) {
  for (size_t i = 0; i < kFlags.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(kFlags[i].id), i) << kFlags[i].name;
    // Comparing the two null tests with != works as an exclusive or: exactly one of text and
    // boolean is set in each row.
    EXPECT_NE(kFlags[i].text == nullptr, kFlags[i].boolean == nullptr) << kFlags[i].name;
  }
}

}  // namespace
}  // namespace korvid::cli
