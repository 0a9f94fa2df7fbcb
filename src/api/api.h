#pragma once

// TrelvanApi: the client side of the server's API. Every operation checks
// the API host, builds its URL, logs one debug line naming the request,
// sends it through the HttpClient and turns any status but 200 into a
// ResponseError (api/errors.h), unless it states otherwise.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.h"
#include "api/types.h"
#include "core/records.h"
#include "http/client.h"
#include "http/context.h"
#include "log/logger.h"
#include "util/error.h"

namespace korvid::api {

// Fixed values of the OAuth calls.
inline constexpr std::string_view kClientId = "korvidhelper";
inline constexpr std::string_view kScope = "ssh:authorize";
inline constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr std::string_view kAuthorizePath = "qelsdk/sshkorvid/authorize";
inline constexpr std::string_view kPasswordGrantPath = "qelauth/authorize/oauth";
inline constexpr std::string_view kDeviceAuthorizationPath = "qelauth/authorize/device";
inline constexpr std::string_view kTokenPath = "qelauth/authorize/token";
inline constexpr std::string_view kRevocationPath = "qelauth/revoke/token";

// The configuration this package reads.
class Config {
 public:
  virtual ~Config() = default;
  // `api-host`, trimmed and lower-cased.
  virtual std::string ApiHost() const = 0;
};

// The HTTP operations this package calls; http::HttpClient through
// HttpClientAdapter in the program, a fake in tests.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual util::Result<http::Response> Get(std::string_view url, std::string_view token) = 0;
  virtual util::Result<http::Response> GetContext(const http::Context& ctx, std::string_view url,
                                                  std::string_view token) = 0;
  virtual util::Result<http::Response> Post(std::string_view url, std::string_view body, std::string_view token,
                                            std::string_view contentType) = 0;
  virtual util::Result<http::Response> PostContext(const http::Context& ctx, std::string_view url,
                                                   std::string_view body, std::string_view token,
                                                   std::string_view contentType) = 0;
};

class HttpClientAdapter final : public HttpClient {
 public:
  explicit HttpClientAdapter(http::HttpClient& client) : c_(client) {}
  util::Result<http::Response> Get(std::string_view url, std::string_view token) override { return c_.Get(url, token); }
  util::Result<http::Response> GetContext(const http::Context& ctx, std::string_view url,
                                          std::string_view token) override {
    return c_.GetContext(ctx, url, token);
  }
  util::Result<http::Response> Post(std::string_view url, std::string_view body, std::string_view token,
                                    std::string_view contentType) override {
    return c_.Post(url, body, token, contentType);
  }
  util::Result<http::Response> PostContext(const http::Context& ctx, std::string_view url, std::string_view body,
                                           std::string_view token, std::string_view contentType) override {
    return c_.PostContext(ctx, url, body, token, contentType);
  }

 private:
  http::HttpClient& c_;
};

// Time as the device poll sees it; a seam so that tests do not wait.
class PollClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PollClock() = default;
  virtual Clock::time_point Now() = 0;
  virtual void SleepFor(Clock::duration d) = 0;
};

// The real clock.
PollClock& SystemPollClock();

// The body of the authorize call; members left out when empty.
struct AuthRequest {
  std::string Host{};
  std::string Account{};
  std::string KeyType{};
  std::string PublicKey{};
  std::string Connection{};
  std::string RoutingDomain{};
  std::string UserID{};  // JSON key "UserId"
  std::string Seen{};    // "/Date(<milliseconds>)/"
  std::vector<core::KeyEntry> AuthKeys{};
  std::vector<core::PrincipalEntry> AuthPrincipals{};
  std::string AgentId{};
  std::string AuthorizedKeysFile{};
  std::string TrustedUserCAkeys{};
  std::string AuthorizedPrincipalsFile{};
  std::vector<core::KeyEntry> OutputKeys{};
};

// Compact JSON of `rq` in field order.
std::string EncodeAuthRequest(const AuthRequest& rq);

// The decision and how many seconds it may be cached.
struct AuthorizeResult {
  core::AuthResult Result{};
  int64_t CacheSeconds = 0;
};

// "https://<host>/<path>" from an api-host value (bare host, host:port,
// "//host" or an https URL, whose own path is replaced). Errors: "HTTP is
// not allowed, use HTTPS instead" for "http://", or the URL parse error.
util::Result<std::string> buildUrl(std::string_view host, std::string_view path);

// Seconds of a Cache-Control value of the form "max-age=N...": "" gives 0;
// anything else fails with "failed to parse Cache-Control header: ...".
util::Result<int64_t> parseCacheHeader(std::string_view header);

// application/x-www-form-urlencoded: pairs sorted by key, "+" for a blank,
// %XX (upper case) for every byte but letters, digits and "-_.~".
std::string EncodeForm(const std::map<std::string, std::string>& values);

class TrelvanApi {
 public:
  TrelvanApi(log::Logger& log, Config& cfg, HttpClient& clt, PollClock& clock = SystemPollClock());

  // Posts the authorize request with `token` as bearer token. Errors:
  // "api-host is not configured", buildUrl's, "failed to send request: ..."
  // (the cause stays reachable for http::IsTimeout), ResponseError, "failed
  // to parse server response: ..." (also for a null or empty body).
  util::Result<AuthorizeResult> Authorize(const http::Context& ctx, const AuthRequest& rq, std::string_view token);

  // Password grant. 400 gives ErrInvalidCredentials itself.
  util::Result<OAuthResponse> AuthenticateUser(std::string_view username, std::string_view password);
  // Device authorization request.
  util::Result<AuthDeviceResponse> RetrieveDeviceAuthCode();
  // Polls the token endpoint until the grant arrives, the server ends the
  // flow, or the device code expires ("failed to poll token: ...").
  util::Result<OAuthResponse> AuthenticateDevice(const AuthDeviceCode& result);
  // Exchanges the refresh token for a new grant, bounded by `ctx`.
  util::Result<OAuthResponse> Refresh(const http::Context& ctx, std::string_view refreshToken);
  // Withdraws the grant that `token` belongs to, bounded by `ctx`.
  util::Status Revoke(const http::Context& ctx, std::string_view token);

  // Building blocks of the above, exposed for the device flow's callers.
  util::Result<AuthDeviceResponse> RetrieveAuthCode(std::string_view uri, std::string_view clientId,
                                                    const std::vector<std::string>& scopes);
  util::Result<OAuthResponse> PollToken(const http::Context& ctx, std::string_view uri, std::string_view clientId,
                                        std::string_view grantType, const AuthDeviceCode& result);
  util::Result<OAuthResponse> Poll(std::string_view uri, const std::map<std::string, std::string>& values);

 private:
  util::Result<std::string> url(std::string_view path);
  util::Result<OAuthResponse> postForGrant(const http::Context& ctx, std::string_view path, std::string& body,
                                           bool badRequestIsCredentials);

  log::Logger& log_;
  Config& cfg_;
  HttpClient& clt_;
  PollClock& clock_;
};

}  // namespace korvid::api
