// Drives the http and api components against a real server for the
// end-to-end tests, until the commands call them. Prints one JSON object
// per call on standard output; debug log lines go to standard error.
// Secrets (token, password, refresh token) are read from standard input,
// one per line, never from the command line.
//
//   korvid_http_driver [settings] get URL | post URL CONTENT-TYPE BODY |
//     authorize | password USER | device | refresh | revoke
//   settings: --api-host H --ca-trust F --proxy-ca-trust F --proxy-url U
//     --timeout S --deadline-ms N --disable-renegotiation --debug
//     --count N (repeat the call on the same client) --no-token

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/api.h"
#include "http/client.h"
#include "log/logger.h"
#include "util/text.h"

namespace {

using namespace korvid;

// Answers both configuration interfaces from the command-line values, so one object configures the
// HTTP client and the API.
class Settings final : public http::Config, public api::Config {
 public:
  std::string apiHost, caTrust, proxyCaTrust, proxyUrl;
  int64_t timeout = 10;
  bool disableReneg = false;
  std::string ApiHost() const override { return apiHost; }
  std::string ApiCert() const override { return caTrust; }
  bool DisableTlsRenegotiation() const override { return disableReneg; }
  // A zero or negative timeout, including a non-numeric --timeout that atoll turns into 0, falls
  // back to 10 seconds.
  int64_t HttpTimeoutSeconds() const override { return timeout > 0 ? timeout : 10; }
  std::string ProxyCert() const override { return proxyCaTrust; }
  std::string ProxyUrl() const override { return proxyUrl; }
};

class StderrLogger final : public log::Logger {
 public:
  // The minimum level is 0 with --debug and 1 without it, which decides whether the lowest-level
  // lines reach standard error.
  explicit StderrLogger(bool debug) { SetMinLevel(debug ? 0 : 1); }

 protected:
  void Write(log::Level level, std::string_view message) override {
    // Formats the whole line first and writes it with a single call to fd 2, so a message is not
    // split across writes. The result is discarded, and the (void)! form silences unused-result
    // warnings.
    const std::string line = fmt::format("{}\t{}\n", log::LevelName(level), message);
    (void)!::write(2, line.data(), line.size());
  }
};

// Reads one line of standard input without its newline. A carriage return stays in the value, and
// end of input returns whatever was read, possibly nothing.
std::string readSecretLine() {
  std::string line;
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
    line += static_cast<char>(c);
  }
  return line;
}

// Builds one JSON object per call, with fields in the order they are added. print must be called
// once at the end, because a second call would append another closing brace.
struct Out {
  std::string s = "{";
  void raw(std::string_view k, std::string_view v) {
    // A size above 1 means a field already follows the opening brace, so a comma is needed first.
    if (s.size() > 1) s += ',';
    util::AppendJsonString(s, k, util::JsonEscape::kPlain);
    s += ':';
    // v is inserted as it is and must already be valid JSON: a number, true or false, or an
    // escaped string or array.
    s += v;
  }
  void str(std::string_view k, std::string_view v) {
    std::string q;
    util::AppendJsonString(q, v, util::JsonEscape::kPlain);
    raw(k, q);
  }
  void num(std::string_view k, int64_t v) { raw(k, std::to_string(v)); }
  void flag(std::string_view k, bool v) { raw(k, v ? "true" : "false"); }
  void error(const util::Error& e) {
    flag("ok", false);
    str("error", e.Message());
    flag("timeout", http::IsTimeout(e));
    flag("transport", e.Is(http::ErrTransport));
    // response_status appears only when the error chain holds a response error, so readers of the
    // output must treat it as optional.
    if (auto re = api::AsResponseError(e)) num("response_status", re->StatusCode);
    flag("invalid_credentials", e.Is(api::ErrInvalidCredentials));
  }
  void print() {
    s += "}\n";
    (void)!::write(1, s.data(), s.size());
  }
};

// Sets ok first, then writes the five grant fields to standard output, both tokens included.
void printGrant(Out& o, const api::OAuthResponse& r) {
  o.flag("ok", true);
  o.str("access_token", r.AccessToken);
  o.str("refresh_token", r.RefreshToken);
  o.num("expires_in", r.ExpiresIn);
  o.num("expires", r.Expires);
  o.num("refresh_until", r.RefreshUntil);
}

// A fixed request whose values need escaping. It has angle brackets and an ampersand in the host
// and comment, quotes and backslashes in a key option, an empty comment, a second entry with Index
// 1, and a third entry marked as the input key.
api::AuthRequest sampleRequest() {
  api::AuthRequest rq;
  rq.Host = "host<1>";
  rq.Account = "alice";
  rq.KeyType = "ssh-ed25519";
  rq.PublicKey = "AAAAC3NzaC1lZDI1NTE5AAAAIOv";
  rq.UserID = "1000";
  rq.Seen = "/Date(1700000000000)/";
  core::KeyEntry first;
  first.FileInfo = {"/home/alice/.ssh/authorized_keys", 1700000000123, "-rw-------"};
  first.PublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOv";
  first.Comment = "a<b & c>";
  core::KeyEntry second = first;
  second.Options = {"no-pty", "command=\"echo \\\"hi\\\"\""};
  second.Comment = "";
  second.Index = 1;
  core::KeyEntry input;
  input.PublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOw";
  input.IsInputKey = true;
  rq.AuthKeys = {first, second, input};
  rq.AgentId = "agent-1";
  rq.AuthorizedKeysFile = ".ssh/authorized_keys";
  rq.TrustedUserCAkeys = "none";
  return rq;
}

}  // namespace

