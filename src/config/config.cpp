/*
 * Typed accessors over a Store, one per configuration key. SetDefaults installs a default for
 * every key in the store's default layer. Each accessor reads its key afresh on every call, so
 * flags set and files read later show through. Text values are trimmed, the failure mode is
 * matched against a fixed table, and the HTTP timeout falls back to kDefaultHttpTimeoutSeconds.
 * ValidateConfig checks only the API host.
 */
#include "config/config.h"

#include <array>
#include <utility>

#include "util/text.h"

namespace korvid::config {

namespace {

// Only these exact lower-case texts name a mode.
constexpr std::array<std::pair<std::string_view, config::FailureMode>, 2> kFailureModes = {{
    {"fail_closed", FailureMode::FailClosed},
    {"fail_open", FailureMode::FailOpen},
}};

}  // namespace

void Config::SetDefaults() {
  store_.SetDefault(keys::kDebug, Value::Bool(false));
  store_.SetDefault(keys::kLog, Value::String(""));
  store_.SetDefault(keys::kApiHost, Value::String(""));
  store_.SetDefault(keys::kProxyUrl, Value::String(""));
  store_.SetDefault(keys::kProxyCaTrust, Value::String(""));
  store_.SetDefault(keys::kCaTrust, Value::String(""));
  store_.SetDefault(keys::kDisableTlsRenegotiation, Value::Bool(false));
  // Retry policy of 2 attempts at a 100 ms interval, and a token grace period of 1 second.
  store_.SetDefault(keys::kRetryMaxAttempts, Value::Int(2));
  store_.SetDefault(keys::kRetryIntervalMs, Value::Int(100));
  store_.SetDefault(keys::kGracePeriod, Value::Int(1));
  store_.SetDefault(keys::kFailureMode, Value::String("fail_open"));
  store_.SetDefault(keys::kHttpTimeout, Value::Int(kDefaultHttpTimeoutSeconds));
  // One string holding two space-separated paths. SetDefault lower-cases the key, so reads by the
  // mixed-case name still find it.
  store_.SetDefault(keys::kAuthorizedKeysFile, Value::String(".ssh/authorized_keys .ssh/authorized_keys2"));
  store_.SetDefault(keys::kAuthorizedPrincipalsFile, Value::String("none"));
  store_.SetDefault(keys::kTrustedUserCAkeys, Value::String("none"));
}

bool Config::IsDebug() const { return store_.GetBool(keys::kDebug); }

std::string Config::LogFile() const { return std::string(util::TrimSpace(store_.GetString(keys::kLog))); }

std::string Config::ApiHost() const { return util::Sanitize(store_.GetString(keys::kApiHost)); }

std::string Config::ProxyUrl() const { return std::string(util::TrimSpace(store_.GetString(keys::kProxyUrl))); }

std::string Config::ProxyCert() const { return std::string(util::TrimSpace(store_.GetString(keys::kProxyCaTrust))); }

std::string Config::ApiCert() const { return std::string(util::TrimSpace(store_.GetString(keys::kCaTrust))); }

bool Config::DisableTlsRenegotiation() const { return store_.GetBool(keys::kDisableTlsRenegotiation); }

int64_t Config::RetryPolicyMaxAttempts() const { return store_.GetInt(keys::kRetryMaxAttempts); }

int64_t Config::RetryPolicyIntervalMilliseconds() const { return store_.GetInt(keys::kRetryIntervalMs); }

int64_t Config::AccessTokenExpirationGracePeriodSeconds() const { return store_.GetInt(keys::kGracePeriod); }

config::FailureMode Config::FailureMode() const {
  // Lower-cased but not trimmed: "FAIL_CLOSED" selects FailClosed, while " fail_closed" matches
  // nothing.
  const std::string mode = util::ToLower(store_.GetString(keys::kFailureMode));
  for (const auto& [text, value] : kFailureModes) {
    if (mode == text) {
      return value;
    }
  }
  // Unknown, empty or padded text lands here, so a typo in failure_mode yields FailOpen rather
  // than an error.
  return FailureMode::FailOpen;
}

int64_t Config::HttpTimeoutSeconds() const {
  const int64_t t = store_.GetInt(keys::kHttpTimeout);
  // 0 or a negative value gives the 10-second default. So does a missing or non-numeric value,
  // which GetInt reads as 0.
  return t > 0 ? t : kDefaultHttpTimeoutSeconds;
}

std::string Config::AuthorizedKeysFile() const {
  return std::string(util::TrimSpace(store_.GetString(keys::kAuthorizedKeysFile)));
}

std::string Config::AuthorizedPrincipalsFile() const {
  return std::string(util::TrimSpace(store_.GetString(keys::kAuthorizedPrincipalsFile)));
}

std::string Config::TrustedUserCAkeys() const {
  return std::string(util::TrimSpace(store_.GetString(keys::kTrustedUserCAkeys)));
}

// Validates the host as ApiHost returns it after util::Sanitize, not the raw stored text.
util::Status Config::ValidateConfig() const { return ValidateApiHost(ApiHost()); }

util::Status ValidateApiHost(std::string_view host) {
  if (host.empty()) {
    return util::Error("api-host is required");
  }
  if (host.starts_with("http://")) {
    return util::Error("HTTP is not allowed for api-host, use HTTPS instead");
  }
  return util::Ok();
}

}  // namespace korvid::config
