#pragma once

// HttpClient: the program's only way to reach the server. It builds each
// request (https only, bearer token, User-Agent, content type), applies the
// configured time limit, proxy, extra CA files and renegotiation setting,
// and hands the exchange to the HTTPS companion (http/companion.h). It does
// not interpret status codes or bodies.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/companion.h"
#include "http/context.h"
#include "log/logger.h"
#include "util/error.h"

namespace korvid::http {

// The connection settings the client reads, again before every request.
class Config {
 public:
  virtual ~Config() = default;
  // `ca-trust`: PEM file of extra trusted CA certificates, or empty.
  virtual std::string ApiCert() const = 0;
  // `disableTlsRenegotiation`: refuse renegotiation asked for by the server.
  virtual bool DisableTlsRenegotiation() const = 0;
  // `http-timeout-seconds`, already above 0.
  virtual int64_t HttpTimeoutSeconds() const = 0;
  // `proxy-ca-trust`: PEM file of extra trusted CA certificates, or empty.
  virtual std::string ProxyCert() const = 0;
  // `proxy-url`, or empty for a direct connection.
  virtual std::string ProxyUrl() const = 0;
};

// One answer of the server; the body is complete (at most
// wire::kMaxResponseBody bytes) and gzip already decoded.
struct Response {
  int StatusCode = 0;
  // "HTTP/1.1".
  std::string Proto{};
  // Canonical names ("Cache-Control"), in the order received; a name may
  // repeat.
  std::vector<std::pair<std::string, std::string>> Header{};
  std::string Body{};

  // The first value of the header `name` (any letter case), or "".
  std::string HeaderValue(std::string_view name) const;
  // "{200 OK HTTP/1.1 map[Name:[v1 v2] ...]}": status, protocol and
  // headers sorted by name, for debug lines.
  std::string String() const;
};

// The standard reason phrase of an HTTP status ("Unauthorized"), or "".
std::string_view StatusText(int code);

// "content-type" -> "Content-Type"; names with characters that are not
// token characters are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when `err` is or wraps a request context's deadline, or libcurl's
// (or the companion's) time limit. False for a cancelled context.
bool IsTimeout(const util::Error& err);
bool IsTimeout(const util::Status& status);

class HttpClient {
 public:
  // `transport` carries the exchanges; nothing starts before the first.
  HttpClient(Config& config, log::Logger& log, std::string userAgent, std::unique_ptr<Transport> transport);

  // POST `body` to `url` with the given Content-Type. `token` empty: no
  // Authorization header. Errors: a URL that does not parse (unwrapped),
  // "insecure transport https is mandatory", "invalid proxy url: ...",
  // "error while loading tls config: ...", the context's own error, or a
  // transport error (ErrTransport, ErrTimeout, ErrDeadlineExceeded roots).
  util::Result<Response> PostContext(const Context& ctx, std::string_view url, std::string_view body,
                                     std::string_view token, std::string_view contentType);
  // GET without a body and without a Content-Type.
  util::Result<Response> GetContext(const Context& ctx, std::string_view url, std::string_view token);
  // The same with the background context.
  util::Result<Response> Post(std::string_view url, std::string_view body, std::string_view token,
                              std::string_view contentType);
  util::Result<Response> Get(std::string_view url, std::string_view token);

 private:
  util::Result<Response> doRequest(const Context& ctx, std::string_view method, std::string_view url,
                                   std::string_view body, std::string_view token, const std::string* contentType);

  std::unique_ptr<Transport> c_;
  Config& cfg_;
  log::Logger& l_;
  std::string uAgent_;
};

// The process's client: exchanges go through the companion executable.
std::unique_ptr<HttpClient> NewHttpClient(Config& config, log::Logger& log, std::string userAgent);

}  // namespace korvid::http
