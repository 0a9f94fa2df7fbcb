/*
 * Builds the server API's requests and reads its answers. Each TrelvanApi call gets its URL from
 * url(), which reads api-host afresh and hands it to buildUrl. It then sends through the injected
 * HttpClient and passes any status but 200 to processErrorResponse. The password and refresh
 * grants share postForGrant, which wipes the request body and the answer on every way out.
 * Authorize also decodes the decision and takes its cache lifetime from Cache-Control through
 * parseCacheHeader.
 */
#include "api/api.h"

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "core/json.h"
#include "http/url.h"
#include "http/wire.h"

namespace korvid::api {

namespace {

constexpr std::string_view kJson = "application/json";

// Bodies and answers that carry passwords or tokens are overwritten before
// their memory is given back.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { http::wire::Wipe(s); }
};

class SteadyPollClock final : public PollClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void SleepFor(Clock::duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

// A function-local static, so the clock is built once, on the first call, and the same instance is
// shared by every caller.
PollClock& SystemPollClock() {
  static SteadyPollClock clock;
  return clock;
}

std::string EncodeAuthRequest(const AuthRequest& rq) {
  std::string out;
  core::JsonObjectWriter w(out);
  w.String("Host", rq.Host)
      .String("Account", rq.Account)
      .String("KeyType", rq.KeyType)
      .String("PublicKey", rq.PublicKey)
      .String("Connection", rq.Connection)
      .String("RoutingDomain", rq.RoutingDomain)
      .String("UserId", rq.UserID)
      .String("Seen", rq.Seen)
      .List("AuthKeys", rq.AuthKeys)
      .List("AuthPrincipals", rq.AuthPrincipals)
      .String("AgentId", rq.AgentId)
      .String("AuthorizedKeysFile", rq.AuthorizedKeysFile)
      .String("TrustedUserCAkeys", rq.TrustedUserCAkeys)
      .String("AuthorizedPrincipalsFile", rq.AuthorizedPrincipalsFile)
      .List("OutputKeys", rq.OutputKeys);
  w.Finish();
  return out;
}

// The path always replaces whatever path the host carried, and an empty scheme becomes https. For
// example, "example.com:8443" turns into "//example.com:8443", parses with no scheme and gives
// https with the host, port and `path`.
util::Result<std::string> buildUrl(std::string_view host, std::string_view path) {
  if (host.starts_with("http://")) {
    return util::Error("HTTP is not allowed, use HTTPS instead");
  }
  std::string value(host);
  // Prefixing "//" makes the URL parser read a bare host or host:port as the authority rather than
  // as a path or scheme.
  if (!host.starts_with("//") && !host.starts_with("https://")) {
    value = fmt::format("//{}", host);
  }
  auto url = http::ParseUrl(value);
  if (!url) {
    return url.error();
  }
  url->Path = std::string(path);
  // Clearing Opaque makes String() build the URL from its host and new Path.
  url->Opaque.clear();
  if (url->Scheme.empty()) {
    url->Scheme = "https";
  }
  return url->String();
}

util::Result<int64_t> parseCacheHeader(std::string_view header) {
  if (header.empty()) {
    return int64_t{0};
  }
  auto fail = [&](std::string_view why) {
    return util::Error(fmt::format("failed to parse Cache-Control header: {}: {}", header, why));
  };
  constexpr std::string_view kPrefix = "max-age=";
  if (!header.starts_with(kPrefix)) {
    return fail("input does not match format");
  }
  std::string_view rest = header.substr(kPrefix.size());
  // Only blanks and tabs after "=" are skipped. Text after the digits is ignored, so "max-age=60,
  // public" gives 60.
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
    rest.remove_prefix(1);
  }
  size_t n = 0;
  if (n < rest.size() && (rest[n] == '+' || rest[n] == '-')) {
    ++n;
  }
  const size_t digitsFrom = n;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
    ++n;
  }
  if (n == digitsFrom) {
    return fail(rest.empty() ? "unexpected EOF" : "expected integer");
  }
  std::string_view number = rest.substr(0, n);
  // The '+' is dropped before from_chars, which rejects it, but '-' is kept and parsed. For
  // example, " +42" gives 42 and "-5" gives -5, which Authorize then treats as no caching.
  const std::string_view digits = number.front() == '+' ? number.substr(1) : number;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Only digits reach from_chars, so it fails only when the value does not fit int64_t.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return fail(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", number));
  }
  return value;
}

std::string EncodeForm(const std::map<std::string, std::string>& values) {
  // Every byte other than the unreserved ones is escaped, one byte at a time, so UTF-8 text
  // becomes one %XX per byte. For example, {"a b": "x/y"} encodes to "a+b=x%2Fy".
  auto escape = [](std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 0x0f];
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : values) {  // std::map: ascending keys
    if (!out.empty()) {
      out += '&';
    }
    escape(out, key);
    out += '=';
    escape(out, value);
  }
  return out;
}

