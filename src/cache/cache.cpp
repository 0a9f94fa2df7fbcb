/*
 * Stores and checks one cached authorization decision per account. Save hashes the user, key
 * fingerprint, key type and the three configured sshd file locations into a hex key. It formats
 * that key with the ttl, deny flag and output, and writes the text through the injected
 * reader-writer to the per-user path from buildFileInfo. Get rebuilds the same path and stats it
 * for the modification time, then reads and parses the entry. It answers ErrCacheMiss when the
 * entry is older than its ttl or its hash differs from one recomputed from the current arguments
 * and configuration.
 */
#include "cache/cache.h"

#include <nettle/sha2.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "files/statefile.h"
#include "util/text.h"

namespace korvid::cache {

const util::Error ErrCacheMiss = util::Error::Sentinel("cache miss");

namespace {

class systemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

// A refused name could leave the .cache directory or cut the path short at a NUL byte.
bool usableUserName(std::string_view user) {
  return !user.empty() && user != "." && user != ".." && user.find('/') == std::string_view::npos &&
         user.find('\0') == std::string_view::npos;
}

util::Error invalidUser(std::string_view user) {
  return util::Error("invalid user name for the cache: " + util::Quote(user));
}

}  // namespace

const Clock& SystemClock() {
  static const systemClock clock;
  return clock;
}

util::Result<files::FileInfo> buildFileInfo(std::string_view user) {
  if (!usableUserName(user)) {
    return invalidUser(user);
  }
  // For example, user "alice" gives ".cache/alice/korvid.cache", which files::BuildFileInfo then
  // resolves.
  std::string rel = ".cache/";
  rel += user;
  rel += "/korvid.cache";
  files::FileInfo fi = files::BuildFileInfo(rel);
  // A lost entry is only a miss, so the login path skips the fsyncs.
  fi.Durable = false;
  return fi;
}

// For example, hash "ab12", ttl 300, Deny true and an empty output give "ab12:300:1:none".
std::string buildCacheData(std::string_view hash, const core::AuthResult& result, int64_t ttl) {
  std::string out(hash);
  out += ':';
  out += std::to_string(ttl);
  out += result.Deny ? ":1:" : ":0:";
  out += result.Output.empty() ? std::string_view("none") : std::string_view(result.Output);
  return out;
}

// Traced: "+42" gives 42 and "-7" gives -7. "", "+", "+-7" and "12x" are syntax errors, and
// "9223372036854775808" is out of range.
util::Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  const auto syntax = [&] { return util::Error("parsing " + util::Quote(text) + ": invalid syntax"); };
  // from_chars takes a leading '-' itself; a second sign is a syntax error.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+')) {
    return syntax();
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) {
    return util::Error("parsing " + util::Quote(text) + ": value out of range");
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return syntax();
  }
  return value;
}

util::Result<CacheEntry> parseCacheData(std::string_view data) {
  if (data.empty()) {
    return util::Error("empty cache data");
  }
  // Only the first three colons split, so the output section keeps its own colons: "h:10:0:a:b"
  // gives output "a:b".
  std::string_view sections[4];
  std::string_view rest = data;
  for (int i = 0; i < 3; ++i) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      return util::Error("invalid cache data sections count");
    }
    sections[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  sections[3] = rest;
  auto ttl = parseInt64(sections[1]);
  if (!ttl) {
    return util::Wrap(ttl.error(), "invalid ttl value");
  }
  if (*ttl < 0) {
    return util::Error("invalid ttl value: must be non-negative");
  }
  CacheEntry e;
  e.Hash = std::string(sections[0]);
  e.Ttl = *ttl;
  // Any text other than "1" reads as allow.
  e.Result.Deny = sections[2] == "1";
  if (sections[3] != "none") {
    e.Result.Output = std::string(sections[3]);
  }
  return e;
}

Cache::Cache(files::FileReadWiter& readWriter, const Config& cfg, const Clock& clock)
    : readWriter_(readWriter), cfg_(cfg), clock_(clock) {}

// The parts are joined with ":" before hashing, so changing any of the three configured file
// locations makes every stored hash stop matching. The result is 64 lowercase hex characters.
std::string Cache::getAuthHash(std::string_view principal, std::string_view fingerprint,
                               std::string_view keytype) const {
  const std::string parts[] = {std::string(principal),    std::string(fingerprint), std::string(keytype),
                               cfg_.AuthorizedKeysFile(), cfg_.TrustedUserCAkeys(), cfg_.AuthorizedPrincipalsFile()};
  sha256_ctx ctx;
  sha256_init(&ctx);
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) {
      sha256_update(&ctx, 1, reinterpret_cast<const uint8_t*>(":"));
    }
    sha256_update(&ctx, parts[i].size(), reinterpret_cast<const uint8_t*>(parts[i].data()));
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (const uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0f];
  }
  return hex;
}

util::Status Cache::Save(std::string_view principal, std::string_view fingerprint, std::string_view keytype,
                         const core::AuthResult& result, int64_t ttl) {
  const std::string data = buildCacheData(getAuthHash(principal, fingerprint, keytype), result, ttl);
  auto fi = buildFileInfo(principal);
  if (!fi) {
    return fi.error();
  }
  struct stat st {};
  // Only a missing file leads to creating the parent directory; any other stat failure is left for
  // the write to report.
  if (::stat(fi->Name.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = files::EnsureParent(fi->Name); !made) {
      return util::Wrap(made.error(), "failed to create directory for cache file");
    }
  }
  return readWriter_.WriteFile(*fi, data);
}

util::Result<core::AuthResult> Cache::Get(std::string_view principal, std::string_view fingerprint,
                                          std::string_view keytype) {
  auto fi = buildFileInfo(principal);
  if (!fi) {
    // The reason is wrapped around ErrCacheMiss, so a caller matching the sentinel treats an
    // unusable name as a miss and still sees why.
    return util::Error::Wrapped("cache miss: " + fi.error().Message(), ErrCacheMiss);
  }
  struct stat st {};
  // The stat comes before the read because its modification time is the base for the freshness
  // check below.
  if (::stat(fi->Name.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return ErrCacheMiss;
    }
    return util::Error::FromErrno(errno, "stat", fi->Name);
  }
  auto data = readWriter_.ReadFile(*fi);
  if (!data) {
    return data.error();
  }
  auto entry = parseCacheData(*data);
  if (!entry) {
    return entry.error();
  }
  // Seconds and nanoseconds of the modification time, converted to a system_clock time point.
  const auto mtime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto age = clock_.Now() - mtime;
  // A lifetime too long to express in nanoseconds never runs out.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // For ttl 300, a file written 301 s ago is a miss and one written exactly 300 s ago is still a
  // hit.
  if (entry->Ttl <= kMaxSeconds && age > std::chrono::seconds(entry->Ttl)) {
    return ErrCacheMiss;
  }
  // A mismatch means another key or a changed configuration, and it counts as a miss rather than
  // an error.
  if (entry->Hash != getAuthHash(principal, fingerprint, keytype)) {
    return ErrCacheMiss;
  }
  return std::move(entry->Result);
}

}  // namespace korvid::cache
