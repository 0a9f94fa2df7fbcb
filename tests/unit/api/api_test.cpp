/*
 * Tests TrelvanApi and its helpers against scripted fakes. FakeHttp records each request and
 * answers from a queue, FakeClock moves only when the device poll sleeps, and RecordingLogger
 * keeps the log lines. The helper tests pin URL building, Cache-Control parsing, form encoding and
 * response errors. The method tests check the exact bodies, URLs, tokens and deadlines sent, what
 * is decoded from each answer, the log lines, and the messages for failing statuses and transport
 * errors. The poll tests trace waiting, slow_down growth and expiry on the fake clock.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "testing/fake_logger.h"

namespace korvid::api {
namespace {

using namespace std::chrono_literals;

struct FakeConfig final : Config {
  std::string host = "keys.example.com:8443";
  std::string ApiHost() const override { return host; }
};

// Records every call and answers from a queue.
struct FakeHttp final : HttpClient {
  struct Call {
    std::string method, url, body, token, contentType;
    // Empty when the call came through Get or Post, which forward with a background context.
    std::optional<http::Context::Clock::time_point> deadline;
  };
  std::vector<Call> calls;
  std::deque<util::Result<http::Response>> answers;

  static http::Response answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
    http::Response r;
    r.StatusCode = status;
    r.Proto = "HTTP/1.1";
    r.Header = std::move(h);
    r.Body = std::move(body);
    return r;
  }
  // An unscripted call fails with an error instead of crashing, so an extra request shows up as a
  // failure in the test.
  util::Result<http::Response> next() {
    if (answers.empty()) {
      return util::Error("no scripted answer");
    }
    auto r = answers.front();
    answers.pop_front();
    return r;
  }
  util::Result<http::Response> Get(std::string_view url, std::string_view token) override {
    return GetContext(http::Context::Background(), url, token);
  }
  util::Result<http::Response> GetContext(const http::Context& ctx, std::string_view url,
                                          std::string_view token) override {
    calls.push_back({"GET", std::string(url), "", std::string(token), "", ctx.Deadline()});
    return next();
  }
  util::Result<http::Response> Post(std::string_view url, std::string_view body, std::string_view token,
                                    std::string_view ct) override {
    return PostContext(http::Context::Background(), url, body, token, ct);
  }
  util::Result<http::Response> PostContext(const http::Context& ctx, std::string_view url, std::string_view body,
                                           std::string_view token, std::string_view ct) override {
    calls.push_back({"POST", std::string(url), std::string(body), std::string(token), std::string(ct), ctx.Deadline()});
    return next();
  }
};

// Time stands still unless the poll sleeps.
struct FakeClock final : PollClock {
  // Starts at the clock's epoch and moves only in SleepFor, so deadlines computed from Now depend
  // on the sleeps alone.
  Clock::time_point now{};
  std::vector<Clock::duration> sleeps;
  Clock::time_point Now() override { return now; }
  void SleepFor(Clock::duration d) override {
    sleeps.push_back(d);
    now += d;
  }
};

class ApiTest : public testing::Test {
 protected:
  FakeConfig cfg;
  FakeHttp http;
  FakeClock clock;
  testutil::RecordingLogger logger;
  // Declared last because it is built from references to the members above, which are initialized
  // first, in declaration order.
  TrelvanApi api{logger, cfg, http, clock};
};

// ---- shared conventions ----------------------------------------------------

TEST(BuildUrlTest, Hosts) {
  const struct {
    const char* host;
    const char* want;
  } cases[] = {
      {"keys.example.com", "https://keys.example.com/qelsdk/sshkorvid/authorize"},
      {"keys.example.com:8443", "https://keys.example.com:8443/qelsdk/sshkorvid/authorize"},
      {"https://keys.example.com:8443/base/path", "https://keys.example.com:8443/qelsdk/sshkorvid/authorize"},
      {"//keys.example.com", "https://keys.example.com/qelsdk/sshkorvid/authorize"},
  };
  for (const auto& c : cases) {
    // A host without a scheme gets https, and a leading // is accepted. A path given with the host
    // is dropped in favour of the API path.
    auto u = buildUrl(c.host, kAuthorizePath);
    ASSERT_TRUE(u.ok()) << c.host << ": " << u.error().Message();
    EXPECT_EQ(*u, c.want);
  }
  auto plain = buildUrl("http://keys.example.com", kAuthorizePath);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(), "HTTP is not allowed, use HTTPS instead");
  auto bad = buildUrl("keys.example.com:84x3", kAuthorizePath);
  ASSERT_FALSE(bad.ok());
  // The message shows the host was parsed after a // prefix, and only the bad port is reported.
  EXPECT_EQ(bad.error().Message(), "parse \"//keys.example.com:84x3\": invalid port \":84x3\" after host");
}

TEST(ParseCacheHeaderTest, Values) {
  const struct {
    const char* header;
    // nullopt marks the cases that must fail with the message in error.
    std::optional<int64_t> want;
    const char* error;
  } cases[] = {
      {"", 0, nullptr},
      {"max-age=300", 300, nullptr},
      {"max-age=300, must-revalidate", 300, nullptr},
      {"max-age=  42", 42, nullptr},
      {"max-age=0", 0, nullptr},
      {"max-age=-5", -5, nullptr},
      {"max-age=+7", 7, nullptr},
      {"no-cache", std::nullopt, "failed to parse Cache-Control header: no-cache: input does not match format"},
      {"private, max-age=5", std::nullopt,
       "failed to parse Cache-Control header: private, max-age=5: input does not match format"},
      {" max-age=5", std::nullopt, "failed to parse Cache-Control header:  max-age=5: input does not match format"},
      {"Max-Age=5", std::nullopt, "failed to parse Cache-Control header: Max-Age=5: input does not match format"},
      {"max-age=", std::nullopt, "failed to parse Cache-Control header: max-age=: unexpected EOF"},
      {"max-age=abc", std::nullopt, "failed to parse Cache-Control header: max-age=abc: expected integer"},
      {"max-age=99999999999999999999", std::nullopt,
       "failed to parse Cache-Control header: max-age=99999999999999999999: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    // Accepts only a header that starts exactly with lowercase max-age=, followed by blanks and a
    // signed integer. Text after the number is ignored, an empty header means 0, and negative
    // values come back unchanged.
    auto r = parseCacheHeader(c.header);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.header << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.want) << c.header;
    } else {
      ASSERT_FALSE(r.ok()) << c.header;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(FormTest, EncodesSortedWithUpperCaseEscapes) {
  // Keys come out sorted, so client_id precedes scope whatever the order given.
  EXPECT_EQ(EncodeForm({{"scope", "ssh:authorize"}, {"client_id", "korvidhelper"}}),
            "client_id=korvidhelper&scope=ssh%3Aauthorize");
  // Blanks become +, reserved characters become upper-case %XX, and the unreserved ~ - _ . stay as
  // they are. Each UTF-8 byte is escaped separately.
  EXPECT_EQ(EncodeForm({{"a b", "x y&z=/~-_."}, {"k", "\xC3\xA9"}}), "a+b=x+y%26z%3D%2F~-_.&k=%C3%A9");
  EXPECT_EQ(EncodeForm({}), "");
}

TEST(ResponseErrorTest, MessagesAndRecovery) {
  const struct {
    int status;
    const char* message;
  } cases[] = {
      {400, "response: 400-Bad Request | The request is malformed or missing required parameters."},
      {401, "response: 401-Unauthorized | The token is expired, revoked, or missing."},
      {403, "response: 403-Forbidden | The token lacks the required scope for the requested operation."},
      {500, "response: 500-Internal Server Error | A server-side error occurred while processing the request."},
      {204, "response: 204-No Content | Unknown error"},
      {599, "response: 599- | Unknown error"},
  };
  for (const auto& c : cases) {
    // Messages take the form response: STATUS-REASON | DESCRIPTION. Statuses without a description
    // say Unknown error, and 599 has no reason text.
    const util::Error err = processErrorResponse(c.status);
    EXPECT_EQ(err.Message(), c.message);
    // Still found through two wrapping layers, with its status and message intact.
    auto re = AsResponseError(util::Wrap(util::Wrap(err, "inner"), "outer"));
    ASSERT_TRUE(re.has_value()) << c.status;
    EXPECT_EQ(re->StatusCode, c.status);
    EXPECT_EQ(re->Error(), c.message);
  }
  // Matching goes by error type, not by text, so the same message as a plain error is not a
  // response error.
  EXPECT_FALSE(AsResponseError(util::Error("response: 401-Unauthorized | x")).has_value());
}

// ---- Authorize ---------------------------------------------------------------

AuthRequest sampleRequest() {
  AuthRequest rq;
  rq.Host = "web1";
  rq.Account = "alice";
  rq.KeyType = "ssh-ed25519";
  rq.UserID = "1000";
  rq.Seen = "/Date(1700000000000)/";
  core::KeyEntry key;
  key.PublicKey = "ssh-ed25519 AAAA";
  key.Comment = "a<b>&c\u2028";
  key.IsInputKey = true;
  rq.AuthKeys = {key};
  rq.AgentId = "agent";
  return rq;
}

TEST_F(ApiTest, AuthorizeSendsTheRequestAndReadsTheDecision) {
  // The lowercase deny key still decodes, the text after the JSON object is ignored, and the
  // header grants a 60-second cache.
  http.answers.push_back(FakeHttp::answer(200, "{\"deny\":true} trailing", {{"Cache-Control", "max-age=60"}}));
  auto ctx = http::Context::WithTimeout(http::Context::Background(), 5s);
  auto r = api.Authorize(ctx, sampleRequest(), "access-token");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Result.Deny);
  EXPECT_EQ(r->Result.Output, "");
  EXPECT_EQ(r->CacheSeconds, 60);

  ASSERT_EQ(http.calls.size(), 1u);
  const auto& call = http.calls[0];
  // Fields left empty in the request, such as PublicKey and AuthorizedKeysFile, are absent from
  // the body. UserID is sent as UserId, and the key entry carries only its set fields.
  const std::string body =
      "{\"Host\":\"web1\",\"Account\":\"alice\",\"KeyType\":\"ssh-ed25519\",\"UserId\":\"1000\","
      "\"Seen\":\"/Date(1700000000000)/\",\"AuthKeys\":[{\"PublicKey\":\"ssh-ed25519 AAAA\","
      "\"Comment\":\"a\\u003cb\\u003e\\u0026c\\u2028\",\"IsInputKey\":true}],\"AgentId\":\"agent\"}";
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.url, "https://keys.example.com:8443/qelsdk/sshkorvid/authorize");
  EXPECT_EQ(call.body, body);
  EXPECT_EQ(call.token, "access-token");
  EXPECT_EQ(call.contentType, "application/json");
  // The caller's deadline reaches the HTTP call unchanged.
  EXPECT_EQ(call.deadline, ctx.Deadline());
  // Four debug lines: the request with its body, a response summary, the body re-indented under
  // the decoder's field names, and the TTL.
  EXPECT_EQ(
      logger.messages(log::Level::kDebug),
      (std::vector<std::string>{"Sending POST to https://keys.example.com:8443/qelsdk/sshkorvid/authorize: \n" + body,
                                "The server responded: {200 OK HTTP/1.1 map[Cache-Control:[max-age=60]]}",
                                "Server response body: {\n  \"Deny\": true\n}", "Cache TTL: 60 seconds"}));
}

TEST_F(ApiTest, AuthorizeCacheLifetimes) {
  const struct {
    std::optional<std::string> header;
    int64_t want;
    const char* lastLines;
  } cases[] = {
      {std::nullopt, 0, "Caching is disabled"},
      {"max-age=-5", 0, "Caching is disabled"},
      {"no-store", 0,
       "Failed to parse Cache-Control header: failed to parse Cache-Control header: no-store: input does not match "
       "format|Caching is disabled"},
      {"max-age=86400", 86400, "Cache TTL: 86400 seconds"},
  };
  // A missing header or a negative max-age gives 0. An unparsable header is logged and also gives
  // 0, instead of failing the call.
  for (const auto& c : cases) {
    logger.clear();
    std::vector<std::pair<std::string, std::string>> h;
    if (c.header) {
      h.emplace_back("Cache-Control", *c.header);
    }
    http.answers.push_back(FakeHttp::answer(200, "{}", h));
    // An empty request and a {} body still succeed with the default result; only the cache
    // lifetime differs between cases.
    auto r = api.Authorize(http::Context::Background(), {}, "t");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->CacheSeconds, c.want);
    EXPECT_EQ(r->Result, core::AuthResult{});
    auto lines = logger.messages();
    std::string tail;
    // The first three lines (request, response summary, body) are the same in every case, so only
    // the rest is compared, joined with |.
    for (size_t i = 3; i < lines.size(); ++i) {
      tail += (tail.empty() ? "" : "|") + lines[i];
    }
    EXPECT_EQ(tail, c.lastLines);
  }
}

TEST_F(ApiTest, AuthorizeFailures) {
  const struct {
    const char* name;
    util::Result<http::Response> answer;
    const char* message;
  } cases[] = {
      {"401", FakeHttp::answer(401, "{}"), "response: 401-Unauthorized | The token is expired, revoked, or missing."},
      {"204", FakeHttp::answer(204, ""), "response: 204-No Content | Unknown error"},
      {"302", FakeHttp::answer(302, "", {{"Location", "https://elsewhere/"}}), "response: 302-Found | Unknown error"},
      {"null", FakeHttp::answer(200, "null"),
       "failed to parse server response: cannot decode JSON null into AuthResult"},
      {"empty", FakeHttp::answer(200, ""), nullptr},
      {"html", FakeHttp::answer(200, "<html>"), nullptr},
      {"wrong type", FakeHttp::answer(200, "{\"Deny\":\"yes\"}"), nullptr},
      {"transport", util::Error::Wrapped("Post \"x\": timeout", http::ErrTimeout),
       "failed to send request: Post \"x\": timeout"},
  };
  // Every status other than 200 is a response error, including 204 and a redirect. Bodies that do
  // not decode to an object, null included, fail with the parse prefix, and transport errors get
  // the failed to send request prefix.
  for (const auto& c : cases) {
    http.answers.push_back(c.answer);
    auto r = api.Authorize(http::Context::Background(), {}, "t");
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
    } else {
      // The decoder messages for empty, HTML and wrongly typed bodies are not pinned; only their
      // prefix is.
      EXPECT_EQ(r.error().Message().rfind("failed to parse server response: ", 0), 0u) << r.error().Message();
    }
  }
  http.answers.push_back(util::Error::Wrapped("deadline", http::ErrDeadlineExceeded));
  auto slow = api.Authorize(http::Context::Background(), {}, "t");
  ASSERT_FALSE(slow.ok());
  // Wrapping keeps the deadline error recognizable as a timeout.
  EXPECT_TRUE(http::IsTimeout(slow.error()));
}

TEST_F(ApiTest, HostProblemsStopBeforeSending) {
  cfg.host = "";
  auto r = api.Authorize(http::Context::Background(), {}, "t");
  ASSERT_FALSE(r.ok());
  // Host problems are caught before any request is made, so the fake's call list stays empty.
  EXPECT_EQ(r.error().Message(), "api-host is not configured");
  cfg.host = "http://keys.example.com";
  auto p = api.AuthenticateUser("u", "p");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "HTTP is not allowed, use HTTPS instead");
  EXPECT_TRUE(http.calls.empty());
}

// ---- OAuth calls ---------------------------------------------------------------

TEST_F(ApiTest, PasswordGrant) {
  // Refresh_Until in mixed case still fills RefreshUntil, and unknown fields such as token_type
  // and extra are ignored.
  http.answers.push_back(
      FakeHttp::answer(200,
                       "{\"access_token\":\"at\",\"refresh_token\":\"rt\",\"expires_in\":3600,\"expires\":1700003600,"
                       "\"Refresh_Until\":1700086400,\"token_type\":\"Bearer\",\"extra\":[1]}"));
  auto r = api.AuthenticateUser("adm\"in", "pa<ss>word");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->AccessToken, "at");
  EXPECT_EQ(r->RefreshToken, "rt");
  EXPECT_EQ(r->ExpiresIn, 3600);
  EXPECT_EQ(r->Expires, 1700003600);
  EXPECT_EQ(r->RefreshUntil, 1700086400);
  const auto& call = http.calls.at(0);
  EXPECT_EQ(call.url, "https://keys.example.com:8443/qelauth/authorize/oauth");
  EXPECT_EQ(call.body,
            "{\"username\":\"adm\\\"in\",\"password\":\"pa\\u003css\\u003eword\",\"client_id\":\"korvidhelper\","
            "\"scope\":\"ssh:authorize\"}");
  EXPECT_EQ(call.token, "");
  EXPECT_EQ(call.contentType, "application/json");
  // No deadline is passed, because the password grant runs without a caller context.
  EXPECT_FALSE(call.deadline.has_value());
  // Neither the password nor the access token may appear in any log line.
  for (const auto& line : logger.messages()) {
    EXPECT_EQ(line.find("pa<ss>word"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"at\""), std::string::npos) << line;
  }
}

TEST_F(ApiTest, PasswordGrantStatuses) {
  http.answers.push_back(FakeHttp::answer(400, "{\"error\":\"invalid_grant\"}"));
  auto bad = api.AuthenticateUser("u", "p");
  ASSERT_FALSE(bad.ok());
  // On the password grant, a 400 means bad credentials and carries a fixed message; a 401 stays a
  // generic response error.
  EXPECT_TRUE(util::Is(bad.error(), ErrInvalidCredentials));
  EXPECT_EQ(bad.error().Message(), "username/password combination not valid");
  http.answers.push_back(FakeHttp::answer(401, ""));
  auto unauthorized = api.AuthenticateUser("u", "p");
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error().Message(), "response: 401-Unauthorized | The token is expired, revoked, or missing.");
  http.answers.push_back(FakeHttp::answer(200, "null"));
  EXPECT_FALSE(api.AuthenticateUser("u", "p").ok());
  http.answers.push_back(util::Error("connection refused"));
  auto down = api.AuthenticateUser("u", "p");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Message(), "failed to send request: connection refused");
}

TEST_F(ApiTest, RefreshBodyContextAndStatuses) {
  auto ctx = http::Context::WithTimeout(http::Context::Background(), 3s);
  http.answers.push_back(FakeHttp::answer(200, "{\"access_token\":\"new\"}"));
  ASSERT_TRUE(api.Refresh(ctx, "rt-1").ok());
  EXPECT_EQ(http.calls.at(0).url, "https://keys.example.com:8443/qelauth/authorize/token");
  EXPECT_EQ(http.calls.at(0).body, "{\"refresh_token\":\"rt-1\",\"client_id\":\"korvidhelper\"}");
  EXPECT_EQ(http.calls.at(0).deadline, ctx.Deadline());

  http.answers.push_back(FakeHttp::answer(400, "{}"));
  auto r = api.Refresh(ctx, "");
  // An empty refresh token is left out of the body rather than sent empty.
  EXPECT_EQ(http.calls.at(1).body, "{\"client_id\":\"korvidhelper\"}");
  ASSERT_FALSE(r.ok());
  // Unlike the password grant, a 400 on refresh is not treated as bad credentials.
  EXPECT_FALSE(util::Is(r.error(), ErrInvalidCredentials));
  EXPECT_EQ(r.error().Message(),
            "response: 400-Bad Request | The request is malformed or missing required parameters.");
}

TEST_F(ApiTest, Revoke) {
  auto ctx = http::Context::WithTimeout(http::Context::Background(), 3s);
  auto none = api.Revoke(ctx, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no token to revoke");
  cfg.host = "";
  // With both the host and the token empty, the host error comes first, so the host is checked
  // before the token. Neither check sends a request.
  EXPECT_EQ(api.Revoke(ctx, "").error().Message(), "api-host is not configured");
  EXPECT_TRUE(http.calls.empty());
  cfg.host = "keys.example.com";

  // Any 200 body is accepted and ignored. The token travels as the request token of a GET, not in
  // a body.
  http.answers.push_back(FakeHttp::answer(200, "ignored"));
  ASSERT_TRUE(api.Revoke(ctx, "tok").ok());
  EXPECT_EQ(http.calls.at(0).method, "GET");
  EXPECT_EQ(http.calls.at(0).url, "https://keys.example.com/qelauth/revoke/token");
  EXPECT_EQ(http.calls.at(0).token, "tok");
  EXPECT_EQ(http.calls.at(0).deadline, ctx.Deadline());

  http.answers.push_back(FakeHttp::answer(202, ""));
  auto gone = api.Revoke(ctx, "tok");
  ASSERT_FALSE(gone.ok());
  ASSERT_TRUE(AsResponseError(gone.error()).has_value());
  // 202 is still a failure; only 200 counts as a successful revoke.
  EXPECT_EQ(AsResponseError(gone.error())->StatusCode, 202);
  http.answers.push_back(util::Error("reset"));
  EXPECT_EQ(api.Revoke(ctx, "tok").error().Message(), "failed to send revoke request: reset");
  // The revoke log line carries no body after the URL.
  EXPECT_EQ(logger.messages().at(0), "Sending GET to https://keys.example.com/qelauth/revoke/token");
}

TEST_F(ApiTest, DeviceAuthorization) {
  http.answers.push_back(FakeHttp::answer(
      200,
      "{\"device_code\":\"dc\",\"interval\":5,\"user_code\":\"ABCD\",\"verification_uri_complete\":\"https://v\","
      "\"expires_in\":600}"));
  auto r = api.RetrieveDeviceAuthCode();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->DeviceCode, "dc");
  EXPECT_EQ(r->Interval, 5);
  EXPECT_EQ(r->ExpiresIn, 600);
  EXPECT_EQ(http.calls.at(0).url, "https://keys.example.com:8443/qelauth/authorize/device");
  // The device request is form-encoded, unlike the JSON bodies of the password and refresh grants.
  EXPECT_EQ(http.calls.at(0).body, "client_id=korvidhelper&scope=ssh%3Aauthorize");
  EXPECT_EQ(http.calls.at(0).contentType, "application/x-www-form-urlencoded");
  // Only the URL and the status are logged, not the response body with its codes.
  EXPECT_EQ(logger.messages(),
            (std::vector<std::string>{"Sending POST to https://keys.example.com:8443/qelauth/authorize/device",
                                      "The server responded with: 200"}));

  http.answers.push_back(FakeHttp::answer(403, "{\"error\":\"access_denied\",\"error_description\":\"no\"}"));
  // An error answer with JSON gives server error: ERROR - DESCRIPTION, and one without valid JSON
  // is reported as invalid JSON.
  EXPECT_EQ(api.RetrieveDeviceAuthCode().error().Message(), "server error: access_denied - no");
  http.answers.push_back(FakeHttp::answer(502, "<html>bad gateway</html>"));
  EXPECT_EQ(api.RetrieveDeviceAuthCode().error().Message().rfind("invalid JSON: ", 0), 0u);
}

// ---- the device poll -----------------------------------------------------------

http::Response pollAnswer(int status, const std::string& error, const std::string& description = "") {
  // The values are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
  return FakeHttp::answer(status, "{\"error\":\"" + error + "\",\"error_description\":\"" + description + "\"}");
}

TEST_F(ApiTest, PollWaitsAndSlowsDownCumulatively) {
  http.answers.push_back(pollAnswer(400, "slow_down"));
  http.answers.push_back(pollAnswer(400, "slow_down"));
  http.answers.push_back(pollAnswer(400, "slow_down"));
  http.answers.push_back(pollAnswer(400, "authorization_pending"));
  http.answers.push_back(FakeHttp::answer(200, "{\"access_token\":\"at\",\"expires\":5}"));
  auto r = api.AuthenticateDevice({"dev code", 5, 600});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->AccessToken, "at");
  // The wait comes before every poll, the first one included. Each slow_down adds 5 s to all later
  // waits, while authorization_pending keeps the current interval. The waits are therefore 5, then
  // 10, 15 and 20 after the three slow_downs, and 20 again after the pending answer.
  EXPECT_EQ(clock.sleeps, (std::vector<PollClock::Clock::duration>{5s, 10s, 15s, 20s, 20s}));
  ASSERT_EQ(http.calls.size(), 5u);
  EXPECT_EQ(http.calls[0].url, "https://keys.example.com:8443/qelauth/authorize/token");
  // The poll form is sorted and carries the device grant type, and the blank in the device code
  // becomes +.
  EXPECT_EQ(
      http.calls[0].body,
      "client_id=korvidhelper&device_code=dev+code&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_EQ(http.calls[0].token, "");
}

TEST_F(ApiTest, PollEndsOnOtherCodes) {
  http.answers.push_back(pollAnswer(400, "authorization_pending"));
  http.answers.push_back(pollAnswer(400, "expired_token", "code expired"));
  auto r = api.AuthenticateDevice({"dc", 5, 600});
  ASSERT_FALSE(r.ok());
  // expired_token ends the poll. The message joins the error code, its description and the
  // description of the 400 status.
  EXPECT_EQ(r.error().Message(),
            "failed to poll token: api responded with error: expired_token\n errorMessage: code expired : The request "
            "is malformed or missing required parameters.");

  // Case matters, and a 200 answer that still names an error is not a grant.
  http.answers.push_back(FakeHttp::answer(200, "{\"error\":\"Authorization_Pending\"}"));
  // Codes are matched case-sensitively. A 200 answer that names an error gets no status
  // description after errorMessage.
  EXPECT_EQ(api.AuthenticateDevice({"dc", 5, 600}).error().Message(),
            "failed to poll token: api responded with error: Authorization_Pending\n errorMessage: ");
  // A 500 without a waiting code ends the poll with the status detail.
  http.answers.push_back(FakeHttp::answer(500, "{}"));
  EXPECT_EQ(api.AuthenticateDevice({"dc", 5, 600}).error().Message(),
            "failed to poll token: api responded with error: \n errorMessage:  : A server-side error occurred while "
            "processing the request.");
}

TEST_F(ApiTest, PollDeadlineAndEmptyGrant) {
  // An expiry of 0 seconds has already passed before the first wait, so there is no request and no
  // sleep.
  auto expired = api.AuthenticateDevice({"dc", 5, 0});
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().Message(), "failed to poll token: context deadline exceeded");
  EXPECT_TRUE(http.calls.empty());

  // The code runs out between two polls: the wait ends at the expiry.
  http.answers.push_back(pollAnswer(400, "authorization_pending"));
  // With an 8 s expiry, the poll waits 5 s and gets one pending answer. The next 5 s wait is cut
  // to the 3 s left, and then the deadline error ends the poll.
  auto late = api.AuthenticateDevice({"dc", 5, 8});
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(util::Is(late.error(), http::ErrDeadlineExceeded));
  EXPECT_EQ(http.calls.size(), 1u);
  EXPECT_EQ(clock.sleeps, (std::vector<PollClock::Clock::duration>{5s, 3s}));

  http.answers.push_back(FakeHttp::answer(200, "{}"));
  // A 200 answer without a token is a success with an empty access token; the poll does not check
  // that a token is present.
  auto empty = api.AuthenticateDevice({"dc", 1, 60});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->AccessToken, "");
}

TEST_F(ApiTest, PollWithoutIntervalUsesTheStandardDefault) {
  http.answers.push_back(FakeHttp::answer(200, "{}"));
  // An interval of 0 still waits 5 s before the single poll.
  ASSERT_TRUE(api.AuthenticateDevice({"dc", 0, 60}).ok());
  EXPECT_EQ(clock.sleeps, (std::vector<PollClock::Clock::duration>{5s}));
}

TEST_F(ApiTest, PollTransportAndDecodeErrorsEndThePoll) {
  http.answers.push_back(util::Error("connection reset"));
  // A transport error ends the poll at once instead of being retried.
  EXPECT_EQ(api.AuthenticateDevice({"dc", 1, 60}).error().Message(), "failed to poll token: connection reset");
  http.answers.push_back(FakeHttp::answer(200, "{\"expires_in\":1.5}"));
  // expires_in must be an integer, so 1.5 fails the decode and ends the poll.
  EXPECT_EQ(api.AuthenticateDevice({"dc", 1, 60}).error().Message(),
            "failed to poll token: cannot decode JSON number 1.5 into field OAuthResponse.expires_in of type int64");
}

// ---- decoding --------------------------------------------------------------------

TEST(DecodeTest, IntegersMustBeWholeAndFit) {
  const struct {
    const char* json;
    bool ok;
  } cases[] = {
      {"{\"expires\":9223372036854775807}", true},
      {"{\"expires\":9223372036854775808}", false},
      {"{\"expires\":-1}", true},
      {"{\"expires\":1e3}", false},
      {"{\"expires\":\"5\"}", false},
      {"{\"expires\":null}", true},
      {"[]", false},
      {"null", false},
      {"", false},
  };
  // The int64 limits are enforced exactly, and exponent forms and strings are refused even when
  // the value is whole. null is accepted, and the document must be an object.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeOAuthResponse(c.json).ok(), c.ok) << c.json;
  }
  // 2.0 is refused for interval as well, while key names match regardless of case.
  EXPECT_FALSE(DecodeAuthDeviceResponse("{\"interval\":2.0}").ok());
  EXPECT_EQ(DecodeAuthDeviceResponse("{\"INTERVAL\":3}")->Interval, 3);
}

}  // namespace
}  // namespace korvid::api
