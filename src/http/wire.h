#pragma once

// The framed messages between the main program and its HTTPS companion.
//
// A frame is a four-byte big-endian payload length followed by the payload;
// the payload is a sequence of fields, each a one-byte tag, a four-byte
// big-endian length and that many bytes. One request frame goes to the
// companion, one response frame comes back; then the next request may
// follow on the same connection. Bearer tokens, passwords and form bodies
// travel only here, never in argv, the environment or a file.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace korvid::http::wire {

// Largest answer body the companion hands back. authorized_keys text is far
// smaller; a larger answer is an error rather than unbounded memory.
inline constexpr size_t kMaxResponseBody = 1024 * 1024;
// Upper bounds for whole payloads, checked before anything is allocated.
inline constexpr size_t kMaxRequestPayload = 16 * 1024 * 1024;
inline constexpr size_t kMaxResponsePayload = kMaxResponseBody + 256 * 1024;

struct Request {
  std::string Method{};
  std::string Url{};
  // "Name: value" lines, sent as given.
  std::vector<std::string> Headers{};
  std::string Body{};
  // libcurl's overall and connect limit for this exchange.
  int64_t TimeoutMs = 0;
  // Empty: no proxy at all (the environment is never consulted).
  std::string Proxy{};
  // PEM texts added to the system roots for the server and the proxy.
  std::vector<std::string> CaPem{};
  bool AllowRenegotiation = false;

  bool operator==(const Request&) const = default;
};

struct Response {
  enum class Outcome : uint8_t {
    kOk = 0,
    // libcurl's own time limit struck.
    kTimeout = 1,
    // Connect, name resolution, TLS, proxy or a cut connection.
    kNetwork = 2,
    // The system root store could not be loaded.
    kCaStore = 3,
    // The answer's body was larger than kMaxResponseBody.
    kTooLarge = 4,
  };
  Outcome Result = Outcome::kOk;
  // Error text when Result is not kOk.
  std::string Error{};
  int StatusCode = 0;
  std::string Proto{};
  // Header names as the server sent them, values trimmed.
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::string Body{};

  bool operator==(const Response&) const = default;
};

// Whole frames including the length prefix.
std::string EncodeRequest(const Request& rq);
std::string EncodeResponse(const Response& rs);

// The payload length announced by a four-byte prefix.
uint32_t PayloadLength(const unsigned char prefix[4]);

// Decode a payload (without its length prefix). Unknown tags, truncated
// fields, missing required fields and out-of-range values are errors.
util::Result<Request> DecodeRequest(std::string_view payload);
util::Result<Response> DecodeResponse(std::string_view payload);

// Overwrites a buffer that held a token or a password before it is freed.
void Wipe(std::string& s);

}  // namespace korvid::http::wire
