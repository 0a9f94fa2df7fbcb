/*
 * Implements the sshd-style checks on top of the SafePathOs calls, so tests can replace every
 * system call. ReadFile opens the file, runs SafePathFD on the open descriptor and only then
 * reads, so type, owner and mode are judged on the object that will be read. checkPathIsSafe
 * canonicalizes the name, rejects a symbolic link, checks the file itself, then climbs parent by
 * parent until the home directory or "/". Each policy rejection is built by wrapError, so callers
 * can match ErrSecurityViolation.
 */
#include "files/safepath.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "util/path.h"

namespace korvid::files {

const util::Error ErrSecurityViolation = util::Error::Sentinel("security violation");

namespace {

class RealOs final : public SafePathOs {
 public:
  util::Result<util::UniqueFd> OpenRead(const std::string& path) override {
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      return util::Error::FromErrno(errno, "open", path);
    }
    return util::UniqueFd(fd);
  }
  util::Result<struct stat> Fstat(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return util::Error::FromErrno(errno, "fstat");
    }
    return st;
  }
  util::Result<struct stat> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return util::Error::FromErrno(errno, "stat", path);
    }
    return st;
  }
  util::Result<struct stat> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return util::Error::FromErrno(errno, "lstat", path);
    }
    return st;
  }
  util::Result<std::string> Getcwd() override {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return util::Error::FromErrno(errno, "getcwd");
    }
    return std::string(buf);
  }
};

bool groupOrOtherWritable(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Lexical parent of a cleaned absolute path: "/home/u/.ssh" gives "/home/u", "/home" gives "/"
// because its slash is at index 0, and "/" gives "/" again, which is what ends the directory walk.
std::string parentDir(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    return "/";
  }
  return p.substr(0, slash);
}

// With rootOnly only uid 0 passes; otherwise uid 0 or the target uid passes.
util::Status checkOwnership(const struct stat& st, int64_t uid, const std::string& canon, bool rootOnly) {
  if (rootOnly) {
    if (st.st_uid != 0) {
      return detail::wrapError(fmt::format("Bad ownership for file {} (not root)", canon));
    }
  } else if (st.st_uid != 0 && static_cast<int64_t>(st.st_uid) != uid) {
    return detail::wrapError(fmt::format("Bad ownership for file {} (not root or target user)", canon));
  }
  return util::Ok();
}

util::Result<struct stat> checkPathIsSymLink(SafePathOs& os, const std::string& path) {
  auto st = os.Lstat(path);
  if (!st) {
    return st.error();
  }
  if (S_ISLNK(st->st_mode)) {
    return detail::wrapError(fmt::format("Path {} is a symlink", path));
  }
  return st;
}

}  // namespace

SafePathOs& RealSafePathOs() {
  static RealOs os;
  return os;
}

