#include "cli/parser.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvid::cli {
namespace {

// A user text flag -u, a config text flag without short form, two booleans.
struct Flags {
  std::string user;
  std::string config;
  bool debug = false;
  bool code = false;
  ParsedFlag u{"user", 'u', false, &user, nullptr};
  ParsedFlag c{"config-path", 0, false, &config, nullptr};
  ParsedFlag d{"debug", 'd', true, nullptr, &debug};
  ParsedFlag k{"code", 'c', true, nullptr, &code};
  std::vector<ParsedFlag*> all() { return {&u, &c, &d, &k}; }
};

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
    s += s.empty() ? "" : " ";
    s += a;
  }
  return s;
}

// Test names show the arguments instead of the parameter's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << joined(c.args); }

class ParseFlagsTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseFlagsTest, StoresValuesAndPositionals) {
  Flags f;
  auto flags = f.all();
  auto result = ParseFlags(GetParam().args, flags);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(f.user, GetParam().user);
  EXPECT_EQ(f.config, GetParam().config);
  EXPECT_EQ(f.debug, GetParam().debug);
  EXPECT_EQ(f.code, GetParam().code);
  EXPECT_EQ(*result, GetParam().positionals);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseFlagsTest,
    ::testing::Values(Case{{"--user", "alice"}, "alice", "", false, false, {}},
                      Case{{"--user=alice=x"}, "alice=x", "", false, false, {}},
                      Case{{"-u", "alice"}, "alice", "", false, false, {}},
                      Case{{"-ualice"}, "alice", "", false, false, {}},
                      Case{{"-u=alice"}, "alice", "", false, false, {}},
                      // A value is taken whatever it looks like.
                      Case{{"-u", "-d"}, "-d", "", false, false, {}},
                      Case{{"--user", "--"}, "--", "", false, false, {}},
                      Case{{"-dc"}, "", "", true, true, {}},
                      Case{{"-dualice"}, "alice", "", true, false, {}},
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

TEST_P(ParseFlagsErrorTest, ReportsTheFault) {
  Flags f;
  auto flags = f.all();
  auto result = ParseFlags(GetParam().args, flags);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ParseFlagsErrorTest,
    ::testing::Values(ErrorCase{{"--bogus"}, "unknown flag: --bogus"},
                      ErrorCase{{"--bogus=1"}, "unknown flag: --bogus"},
                      ErrorCase{{"-dx"}, "unknown shorthand flag: 'x' in -dx"},
                      ErrorCase{{"--user"}, "flag needs an argument: --user"},
                      ErrorCase{{"-du"}, "flag needs an argument: 'u' in -du"},
                      ErrorCase{{"--debug=maybe"},
                                "invalid argument \"maybe\" for \"-d, --debug\" flag: parsing \"maybe\": invalid syntax"}));

TEST(ParseFlagsTest, MarksOnlyGivenFlagsChanged) {
  Flags f;
  auto flags = f.all();
  ASSERT_TRUE(ParseFlags({"--config-path", "/etc/x", "-d"}, flags).ok());
  EXPECT_TRUE(f.c.changed);
  EXPECT_TRUE(f.d.changed);
  EXPECT_FALSE(f.u.changed);
  EXPECT_FALSE(f.k.changed);
}

TEST(FindFirstPositionalTest, SkipsFlagsAndTheirValues) {
  Flags f;
  const auto flags = f.all();
  EXPECT_EQ(FindFirstPositional({"--config-path", "authorize", "help"}, flags), 2);
  EXPECT_EQ(FindFirstPositional({"-d", "authorize"}, flags), 1);
  EXPECT_EQ(FindFirstPositional({"-du", "x", "authorize"}, flags), 2);
  EXPECT_EQ(FindFirstPositional({"--unknown", "authorize"}, flags), 1);
  EXPECT_EQ(FindFirstPositional({"--", "authorize"}, flags), -1);
  EXPECT_EQ(FindFirstPositional({"--user"}, flags), -1);
  EXPECT_EQ(FindFirstPositional({}, flags), -1);
}

TEST(ParseBoolTest, AcceptsOnlyTheKnownSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseBool(t).value_or(false)) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBool(t).value_or(true)) << t;
  }
  for (const char* t : {"yes", "tRUE", "", " true"}) {
    EXPECT_FALSE(ParseBool(t).ok()) << t;
  }
}

}  // namespace
}  // namespace korvid::cli
