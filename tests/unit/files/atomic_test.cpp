/*
 * Unit tests for the state-file helpers TempPath, WriteAtomic, CreateExclusive, ReadStateFile and
 * EnsureParent. FailingOps stands in for WriteOps. It forwards each system call to the real one,
 * except for one chosen step that fails with a set errno. It also pins the pid and random parts so
 * the temporary name is known in advance. After every success or failure, the tests check that the
 * target holds either its old or its new content. They also check that no ".tmp-" name is left in
 * the directory and that modes and error messages are exactly as expected.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "files/state_errors.h"
#include "files/statefile.h"
#include "testing/temp_dir.h"

namespace korvid::files {
namespace {

using testutil::TempDir;

// Names in `dir` that contain ".tmp-".
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Matches any name containing ".tmp-", so leftovers are found whatever pid and random number
    // went into them.
    if (e.path().filename().string().find(".tmp-") != std::string::npos) {
      out.push_back(e.path().filename().string());
    }
  }
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky, so a regular
  // file 0100600 yields 0600. If stat fails, the expectation records the failure and the zeroed
  // struct yields 0.
  return st.st_mode & 07777;
}

// Real calls, except that one chosen step fails with `err`.
class FailingOps : public WriteOps {
 public:
  // kNone forwards everything. kShortWrites never fails but caps each write, which tests the
  // caller's retry loop. kLink only affects CreateExclusive's link step.
  enum Step { kNone, kOpen, kWrite, kShortWrites, kFsync, kClose, kRename, kLink };
  explicit FailingOps(Step step, int err = EIO) : step_(step), err_(err) {}
  int Open(const char* p, int f, mode_t m) const override { return step_ == kOpen ? fail() : WriteOps::Open(p, f, m); }
  ssize_t Write(int fd, const void* b, size_t n) const override {
    if (step_ == kWrite) {
      return fail();
    }
    // Writes are capped at 3 bytes, so the 30-byte text in ShortWritesAreCompleted needs 10 calls
    // and is complete only if WriteAtomic loops until all bytes are written.
    return WriteOps::Write(fd, b, step_ == kShortWrites ? std::min<size_t>(n, 3) : n);
  }
  int Fsync(int fd) const override {
    // Counts every call, including one that then fails. The member is mutable because all
    // overrides are const.
    ++fsyncs;
    return step_ == kFsync ? fail() : WriteOps::Fsync(fd);
  }
  int Close(int fd) const override {
    if (step_ == kClose) {
      // The real descriptor is closed before the failure is reported, so a kClose case does not
      // leak it while still returning -1 with errno set.
      WriteOps::Close(fd);
      return fail();
    }
    return WriteOps::Close(fd);
  }
  int Rename(const char* a, const char* b) const override { return step_ == kRename ? fail() : WriteOps::Rename(a, b); }
  int Link(const char* a, const char* b) const override { return step_ == kLink ? fail() : WriteOps::Link(a, b); }
  // With Pid 4242 and Random 99, TempPath yields path + ".tmp-4242-99", which the failure table
  // builds by hand.
  pid_t Pid() const override { return 4242; }
  uint64_t Random() const override { return 99; }
  mutable int fsyncs = 0;

 private:
  // Mimics a failing system call: errno is set to err_ (EIO by default) and -1 is returned, which
  // Write's ssize_t also receives.
  int fail() const {
    errno = err_;
    return -1;
  }
  Step step_;
  int err_;
};

// The suffix ".tmp-<pid>-<random>" is appended to the full path, so the temporary sits next to the
// target. The largest uint64_t is printed in full decimal, and relative paths are kept as given.
TEST(TempPathTest, SameDirectoryAndFixedForm) {
  EXPECT_EQ(TempPath("/s/.korvidhelper_secret", 12, 18446744073709551615ULL),
            "/s/.korvidhelper_secret.tmp-12-18446744073709551615");
  EXPECT_EQ(TempPath("../_bin/.korvidid", 1, 0), "../_bin/.korvidid.tmp-1-0");
}

TEST(WriteAtomicTest, ReplacesContentWithModeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.Write("state", "old content");
  ::chmod(path.c_str(), 0644);
  // With umask 0 the requested 0600 reaches the file unnarrowed. The old file's 0644 shows the
  // mode is replaced, not inherited.
  const mode_t oldMask = ::umask(0);
  const auto st = WriteAtomic(path, 0600, "new", true);
  ::umask(oldMask);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(TempDir::Read(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST(WriteAtomicTest, EveryFailureKeepsOldFileAndRemovesTemporary) {
  struct Case {
    FailingOps::Step step;
    const char* want;
  };
  // Each message reads "<step>: <operation> <tmp>: <strerror>"; only the rename case also names
  // the destination.
  const Case cases[] = {
      {FailingOps::kOpen, "open tmp: open {tmp}: Input/output error"},
      {FailingOps::kWrite, "write tmp: write {tmp}: Input/output error"},
      {FailingOps::kFsync, "fsync tmp: sync {tmp}: Input/output error"},
      {FailingOps::kClose, "close tmp: close {tmp}: Input/output error"},
      {FailingOps::kRename, "rename: rename {tmp} {path}: Input/output error"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("state", "old content");
    const std::string tmp = path + ".tmp-4242-99";
    const FailingOps ops(c.step);
    const auto st = WriteAtomic(path, 0600, "new content", true, ops);
    ASSERT_FALSE(st.ok());
    std::string want = c.want;
    // {tmp} appears in every expected message, and {path} only in the rename one.
    want.replace(want.find("{tmp}"), 5, tmp);
    if (auto p = want.find("{path}"); p != std::string::npos) {
      want.replace(p, 6, path);
    }
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_EQ(st.error().Errno(), EIO);
    // Even when the failure comes before or during the rename, the old content survives and the
    // temporary is gone.
    EXPECT_EQ(TempDir::Read(path), "old content") << want;
    EXPECT_TRUE(tempFiles(dir.path()).empty()) << want;
  }
}

TEST(WriteAtomicTest, ShortWritesAreCompleted) {
  TempDir dir;
  const std::string path = dir / "state";
  const FailingOps ops(FailingOps::kShortWrites);
  ASSERT_TRUE(WriteAtomic(path, 0600, "a longer text than three bytes", true, ops).ok());
  EXPECT_EQ(TempDir::Read(path), "a longer text than three bytes");
}

TEST(WriteAtomicTest, DurabilityDecidesOnFsync) {
  TempDir dir;
  const FailingOps durable(FailingOps::kNone);
  ASSERT_TRUE(WriteAtomic(dir / "a", 0600, "x", true, durable).ok());
  EXPECT_EQ(durable.fsyncs, 1);  // the directory is synced outside the seam
  const FailingOps fast(FailingOps::kNone);
  // With durability off, no fsync goes through the ops at all.
  ASSERT_TRUE(WriteAtomic(dir / "b", 0600, "x", false, fast).ok());
  EXPECT_EQ(fast.fsyncs, 0);
}

TEST(WriteAtomicTest, MissingDirectoryIsNotCreated) {
  TempDir dir;
  // The parent "missing" does not exist. WriteAtomic fails while opening the temporary, reports
  // ErrNotExist, and does not create the directory, which EnsureParent is for.
  const auto st = WriteAtomic(dir / "missing/state", 0600, "x", true);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(util::Is(st.error(), util::ErrNotExist));
  // rfind with position 0 returns 0 only when the message starts with the prefix.
  EXPECT_EQ(st.error().Message().rfind("open tmp: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(CreateExclusiveTest, FirstWriterWinsAndLaterOnesLeaveNothing) {
  TempDir dir;
  const std::string path = dir / "id";
  ASSERT_TRUE(CreateExclusive(path, 0600, "first", true).ok());
  // A second create on an existing path fails at link with EEXIST. The first content stays, and
  // the second call's temporary is removed.
  const auto second = CreateExclusive(path, 0600, "second", true);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Errno(), EEXIST);
  EXPECT_EQ(second.error().Message().rfind("link: link ", 0), 0u);
  EXPECT_EQ(TempDir::Read(path), "first");
  EXPECT_TRUE(tempFiles(dir.path()).empty());

  const FailingOps failWrite(FailingOps::kWrite);
  // A failed write on a fresh name leaves neither the target nor a temporary behind.
  ASSERT_FALSE(CreateExclusive(dir / "other", 0600, "x", true, failWrite).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST(ReadStateFileTest, PermissionBitsAgainstLimit) {
  struct Case {
    mode_t mode;
    bool ok;
  };
  // Against a 0600 limit, any permission bit outside it fails: 0640 adds group read, 0700 owner
  // execute, 0444 group and other read. The setuid bit in 04600 is not weighed against the limit.
  const Case cases[] = {{0600, true},  {0400, true},  {0200, true},  {0000, true},  {0640, false},
                        {0604, false}, {0644, false}, {0700, false}, {0444, false}, {04600, true}};
  TempDir dir;
  const std::string path = dir.Write("f", "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto got = ReadStateFile(path, 0600);
    if (c.ok) {
      // 0200 and 0000 are readable here only with root's override.
      if (::geteuid() == 0 || (c.mode & 0400) != 0) {
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(*got, "data");
      }
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(util::Is(got.error(), ErrExcessivePerms));
      EXPECT_EQ(got.error().Message(), "excessive permissions");
    }
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_TRUE(ReadStateFile(path).ok());  // no limit, no test
}

TEST(ReadStateFileTest, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  // A FIFO without a writer must not block the read.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open on a FIFO with no writer would exceed the two-second bound. Instead the file
  // type is rejected up front.
  const auto start = std::chrono::steady_clock::now();
  auto got = ReadStateFile(fifo, 0600);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "read " + fifo + ": not a regular file");

  // A directory is refused the same way even when no mode limit is given.
  auto dirRead = ReadStateFile(dir.path());
  ASSERT_FALSE(dirRead.ok());
  EXPECT_EQ(dirRead.error().Message(), "read " + dir.path() + ": not a regular file");

  const std::string huge = dir.Write("huge", "");
  // 64 << 20 is 67108864 bytes, a sparse file over the size cap, reported with EFBIG's "File too
  // large" text.
  ASSERT_EQ(::truncate(huge.c_str(), 64 << 20), 0);
  got = ReadStateFile(huge);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "read " + huge + ": File too large");

  const std::string limit = dir.Write("limit", "");
  // A file of exactly kMaxStateFileSize zero bytes is accepted, so the cap is inclusive.
  ASSERT_EQ(::truncate(limit.c_str(), kMaxStateFileSize), 0);
  got = ReadStateFile(limit);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), kMaxStateFileSize);

  got = ReadStateFile(dir / "missing");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(util::Is(got.error(), util::ErrNotExist));
  // A missing file fails at open, before any type check, and maps to ErrNotExist.
  EXPECT_EQ(got.error().Message(), "open " + (dir / "missing") + ": No such file or directory");
}

TEST(EnsureParentTest, CreatesEveryMissingDirectoryPrivately) {
  TempDir dir;
  // Every directory up to the last component is created with mode 0700, the file itself is not,
  // and a repeat call still succeeds.
  ASSERT_TRUE(EnsureParent(dir / "a/b/c/file").ok());
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(modeOf(dir / d), 0700u) << d;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/c/file"));
  EXPECT_TRUE(EnsureParent(dir / "a/b/c/file").ok());

  dir.Write("plain", "x");
  // A regular file where a directory is needed fails with ENOTDIR.
  const auto st = EnsureParent(dir / "plain/sub/file");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Errno(), ENOTDIR);
}

}  // namespace
}  // namespace korvid::files
