/*
 * Implements the flock-based lock: lockInternal opens "<data>.lock" and locks it, and the FileLock
 * it returns carries the data path, mode and durability. The write and remove methods refuse a
 * shared lock, and Unlock releases the descriptor.
 */
#include "files/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "files/state_errors.h"
#include "files/statefile.h"

namespace korvid::files {

util::Result<FileLock> lockInternal(const FileInfo& fi, bool shared, bool nonBlocking) {
  if (auto st = EnsureParent(fi.Name); !st) {
    return util::Wrap(st.error(), "mkdir parent");
  }
  const std::string lockPath = fi.Name + ".lock";
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
  util::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return util::Wrap(util::Error::FromErrno(errno, "open", lockPath), "open lockfile");
  }
  const int op = (shared ? LOCK_SH : LOCK_EX) | (nonBlocking ? LOCK_NB : 0);
  int rc = 0;
  // flock is retried if a signal interrupts the wait.
  do {
    rc = ::flock(fd.get(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (nonBlocking && errno == EWOULDBLOCK) {
      // ErrBusy is returned unwrapped so that callers can compare it directly.
      return ErrBusy;
    }
    return util::Wrap(util::Error::FromErrno(errno, "flock", lockPath), "flock");
  }
  // The FileInfo settings are kept so that later writes use the file's own mode and durability.
  FileLock lock;
  lock.lockFile_ = std::move(fd);
  lock.dataPath_ = fi.Name;
  lock.mode_ = fi.Mode;
  lock.durable_ = fi.Durable;
  lock.shared_ = shared;
  return lock;
}

util::Result<FileLock> TryLock(const FileInfo& fi, bool shared) { return lockInternal(fi, shared, true); }

util::Result<std::string> FileLock::ReadLocked() const { return ReadStateFile(dataPath_); }

util::Status FileLock::WriteAtomicLocked(std::string_view data) const {
  if (shared_) {
    return util::Error("WriteAtomicLocked requires exclusive lock");
  }
  if (auto st = EnsureParent(dataPath_); !st) {
    return st;
  }
  return WriteAtomic(dataPath_, mode_, data, durable_);
}

util::Status FileLock::RemoveLocked() const {
  if (shared_) {
    return util::Error("RemoveLocked requires exclusive lock");
  }
  if (::unlink(dataPath_.c_str()) != 0) {
    return util::Wrap(util::Error::FromErrno(errno, "remove", dataPath_), "remove data file");
  }
  // The directory is synced so the unlink persists. The outcome of this sync is not reported.
  SyncDir(DirName(dataPath_));
  return util::Ok();
}

util::Status FileLock::Unlock() {
  if (!lockFile_.valid()) {
    return util::Ok();
  }
  std::optional<util::Error> failure;
  if (::flock(lockFile_.get(), LOCK_UN) != 0) {
    failure = util::Error::FromErrno(errno, "unlock", dataPath_ + ".lock");
  }
  // After release() the lock no longer reports a valid descriptor, so a second Unlock returns Ok.
  // A close error is kept only when unlocking succeeded.
  if (::close(lockFile_.release()) != 0 && !failure) {
    failure = util::Error::FromErrno(errno, "close", dataPath_ + ".lock");
  }
  if (failure) {
    return *failure;
  }
  return util::Ok();
}

}  // namespace korvid::files
