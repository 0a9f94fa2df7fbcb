#pragma once

// The three sshd-style settings (AuthorizedKeysFile, AuthorizedPrincipalsFile,
// TrustedUserCAkeys) as the components that read them see them. The file
// checker, the output composition and the cache key all read exactly these
// three, so they share this one interface; config::Config stands behind it.

#include <string>

namespace korvid::config {

class SshdFiles {
 public:
  virtual ~SshdFiles() = default;
  // Each value trimmed of white space, letter case kept.
  virtual std::string AuthorizedKeysFile() const = 0;
  virtual std::string AuthorizedPrincipalsFile() const = 0;
  virtual std::string TrustedUserCAkeys() const = 0;
};

}  // namespace korvid::config
