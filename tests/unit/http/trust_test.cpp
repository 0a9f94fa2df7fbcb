/*
 * Tests the pure trust rules. CheckCompanionFile judges one FileStatus against a TrustPolicy, and
 * CheckCompanionDirs walks a directory path upward through a TrustFs. FakeFs stands in for that
 * filesystem as a map, so each directory's owner and mode can be chosen. The policy pairs an owner
 * uid with the relaxed flag. The tables show that relaxation admits that uid and a sticky shared
 * directory, but never a file writable by group or others, nor a shared directory without the
 * sticky bit.
 */
#include "http/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

namespace korvid::http {
namespace {

// The uid that a relaxed policy accepts as owner besides root; kOwner + 1 stands for anyone else.
constexpr uid_t kOwner = 1000;

TEST(CompanionTrustTest, FileRule) {
  // Each row's FileStatus is {uid, mode}: an S_IF type bit plus permission bits, so 0775 adds
  // group write and 0757 adds write for others.
  const struct {
    const char* name;
    FileStatus st;
    bool relaxed;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"root 0755", {0, S_IFREG | 0755}, false, nullptr},
      {"root 0700", {0, S_IFREG | 0700}, false, nullptr},
      {"group-writable", {0, S_IFREG | 0775}, false, "https companion /x/c: writable by group or others"},
      {"world-writable", {0, S_IFREG | 0757}, true, "https companion /x/c: writable by group or others"},
      {"other owner", {kOwner, S_IFREG | 0755}, false, "https companion /x/c: owned by uid 1000, not by root"},
      {"binary's owner in a test build", {kOwner, S_IFREG | 0755}, true, nullptr},
      {"stranger in a test build",
       {kOwner + 1, S_IFREG | 0755},
       true,
       "https companion /x/c: owned by uid 1001, not by root"},
      {"directory", {0, S_IFDIR | 0755}, false, "https companion /x/c: not a regular file"},
  };
  // The fixed path /x/c lets the expected messages name it. Printing the row's name with each
  // failure locates the case.
  for (const auto& c : cases) {
    auto st = CheckCompanionFile("/x/c", c.st, TrustPolicy{kOwner, c.relaxed});
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

// Serves Stat from `entries` and records every path asked for, in order, so a test can check which
// directories the walk visited. An unknown path fails with ENOENT, as a real stat would.
class FakeFs final : public TrustFs {
 public:
  std::map<std::string, FileStatus> entries;
  std::vector<std::string> asked;
  util::Result<FileStatus> Stat(const std::string& path) override {
    asked.push_back(path);
    if (auto it = entries.find(path); it != entries.end()) {
      return it->second;
    }
    return util::Error::FromErrno(ENOENT, "stat", path);
  }
};

// Builds /, /tmp and /tmp/build with / fixed as root's 0755, so each case varies only the two
// lower levels.
FakeFs tree(FileStatus tmp, FileStatus build) {
  FakeFs fs;
  fs.entries["/"] = {0, S_IFDIR | 0755};
  fs.entries["/tmp"] = tmp;
  fs.entries["/tmp/build"] = build;
  return fs;
}

TEST(CompanionTrustTest, WalksEveryDirectoryUpToTheRoot) {
  FakeFs fs = tree({0, S_IFDIR | 0755}, {0, S_IFDIR | 0755});
  // The trailing slash is dropped. The walk asks for /tmp/build and then each parent up to and
  // including /.
  ASSERT_TRUE(CheckCompanionDirs(fs, "/tmp/build/", TrustPolicy{kOwner, false}).ok());
  EXPECT_EQ(fs.asked, (std::vector<std::string>{"/tmp/build", "/tmp", "/"}));
}

TEST(CompanionTrustTest, DirectoryRule) {
  // In 01777 the leading 1 is the sticky bit: a world-writable /tmp passes only when it is sticky
  // and checks are relaxed, while 0777 fails in every mode. The relaxed row also gives the build
  // directory to kOwner, showing that relaxation admits that owner for directories too.
  const struct {
    const char* name;
    FileStatus tmp;
    FileStatus build;
    bool relaxed;
    const char* error;
  } cases[] = {
      {"sticky /tmp refused when installed",
       {0, S_IFDIR | 01777},
       {0, S_IFDIR | 0755},
       false,
       "https companion directory /tmp: writable by group or others"},
      {"sticky /tmp accepted in a test build", {0, S_IFDIR | 01777}, {kOwner, S_IFDIR | 0755}, true, nullptr},
      {"shared non-sticky refused even in a test build",
       {0, S_IFDIR | 0777},
       {0, S_IFDIR | 0755},
       true,
       "https companion directory /tmp: writable by group or others"},
      {"group-writable build dir",
       {0, S_IFDIR | 0755},
       {0, S_IFDIR | 0775},
       false,
       "https companion directory /tmp/build: writable by group or others"},
      {"build dir of another user",
       {0, S_IFDIR | 0755},
       {kOwner, S_IFDIR | 0755},
       false,
       "https companion directory /tmp/build: owned by uid 1000, not by root"},
      {"not a directory",
       {0, S_IFDIR | 0755},
       {0, S_IFREG | 0755},
       false,
       "https companion directory /tmp/build: not a directory"},
  };
  // Every case walks /tmp/build, so an error names whichever of /tmp or /tmp/build broke the rule.
  for (const auto& c : cases) {
    FakeFs fs = tree(c.tmp, c.build);
    auto st = CheckCompanionDirs(fs, "/tmp/build", TrustPolicy{kOwner, c.relaxed});
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

// An empty FakeFs makes the stat of /gone fail, and the error keeps its ENOENT so util::Is can
// match ErrNotExist. A relative path is refused as well; its message is not pinned.
TEST(CompanionTrustTest, MissingDirectoryAndRelativePath) {
  FakeFs fs;
  auto missing = CheckCompanionDirs(fs, "/gone", TrustPolicy{});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(util::Is(missing.error(), util::ErrNotExist));
  EXPECT_FALSE(CheckCompanionDirs(fs, "relative/dir", TrustPolicy{}).ok());
}

}  // namespace
}  // namespace korvid::http
