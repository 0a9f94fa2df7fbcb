#pragma once

// Whole-file reading and writing of state files. State files are small, so
// a read is bounded and refuses anything but a regular file: a FIFO or a
// huge file planted in place of a state file must not hang or exhaust a
// login. Every write goes through a temporary file in the same directory and
// a rename, so that a reader never sees a half-written file and a process
// killed mid-way never leaves an empty one.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvid::files {

// The largest state file that is read (a cached server answer is the largest
// legitimate one, a few kilobytes).
inline constexpr size_t kMaxStateFileSize = 1 << 20;

// Reads the whole regular file at `path` (symbolic links followed). With
// `maxMode`, a file whose permission bits go beyond it gives
// ErrExcessivePerms and nothing is read. Open failures (a missing file
// included) are the system's error, unwrapped.
util::Result<std::string> ReadStateFile(const std::string& path, std::optional<mode_t> maxMode = std::nullopt);

// The operating-system calls of a rewrite, so that every failure path can be
// driven in tests. The real implementation calls the kernel.
class WriteOps {
 public:
  virtual ~WriteOps() = default;
  virtual int Open(const char* path, int flags, mode_t mode) const;
  virtual ssize_t Write(int fd, const void* buf, size_t n) const;
  virtual int Fsync(int fd) const;
  virtual int Close(int fd) const;
  virtual int Rename(const char* from, const char* to) const;
  virtual int Link(const char* from, const char* to) const;
  virtual pid_t Pid() const;
  virtual uint64_t Random() const;
};
// The kernel's calls.
const WriteOps& RealWriteOps();

// The temporary name for a rewrite of `path`: "<base>.tmp-<pid>-<random>" in
// the same directory.
std::string TempPath(std::string_view path, pid_t pid, uint64_t random);

// Replaces `path` with `data`: temporary file created with `mode`, written,
// flushed (when `durable`), closed and renamed over `path`; then the
// directory is flushed (when `durable`, failures ignored). On failure the
// temporary file is removed and `path` is as it was. Errors: "open tmp: %w",
// "write tmp: %w", "fsync tmp: %w", "close tmp: %w", "rename: %w".
util::Status WriteAtomic(const std::string& path, mode_t mode, std::string_view data, bool durable,
                         const WriteOps& ops = RealWriteOps());

// Creates `path` holding `data` only if it does not exist yet, all at once:
// the content is written to a temporary file that is then hard-linked to
// `path`. When another process created it first the error carries EEXIST
// ("link: %w"); otherwise as WriteAtomic.
util::Status CreateExclusive(const std::string& path, mode_t mode, std::string_view data, bool durable,
                             const WriteOps& ops = RealWriteOps());

// Flushes the directory `dir` so that a rename or removal in it is durable.
// Failures are ignored: the change itself has been made.
void SyncDir(const std::string& dir);

// Creates the directory that contains `path` and its missing ancestors, each
// with mode 0700; an existing directory is success.
util::Status EnsureParent(std::string_view path);

}  // namespace korvid::files
