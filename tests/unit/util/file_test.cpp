/*
 * Tests ReadWholeFile on real files in a temporary directory. It checks that the size bound is
 * inclusive and that a file over it fails. It also checks that a missing file matches ErrNotExist
 * and that a FIFO or a directory is refused.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "testing/temp_dir.h"

namespace korvid::util {
namespace {

TEST(ReadWholeFileTest, ReadsRegularFilesWithinTheBound) {
  testutil::TempDir dir;
  const std::string small = dir.Write("small", "abc\n");
  // "abc\n" is four bytes, so a bound of 4 is met exactly.
  auto ok = ReadWholeFile(small, 4);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, "abc\n");

  auto empty = ReadWholeFile(dir.Write("empty", ""), 4);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  // Exactly at the bound.
  auto full = ReadWholeFile(dir.Write("full", "abcd"), 4);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, "abcd");

  // The same four-byte file with bound 3 fails with EFBIG instead of returning a truncated prefix.
  const auto big = ReadWholeFile(small, 3);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Errno(), EFBIG);

  const auto missing = ReadWholeFile(dir / "missing", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  // A FIFO must neither hang the read nor pass for an empty file.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto pipe = ReadWholeFile(fifo, 10);
  ASSERT_FALSE(pipe.ok());
  // The error for a non-regular file is "read", the path and a fixed text, with no system error
  // text.
  EXPECT_EQ(pipe.error().Message(), "read " + fifo + ": not a regular file");

  const auto directory = ReadWholeFile(dir.path(), 10);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Message(), "read " + dir.path() + ": not a regular file");
}

}  // namespace
}  // namespace korvid::util
