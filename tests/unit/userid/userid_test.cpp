/*
 * Tests that a user name resolves to its numeric user ID, and the lookups by name and by uid,
 * against a fake passwd file in a temporary directory. SetUp writes kPasswd before each test, and
 * lookup() hands Resolve a LookupFunc bound to that file. Only the last assertion uses the
 * system's own file.
 */
#include "userid/userid.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace korvid::userid {
namespace {

// Valid entries are mixed with lines a lookup must not match: a "+" entry, a line with no colons,
// an entry whose uid field is empty, a name with a leading blank and a second entry with uid 1000.
// The last line has no trailing newline, so the parser must still read the final entry.
const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "+nisuser::::::\n"
    "broken line\n"
    "alice:x:1000:1000:Alice Example,Room 1,,:/home/alice:/bin/sh\n"
    "nouid:x::100::/:/bin/false\n"
    " root:x:4242:0::/:\n"
    "dup:x:1000:1000:Second:/x:/bin/sh\n"
    "last:x:77:77:Last:/l:/bin/sh";

class UseridTest : public ::testing::Test {
 protected:
  void SetUp() override { passwd = tmp.Write("passwd", kPasswd); }
  // The lambda captures this and reads passwd when it is called, so it is valid only while the
  // fixture lives.
  LookupFunc lookup() {
    return [this](std::string_view n) { return LookupName(n, passwd); };
  }
  testutil::TempDir tmp;
  std::string passwd;
};

TEST_F(UseridTest, Resolve) {
  struct Case {
    const char* name;
    const char* want;   // user ID, or nullptr for an error
    const char* error;  // the error text
  };
  // Only the empty and the blanks-only names give the "no username" error. " root" and "root " are
  // looked up unchanged, so lookups do not trim names. "+nisuser" stays unknown although its line
  // exists. "nouid" is found but has an empty uid field, which gives its own error.
  const std::vector<Case> cases = {
      {"root", "0", ""},
      {"alice", "1000", ""},
      {"last", "77", ""},
      {" root", "4242", ""},  // looked up exactly as passed
      {"  ", nullptr, "cannot look up the user id: no username was provided"},
      {"", nullptr, "cannot look up the user id: no username was provided"},
      {"bob", nullptr, "failed to look up the user id of user \"bob\": unknown user bob"},
      {"root ", nullptr, "failed to look up the user id of user \"root \": unknown user root "},
      {"+nisuser", nullptr, "failed to look up the user id of user \"+nisuser\": unknown user +nisuser"},
      {"nouid", nullptr, "the operating system returned no user id for user \"nouid\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Resolve(c.name, lookup());
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(UseridTest, LookupsAndMissingFile) {
  auto alice = LookupName("alice", passwd);
  ASSERT_TRUE(alice.ok());
  EXPECT_EQ(alice->Home, "/home/alice");
  EXPECT_EQ(alice->DisplayName(), "Alice Example");
  auto byUid = LookupUid(1000, passwd);
  ASSERT_TRUE(byUid.ok());
  EXPECT_EQ(byUid->Name, "alice");  // the first entry wins
  EXPECT_EQ(LookupUid(5, passwd).error().Message(), "unknown userid 5");
  // The file does not exist; the ErrNotExist sentinel must still be reachable through whatever
  // Resolve wraps around it.
  auto missing = Resolve("root", [this](std::string_view n) { return LookupName(n, tmp / "nope"); });
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(util::Is(missing.error(), util::ErrNotExist));
  // The system's own file knows root.
  EXPECT_EQ(Resolve("root").value_or(""), "0");
}

}  // namespace
}  // namespace korvid::userid
