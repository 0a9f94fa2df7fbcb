/*
 * Turns the stored grant into a usable access token and runs enrolment, with the secret store, the
 * server and the clock reached only through the injected interfaces. GetAccessToken reads the file
 * without the lock and picks a path. An unexpired grant is returned directly. An expired one goes
 * to refresh, and a plain-form one goes to rotatePlainTextAccessToken. Both of those run their
 * body through underLock, which retries TryLock with a fixed pause and re-reads the file before
 * acting. A lock still busy after all attempts yields an empty result, which GetAccessToken
 * reports as ErrNotAuthenticated.
 */
#include "api/oauth.h"

#include <limits>

#include "files/retry.h"
#include "files/state_errors.h"
#include "http/client.h"
#include "http/companion.h"

namespace korvid::api {

namespace {

// Fixed on purpose: only the base pause comes from the configuration.
constexpr std::chrono::milliseconds kLockJitter{10};

// The configured pause, saturated so that adding the jitter to it cannot
// overflow; negative values are passed on (the retrier takes them as 0).
std::chrono::nanoseconds lockDelay(int64_t ms) {
  // kMax leaves room for the 10 ms jitter below INT64_MAX nanoseconds. Any ms above kMax/1e6
  // clamps to kMax, and very negative values clamp to -kMax; 250 ms gives 250,000,000 ns.
  constexpr int64_t kPerMs = 1'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() - std::chrono::nanoseconds(kLockJitter).count();
  if (ms > kMax / kPerMs) {
    return std::chrono::nanoseconds(kMax);
  }
  if (ms < 0) {
    return std::chrono::nanoseconds(ms < -kMax / kPerMs ? -kMax : ms * kPerMs);
  }
  return std::chrono::nanoseconds(ms * kPerMs);
}

// Only the five grant fields are kept; TokenType, Scope, Identity and the error fields of the
// answer are dropped.
core::Secret secretFrom(const OAuthResponse& r) {
  return core::Secret{
      .AccessToken = r.AccessToken,
      .RefreshToken = r.RefreshToken,
      .ExpiresIn = r.ExpiresIn,
      .Expires = r.Expires,
      .RefreshUntil = r.RefreshUntil,
  };
}

}  // namespace

// Only Now gets a default here; Sleep is passed on to the retrier as given.
OAuth::OAuth(Storage& secret, TokenSource& source, log::Logger& log, const OAuthConfig& cfg, OAuthClock clock)
    : secret_(secret), source_(source), log_(log), cfg_(cfg), clock_(std::move(clock)) {
  if (!clock_.Now) {
    clock_.Now = [] { return std::chrono::system_clock::now(); };
  }
}

util::Result<std::string> OAuth::GetAccessToken(const http::Context& ctx) {
  auto stored = secret_.ReadWithFormat();
  if (!stored.ok()) {
    if (util::Is(stored.error(), util::ErrNotExist)) {
      return ErrNotAuthenticated;
    }
    return util::Wrap(stored.error(), "failed to read auth data");
  }
  const core::Secret& grant = stored->Secret;
  if (grant.AccessToken.empty()) {
    return ErrNotAuthenticated;
  }

  // The plain-form check comes before the expiry check, so an exposed grant is rotated even while
  // its token is still valid.
  if (stored->IsPlain) {
    auto rotated = rotatePlainTextAccessToken(ctx);
    if (!rotated.ok()) {
      return util::Wrap(rotated.error(), "failed to rotate the exposed grant");
    }
    // An empty result means the grant was deleted, left for a later retry after a failed revoke,
    // or is being rotated by another process; none of these gives a token.
    if (rotated->has_value() && !(*rotated)->AccessToken.empty()) {
      return std::move((*rotated)->AccessToken);
    }
    return ErrNotAuthenticated;
  }

  // The common path: no lock and no request.
  if (!isExpired(grant.Expires)) {
    return grant.AccessToken;
  }
  // Past the refresh window the refresh token is useless, so no request is made.
  if (isExpired(grant.RefreshUntil)) {
    return ErrNotAuthenticated;
  }
  auto refreshed = refresh(ctx);
  if (!refreshed.ok()) {
    return util::Wrap(refreshed.error(), "failed to refresh the access token");
  }
  // A refresh answered without an access token leaves nothing to send; an
  // empty bearer token would only turn into a server-side refusal later.
  if (!refreshed->has_value() || (*refreshed)->AccessToken.empty()) {
    return ErrNotAuthenticated;
  }
  return std::move((*refreshed)->AccessToken);
}

util::Status OAuth::AuthenticateUser(std::string_view username, std::string_view password) {
  auto response = source_.AuthenticateUser(username, password);
  if (!response.ok()) {
    return response.error();
  }
  return saveSecret(*response);
}

// Only the code, interval and expiry are carried over; the user-facing fields are not needed for
// polling.
util::Status OAuth::AuthenticateDevice(const AuthDeviceResponse& codeResponse) {
  const AuthDeviceCode code{
      .DeviceCode = codeResponse.DeviceCode,
      .Interval = codeResponse.Interval,
      .ExpiresIn = codeResponse.ExpiresIn,
  };
  auto response = source_.AuthenticateDevice(code);
  if (!response.ok()) {
    return response.error();
  }
  return saveSecret(*response);
}

util::Result<AuthDeviceResponse> OAuth::RetrieveDeviceAuthCode() { return source_.RetrieveDeviceAuthCode(); }

util::Result<core::Secret> OAuth::RefreshToken(const http::Context& ctx, const core::Secret& secret) {
  auto response = source_.Refresh(ctx, secret.RefreshToken);
  if (!response.ok()) {
    return response.error();
  }
  return secretFrom(*response);
}

// expires is in Unix seconds, and zero counts as expired. A token is expired once now passes
// expires−G. Example: expires 1000, G 60 gives limit 940. At 940.0 s it is still valid; at 940.3 s
// it has expired, because the fraction pushes it past the limit.
bool OAuth::isExpired(int64_t expires) const {
  if (expires == 0) {
    return true;
  }
  const int64_t grace = cfg_.AccessTokenExpirationGracePeriodSeconds();
  // The times come from the server and the grace from the configuration;
  // neither is bounded, so the limit is computed without overflow.
  int64_t limit = 0;
  // Overflow is only possible when G is nonzero. With G>0 the limit falls below INT64_MIN, so the
  // token is expired. With G<0 it rises above INT64_MAX, so it never expires.
  if (__builtin_sub_overflow(expires, grace, &limit)) {
    return grace > 0;  // below the smallest time: long past; above the largest: never
  }
  const auto sinceEpoch = clock_.Now().time_since_epoch();
  // floor, not truncation, keeps the split right for times before the epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const bool fraction = sinceEpoch - secs > std::chrono::nanoseconds::zero();
  const int64_t nowSecs = secs.count();
  return nowSecs > limit || (nowSecs == limit && fraction);
}

// Each attempt calls TryLock without waiting. A busy lock returns not-done so the retrier pauses
// and tries again. Any other lock error ends the retries.
util::Status OAuth::underLock(const LockedStep& fn) {
  const files::FixedRetrier retrier{
      .Attempts = cfg_.RetryPolicyMaxAttempts(),
      .Delay = lockDelay(cfg_.RetryPolicyIntervalMilliseconds()),
      .Jitter = kLockJitter,
      .Sleep = clock_.Sleep,
  };
  return retrier.Retry([&](int64_t /*attempt*/) -> Attempt {
    auto guard = secret_.TryLock();
    if (!guard.ok()) {
      if (util::Is(guard.error(), files::ErrBusy)) {
        return {false, guard.error()};
      }
      return {true, util::Wrap(guard.error(), "try lock")};
    }
    Attempt result = fn(**guard);
    // The lock is released whatever fn returned. An unlock failure is only logged, so fn's outcome
    // stands.
    if (auto st = (*guard)->Unlock(); !st.ok()) {
      log_.Errorf("failed to release secret lock: {}", st.error());
    }
    return result;
  });
}

util::Result<std::optional<core::Secret>> OAuth::refresh(const http::Context& ctx) {
  std::optional<core::Secret> out;
  util::Status st = underLock([&](LockGuard& guard) -> Attempt {
    // Cleared at the start of each attempt so that a value from an earlier, retried attempt cannot
    // leak out.
    out.reset();
    auto read = guard.ReadSecretLocked();
    if (!read.ok()) {
      return {false, util::Wrap(read.error(), "failed to read auth data")};
    }
    // This second check under the lock is what keeps concurrent processes from refreshing the same
    // grant twice.
    if (!isExpired(read->Secret.Expires)) {
      // Another process refreshed it while this one waited for the lock.
      out = std::move(read->Secret);
      return {true, util::Ok()};
    }
    auto fresh = RefreshToken(ctx, read->Secret);
    if (!fresh.ok()) {
      // A server refusal is final (done=true); only read failures and a busy lock are retried.
      return {true, fresh.error()};
    }
    if (auto w = guard.WriteSecretLocked(*fresh); !w.ok()) {
      // The new grant was issued but not stored; the error is returned and out stays empty.
      return {true, util::Wrap(w.error(), "write")};
    }
    out = std::move(*fresh);
    return {true, util::Ok()};
  });
  if (!st.ok()) {
    if (util::Is(st.error(), files::ErrBusy)) {
      log_.Debugf("Another process is refreshing the grant; skipping.");
      // Losing the race is not an error: the caller gets no token and reports ErrNotAuthenticated.
      return std::optional<core::Secret>{};
    }
    return st.error();
  }
  return out;
}

util::Result<std::optional<core::Secret>> OAuth::rotatePlainTextAccessToken(const http::Context& ctx) {
  std::optional<core::Secret> out;
  util::Status st = underLock([&](LockGuard& guard) -> Attempt {
    out.reset();
    auto read = guard.ReadSecretLocked();
    if (!read.ok()) {
      if (util::Is(read.error(), util::ErrNotExist)) {
        // Leaves out empty, so the caller sees no token.
        return {true, util::Ok()};  // another process has already deleted it
      }
      return {false, util::Wrap(read.error(), "failed to read auth data")};
    }
    if (!read->IsPlain) {
      // Taken as-is; its expiry is not checked again here.
      out = std::move(read->Secret);  // another process has already rotated it
      return {true, util::Ok()};
    }

    auto fresh = RefreshToken(ctx, read->Secret);
    if (fresh.ok()) {
      if (auto w = guard.WriteSecretLocked(*fresh); !w.ok()) {
        return {true, util::Wrap(w.error(), "write")};
      }
      log_.Warnf("Rotated the plaintext grant to encrypted storage.");
      out = std::move(*fresh);
      return {true, util::Ok()};
    }

    const util::Error& refreshErr = fresh.error();
    // Only adds a log line; both reachable and unreachable failures go on to the revoke below.
    if (isServerUnreachable(refreshErr)) {
      log_.Errorf("server unreachable while refreshing the plaintext grant: {}", refreshErr);
    }
    log_.Errorf("failed to refresh plaintext grant, revoking: {}", refreshErr);
    if (auto revoked = source_.Revoke(ctx, read->Secret.AccessToken); !revoked.ok()) {
      // Anything but a confirmed-dead grant keeps the file, and the attempt counts as done with no
      // token.
      if (!isGrantGone(revoked.error())) {
        log_.Errorf("revoke did not confirm the grant is dead; leaving it for retry: {}", revoked.error());
        return {true, util::Ok()};
      }
      log_.Warnf("the server reports the grant is already invalid: {}", revoked.error());
    }
    // Deletion failure is only logged: the attempt still ends without a token.
    if (auto rm = guard.RemoveLocked(); !rm.ok()) {
      log_.Errorf("failed to delete the grant file: {}", rm.error());
    } else {
      log_.Warnf("Deleted the exposed grant; re-authentication is required.");
    }
    return {true, util::Ok()};
  });
  if (!st.ok()) {
    if (util::Is(st.error(), files::ErrBusy)) {
      log_.Debugf("Another process is rotating the plaintext grant; skipping.");
      return std::optional<core::Secret>{};
    }
    return st.error();
  }
  return out;
}

util::Status OAuth::saveSecret(const OAuthResponse& response) { return secret_.Save(secretFrom(response)); }

// The request context ran out or was cancelled, or the exchange itself
// failed (companion, connection, TLS, proxy, time-outs). A status answer or
// an undecodable body means the server was reached.
bool OAuth::isServerUnreachable(const util::Error& err) {
  // Used only to pick a log line in rotatePlainTextAccessToken.
  return util::Is(err, http::ErrDeadlineExceeded) || util::Is(err, http::ErrCanceled) ||
         util::Is(err, http::ErrTransport) || http::IsTimeout(err);
}

bool OAuth::isGrantGone(const util::Error& err) {
  // AsResponseError finds a status only if processErrorResponse has already created its entry in
  // the process-wide registry. A 202 or a 401 from the revoke counts as the grant already being
  // dead.
  const std::optional<ResponseError> re = AsResponseError(err);
  return re.has_value() && (re->StatusCode == 202 || re->StatusCode == 401);
}

}  // namespace korvid::api
