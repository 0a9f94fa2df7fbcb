#pragma once

// The per-account decision cache. A login that repeats within the lifetime
// the server allowed is answered from ".cache/<user>/korvid.cache" without
// a network call. One entry per account: "<key hash>:<ttl>:<deny>:<output>"
// where the hash covers the user, the offered key and the configured
// key-file locations, and freshness is the file's modification time plus
// the ttl. This is the common login, so a hit costs one stat, one small
// read and one SHA-256.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/sshd_files.h"
#include "core/records.h"
#include "files/fileinfo.h"
#include "files/rwriter.h"
#include "util/error.h"

namespace korvid::cache {

// No usable entry.
extern const util::Error ErrCacheMiss;

// The configuration the lookup key covers.
using Config = config::SshdFiles;

// The current time; a seam for freshness tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};
// The system clock.
const Clock& SystemClock();

// A parsed entry.
struct CacheEntry {
  std::string Hash{};
  core::AuthResult Result{};
  int64_t Ttl = 0;
};

class Cache {
 public:
  // `readWriter` should test permissions on reading (SecureFileReadWriter).
  Cache(files::FileReadWiter& readWriter, const Config& cfg, const Clock& clock = SystemClock());

  // Replaces the user's entry. Errors: an unusable user name, "failed to
  // create directory for cache file: %w", the write failure unchanged.
  util::Status Save(std::string_view principal, std::string_view fingerprint, std::string_view keytype,
                    const core::AuthResult& result, int64_t ttl);
  // The stored decision if it is fresh and was made for this user, key and
  // configuration; ErrCacheMiss otherwise. Status, read and parse failures
  // are given back unchanged (ErrExcessivePerms for a too open file).
  util::Result<core::AuthResult> Get(std::string_view principal, std::string_view fingerprint,
                                     std::string_view keytype);

  // The lookup key's SHA-256, lowercase hex.
  std::string getAuthHash(std::string_view principal, std::string_view fingerprint, std::string_view keytype) const;

 private:
  files::FileReadWiter& readWriter_;
  const Config& cfg_;
  const Clock& clock_;
};

// The entry file of `user`. The name becomes a path element of a file that
// root writes, so "", ".", ".." and names with "/" or NUL are refused.
util::Result<files::FileInfo> buildFileInfo(std::string_view user);
// The entry text "%s:%d:%d:%s" ("none" for an empty output).
std::string buildCacheData(std::string_view hash, const core::AuthResult& result, int64_t ttl);
// Parses an entry text. Errors: "empty cache data", "invalid cache data
// sections count", "invalid ttl value: %w", "invalid ttl value: must be
// non-negative".
util::Result<CacheEntry> parseCacheData(std::string_view data);
// A signed decimal 64-bit integer with an optional sign, nothing else.
util::Result<int64_t> parseInt64(std::string_view text);

}  // namespace korvid::cache
