// The device-code flow: the authorization request and the token poll.

#include <fmt/format.h>

#include "api/api.h"
#include "http/wire.h"

namespace korvid::api {

namespace {

using Clock = PollClock::Clock;

// RFC 8628's default poll interval, used when the server names none: a zero
// interval would poll the server without pause until the code expires.
constexpr auto kDefaultInterval = std::chrono::seconds(5);
// Each slow_down answer adds this step to the current interval, so the steps add up: with the 5 s
// default, two slow_down answers in a row leave the poll at 15 s.
constexpr auto kSlowDownStep = std::chrono::seconds(5);

// Paces the poll: waits one interval, or until the device code expires.
class intervalPoller {
 public:
  // The deadline is an absolute point on the PollClock's clock; PollToken builds it from the
  // code's expiry and, when present, the context's own deadline.
  intervalPoller(PollClock& clock, Clock::time_point deadline, Clock::duration interval)
      : clock_(clock), deadline_(deadline), interval_(interval) {}

  // Sleeps before every request, so even the first poll waits one interval. It succeeds only if a
  // full interval ends strictly before the deadline. Otherwise it sleeps out the remainder and
  // fails. Example: now 0, deadline 12 s, interval 5 s gives waits ending at 5 and 10; at 10, 10+5
  // is not below 12, so it sleeps 2 s and returns ErrDeadlineExceeded.
  util::Status Wait() {
    const auto now = clock_.Now();
    if (now + interval_ < deadline_) {
      clock_.SleepFor(interval_);
      return util::Ok();
    }
    // A deadline already passed returns the error at once, without sleeping.
    if (deadline_ > now) {
      clock_.SleepFor(deadline_ - now);
    }
    return http::ErrDeadlineExceeded;
  }

  void SetInterval(Clock::duration d) { interval_ = d; }
  Clock::duration Interval() const { return interval_; }

 private:
  PollClock& clock_;
  Clock::time_point deadline_;
  Clock::duration interval_;
};

}  // namespace

util::Result<AuthDeviceResponse> TrelvanApi::RetrieveDeviceAuthCode() {
  auto u = url(kDeviceAuthorizationPath);
  if (!u) {
    return u.error();
  }
  log_.Debugf("Sending POST to {}", *u);
  return RetrieveAuthCode(*u, kClientId, {std::string(kScope)});
}

// Scopes are joined with single spaces, so {"a","b"} gives "a b" and an empty list sends an empty
// scope.
util::Result<AuthDeviceResponse> TrelvanApi::RetrieveAuthCode(std::string_view uri, std::string_view clientId,
                                                              const std::vector<std::string>& scopes) {
  std::string scope;
  for (const auto& s : scopes) {
    scope += (scope.empty() ? "" : " ") + s;
  }
  const std::string body = EncodeForm({{"client_id", std::string(clientId)}, {"scope", scope}});
  auto resp = clt_.Post(uri, body, "", "application/x-www-form-urlencoded");
  if (!resp) {
    return util::Wrap(resp.error(), "failed to send request");
  }
  log_.Debugf("The server responded with: {}", resp->StatusCode);
  // The body is decoded before the status is checked so that a non-200 answer's error fields can
  // go into the message; an undecodable body fails whatever the status.
  auto r = DecodeAuthDeviceResponse(resp->Body);
  if (!r) {
    return r.error();
  }
  if (resp->StatusCode != 200) {
    return util::Error(fmt::format("server error: {} - {}", r->Error, r->ErrorDescription));
  }
  return r;
}

util::Result<OAuthResponse> TrelvanApi::AuthenticateDevice(const AuthDeviceCode& result) {
  auto u = url(kTokenPath);
  if (!u) {
    return u.error();
  }
  log_.Debugf("Sending POST to {}", *u);
  // Device-code errors and the poller's ErrDeadlineExceeded come back wrapped here, so callers
  // must test them with util::Is rather than by direct comparison.
  auto r = PollToken(http::Context::Background(), *u, kClientId, kDeviceGrantType, result);
  if (!r) {
    return util::Wrap(r.error(), "failed to poll token");
  }
  return r;
}

util::Result<OAuthResponse> TrelvanApi::PollToken(const http::Context& ctx, std::string_view uri,
                                                  std::string_view clientId, std::string_view grantType,
                                                  const AuthDeviceCode& result) {
  // The context deadline lives on http::Context::Clock and not on PollClock, so it is turned into
  // time left and added to this clock's start. Example: ExpiresIn 600 with 60 s left on the
  // context gives start+60 s.
  const auto start = clock_.Now();
  auto deadline = start + std::chrono::seconds(result.ExpiresIn);
  if (const auto d = ctx.Deadline()) {
    const auto left = *d - http::Context::Clock::now();
    if (start + left < deadline) {
      deadline = start + left;
    }
  }
  // Interval ≤ 0 from the server falls back to the default; see kDefaultInterval.
  const Clock::duration interval =
      result.Interval > 0 ? Clock::duration(std::chrono::seconds(result.Interval)) : kDefaultInterval;
  intervalPoller poller(clock_, deadline, interval);
  const std::map<std::string, std::string> values{
      {"client_id", std::string(clientId)},
      {"device_code", result.DeviceCode},
      {"grant_type", std::string(grantType)},
  };
  // Leaves only by return: the deadline passes, the POST or decode fails, a token arrives, or an
  // error other than pending or slow_down comes back.
  for (;;) {
    if (auto st = poller.Wait(); !st) {
      return st.error();
    }
    auto answer = Poll(uri, values);
    if (!answer) {
      return answer.error();
    }
    // The user has not finished approving yet: poll again at the same interval.
    if (answer->Error == "authorization_pending") {
      continue;
    }
    if (answer->Error == "slow_down") {
      poller.SetInterval(poller.Interval() + kSlowDownStep);
      continue;
    }
    // Success needs both error fields empty, so an answer that has only an error_description still
    // fails.
    if (answer->Error.empty() && answer->ErrorDescription.empty()) {
      return answer;
    }
    return util::Error(
        fmt::format("api responded with error: {}\n errorMessage: {}", answer->Error, answer->ErrorDescription));
  }
}

// A non-200 answer is returned as a value, not an error, with its error fields filled. PollToken's
// string checks can then tell pending and slow_down from other failures.
util::Result<OAuthResponse> TrelvanApi::Poll(std::string_view uri, const std::map<std::string, std::string>& values) {
  const std::string body = EncodeForm(values);
  auto resp = clt_.Post(uri, body, "", "application/x-www-form-urlencoded");
  if (!resp) {
    return resp.error();
  }
  // Runs http::wire::Wipe on the raw body on every return path, including decode failure, after
  // decoding has taken what it needs.
  struct Wipe {
    std::string& s;
    ~Wipe() { http::wire::Wipe(s); }
  } wipe{resp->Body};
  auto r = DecodeOAuthResponse(resp->Body);
  if (!r) {
    return r.error();
  }
  if (resp->StatusCode == 200) {
    log_.Debugf("The server responded with: {}", resp->String());
    return r;
  }
  // Example: a 400 with description "x" becomes "x : The request is malformed or missing required
  // parameters."
  r->ErrorDescription += " : " + processErrorCode(resp->StatusCode);
  return r;
}

}  // namespace korvid::api
