#pragma once

// sshd-style safe reading of files that ordinary users control (authorized
// keys and principals files, and the root-owned trusted CA keys file): the
// file must be a regular file whose path is not a symbolic link, owned by
// root or the target account, not writable by group or others and readable
// by its owner, and every directory above it up to the home directory (or
// "/") must pass the same owner and write checks.
//
// The file is opened with O_NONBLOCK and its type checked on the open
// descriptor before anything is read, so a FIFO put in place of the file
// cannot hang the login; at most kMaxUserFileBytes are read.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace korvid::files {

// "security violation": every rejection for ownership, type, permissions or
// symbolic links wraps it.
extern const util::Error ErrSecurityViolation;

// The most that is read of one user's file: far beyond any real
// authorized_keys file, small enough that a huge file cannot exhaust memory
// in the many login processes that may run at once.
inline constexpr size_t kMaxUserFileBytes = 16 * 1024 * 1024;

// One read request.
struct SshSecureFile {
  // As the caller built it; relative paths are resolved against the working
  // directory.
  std::string path{};
  // Home directory of the target account (where the directory walk stops);
  // may be empty.
  std::string homeDir{};
  // The only owner besides root that is accepted.
  int64_t userId = 0;
  // Only root may own the file and the directories above it.
  bool rootOnly = false;
};

// The operating-system calls the checks make, so that ownership cases can be
// tested without creating accounts.
class SafePathOs {
 public:
  virtual ~SafePathOs() = default;
  // open(2) for reading with O_CLOEXEC, O_NONBLOCK and O_NOCTTY.
  virtual util::Result<util::UniqueFd> OpenRead(const std::string& path) = 0;
  virtual util::Result<struct stat> Fstat(int fd) = 0;
  // Follows a final symbolic link.
  virtual util::Result<struct stat> Stat(const std::string& path) = 0;
  virtual util::Result<struct stat> Lstat(const std::string& path) = 0;
  // The current working directory.
  virtual util::Result<std::string> Getcwd() = 0;
};

// The real calls.
SafePathOs& RealSafePathOs();

// Reads a user's file after the safety checks.
class SecureFileReader {
 public:
  virtual ~SecureFileReader() = default;
  // The whole content, or the open error unchanged (missing file:
  // util::ErrNotExist), or a rejection wrapping ErrSecurityViolation, or a
  // read error.
  virtual util::Result<std::string> ReadFile(const SshSecureFile& file) = 0;
};

class SshSecureFileReader final : public SecureFileReader {
 public:
  explicit SshSecureFileReader(SafePathOs& os = RealSafePathOs(), size_t maxBytes = kMaxUserFileBytes)
      : os_(os), maxBytes_(maxBytes) {}
  util::Result<std::string> ReadFile(const SshSecureFile& file) override;

 private:
  SafePathOs& os_;
  size_t maxBytes_;
};

// Checks an already opened file (`fd`, opened from `file`) and the
// directories above it.
util::Status SafePathFD(SafePathOs& os, int fd, const std::string& file, const std::string& pwDir, int64_t uid,
                        bool rootOnly);

namespace detail {

// The checks proper, on the status `stp` of the opened file `name`.
util::Status checkPathIsSafe(SafePathOs& os, const std::string& name, const struct stat& stp, const std::string& pwDir,
                             int64_t uid, bool rootOnly);

// Absolute (joined to the working directory), lexically cleaned form of `p`,
// after checking that this path is not a symbolic link.
util::Result<std::string> canonicalPath(SafePathOs& os, const std::string& p);

// "security violation:<detail>", wrapping ErrSecurityViolation.
util::Error wrapError(std::string_view detail);

}  // namespace detail
}  // namespace korvid::files
