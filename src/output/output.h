#pragma once

// Which authorized_keys entries the host itself allows for one login, and
// their text. For a certificate login the trusted user CA keys become
// cert-authority entries restricted to the authorized principal that matched.
// Every operation gives a new list; the stored lists are never changed.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/sshd_files.h"
#include "core/records.h"
#include "log/logger.h"

namespace korvid::output {

// The configuration values read here. A value counts as "none" only when
// it is exactly "none".
using Config = config::SshdFiles;

// How Output sees the local material of the login. A null principal means
// none.
class LocalDataProvider {
 public:
  virtual ~LocalDataProvider() = default;
  // GetAuthKeys() followed by GetAuthCAKeys(principal).
  virtual std::vector<core::KeyEntry> GetAllKeys(const core::PrincipalEntry* principal) const = 0;
  // The CA keys as cert-authority entries; none when TrustedUserCAkeys is "none".
  virtual std::vector<core::KeyEntry> GetAuthCAKeys(const core::PrincipalEntry* principal) const = 0;
  // File keys then input keys; only input keys when AuthorizedKeysFile is "none".
  virtual std::vector<core::KeyEntry> GetAuthKeys() const = 0;
  // The principals; none when AuthorizedPrincipalsFile is "none".
  virtual std::vector<core::PrincipalEntry> GetAuthPrincipals() const = 0;
  // Every stored key, whatever the configuration says: file keys, CA keys
  // (as read, not converted), input keys. What the server is told about.
  virtual std::vector<core::KeyEntry> GetStoredKeys() const = 0;
  // Stores the four lists; callers that keep no copy move them in.
  virtual void Init(std::vector<core::KeyEntry> inputAuthKeys, std::vector<core::KeyEntry> fileAuthKeys,
                    std::vector<core::KeyEntry> authCAKeys, std::vector<core::PrincipalEntry> authPrincipals) = 0;
  virtual bool IsAuthPrincipalsFileNone() const = 0;
};

class Output {
 public:
  // With its own local-data record reading `cfg`.
  Output(const Config& cfg, log::Logger& log);
  // With another provider (tests).
  Output(std::unique_ptr<LocalDataProvider> data, log::Logger& log);

  // Where Init stores the login's material.
  LocalDataProvider& Data() { return *data_; }

  // The entries to print for a login; `certPrincipals` are the
  // certificate's valid principals (empty for a plain key).
  std::vector<core::KeyEntry> ProcessKeys(bool isCert, const std::vector<std::string>& certPrincipals) const;

 private:
  std::unique_ptr<LocalDataProvider> data_;
  log::Logger& log_;
};

// One line per key (keys without a public key give none), each followed by
// "\n"; empty text when there are no lines.
std::string BuildOutput(const std::vector<core::KeyEntry>& keys);

// BuildOutput's text in pieces of about `chunk` bytes (a longer line is one
// piece of its own), each given to `sink` once full and none empty: the same
// bytes without the whole text in memory. Stops at the first piece `sink`
// refuses and returns false.
bool WriteOutput(const std::vector<core::KeyEntry>& keys, size_t chunk,
                 const std::function<bool(std::string_view)>& sink);

namespace detail {

class localData final : public LocalDataProvider {
 public:
  explicit localData(const output::Config& cfg) : Cfg(cfg) {}
  std::vector<core::KeyEntry> GetAllKeys(const core::PrincipalEntry* principal) const override;
  std::vector<core::KeyEntry> GetAuthCAKeys(const core::PrincipalEntry* principal) const override;
  std::vector<core::KeyEntry> GetAuthKeys() const override;
  std::vector<core::PrincipalEntry> GetAuthPrincipals() const override;
  std::vector<core::KeyEntry> GetStoredKeys() const override;
  void Init(std::vector<core::KeyEntry> inputAuthKeys, std::vector<core::KeyEntry> fileAuthKeys,
            std::vector<core::KeyEntry> authCAKeys, std::vector<core::PrincipalEntry> authPrincipals) override;
  bool IsAuthPrincipalsFileNone() const override;

  std::vector<core::KeyEntry> FileAuthKeys{};
  std::vector<core::KeyEntry> InputAuthKeys{};
  std::vector<core::KeyEntry> AuthCAKeys{};
  std::vector<core::PrincipalEntry> AuthPrincipals{};
  const output::Config& Cfg;
};

// Options, public key and comment joined by blanks; empty without a key.
std::string buildAuthKeyEntry(const core::KeyEntry& key);
// cert-authority entries for the CA keys of `keys`, up to the first CA key
// that carries options.
std::vector<core::KeyEntry> convertCAKeyToAuthKey(const core::PrincipalEntry* principal,
                                                  const std::vector<core::KeyEntry>& keys);
// principals="NAME" and the principal line's options other than
// cert-authority and principals=.
std::vector<std::string> getOptionsForPrincipal(const core::PrincipalEntry* principal);

}  // namespace detail
}  // namespace korvid::output
