/*
 * Tests SshSecureFileReader. It reads a file only after checking the file and each directory from
 * it up to the home directory. The file must be a regular file and no path component may be a
 * symlink. Everything must be owned by root or the target user, the file must be readable by its
 * owner, nothing may be group- or world-writable, and the size must stay within a limit. An
 * OwnerOverrideOs seam fakes the owners and permission bits of real temporary files. Check
 * failures match ErrSecurityViolation; a missing file matches util::ErrNotExist instead.
 */
#include "files/safepath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files/safepath_fake.h"
#include "testing/temp_dir.h"

namespace korvid::files {
namespace {

using ::testing::HasSubstr;

// Arbitrary non-root uids: the target user and an unrelated owner.
constexpr int kUser = 1500;
constexpr int kOther = 1600;

// home (0755, the user's) / .ssh (0700) / authorized_keys (0600), under a
// temporary directory that the tests treat as "/"-owned by root and 0755.
class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.Mkdir("home");
    ssh = tmp.Mkdir("home/.ssh");
    file = tmp.Write("home/.ssh/authorized_keys", "content\n");
    ::chmod(home.c_str(), 0755);
    ::chmod(ssh.c_str(), 0700);
    ::chmod(file.c_str(), 0600);
    os.overrides[home] = {kUser, -1};
    os.overrides[ssh] = {kUser, -1};
    os.overrides[file] = {kUser, -1};
    // Everything above the home directory passes unless a case says otherwise.
    for (std::filesystem::path p = tmp.path(); p != p.parent_path(); p = p.parent_path()) {
      os.overrides[p.string()] = {0, 0755};
    }
    os.overrides["/"] = {0, 0755};
  }

  // A new reader is built for each call, taking the path, home directory, target uid and root-only
  // flag. Changes to os.overrides between calls therefore take effect.
  util::Result<std::string> read(const std::string& path, const std::string& homeDir, bool rootOnly = false) {
    SshSecureFileReader reader(os);
    return reader.ReadFile({path, homeDir, kUser, rootOnly});
  }

  testutil::TempDir tmp;
  testutil::OwnerOverrideOs os;
  std::string home, ssh, file;
};

TEST_F(SafePathTest, SafeFileIsRead) {
  auto got = read(file, home);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "content\n");
  // Above the home directory nothing is examined: a world-writable parent
  // does not matter when the walk stops at home.
  os.overrides[tmp.path()] = {kOther, 0777};
  EXPECT_TRUE(read(file, home).ok());
}

TEST_F(SafePathTest, Rejections) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool rootOnly;
    std::string message;
  };
  // The prefix is joined to each message with no space, matching the reader's output exactly.
  const std::string sv = "security violation:";
  const std::vector<Case> cases = {
      {"group-writable .ssh", [&] { os.overrides[ssh].perm = 0775; }, false,
       sv + "Permissions are too open for directory " + ssh + ": must not be group-writable or world-writable"},
      {".ssh of another user", [&] { os.overrides[ssh].uid = kOther; }, false,
       sv + "Bad ownership for file " + file + " (not root or target user)"},
      {"file of another user", [&] { os.overrides[file].uid = kOther; }, false,
       sv + "Bad ownership for file " + file + " (not root or target user)"},
      {"world-writable file", [&] { os.overrides[file].perm = 0602; }, false,
       sv + "Permissions are too open for file " + file + ": must not be group-writable or world-writable"},
      {"owner cannot read", [&] { os.overrides[file].perm = 0200; }, false,
       sv + "File " + file + " is not readable by owner (mode 0200)"},
      {"root-only, user's directory", [&] { os.overrides[file].uid = 0; }, true,
       sv + "Bad ownership for file " + file + " (not root)"},
      {"root-only walks above home",
       [&] {
         os.overrides[file].uid = 0;
         os.overrides[ssh].uid = 0;
         os.overrides[home].uid = 0;
         // The sticky bit does not excuse a world-writable directory. In root-only mode the walk
         // reaches this directory above home and rejects it.
         os.overrides[tmp.path()] = {0, 01777};
       },
       true,
       sv + "Permissions are too open for directory " + tmp.path() + ": must not be group-writable or world-writable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling SetUp again restores the baseline overrides, so every case starts from the same
    // state before applying its own change.
    SetUp();
    c.setup();
    auto got = read(file, home, c.rootOnly);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_TRUE(util::Is(got.error(), ErrSecurityViolation));
  }
}

