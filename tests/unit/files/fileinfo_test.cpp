/*
 * Checks how file locations are built from a bare name. Only the exact value "dev" of the mode
 * environment variable selects the development directory; any other value, or none, selects the
 * fixed system directory. Every built entry gets mode 0600 and is durable. A guard object saves
 * the variable before a test changes it and puts it back afterwards, so tests do not leak state
 * into each other. The path helpers are checked for joining, for cleaning "." and ".." segments
 * and doubled slashes, and for splitting a path into directory and base.
 */
#include "files/fileinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "files/env.h"

namespace korvid::files {
namespace {

// Restores the "mode" variable after a test changes it.
class ModeVar {
 public:
  // Records the old value only if the variable exists, so the destructor can tell "was unset" from
  // "was set to an empty string" and restore the right one.
  ModeVar() {
    if (const char* m = std::getenv("mode")) {
      old_ = m;
      had_ = true;
    }
  }
  ~ModeVar() {
    if (had_) {
      ::setenv("mode", old_.c_str(), 1);
    } else {
      ::unsetenv("mode");
    }
  }
  // A nullptr removes the variable instead of setting it empty, because the cases below treat
  // unset and empty as different inputs.
  void Set(const char* v) const {
    if (v == nullptr) {
      ::unsetenv("mode");
    } else {
      ::setenv("mode", v, 1);
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

struct ModeCase {
  const char* value;  // nullptr: unset
  bool dev;
  const char* path;  // BuildFileInfo(".korvidid").Name
};

TEST(BuildFileInfoTest, DevelopmentModeOnlyForExactlyDev) {
  // Matching is exact and case-sensitive. Upper case, a leading or trailing space, an empty value
  // and a longer word all fall back to the system directory.
  const ModeCase cases[] = {
      {nullptr, false, "/var/opt/orvendal/keyfleet/.korvidid"},
      {"dev", true, "../_bin/.korvidid"},
      {"DEV", false, "/var/opt/orvendal/keyfleet/.korvidid"},
      {"dev ", false, "/var/opt/orvendal/keyfleet/.korvidid"},
      {" dev", false, "/var/opt/orvendal/keyfleet/.korvidid"},
      {"", false, "/var/opt/orvendal/keyfleet/.korvidid"},
      {"development", false, "/var/opt/orvendal/keyfleet/.korvidid"},
  };
  // One guard covers the whole loop. Each Set replaces the previous case's value, and the original
  // value is restored once when the test ends.
  ModeVar guard;
  for (const auto& c : cases) {
    guard.Set(c.value);
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(IsDev(), c.dev);
    const FileInfo fi = BuildFileInfo(".korvidid");
    EXPECT_EQ(fi.Name, c.path);
    EXPECT_EQ(fi.Mode, 0600u);
    EXPECT_TRUE(fi.Durable);
  }
}

TEST(BuildFileInfoTest, JoinsNestedNamesAndCleans) {
  ModeVar guard;
  guard.Set("dev");
  EXPECT_EQ(BuildFileInfo(".cache/alice/korvid.cache").Name, "../_bin/.cache/alice/korvid.cache");
  guard.Set(nullptr);
  // Doubled slashes and "." segments in the name disappear once it is joined to the system
  // directory.
  EXPECT_EQ(BuildFileInfo(".cache//alice/./korvid.cache").Name, "/var/opt/orvendal/keyfleet/.cache/alice/korvid.cache");
  EXPECT_EQ(BuildFileInfo(".korvidhelper_secret").Name, "/var/opt/orvendal/keyfleet/.korvidhelper_secret");
}

TEST(PathTest, JoinDirBase) {
  EXPECT_EQ(JoinPath("../_bin", ".korvidid"), "../_bin/.korvidid");
  EXPECT_EQ(JoinPath("/var/x/", "a"), "/var/x/a");
  EXPECT_EQ(JoinPath("", "a/b"), "a/b");
  // Cleaning happens after joining, so ".." segments can climb out of the name into the base. For
  // example, ../_bin plus .cache/../../x resolves to ../x.
  EXPECT_EQ(JoinPath("../_bin", ".cache/../../x"), "../x");
  EXPECT_EQ(DirName("/var/x/a"), "/var/x");
  // A bare name has the directory ".", and a file directly under the root keeps "/" as its
  // directory rather than an empty string.
  EXPECT_EQ(DirName("a"), ".");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(BaseName("/var/x/a"), "a");
  EXPECT_EQ(BaseName("a"), "a");
}

}  // namespace
}  // namespace korvid::files
