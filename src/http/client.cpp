/*
 * Turns HttpClient calls into wire requests run by a Transport and maps the outcome back to a
 * Response or a classified error. Get and Post use a background context and funnel, like the
 * context variants, into doRequest: it rejects non-https URLs, builds headers, timeout, proxy and
 * CA data from Config, narrows the limit to the context deadline, runs one Exchange and turns its
 * outcome into ErrTimeout, ErrDeadlineExceeded or ErrTransport. Header names are stored canonical
 * so HeaderValue finds them.
 */
#include "http/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "http/url.h"
#include "util/file.h"

namespace korvid::http {

namespace {

// A CA bundle larger than this is not a CA bundle.
constexpr size_t kMaxCaFile = 8 * 1024 * 1024;
// How long past its own time limit the companion may take to report it
// before it is killed.
constexpr auto kGrace = std::chrono::milliseconds(100);

// Token characters of HTTP field names: ASCII letters, digits and the listed punctuation; anything
// else, such as a space or colon, keeps a name from being canonicalized.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string methodName(std::string_view method) { return method == "POST" ? "Post" : "Get"; }

}  // namespace

// Reason phrase for a status code, or an empty string for a code not listed, such as 299.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Capitalizes the first letter and each letter after a hyphen and lowercases the rest:
// "content-type" and "CONTENT-TYPE" both give "Content-Type". Empty names and names holding a
// non-token character, such as "my header", come back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), tokenChar)) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// Linear scan returning the first value stored under the canonical name; a missing header and an
// empty one both give "".
std::string Response::HeaderValue(std::string_view name) const {
  const std::string want = CanonicalHeaderKey(name);
  for (const auto& [k, v] : Header) {
    if (k == want) {
      return v;
    }
  }
  return "";
}

std::string Response::String() const {
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [k, v] : Header) {
    byName[k].push_back(v);
  }
  std::string headers;
  for (const auto& [k, values] : byName) {
    if (!headers.empty()) {
      headers += ' ';
    }
    headers += k;
    headers += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      headers += (i > 0 ? " " : "") + values[i];
    }
    headers += ']';
  }
  return fmt::format("{{{} {} {} map[{}]}}", StatusCode, StatusText(StatusCode), Proto, headers);
}

// Both the request timeout and an expired context deadline count as timeouts.
bool IsTimeout(const util::Error& err) { return err.Is(ErrDeadlineExceeded) || err.Is(ErrTimeout); }

bool IsTimeout(const util::Status& status) { return !status.ok() && IsTimeout(status.error()); }

HttpClient::HttpClient(Config& config, log::Logger& log, std::string userAgent, std::unique_ptr<Transport> transport)
    : c_(std::move(transport)), cfg_(config), l_(log), uAgent_(std::move(userAgent)) {}

std::unique_ptr<HttpClient> NewHttpClient(Config& config, log::Logger& log, std::string userAgent) {
  return std::make_unique<HttpClient>(config, log, std::move(userAgent),
                                      std::make_unique<CompanionTransport>(DefaultCompanionOptions()));
}

// The content type is copied so doRequest can take it by pointer; GetContext passes nullptr, so a
// GET carries no Content-Type header.
util::Result<Response> HttpClient::PostContext(const Context& ctx, std::string_view url, std::string_view body,
                                               std::string_view token, std::string_view contentType) {
  const std::string ct(contentType);
  return doRequest(ctx, "POST", url, body, token, &ct);
}

util::Result<Response> HttpClient::GetContext(const Context& ctx, std::string_view url, std::string_view token) {
  return doRequest(ctx, "GET", url, {}, token, nullptr);
}

util::Result<Response> HttpClient::Post(std::string_view url, std::string_view body, std::string_view token,
                                        std::string_view contentType) {
  return PostContext(Context::Background(), url, body, token, contentType);
}

util::Result<Response> HttpClient::Get(std::string_view url, std::string_view token) {
  return GetContext(Context::Background(), url, token);
}

