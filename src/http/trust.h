#pragma once

// Whether the HTTPS companion may be executed: the rule sshd applies to an
// AuthorizedKeysCommand. The file must be a regular file owned by root and
// writable by nobody else; every directory above it must be owned by root
// and writable by nobody else. A test build may relax the directory walk
// (see TrustPolicy) because build trees often sit under /tmp.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvid::http {

struct FileStatus {
  uid_t Uid = 0;
  mode_t Mode = 0;
};

// The status queries the directory walk needs; a seam for tests.
class TrustFs {
 public:
  virtual ~TrustFs() = default;
  // stat(2) of `path` (symbolic links followed, as exec would).
  virtual util::Result<FileStatus> Stat(const std::string& path) = 0;
};

struct TrustPolicy {
  // Besides root, the owner accepted for the file and the directories in a
  // relaxed (test) build: the owner of the main binary.
  uid_t BinaryOwner = 0;
  // Test builds only: directories may also belong to BinaryOwner, and a
  // sticky directory (/tmp) may be writable by others.
  bool RelaxedDirs = false;
};

// Checks the opened companion file's status. Errors name `path` and the
// reason.
util::Status CheckCompanionFile(std::string_view path, const FileStatus& st, const TrustPolicy& policy);

// Checks `dir` (absolute, canonical) and every directory above it up to
// "/".
util::Status CheckCompanionDirs(TrustFs& fs, std::string_view dir, const TrustPolicy& policy);

}  // namespace korvid::http
