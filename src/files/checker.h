#pragma once

// Finds and reads, for the account being authorized, the files sshd itself
// would consult: the authorized keys files, the trusted user CA keys file and
// the authorized principals file. A file that is missing, rejected or
// unreadable is logged and left out; it never stops a login by itself.

#include <string>
#include <string_view>
#include <vector>

#include "config/sshd_files.h"
#include "core/records.h"
#include "files/safepath.h"
#include "log/logger.h"
#include "util/error.h"

namespace korvid::files {

// The configuration values the checker reads.
using AuthFilesConfig = config::SshdFiles;

// Used when AuthorizedKeysFile is empty.
inline constexpr std::string_view kDefaultAuthorizedKeysFile = ".ssh/authorized_keys .ssh/authorized_keys2";

class AuthorizeFileChecker {
 public:
  // `os` serves the status query that stamps each key with its file's
  // modification time and mode.
  AuthorizeFileChecker(const AuthFilesConfig& cfg, log::Logger& log, SecureFileReader& sfr,
                       SafePathOs& os = RealSafePathOs())
      : cfg_(cfg), log_(log), sfr_(sfr), os_(os) {}

  // Keys of every authorized keys file of the account, in template order and
  // line order within a file. Only a user ID that is not a decimal integer is
  // an error.
  util::Result<std::vector<core::KeyEntry>> GetAuthKeys(const std::string& userId, const std::string& user,
                                                        const std::string& home);

  // Keys of the trusted user CA keys file (root-owned all the way up), with
  // IsCAKey set. Never an error: problems are logged and give no keys.
  util::Result<std::vector<core::KeyEntry>> GetTrustedUserCAkeys();

  // Entries of the account's authorized principals file.
  util::Result<std::vector<core::PrincipalEntry>> GetAuthorizedPrincipals(const std::string& userId,
                                                                          const std::string& user,
                                                                          const std::string& home);

 private:
  const AuthFilesConfig& cfg_;
  log::Logger& log_;
  SecureFileReader& sfr_;
  SafePathOs& os_;
};

namespace detail {

// %u, then %h, then %U replaced; a relative result that does not climb above
// its start is joined to `h` and cleaned; anything else is kept as it is.
std::string expandPath(std::string_view path, std::string_view uId, std::string_view u, std::string_view h);

// Parses a keys file's content and stamps every key with `path`, the file's
// modification time in milliseconds and its mode text.
util::Result<std::vector<core::KeyEntry>> extractAuthorizedKeys(std::string_view fileBytes, const std::string& path,
                                                                log::Logger& log, SafePathOs& os);

// A decimal integer with an optional sign, as a user ID.
util::Result<int64_t> parseUserId(std::string_view text);

}  // namespace detail
}  // namespace korvid::files