TEST_F(SafePathTest, RootOwnedFilesAndRootOnlyMode) {
  // A root-owned file with group and world read bits passes, because only write bits count as too
  // open.
  os.overrides[file] = {0, 0644};
  EXPECT_TRUE(read(file, home).ok());
  os.overrides[ssh].uid = 0;
  os.overrides[home].uid = 0;
  // In root-only mode with an empty home directory, the checks run on root-owned entries and the
  // read succeeds.
  EXPECT_TRUE(read(file, "", true).ok());
}

TEST_F(SafePathTest, SymbolicLinks) {
  const std::string link = ssh + "/linked";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  auto got = read(link, home);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "security violation:Path " + link + " is a symlink");

  // A home directory that is a link gives no stop directory; the walk meets
  // the link itself.
  const std::string homeLink = tmp / "homelink";
  ASSERT_EQ(::symlink(home.c_str(), homeLink.c_str()), 0);
  // The link is used both in the path and as the home directory.
  auto viaHome = read(homeLink + "/.ssh/authorized_keys", homeLink);
  ASSERT_FALSE(viaHome.ok());
  EXPECT_EQ(viaHome.error().Message(), "security violation:Path " + homeLink + " is a symlink");
}

TEST_F(SafePathTest, FileTypesAndMissingFiles) {
  const std::string fifo = ssh + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = read(fifo, home);  // must not block waiting for a writer
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "security violation:" + fifo + " is not a regular file");

  // A directory given as the file fails the regular-file check.
  auto dir = read(ssh, home);
  ASSERT_FALSE(dir.ok());
  EXPECT_THAT(dir.error().Message(), HasSubstr(" is not a regular file"));

  auto missing = read(ssh + "/nope", home);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(util::Is(missing.error(), util::ErrNotExist));
  // A missing file is reported as not-exist, not as a security violation.
  EXPECT_FALSE(util::Is(missing.error(), ErrSecurityViolation));
}

TEST_F(SafePathTest, RelativePathsAreMadeAbsolute) {
  const std::string cwd = std::filesystem::current_path();
  // The relative path must be resolved against this working directory and cleaned. The
  // group-writable 0620 mode then makes the error name the absolute file path.
  std::filesystem::current_path(home);
  os.overrides[file].perm = 0620;
  auto got = read("./.ssh//authorized_keys", home);
  // The working directory is restored before any assertion, so a failure cannot leave it changed
  // for later tests.
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("for file " + file + ":"));
}

TEST_F(SafePathTest, RealModesWithoutTheSeam) {
  // With no seam, the real owners and modes are checked. The target uid is the current user, who
  // owns the temporary files.
  SshSecureFileReader reader;
  const int uid = static_cast<int>(::getuid());
  EXPECT_TRUE(reader.ReadFile({file, home, uid, false}).ok());
  ::chmod(ssh.c_str(), 0770);
  auto got = reader.ReadFile({file, home, uid, false});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("Permissions are too open for directory " + ssh));
  ::chmod(ssh.c_str(), 0700);
  ::chmod(file.c_str(), 0666);
  // A world-writable 0666 file is refused by the real checks too.
  EXPECT_FALSE(reader.ReadFile({file, home, uid, false}).ok());
}

TEST_F(SafePathTest, SizeIsBounded) {
  tmp.Write("home/.ssh/authorized_keys", std::string(5000, 'k'));
  // The second constructor argument is the byte limit. 5000 bytes exceed 4096 and are refused,
  // while a limit of exactly 5000 reads the whole file.
  SshSecureFileReader small(os, 4096);
  auto got = small.ReadFile({file, home, kUser, false});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "file " + file + " is larger than 4096 bytes");
  SshSecureFileReader enough(os, 5000);
  EXPECT_EQ(enough.ReadFile({file, home, kUser, false}).value_or("").size(), 5000u);
}

}  // namespace
}  // namespace korvid::files
