#pragma once

// The one cross-process lock: an flock(2) on "<data file>.lock". The kernel
// drops it when the descriptor closes, so a process killed while holding it
// (LoginGraceTime, a reboot) never leaves a stale lock. Only the holder of
// an exclusive lock replaces or removes the data file; readers take no lock
// and rely on the atomic rename.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "files/fileinfo.h"
#include "util/error.h"
#include "util/fd.h"

namespace korvid::files {

class FileLock;

// Acquires the lock guarding `fi`: parent directory created (0700), lock
// file opened or created (0600), flock'ed shared or exclusive, waiting or
// not. Errors: "mkdir parent: %w", "open lockfile: %w", ErrBusy itself
// (non-blocking and held elsewhere), "flock: %w".
util::Result<FileLock> lockInternal(const FileInfo& fi, bool shared, bool nonBlocking);

// lockInternal without waiting.
util::Result<FileLock> TryLock(const FileInfo& fi, bool shared);

// A held lock. Move-only; released by Unlock() or, as a last resort, when
// destroyed.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;  // closing the descriptor drops the flock

  // The whole data file, without a permission test; a missing file is the
  // system's not-found error, unwrapped.
  util::Result<std::string> ReadLocked() const;
  // Replaces the data file atomically with the lock's mode (exclusive lock
  // only: "WriteAtomicLocked requires exclusive lock"). A missing directory
  // is created; its failure is returned unchanged.
  util::Status WriteAtomicLocked(std::string_view data) const;
  // Removes the data file (exclusive lock only: "RemoveLocked requires
  // exclusive lock"); "remove data file: %w" on failure. The lock file stays.
  util::Status RemoveLocked() const;
  // Releases the lock: flock(LOCK_UN), then close, both always attempted;
  // gives the first failure. Releasing twice is a no-op.
  util::Status Unlock();

  bool Held() const { return lockFile_.valid(); }
  const std::string& DataPath() const { return dataPath_; }

 private:
  friend util::Result<FileLock> lockInternal(const FileInfo& fi, bool shared, bool nonBlocking);

  util::UniqueFd lockFile_;
  std::string dataPath_;
  mode_t mode_ = 0600;
  bool durable_ = true;
  bool shared_ = false;
};

}  // namespace korvid::files
