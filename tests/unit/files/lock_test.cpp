/*
 * Exercises advisory file locking across processes. TryLock creates a sibling ".lock" file,
 * creating missing parent directories with mode 0700. A second non-blocking attempt fails at once
 * with the busy error until the holder unlocks, exits or is killed. Forked children report their
 * outcome as exit codes, and pipes order the steps between the parent and a holder. The locked
 * operations (atomic write, read and remove of the data file) are checked for file modes,
 * directory creation and error text. A shared lock must refuse to write or remove, and a writer
 * killed at random moments must never leave a partial file.
 */
#include "files/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "files/state_errors.h"
#include "files/statefile.h"
#include "testing/proc.h"
#include "testing/temp_dir.h"

namespace korvid::files {
namespace {

using testutil::ForkChild;
using testutil::Pipe;
using testutil::TempDir;
using testutil::WaitChild;

// Distinct exit codes that a forked child uses to report what tryLockOnce saw. Any failure other
// than a plain busy one maps to kOther.
constexpr int kBusy = 10;
constexpr int kLocked = 11;
constexpr int kOther = 12;

// In a child: try the lock once and report how it went as exit status.
int tryLockOnce(const FileInfo& fi) {
  auto lock = TryLock(fi, false);
  if (lock.ok()) {
    return kLocked;
  }
  // Only the busy sentinel carrying exactly the message "lock busy" counts as busy. A wrapped busy
  // error with a longer message counts as kOther.
  return util::Is(lock.error(), ErrBusy) && lock.error().Message() == "lock busy" ? kBusy : kOther;
}

// Atomic writes stage their data in a file whose name contains ".tmp-". Finding such a file after
// a write means a temporary was left behind.
bool hasTempFile(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(FileLockTest, SecondProcessIsBusyAtOnceUntilTheHolderUnlocks) {
  TempDir dir;
  const FileInfo fi{dir / "state/secret", 0600};
  auto lock = TryLock(fi, false);
  ASSERT_TRUE(lock.ok()) << lock.error().Message();

  const auto start = std::chrono::steady_clock::now();
  // The attempt must fail without waiting, so the whole fork-and-wait has to finish in under a
  // second.
  EXPECT_EQ(WaitChild(ForkChild([&] { return tryLockOnce(fi); })), kBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  ASSERT_TRUE(lock->Unlock().ok());
  EXPECT_FALSE(lock->Held());
  // Unlock can be called again after the lock is released and still succeeds.
  EXPECT_TRUE(lock->Unlock().ok());  // second release: nothing to do
  EXPECT_EQ(WaitChild(ForkChild([&] { return tryLockOnce(fi); })), kLocked);

  // The lock file stays, empty and private; the directory was created 0700.
  struct stat st {};
  // The lock file is named after the data file with ".lock" appended, and it outlives the unlock.
  ASSERT_EQ(::stat((fi.Name + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileLockTest, LockOfAnExitedOrKilledHolderIsFree) {
  TempDir dir;
  const FileInfo fi{dir / "secret", 0600};
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "exited");
    Pipe ready;
    Pipe release;
    // The holder child exits or is killed without calling Unlock, so the test shows the lock is
    // freed by process death alone.
    const pid_t holder = ForkChild([&] {
      auto lock = TryLock(fi, false);
      if (!lock.ok()) {
        return kOther;
      }
      ready.Send();
      release.Receive();  // holds the lock until told, or killed
      return 0;           // exits without Unlock
    });
    ASSERT_GT(holder, 0);
    // Waiting for "ready" guarantees the holder owns the lock before the parent checks that the
    // lock is busy.
    ASSERT_TRUE(ready.Receive());
    EXPECT_EQ(tryLockOnce(fi), kBusy);
    if (kill) {
      ::kill(holder, SIGKILL);
      // WaitChild reports death by a signal as 128 plus the signal number.
      EXPECT_EQ(WaitChild(holder), 128 + SIGKILL);
    } else {
      release.Send();
      EXPECT_EQ(WaitChild(holder), 0);
    }
    auto lock = TryLock(fi, false);
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(lock->Unlock().ok());
  }
}

TEST(FileLockTest, LockFailures) {
  TempDir dir;
  dir.Write("file", "x");
  // A regular file where a parent directory should be makes the directory creation fail. Only the
  // message prefix is compared, because the rest depends on the path.
  auto lock = TryLock(FileInfo{dir / "file/sub/secret", 0600}, false);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Message().rfind("mkdir parent: mkdir ", 0), 0u) << lock.error().Message();

  dir.Mkdir("secret.lock");  // a directory cannot be opened read-write
  lock = TryLock(FileInfo{dir / "secret", 0600}, false);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Message(), "open lockfile: open " + (dir / "secret.lock") + ": Is a directory");
}

TEST(FileLockTest, SharedLockMayNeitherWriteNorRemove) {
  TempDir dir;
  const std::string path = dir.Write("secret", "old");
  // Takes a shared lock directly through lockInternal, bypassing TryLock.
  auto lock = lockInternal(FileInfo{path, 0600}, true, true);
  ASSERT_TRUE(lock.ok());
  auto st = lock->WriteAtomicLocked("new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "WriteAtomicLocked requires exclusive lock");
  st = lock->RemoveLocked();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "RemoveLocked requires exclusive lock");
  EXPECT_EQ(TempDir::Read(path), "old");
  // A second shared lock is compatible; an exclusive one is not.
  EXPECT_TRUE(lockInternal(FileInfo{path, 0600}, true, true).ok());
  // While this process holds two shared locks, the child's exclusive attempt reports busy.
  EXPECT_EQ(WaitChild(ForkChild([&] { return tryLockOnce(FileInfo{path, 0600}); })), kBusy);
}

TEST(FileLockTest, WriteReadRemoveUnderTheLock) {
  TempDir dir;
  const FileInfo fi{dir / "new/dir/secret", 0640};
  auto lock = TryLock(fi, false);
  ASSERT_TRUE(lock.ok());
  // The open lock descriptor is still held after its file is unlinked along with the directory.
  // The write then has to recreate both directory levels.
  std::filesystem::remove_all(dir / "new");  // the atomic write recreates it
  ASSERT_TRUE(lock->WriteAtomicLocked("content").ok());
  struct stat st {};
  ASSERT_EQ(::stat(fi.Name.c_str(), &st), 0);
  // Clearing the group and other write bits from 0640 leaves 0640, so the file's mode is expected
  // to come out as 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~0022u & 0777u);
  ASSERT_EQ(::stat((dir / "new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(hasTempFile(dir / "new/dir"));
  ASSERT_TRUE(lock->Unlock().ok());

  lock = TryLock(fi, false);
  ASSERT_TRUE(lock.ok());
  auto read = lock->ReadLocked();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "content");

  ASSERT_TRUE(lock->RemoveLocked().ok());
  EXPECT_FALSE(std::filesystem::exists(fi.Name));
  // RemoveLocked deletes only the data file; the lock file stays on disk.
  EXPECT_TRUE(std::filesystem::exists(fi.Name + ".lock"));

  read = lock->ReadLocked();
  ASSERT_FALSE(read.ok());
  // After removal, a read fails with an error that still matches the not-exist sentinel.
  EXPECT_TRUE(util::Is(read.error(), util::ErrNotExist));
  const auto removed = lock->RemoveLocked();
  ASSERT_FALSE(removed.ok());
  // A second remove fails with the system error text, wrapped first as "remove <path>" and then as
  // "remove data file".
  EXPECT_EQ(removed.error().Message(), "remove data file: remove " + fi.Name + ": No such file or directory");
  EXPECT_TRUE(util::Is(removed.error(), util::ErrNotExist));
}

TEST(FileLockTest, FailedRenameLeavesDataAndNoTemporary) {
  TempDir dir;
  // A non-empty directory in place of the data file makes rename(2) fail.
  const std::string data = dir.Mkdir("secret");
  dir.Write("secret/keep", "kept");
  auto lock = TryLock(FileInfo{data, 0600}, false);
  ASSERT_TRUE(lock.ok());
  const auto st = lock->WriteAtomicLocked("new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("rename: rename ", 0), 0u) << st.error().Message();
  EXPECT_EQ(TempDir::Read(dir / "secret/keep"), "kept");
  // The failed write leaves the directory's content untouched and removes its staged temporary
  // file.
  EXPECT_FALSE(hasTempFile(dir.path()));
}

// A writer killed at a random moment of a rewrite leaves the old file or the
// new file, and a reader running meanwhile never sees anything else.
TEST(FileLockTest, KilledWriterNeverLeavesAMixture) {
  TempDir dir;
  const FileInfo fi{dir / "secret", 0600};
  // Two 64 KiB payloads that differ in every byte, so any mixture of the two is detectable by
  // comparison.
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  ASSERT_TRUE(WriteAtomic(fi.Name, 0600, a, false).ok());
  // The fixed seed makes the sequence of kill moments the same on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    Pipe started;
    const pid_t writer = ForkChild([&] {
      auto lock = TryLock(fi, false);
      if (!lock.ok()) {
        return kOther;
      }
      started.Send();
      for (int i = 0;; ++i) {
        (void)lock->WriteAtomicLocked(i % 2 == 0 ? b : a);
      }
    });
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(started.Receive());
    // Each round lets the writer run for a random window of 0 to just under 20 ms before it is
    // killed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 20000);
    while (std::chrono::steady_clock::now() < until) {
      // While the writer alternates between the payloads, every read must equal one whole payload.
      auto seen = ReadStateFile(fi.Name);
      ASSERT_TRUE(seen.ok()) << seen.error().Message();
      ASSERT_TRUE(*seen == a || *seen == b) << "reader saw a mixture of " << seen->size() << " bytes";
    }
    ::kill(writer, SIGKILL);
    ASSERT_EQ(WaitChild(writer), 128 + SIGKILL);
    const std::string after = TempDir::Read(fi.Name);
    ASSERT_TRUE(after == a || after == b) << "round " << round << ": " << after.size() << " bytes";
    // The lock died with the writer.
    auto lock = TryLock(fi, false);
    // This lock lasts only until the end of the round, and the next round's writer needs the lock
    // to be free.
    ASSERT_TRUE(lock.ok());
  }
}

}  // namespace
}  // namespace korvid::files
