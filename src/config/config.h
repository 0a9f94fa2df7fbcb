#pragma once

// Typed access to every configuration key of the program, with the
// trimming, normalising and fall-backs that each key needs.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/store.h"
#include "util/error.h"

namespace korvid::config {

// What `authorize` does when the server gives no decision.
enum class FailureMode { FailClosed = 0, FailOpen = 1 };

inline constexpr int64_t kDefaultHttpTimeoutSeconds = 10;

// Configuration key names, as written in the file.
namespace keys {
inline constexpr std::string_view kDebug = "debug";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kApiHost = "api-host";
inline constexpr std::string_view kProxyUrl = "proxy-url";
inline constexpr std::string_view kProxyCaTrust = "proxy-ca-trust";
inline constexpr std::string_view kCaTrust = "ca-trust";
inline constexpr std::string_view kDisableTlsRenegotiation = "disableTlsRenegotiation";
inline constexpr std::string_view kRetryMaxAttempts = "lock-file-retry-policy.max-attempts";
inline constexpr std::string_view kRetryIntervalMs = "lock-file-retry-policy.interval-milliseconds";
inline constexpr std::string_view kGracePeriod = "access-token.expiration-grace-period-seconds";
inline constexpr std::string_view kFailureMode = "failure_mode";
inline constexpr std::string_view kHttpTimeout = "http-timeout-seconds";
inline constexpr std::string_view kAuthorizedKeysFile = "AuthorizedKeysFile";
inline constexpr std::string_view kAuthorizedPrincipalsFile = "AuthorizedPrincipalsFile";
inline constexpr std::string_view kTrustedUserCAkeys = "TrustedUserCAkeys";
}  // namespace keys

// A stateless view of a Store (which must outlive it); every accessor
// reflects the store as it is now and none of them fails.
class Config {
 public:
  explicit Config(Store& store) : store_(store) {}

  // Installs the defaults of every key into the store.
  void SetDefaults();

  // `debug`: whether debug logging is on.
  bool IsDebug() const;
  // `log`, trimmed: the log file's path, empty for none.
  std::string LogFile() const;
  // `api-host`, trimmed and lower-cased.
  std::string ApiHost() const;
  // `proxy-url`, trimmed; empty for no proxy.
  std::string ProxyUrl() const;
  // `proxy-ca-trust`, trimmed: extra CA certificates (PEM) for the proxy.
  std::string ProxyCert() const;
  // `ca-trust`, trimmed: extra CA certificates (PEM) for the server.
  std::string ApiCert() const;
  // `disableTlsRenegotiation`: refuse renegotiation asked for by the server.
  bool DisableTlsRenegotiation() const;
  // The lock retry policy and the token grace period, passed on as stored:
  // no bound, no fall-back (0 and negative values reach the caller).
  int64_t RetryPolicyMaxAttempts() const;
  int64_t RetryPolicyIntervalMilliseconds() const;
  int64_t AccessTokenExpirationGracePeriodSeconds() const;
  // `failure_mode` lower-cased (not trimmed); anything unknown is FailOpen.
  config::FailureMode FailureMode() const;
  // `http-timeout-seconds` when above 0, else kDefaultHttpTimeoutSeconds.
  int64_t HttpTimeoutSeconds() const;
  // The sshd-style values, trimmed, letter case kept.
  std::string AuthorizedKeysFile() const;
  std::string AuthorizedPrincipalsFile() const;
  std::string TrustedUserCAkeys() const;

  // Checks the API host: "api-host is required" when empty, "HTTP is not
  // allowed for api-host, use HTTPS instead" for an http:// URL.
  util::Status ValidateConfig() const;

 private:
  Store& store_;
};

// The API host check behind ValidateConfig, on an already sanitised host.
util::Status ValidateApiHost(std::string_view host);

}  // namespace korvid::config
