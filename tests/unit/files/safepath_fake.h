#pragma once

// The real file system with the owner and permission bits of chosen paths
// replaced, so ownership cases run without creating accounts.

#include <map>
#include <string>

#include "files/safepath.h"
#include "util/path.h"

namespace korvid::testutil {

class OwnerOverrideOs final : public files::SafePathOs {
 public:
  struct Override {
    int uid = -1;   // -1: keep the real owner
    int perm = -1;  // -1: keep the real permission bits
  };
  std::map<std::string, Override> overrides;

  util::Result<util::UniqueFd> OpenRead(const std::string& path) override {
    auto fd = real().OpenRead(path);
    if (fd) {
      opened_[fd->get()] = path.starts_with("/") ? path : util::CleanPath(real().Getcwd().value_or("") + "/" + path);
    }
    return fd;
  }
  util::Result<struct stat> Fstat(int fd) override { return apply(real().Fstat(fd), opened_[fd]); }
  util::Result<struct stat> Stat(const std::string& path) override { return apply(real().Stat(path), path); }
  util::Result<struct stat> Lstat(const std::string& path) override { return apply(real().Lstat(path), path); }
  util::Result<std::string> Getcwd() override { return real().Getcwd(); }

 private:
  static files::SafePathOs& real() { return files::RealSafePathOs(); }
  util::Result<struct stat> apply(util::Result<struct stat> st, const std::string& path) {
    const auto it = overrides.find(path);
    if (st && it != overrides.end()) {
      if (it->second.uid >= 0) {
        st->st_uid = static_cast<uid_t>(it->second.uid);
      }
      if (it->second.perm >= 0) {
        st->st_mode = (st->st_mode & ~07777u) | static_cast<mode_t>(it->second.perm);
      }
    }
    return st;
  }
  std::map<int, std::string> opened_;
};

}  // namespace korvid::testutil