namespace detail {

// Produces for example "security violation:Path /tmp/k is a symlink", with no space after the
// colon, while util::Is still matches ErrSecurityViolation.
util::Error wrapError(std::string_view detailText) {
  return util::Error::Wrapped(fmt::format("{}:{}", ErrSecurityViolation.Message(), detailText), ErrSecurityViolation);
}

// For "keys" with working directory "/home/u" this joins "/home/u/keys" and cleans it; only the
// final path is lstat-ed here, and the walk in checkPathIsSafe covers its parents.
util::Result<std::string> canonicalPath(SafePathOs& os, const std::string& p) {
  std::string abs = p;
  if (p.empty() || p[0] != '/') {
    auto cwd = os.Getcwd();
    if (!cwd) {
      return cwd.error();
    }
    abs = *cwd + "/" + p;
  }
  std::string canon = util::CleanPath(abs);
  auto st = checkPathIsSymLink(os, canon);
  if (!st) {
    return st.error();
  }
  return canon;
}

// Checks run in a fixed order: path not a symbolic link, regular file, owner, no group or other
// write bit, owner read bit, then each ancestor directory. The file checks use stp from the opened
// descriptor; the directory checks lstat each path.
util::Status checkPathIsSafe(SafePathOs& os, const std::string& name, const struct stat& stp, const std::string& pwDir,
                             int64_t uid, bool rootOnly) {
  auto canon = canonicalPath(os, name);
  if (!canon) {
    return canon.error();
  }
  std::string stopDir;
  // The home directory bounds the walk only for user files; with rootOnly the walk always goes up
  // to "/".
  if (!rootOnly && !pwDir.empty()) {
    // A home directory that is missing or a symbolic link gives no stop
    // directory: the walk then goes up to "/" and meets the link itself.
    if (auto home = canonicalPath(os, pwDir)) {
      stopDir = *home;
    }
  }
  if (!S_ISREG(stp.st_mode)) {
    return wrapError(fmt::format("{} is not a regular file", *canon));
  }
  if (auto st = checkOwnership(stp, uid, *canon, rootOnly); !st) {
    return st;
  }
  if (groupOrOtherWritable(stp)) {
    return wrapError(
        fmt::format("Permissions are too open for file {}: must not be group-writable or world-writable", *canon));
  }
  if ((stp.st_mode & S_IRUSR) == 0) {
    return wrapError(fmt::format("File {} is not readable by owner (mode 0{:o})", *canon, stp.st_mode & 0777));
  }
  // Example: canon "/home/u/.ssh/authorized_keys" with stopDir "/home/u" checks "/home/u/.ssh",
  // then "/home/u", and stops; with no stopDir it goes on to "/home" and "/".
  std::string current = *canon;
  for (;;) {
    current = parentDir(current);
    auto st = checkPathIsSymLink(os, current);
    if (!st) {
      return st.error();
    }
    if (!S_ISDIR(st->st_mode)) {
      return wrapError(fmt::format("Invalid path: component {} is not a directory", current));
    }
    if (auto own = checkOwnership(*st, uid, *canon, rootOnly); !own) {
      return own;
    }
    if (groupOrOtherWritable(*st)) {
      return wrapError(fmt::format(
          "Permissions are too open for directory {}: must not be group-writable or world-writable", current));
    }
    // The stop directory has itself passed the owner and write checks before this return, so a
    // group-writable home directory fails the file.
    if ((!stopDir.empty() && current == stopDir) || current == "/") {
      return util::Ok();
    }
  }
}

}  // namespace detail

util::Status SafePathFD(SafePathOs& os, int fd, const std::string& file, const std::string& pwDir, int64_t uid,
                        bool rootOnly) {
  auto st = os.Fstat(fd);
  if (!st) {
    return util::Error::Wrapped(fmt::format("cannot stat file {}: {}", file, st.error().Message()), st.error());
  }
  return detail::checkPathIsSafe(os, file, *st, pwDir, uid, rootOnly);
}

util::Result<std::string> SshSecureFileReader::ReadFile(const SshSecureFile& file) {
  auto fd = os_.OpenRead(file.path);
  if (!fd) {
    return fd.error();
  }
  if (auto safe = SafePathFD(os_, fd->get(), file.path, file.homeDir, file.userId, file.rootOnly); !safe) {
    return safe.error();
  }
  // One buffer of the file's size (plus one byte to see the end) instead of
  // a growing one: large buffers are fresh mappings, and every page touched
  // again is a page fault on a path that runs on every login.
  const auto st = os_.Fstat(fd->get());
  const size_t hint = st && st->st_size > 0 ? static_cast<size_t>(st->st_size) : 0;
  // Example with maxBytes_ of 16 MiB: a 100-byte file gets 101 bytes, the first read returns 100,
  // the next returns 0 and the string is cut to 100. A 20 MiB file gets maxBytes_+1 bytes, fills
  // them and is rejected; a failed or zero fstat starts at one byte and doubles.
  std::string out(std::min(hint, maxBytes_) + 1, '\0');
  size_t used = 0;
  for (;;) {
    // Growth stops at maxBytes_+1, so a buffer full at that size proves the file holds more than
    // maxBytes_ bytes.
    if (used == out.size()) {
      if (out.size() > maxBytes_) {
        return util::Error(fmt::format("file {} is larger than {} bytes", file.path, maxBytes_));
      }
      out.resize(std::min(out.size() * 2, maxBytes_ + 1));
    }
    const ssize_t n = ::read(fd->get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return util::Error::FromErrno(errno, "read", file.path);
    }
    if (n == 0) {
      out.resize(used);
      return out;
    }
    used += static_cast<size_t>(n);
  }
}

}  // namespace korvid::files
