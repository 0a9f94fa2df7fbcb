/*
 * Checks three stacked file reader/writers. The plain one reads and writes files as they are. The
 * secure one, built on the plain one, refuses files whose mode is too wide. The locked one is
 * built on the secure one. Reads and writes pass through each layer, and a write through the top
 * layer resets the file's mode. Writes create no missing directories, CreateFile refuses an
 * existing file with EEXIST, and the locked layer's TryLock is exclusive even within one process.
 */
#include "files/rwriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "files/state_errors.h"
#include "testing/temp_dir.h"

namespace korvid::files {
namespace {

using testutil::TempDir;

TEST(ReadWritersTest, PlainReaderTakesAnyModeSecureReaderRefusesWideOnes) {
  TempDir dir;
  fileReadWriter plain;
  SecureFileReadWriter secure(plain);
  LockedFileReadWriter locked(secure);
  const FileInfo fi{dir / "f", 0600};
  ASSERT_TRUE(plain.WriteFile(fi, "one").ok());
  for (FileReadWiter* rw : {static_cast<FileReadWiter*>(&plain), static_cast<FileReadWiter*>(&secure),
                            static_cast<FileReadWiter*>(&locked)}) {
    auto got = rw->ReadFile(fi);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "one");
  }
  // Adding group and world read bits is enough for both checking layers to refuse the file with
  // ErrExcessivePerms, while the plain reader still accepts it.
  ASSERT_EQ(::chmod(fi.Name.c_str(), 0644), 0);
  EXPECT_TRUE(plain.ReadFile(fi).ok());
  for (FileReadWiter* rw : {static_cast<FileReadWiter*>(&secure), static_cast<FileReadWiter*>(&locked)}) {
    auto got = rw->ReadFile(fi);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(util::Is(got.error(), ErrExcessivePerms));
  }
  // Writes replace the file with the FileInfo's mode, through every layer.
  ASSERT_TRUE(locked.WriteFile(fi, "two").ok());
  struct stat st {};
  ASSERT_EQ(::stat(fi.Name.c_str(), &st), 0);
  // The file was 0644 before this write, so coming back as 0600 shows the write applies the
  // FileInfo's mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*secure.ReadFile(fi), "two");
}

TEST(ReadWritersTest, WritesCreateNoDirectoryAndCreateIsExclusive) {
  TempDir dir;
  fileReadWriter plain;
  const auto st = plain.WriteFile(FileInfo{dir / "missing/f", 0600}, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(util::Is(st.error(), util::ErrNotExist));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

  const FileInfo fi{dir / "id", 0600};
  ASSERT_TRUE(plain.CreateFile(fi, "first").ok());
  const auto again = plain.CreateFile(fi, "second");
  ASSERT_FALSE(again.ok());
  // An exclusive create fails with the raw EEXIST errno and keeps the first content.
  EXPECT_EQ(again.error().Errno(), EEXIST);
  EXPECT_EQ(*plain.ReadFile(fi), "first");
}

TEST(ReadWritersTest, LockedReaderWriterTakesTheExclusiveLock) {
  TempDir dir;
  fileReadWriter plain;
  SecureFileReadWriter secure(plain);
  LockedFileReadWriter locked(secure);
  const FileInfo fi{dir / "secret", 0600};
  auto first = locked.TryLock(fi);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->WriteAtomicLocked("x").ok());  // exclusive: may write
  // flock locks belong to the open file description, so a second open in
  // the same process conflicts just as another process would.
  auto second = locked.TryLock(fi);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(util::Is(second.error(), ErrBusy));
}

}  // namespace
}  // namespace korvid::files
