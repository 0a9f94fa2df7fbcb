/*
 * Decides whether the companion executable and each directory above it may be trusted: each must
 * be owned by root, or in relaxed mode by the running program's owner, and not writable by group
 * or others. Directories are read through TrustFs, and the walk stops with the first failure.
 */
#include "http/trust.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace korvid::http {

namespace {

bool ownerAllowed(uid_t uid, const TrustPolicy& policy) {
  return uid == 0 || (policy.RelaxedDirs && uid == policy.BinaryOwner);
}

}  // namespace

util::Status CheckCompanionFile(std::string_view path, const FileStatus& st, const TrustPolicy& policy) {
  if (!S_ISREG(st.Mode)) {
    return util::Error(fmt::format("https companion {}: not a regular file", path));
  }
  if (!ownerAllowed(st.Uid, policy)) {
    return util::Error(fmt::format("https companion {}: owned by uid {}, not by root", path, st.Uid));
  }
  if ((st.Mode & (S_IWGRP | S_IWOTH)) != 0) {
    return util::Error(fmt::format("https companion {}: writable by group or others", path));
  }
  return util::Ok();
}

util::Status CheckCompanionDirs(TrustFs& fs, std::string_view dir, const TrustPolicy& policy) {
  if (dir.empty() || dir.front() != '/') {
    return util::Error(fmt::format("https companion directory {}: not an absolute path", dir));
  }
  std::string current(dir);
  // Trailing slashes go but "/" stays: "/opt/k/" becomes "/opt/k".
  while (current.size() > 1 && current.back() == '/') {
    current.pop_back();
  }
  for (;;) {
    auto st = fs.Stat(current);
    if (!st) {
      return util::Wrap(st.error(), fmt::format("https companion directory {}", current));
    }
    if (!S_ISDIR(st->Mode)) {
      return util::Error(fmt::format("https companion directory {}: not a directory", current));
    }
    if (!ownerAllowed(st->Uid, policy)) {
      return util::Error(fmt::format("https companion directory {}: owned by uid {}, not by root", current, st->Uid));
    }
    // Relaxed mode accepts a group- or world-writable directory only with the sticky bit set, such
    // as a mode-1777 temporary directory.
    const bool sharedSticky = policy.RelaxedDirs && (st->Mode & S_ISVTX) != 0;
    if ((st->Mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedSticky) {
      return util::Error(fmt::format("https companion directory {}: writable by group or others", current));
    }
    if (current == "/") {
      return util::Ok();
    }
    // Walks upward, "/opt/k" to "/opt" to "/" (a slash at 0 keeps one character), and succeeds
    // once "/" passes.
    const size_t slash = current.rfind('/');
    current.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace korvid::http