int main(int argc, char** argv) {
  Settings cfg;
  bool debug = false;
  bool withToken = true;
  int64_t deadlineMs = 0;
  int count = 1;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value, or exits with status 2 when none is left.
    // Advancing i keeps the value from being read again as an argument.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // Options may appear anywhere, and every other word, in order, becomes the operation and its
    // operands in args. Numeric values go through atoll or atoi, so malformed numbers become 0.
    if (a == "--api-host")
      cfg.apiHost = next();
    else if (a == "--ca-trust")
      cfg.caTrust = next();
    else if (a == "--proxy-ca-trust")
      cfg.proxyCaTrust = next();
    else if (a == "--proxy-url")
      cfg.proxyUrl = next();
    else if (a == "--timeout")
      cfg.timeout = std::atoll(next().c_str());
    else if (a == "--deadline-ms")
      deadlineMs = std::atoll(next().c_str());
    else if (a == "--count")
      count = std::atoi(next().c_str());
    else if (a == "--disable-renegotiation")
      cfg.disableReneg = true;
    else if (a == "--debug")
      debug = true;
    else if (a == "--no-token")
      withToken = false;
    else
      args.push_back(a);
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: korvid_http_driver [settings] OPERATION ...\n");
    return 2;
  }
  StderrLogger logger(debug);
  // One client serves the whole run, so every --count repetition reuses it.
  auto client = http::NewHttpClient(cfg, logger, "korvidhelper/" KORVID_VERSION);
  api::HttpClientAdapter adapter(*client);
  api::TrelvanApi trelvan(logger, cfg, adapter);
  const std::string op = args[0];
  // Read once before the loop, so all repetitions share one secret; with --no-token, standard
  // input is not read at all.
  const std::string secret = withToken ? readSecretLine() : std::string();
  // The deadline starts here, once. With --count, all repetitions share it, so later calls get
  // less time.
  auto ctx = deadlineMs > 0
                 ? http::Context::WithTimeout(http::Context::Background(), std::chrono::milliseconds(deadlineMs))
                 : http::Context::Background();

  // A --count of 0 or below prints nothing and still exits with 0.
  for (int n = 0; n < count; ++n) {
    Out o;
    // An operation with the wrong number of operands, such as get without a URL, falls through to
    // the unknown-operation exit.
    if ((op == "get" && args.size() == 2) || (op == "post" && args.size() == 4)) {
      // post takes URL CONTENT-TYPE BODY, so args[3] is the body and args[2] the content type.
      // This matches PostContext, which takes the body before the content type.
      auto r = op == "get" ? client->GetContext(ctx, args[1], secret)
                           : client->PostContext(ctx, args[1], args[3], secret, args[2]);
      if (!r) {
        o.error(r.error());
      } else {
        o.flag("ok", true);
        o.num("status", r->StatusCode);
        o.str("proto", r->Proto);
        o.str("body", r->Body);
        // Headers are written as a JSON array of "name: value" strings, in the order the response
        // holds them.
        std::string hs = "[";
        for (const auto& [k, v] : r->Header) {
          if (hs.size() > 1) hs += ',';
          util::AppendJsonString(hs, k + ": " + v, util::JsonEscape::kPlain);
        }
        o.raw("headers", hs + "]");
        o.str("text", r->String());
      }
    } else if (op == "authorize") {
      auto r = trelvan.Authorize(ctx, sampleRequest(), secret);
      if (!r) {
        o.error(r.error());
      } else {
        o.flag("ok", true);
        o.flag("deny", r->Result.Deny);
        o.str("output", r->Result.Output);
        o.num("cache", r->CacheSeconds);
      }
    } else if (op == "password" && args.size() == 2) {
      // The password grant and the device flow take no context, so --deadline-ms does not limit
      // them.
      auto r = trelvan.AuthenticateUser(args[1], secret);
      if (!r)
        o.error(r.error());
      else
        printGrant(o, *r);
    } else if (op == "device") {
      auto code = trelvan.RetrieveDeviceAuthCode();
      if (!code) {
        o.error(code.error());
      } else {
        o.str("user_code", code->UserCode);
        o.str("verification_uri_complete", code->VerificationURIComplete);
        // Polls at once with the code just received. The user code and URL are already in the
        // object but are printed only when the poll ends.
        auto r = trelvan.AuthenticateDevice({code->DeviceCode, code->Interval, code->ExpiresIn});
        if (!r)
          o.error(r.error());
        else
          printGrant(o, *r);
      }
    } else if (op == "refresh") {
      auto r = trelvan.Refresh(ctx, secret);
      if (!r)
        o.error(r.error());
      else
        printGrant(o, *r);
    } else if (op == "revoke") {
      auto r = trelvan.Revoke(ctx, secret);
      if (!r)
        o.error(r.error());
      else
        o.flag("ok", true);
    } else {
      std::fprintf(stderr, "unknown operation %s\n", op.c_str());
      // Returns before print, so nothing reaches standard output and no further repetition runs.
      return 2;
    }
    o.print();
  }
  return 0;
}