util::Result<Response> HttpClient::doRequest(const Context& ctx, std::string_view method, std::string_view url,
                                             std::string_view body, std::string_view token,
                                             const std::string* contentType) {
  auto parsed = ParseUrl(url);
  if (!parsed) {
    return parsed.error();
  }
  // Checked before anything is started, so the token never leaves in clear.
  if (parsed->Scheme != "https") {
    return util::Error("insecure transport https is mandatory");
  }

  // rq holds copies of every field, the bearer token and body included, which Scrub wipes on each
  // return below.
  wire::Request rq;
  rq.Method = std::string(method);
  rq.Url = std::string(url);
  // An empty token sends no Authorization header at all.
  if (!token.empty()) {
    rq.Headers.push_back(fmt::format("Authorization: {} {}", "Bearer", token));
  }
  rq.Headers.push_back("User-Agent: " + uAgent_);
  if (contentType != nullptr) {
    rq.Headers.push_back("Content-Type: " + *contentType);
  }
  rq.Body = std::string(body);
  // Tokens and passwords leave this process only through the companion's
  // socket; the copies made here are wiped on every return.
  struct Scrub {
    wire::Request& rq;
    ~Scrub() {
      for (auto& h : rq.Headers) {
        wire::Wipe(h);
      }
      wire::Wipe(rq.Body);
    }
  } scrub{rq};

  // A configured timeout of zero or less falls back to 10 seconds.
  const int64_t seconds = cfg_.HttpTimeoutSeconds() > 0 ? cfg_.HttpTimeoutSeconds() : 10;
  rq.TimeoutMs = seconds * 1000;

  // The proxy URL is parsed only to reject a malformed one early; the transport receives the
  // original string.
  if (const std::string proxy = cfg_.ProxyUrl(); !proxy.empty()) {
    if (auto p = ParseUrl(proxy); !p) {
      return util::Wrap(p.error(), "invalid proxy url");
    }
    rq.Proxy = proxy;
  }

  // The proxy CA file comes before the API CA file and empty settings are skipped; each file is
  // read whole, up to kMaxCaFile bytes, and passed on as PEM text.
  std::vector<std::string> caFiles;
  for (std::string path : {cfg_.ProxyCert(), cfg_.ApiCert()}) {
    if (!path.empty()) {
      caFiles.push_back(std::move(path));
    }
  }
  for (const auto& path : caFiles) {
    auto pem = util::ReadWholeFile(path, kMaxCaFile);
    if (!pem) {
      const util::Error inner = util::Error::Wrapped(
          fmt::format("failed to read certificate {} with error: {}", path, pem.error().Message()), pem.error());
      return util::Wrap(inner, "error while loading tls config");
    }
    rq.CaPem.push_back(std::move(*pem));
  }
  rq.AllowRenegotiation = !cfg_.DisableTlsRenegotiation();

  const std::string what = fmt::format("{} \"{}\"", methodName(method), url);
  if (auto st = ctx.Err(); !st) {
    return util::Wrap(st.error(), what);
  }
  const auto now = Transport::Clock::now();
  auto limit = now + std::chrono::milliseconds(rq.TimeoutMs);
  util::Error limitError = ErrTimeout;
  // Example: a 10 s timeout and a deadline 2.5 s away make the deadline the limit, TimeoutMs 2500
  // and the error ErrDeadlineExceeded; a deadline 30 s away changes nothing. The max with 1 keeps
  // TimeoutMs positive when the deadline is under a millisecond away.
  if (const auto deadline = ctx.Deadline(); deadline && *deadline < limit) {
    limit = *deadline;
    limitError = ErrDeadlineExceeded;
    rq.TimeoutMs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count());
  }

  // The transport gets kGrace beyond the limit so the companion can report its own timeout first;
  // an exchange failure keeps its error under the request prefix.
  auto rs = c_->Exchange(rq, limit + kGrace, limitError);
  if (!rs) {
    return util::Error::Wrapped(fmt::format("{}: {}", what, rs.error().Message()), rs.error());
  }
  using Outcome = wire::Response::Outcome;
  switch (rs->Result) {
    case Outcome::kOk: break;
    // A timeout carries limitError, so callers can tell through util::Is which limit ran out.
    case Outcome::kTimeout: return util::Error::Wrapped(fmt::format("{}: {}", what, rs->Error), limitError);
    // CA store failures omit the request prefix; CA, network and oversized-response failures all
    // wrap ErrTransport.
    case Outcome::kCaStore:
      return util::Error::Wrapped(fmt::format("error loading CA certificate: {}", rs->Error), ErrTransport);
    case Outcome::kNetwork:
    case Outcome::kTooLarge: return util::Error::Wrapped(fmt::format("{}: {}", what, rs->Error), ErrTransport);
  }
  Response out;
  out.StatusCode = rs->StatusCode;
  out.Proto = std::move(rs->Proto);
  for (auto& [k, v] : rs->Headers) {
    // Canonicalizing names here is what lets HeaderValue match them.
    out.Header.emplace_back(CanonicalHeaderKey(k), std::move(v));
  }
  out.Body = std::move(rs->Body);
  (void)l_;
  return out;
}

}  // namespace korvid::http
