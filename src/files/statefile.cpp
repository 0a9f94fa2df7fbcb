/*
 * Defines the state-file sentinels and the primitives that read and replace small state files.
 * Both writers share writeTemp, which writes the data into a uniquely named file beside the target
 * and returns a TempFile that unlinks that name when destroyed; WriteAtomic then renames it over
 * the target, CreateExclusive hard-links it to the target, and only after success is the temporary
 * name given up. Every kernel call of a write goes through WriteOps so tests can fail any step.
 * Neither writer creates directories; EnsureParent does that separately.
 */
#include "files/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/fileinfo.h"
#include "files/random.h"
#include "files/state_errors.h"
#include "util/fd.h"
#include "util/file.h"

namespace korvid::files {

const util::Error ErrBusy = util::Error::Sentinel("lock busy");
const util::Error ErrMaxAttempts = util::Error::Sentinel("max attempts exceeded");
const util::Error ErrExcessivePerms = util::Error::Sentinel("excessive permissions");

util::Result<std::string> ReadStateFile(const std::string& path, std::optional<mode_t> maxMode) {
  if (maxMode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return util::Error::FromErrno(errno, "stat", path);
    }
    // Only the nine permission bits count. Example: maxMode 0600 and a 0644 file give 0644 & ~0600
    // = 0044, not zero, so ErrExcessivePerms; a 0400 file passes. The check stats the path and the
    // read then opens it again by path.
    if ((st.st_mode & 0777 & ~*maxMode) != 0) {
      return ErrExcessivePerms;
    }
  }
  return util::ReadWholeFile(path, kMaxStateFileSize);
}

int WriteOps::Open(const char* path, int flags, mode_t mode) const { return ::open(path, flags, mode); }
ssize_t WriteOps::Write(int fd, const void* buf, size_t n) const { return ::write(fd, buf, n); }
int WriteOps::Fsync(int fd) const { return ::fsync(fd); }
int WriteOps::Close(int fd) const { return ::close(fd); }
int WriteOps::Rename(const char* from, const char* to) const { return ::rename(from, to); }
int WriteOps::Link(const char* from, const char* to) const { return ::link(from, to); }
pid_t WriteOps::Pid() const { return ::getpid(); }
uint64_t WriteOps::Random() const { return FastRandom(); }

const WriteOps& RealWriteOps() {
  static const WriteOps ops;
  return ops;
}

// Example: "/var/lib/k/state", pid 42 and random 7 give "/var/lib/k/state.tmp-42-7"; pid and
// random keep concurrent writers from picking the same name.
std::string TempPath(std::string_view path, pid_t pid, uint64_t random) {
  std::string name(BaseName(path));
  name += ".tmp-" + std::to_string(pid) + "-" + std::to_string(random);
  return JoinPath(DirName(path), name);
}

namespace {

// A temporary file that removes itself unless it was committed.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  const std::string& path() const { return path_; }
  // Clearing the path is what stops the destructor's unlink once the data lives under its final
  // name.
  void Commit() { path_.clear(); }

 private:
  std::string path_;
};

util::Status writeAll(const WriteOps& ops, int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ops.Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return util::Error::FromErrno(errno, "write", path);
    }
    // A write that accepts nothing would otherwise loop forever, so it is reported as EIO.
    if (n == 0) {
      return util::Error::FromErrno(EIO, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return util::Ok();
}

// Writes `data` into a fresh temporary file next to `path` and closes it;
// the returned TempFile removes it unless the caller commits it.
util::Result<std::unique_ptr<TempFile>> writeTemp(const std::string& path, mode_t mode, std::string_view data,
                                                  bool durable, const WriteOps& ops) {
  const std::string tmpPath = TempPath(path, ops.Pid(), ops.Random());
  // O_EXCL and O_NOFOLLOW make an existing file or link at the temporary name fail the open
  // instead of being written through; the mode is still reduced by the process umask.
  const int raw = ops.Open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (raw < 0) {
    return util::Wrap(util::Error::FromErrno(errno, "open", tmpPath), "open tmp");
  }
  // Created right after the open, so every later failure return unlinks the half-written file.
  auto tmp = std::make_unique<TempFile>(tmpPath);
  util::UniqueFd fd(raw);
  if (auto st = writeAll(ops, fd.get(), data, tmpPath); !st) {
    return util::Wrap(st.error(), "write tmp");
  }
  if (durable && ops.Fsync(fd.get()) != 0) {
    return util::Wrap(util::Error::FromErrno(errno, "sync", tmpPath), "fsync tmp");
  }
  // release() hands the descriptor to Close, so UniqueFd does not close it a second time; a
  // failing close is reported because it can be the first sign of a lost write.
  if (ops.Close(fd.release()) != 0) {
    return util::Wrap(util::Error::FromErrno(errno, "close", tmpPath), "close tmp");
  }
  return tmp;
}

}  // namespace

util::Status WriteAtomic(const std::string& path, mode_t mode, std::string_view data, bool durable,
                         const WriteOps& ops) {
  auto tmp = writeTemp(path, mode, data, durable, ops);
  if (!tmp) {
    return tmp.error();
  }
  // On rename failure tmp goes out of scope and unlinks the temporary name, leaving path as it
  // was; on success Commit keeps the destructor from unlinking.
  if (ops.Rename((*tmp)->path().c_str(), path.c_str()) != 0) {
    return util::Wrap(util::Error::FromErrno(errno, "rename " + (*tmp)->path(), path), "rename");
  }
  (*tmp)->Commit();
  if (durable) {
    SyncDir(DirName(path));
  }
  return util::Ok();
}

util::Status CreateExclusive(const std::string& path, mode_t mode, std::string_view data, bool durable,
                             const WriteOps& ops) {
  auto tmp = writeTemp(path, mode, data, durable, ops);
  if (!tmp) {
    return tmp.error();
  }
  // link(2) fails when the target exists, so the first complete file wins
  // and later ones are discarded with their temporary names.
  if (ops.Link((*tmp)->path().c_str(), path.c_str()) != 0) {
    return util::Wrap(util::Error::FromErrno(errno, "link " + (*tmp)->path(), path), "link");
  }
  tmp->reset();  // removes the temporary name; the data stays under `path`
  if (durable) {
    SyncDir(DirName(path));
  }
  return util::Ok();
}

void SyncDir(const std::string& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) {
    (void)::fsync(fd.get());
  }
}

util::Status EnsureParent(std::string_view path) {
  const std::string dir = DirName(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? util::Ok() : util::Status(util::Error::FromErrno(ENOTDIR, "mkdir", dir));
  }
  // Create from the top down; an element that appears meanwhile (another
  // process creating the same tree) is fine.
  size_t pos = dir.front() == '/' ? 1 : 0;
  // Example: dir "/a/b/c" tries "/a", "/a/b", then "/a/b/c" (substr with npos takes the whole
  // string); a relative "x/y" starts at index 0 and tries "x", then "x/y".
  for (;;) {
    const size_t slash = dir.find('/', pos);
    const std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), kStateDirMode) != 0) {
      const int err = errno;
      // EEXIST is accepted only when the existing entry is a directory; a file in the way is
      // reported as ENOTDIR, and any other mkdir error as it came.
      if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return util::Error::FromErrno(err == EEXIST ? ENOTDIR : err, "mkdir", prefix);
      }
    }
    if (slash == std::string::npos) {
      return util::Ok();
    }
    pos = slash + 1;
  }
}

}  // namespace korvid::files
