/*
 * Tests HttpClient against a fake transport that records each request it would send and returns a
 * scripted response. The client builds each request from its Config at call time: headers,
 * timeout, proxy, CA certificate contents and the renegotiation flag. Non-HTTPS URLs, bad ports,
 * bad proxy URLs and unreadable CA files are rejected before anything reaches the transport.
 * Context deadlines shorten a request and an ended context stops it. Transport outcomes become
 * errors whose messages name the method and URL. Header key canonicalization, reason phrases and
 * deadline nesting are also checked.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "testing/fake_logger.h"
#include "testing/temp_dir.h"

namespace korvid::http {
namespace {

using namespace std::chrono_literals;

struct FakeConfig final : Config {
  std::string apiCert, proxyCert, proxyUrl;
  bool disableReneg = false;
  int64_t timeout = 10;
  std::string ApiCert() const override { return apiCert; }
  bool DisableTlsRenegotiation() const override { return disableReneg; }
  int64_t HttpTimeoutSeconds() const override { return timeout; }
  std::string ProxyCert() const override { return proxyCert; }
  std::string ProxyUrl() const override { return proxyUrl; }
};

// Records what would cross the socket and answers with a scripted frame.
struct FakeTransport final : Transport {
  std::vector<wire::Request> sent;
  std::optional<Clock::time_point> hardLimit;
  std::optional<util::Error> limitError;
  // The default answer is an OK outcome with status 200 and no headers or body.
  util::Result<wire::Response> answer = wire::Response{wire::Response::Outcome::kOk, "", 200, "HTTP/1.1", {}, ""};
  // Keeps only the most recent time limit and limit error, for the deadline tests to inspect.
  util::Result<wire::Response> Exchange(const wire::Request& rq, Clock::time_point limit,
                                        const util::Error& err) override {
    sent.push_back(rq);
    hardLimit = limit;
    limitError = err;
    return answer;
  }
};

class HttpClientTest : public testing::Test {
 protected:
  HttpClientTest() {
    auto t = std::make_unique<FakeTransport>();
    // The client owns the transport; this raw pointer stays valid as long as the client does.
    // Members are destroyed in reverse order, so the client goes before the cfg and logger it was
    // given.
    transport = t.get();
    client = std::make_unique<HttpClient>(cfg, logger, "korvidhelper/26.10.29.1", std::move(t));
  }
  FakeConfig cfg;
  testutil::RecordingLogger logger;
  FakeTransport* transport;
  std::unique_ptr<HttpClient> client;
  testutil::TempDir dir;
};

TEST_F(HttpClientTest, PostCarriesTokenAgentAndContentType) {
  auto r = client->Post("https://h/p", "{\"a\":1}", "tok", "application/json");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(transport->sent.size(), 1u);
  const wire::Request& rq = transport->sent[0];
  EXPECT_EQ(rq.Method, "POST");
  EXPECT_EQ(rq.Url, "https://h/p");
  // Headers come in a fixed order: Authorization, then User-Agent, then Content-Type.
  EXPECT_EQ(rq.Headers, (std::vector<std::string>{"Authorization: Bearer tok", "User-Agent: korvidhelper/26.10.29.1",
                                                  "Content-Type: application/json"}));
  EXPECT_EQ(rq.Body, "{\"a\":1}");
  // The configured 10 seconds become 10000 ms.
  EXPECT_EQ(rq.TimeoutMs, 10000);
  EXPECT_EQ(rq.Proxy, "");
  EXPECT_TRUE(rq.CaPem.empty());
  // Renegotiation is allowed unless the config disables it.
  EXPECT_TRUE(rq.AllowRenegotiation);
}

TEST_F(HttpClientTest, GetWithoutTokenHasNoAuthorizationAndNoContentType) {
  ASSERT_TRUE(client->Get("https://h/p", "").ok());
  const wire::Request& rq = transport->sent.at(0);
  EXPECT_EQ(rq.Method, "GET");
  // An empty token leaves out the Authorization header, and a GET carries no Content-Type.
  EXPECT_EQ(rq.Headers, (std::vector<std::string>{"User-Agent: korvidhelper/26.10.29.1"}));
  EXPECT_EQ(rq.Body, "");
}

TEST_F(HttpClientTest, RefusesAnythingButHttpsBeforeTheTransport) {
  for (const char* url : {"http://h/p", "ftp://h/p", "//h/p"}) {
    // The scheme is checked first, so even a request carrying a token is refused without a
    // transport call.
    auto r = client->Post(url, "b", "secret-token", "text/plain");
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().Message(), "insecure transport https is mandatory") << url;
  }
  auto bad = client->Get("https://h:x/", "t");
  ASSERT_FALSE(bad.ok());
  // A non-numeric port fails URL parsing, and the message quotes the URL and the offending port.
  EXPECT_EQ(bad.error().Message(), "parse \"https://h:x/\": invalid port \":x\" after host");
  EXPECT_TRUE(transport->sent.empty());
}

TEST_F(HttpClientTest, ProxyIsPassedOnOrRejected) {
  cfg.proxyUrl = "http://proxy.example:3128";
  ASSERT_TRUE(client->Get("https://h/", "").ok());
  EXPECT_EQ(transport->sent.at(0).Proxy, "http://proxy.example:3128");

  cfg.proxyUrl = "http://proxy:31x8";
  auto r = client->Get("https://h/", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid proxy url: parse \"http://proxy:31x8\": invalid port \":31x8\" after host");
  // Only the earlier successful request was recorded; the bad proxy URL stopped this one.
  EXPECT_EQ(transport->sent.size(), 1u);
}

TEST_F(HttpClientTest, CaFilesAreReadProxyFirst) {
  cfg.proxyCert = dir.Write("proxy.pem", "PROXY PEM");
  cfg.apiCert = dir.Write("api.pem", "API PEM");
  ASSERT_TRUE(client->Get("https://h/", "").ok());
  // The transport receives the file contents rather than the paths, with the proxy CA before the
  // API CA.
  EXPECT_EQ(transport->sent.at(0).CaPem, (std::vector<std::string>{"PROXY PEM", "API PEM"}));

  cfg.proxyCert = "";
  ASSERT_TRUE(client->Get("https://h/", "").ok());
  EXPECT_EQ(transport->sent.at(1).CaPem, (std::vector<std::string>{"API PEM"}));
}

TEST_F(HttpClientTest, MissingCaFileFailsEveryRequestNamingThePath) {
  cfg.apiCert = dir / "missing.pem";
  // Each request reads the file again and fails again, naming the missing path.
  for (int i = 0; i < 2; ++i) {
    auto r = client->Get("https://h/", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "error while loading tls config: failed to read certificate " + cfg.apiCert +
                                       " with error: open " + cfg.apiCert + ": No such file or directory");
    // The wrapped error still matches util::ErrNotExist.
    EXPECT_TRUE(util::Is(r.error(), util::ErrNotExist));
  }
  EXPECT_TRUE(transport->sent.empty());
}

TEST_F(HttpClientTest, RenegotiationFollowsTheSetting) {
  cfg.disableReneg = true;
  ASSERT_TRUE(client->Get("https://h/", "").ok());
  EXPECT_FALSE(transport->sent.at(0).AllowRenegotiation);
}

TEST_F(HttpClientTest, ContextDeadlineShortensTheLimit) {
  cfg.timeout = 30;
  // With 30 s configured and a 2 s context, the nearer deadline wins. TimeoutMs is at most 2000
  // and slightly less because time passes before the send, and the limit error is
  // ErrDeadlineExceeded.
  auto ctx = Context::WithTimeout(Context::Background(), 2s);
  ASSERT_TRUE(client->GetContext(ctx, "https://h/", "").ok());
  const auto& rq = transport->sent.at(0);
  EXPECT_GT(rq.TimeoutMs, 1500);
  EXPECT_LE(rq.TimeoutMs, 2000);
  EXPECT_TRUE(transport->limitError->Is(ErrDeadlineExceeded));

  // Without a nearer deadline the configured time limit rules.
  ASSERT_TRUE(client->Get("https://h/", "").ok());
  // With no context deadline, the configured 30 s becomes 30000 ms and the limit error is
  // ErrTimeout.
  EXPECT_EQ(transport->sent.at(1).TimeoutMs, 30000);
  EXPECT_TRUE(transport->limitError->Is(ErrTimeout));
}

TEST_F(HttpClientTest, EndedContextSendsNothing) {
  // A deadline already in the past fails without a send and counts as a timeout.
  auto expired = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  auto r = client->GetContext(expired, "https://h/", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Get \"https://h/\": context deadline exceeded");
  EXPECT_TRUE(IsTimeout(r.error()));

  auto cancelled = Context::WithTimeout(Context::Background(), 1h);
  // Cancellation matches ErrCanceled and is not treated as a timeout.
  cancelled.Cancel();
  auto c = client->GetContext(cancelled, "https://h/", "");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(util::Is(c.error(), ErrCanceled));
  EXPECT_FALSE(IsTimeout(c.error()));
  EXPECT_TRUE(transport->sent.empty());
}

TEST_F(HttpClientTest, CompanionOutcomesBecomeErrors) {
  using Outcome = wire::Response::Outcome;
  const struct {
    Outcome outcome;
    const char* message;
    bool timeout;
    bool transportRoot;
  } cases[] = {
      {Outcome::kTimeout, "Post \"https://h/\": Timeout was reached", true, false},
      {Outcome::kNetwork, "Post \"https://h/\": Couldn't connect to server", false, true},
      {Outcome::kTooLarge, "Post \"https://h/\": response body larger than 1048576 bytes", false, true},
      {Outcome::kCaStore, "error loading CA certificate: Problem with the SSL CA cert", false, true},
  };
  for (const auto& c : cases) {
    // The transport's detail is the text after the last ": ", for example "Timeout was reached".
    // The client adds the method and quoted URL itself, except for the CA-store outcome, which
    // gets its own prefix.
    const std::string detail = std::string(c.message).substr(std::string(c.message).rfind(": ") + 2);
    transport->answer = wire::Response{c.outcome, detail, 0, "", {}, ""};
    auto r = client->Post("https://h/", "", "", "text/plain");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(IsTimeout(r.error()), c.timeout) << c.message;
    // Every outcome here except the timeout keeps ErrTransport as its root.
    EXPECT_EQ(r.error().Is(ErrTransport), c.transportRoot) << c.message;
  }
  // A transport failure that produces no response at all is still prefixed with the method and URL
  // and keeps ErrTransport.
  transport->answer = util::Error::Wrapped("https companion failed (killed by signal 9)", ErrTransport);
  auto r = client->Get("https://h/", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Get \"https://h/\": https companion failed (killed by signal 9)");
  EXPECT_TRUE(r.error().Is(ErrTransport));
  EXPECT_FALSE(IsTimeout(r.error()));
}

TEST_F(HttpClientTest, AnswerKeepsStatusAndCanonicalHeaders) {
  transport->answer = wire::Response{wire::Response::Outcome::kOk,
                                     "",
                                     401,
                                     "HTTP/1.1",
                                     {{"cache-control", "max-age=5"}, {"X-A", "1"}, {"x-a", "2"}},
                                     "{}"};
  auto r = client->Get("https://h/", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->StatusCode, 401);
  // Header lookup ignores case. Keys differing only in case merge under the canonical key in
  // arrival order, so "x-a" returns the first value, 1, and an absent key gives an empty string.
  EXPECT_EQ(r->HeaderValue("CACHE-CONTROL"), "max-age=5");
  EXPECT_EQ(r->HeaderValue("x-a"), "1");
  EXPECT_EQ(r->HeaderValue("Missing"), "");
  // String() shows the code, reason phrase, protocol and the canonical header map with all values.
  EXPECT_EQ(r->String(), "{401 Unauthorized HTTP/1.1 map[Cache-Control:[max-age=5] X-A:[1 2]]}");
  // An OK status is never a timeout.
  EXPECT_FALSE(IsTimeout(util::Status()));
}

TEST(HttpHelpersTest, CanonicalKeysAndReasonPhrases) {
  // The first letter and each letter after a hyphen become upper case and the rest lower case. A
  // key containing a space is returned unchanged.
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("WWW-AUTHENTICATE"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  EXPECT_EQ(StatusText(204), "No Content");
  // An unknown status code has an empty reason phrase.
  EXPECT_EQ(StatusText(599), "");
}

TEST(ContextTest, DeadlinesNestAndCancellationReachesChildren) {
  const auto now = Context::Clock::now();
  auto outer = Context::WithDeadline(Context::Background(), now + 1h);
  auto inner = Context::WithDeadline(outer, now + 2h);
  // A child cannot extend its parent's deadline, so the earlier of the two applies.
  EXPECT_EQ(inner.Deadline(), now + 1h);
  EXPECT_TRUE(inner.Err().ok());
  EXPECT_FALSE(Context::Background().Deadline().has_value());
  // Cancelling the outer context also ends the inner one.
  outer.Cancel();
  ASSERT_FALSE(inner.Err().ok());
  EXPECT_TRUE(util::Is(inner.Err().error(), ErrCanceled));
}

}  // namespace
}  // namespace korvid::http