TrelvanApi::TrelvanApi(log::Logger& log, Config& cfg, HttpClient& clt, PollClock& clock)
    : log_(log), cfg_(cfg), clt_(clt), clock_(clock) {}

// The host is read on every call, so a change to the configuration applies to the next request.
util::Result<std::string> TrelvanApi::url(std::string_view path) {
  const std::string host = cfg_.ApiHost();
  if (host.empty()) {
    return util::Error("api-host is not configured");
  }
  return buildUrl(host, path);
}

util::Result<AuthorizeResult> TrelvanApi::Authorize(const http::Context& ctx, const AuthRequest& rq,
                                                    std::string_view token) {
  auto u = url(kAuthorizePath);
  if (!u) {
    return u.error();
  }
  const std::string body = EncodeAuthRequest(rq);
  log_.Debugf("Sending POST to {}: \n{}", *u, body);
  auto resp = clt_.PostContext(ctx, *u, body, token, kJson);
  if (!resp) {
    return util::Wrap(resp.error(), "failed to send request");
  }
  log_.Debugf("The server responded: {}", resp->String());
  if (resp->StatusCode != 200) {
    return processErrorResponse(resp->StatusCode);
  }
  auto result = core::ParseAuthResult(resp->Body);
  if (!result) {
    return util::Wrap(result.error(), "failed to parse server response");
  }
  log_.Debugf("Server response body: {}", core::ToIndentedJson(*result));
  // A Cache-Control header that does not parse is only logged. The call still succeeds, with
  // caching off.
  int64_t ttl = 0;
  if (auto parsed = parseCacheHeader(resp->HeaderValue("Cache-Control")); parsed) {
    ttl = *parsed;
  } else {
    log_.Debugf("Failed to parse Cache-Control header: {}", parsed.error());
  }
  if (ttl > 0) {
    log_.Debugf("Cache TTL: {} seconds", ttl);
  } else {
    log_.Debugf("Caching is disabled");
    // A negative max-age is clamped to 0, so callers only ever see 0 or a positive lifetime.
    ttl = 0;
  }
  return AuthorizeResult{std::move(*result), ttl};
}

util::Result<OAuthResponse> TrelvanApi::postForGrant(const http::Context& ctx, std::string_view path, std::string& body,
                                                     bool badRequestIsCredentials) {
  // Declared before anything can fail, so the body holding the password or refresh token is wiped
  // even when the URL cannot be built.
  WipeOnExit wipeBody{body};
  auto u = url(path);
  if (!u) {
    return u.error();
  }
  log_.Debugf("Sending POST to {}", *u);
  auto resp = clt_.PostContext(ctx, *u, body, "", kJson);
  if (!resp) {
    return util::Wrap(resp.error(), "failed to send request");
  }
  // Guarded only once a response exists. It is destroyed before wipeBody, and both after the
  // decoded grant has been returned.
  WipeOnExit wipeAnswer{resp->Body};
  log_.Debugf("The server responded: {}", resp->String());
  if (resp->StatusCode == 200) {
    return DecodeOAuthResponse(resp->Body);
  }
  // Only the password grant maps 400 to bad credentials; the refresh grant passes 400 on to
  // processErrorResponse like any other status.
  if (resp->StatusCode == 400 && badRequestIsCredentials) {
    return ErrInvalidCredentials;
  }
  return processErrorResponse(resp->StatusCode);
}

util::Result<OAuthResponse> TrelvanApi::AuthenticateUser(std::string_view username, std::string_view password) {
  // Checked before EncodeOAuthRequest, so no body holding the password is built when there is
  // nowhere to send it.
  if (cfg_.ApiHost().empty()) {
    return util::Error("api-host is not configured");
  }
  std::string body = EncodeOAuthRequest(username, password, kClientId, kScope);
  return postForGrant(http::Context::Background(), kPasswordGrantPath, body, true);
}

util::Result<OAuthResponse> TrelvanApi::Refresh(const http::Context& ctx, std::string_view refreshToken) {
  if (cfg_.ApiHost().empty()) {
    return util::Error("api-host is not configured");
  }
  std::string body = EncodeOAuthRefreshRequest(refreshToken, kClientId);
  return postForGrant(ctx, kTokenPath, body, false);
}

util::Status TrelvanApi::Revoke(const http::Context& ctx, std::string_view token) {
  if (cfg_.ApiHost().empty()) {
    return util::Error("api-host is not configured");
  }
  // Rejected before any URL is built or request sent. The token itself goes out as the bearer
  // token of the GET.
  if (token.empty()) {
    return util::Error("no token to revoke");
  }
  auto u = url(kRevocationPath);
  if (!u) {
    return u.error();
  }
  log_.Debugf("Sending GET to {}", *u);
  auto resp = clt_.GetContext(ctx, *u, token);
  if (!resp) {
    return util::Wrap(resp.error(), "failed to send revoke request");
  }
  log_.Debugf("The server responded: {}", resp->String());
  if (resp->StatusCode != 200) {
    return processErrorResponse(resp->StatusCode);
  }
  return util::Ok();
}

}  // namespace korvid::api
