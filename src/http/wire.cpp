/*
 * Encodes request and response records into length-prefixed frames of tagged fields and decodes
 * payloads back, checking each field. Encoding builds the payload with field() and wraps it with
 * frame(). Decoding takes a payload whose four-byte prefix the caller has already read with
 * PayloadLength. It walks the payload with Reader and rejects any tag outside its own side's set.
 * Fields may come in any order; a repeated scalar keeps its last value, while headers and CA texts
 * accumulate.
 */
#include "http/wire.h"

#include <fmt/format.h>
#include <string.h>

#include <charconv>

namespace korvid::http::wire {

namespace {

// Request tags run 1 to 8, response tags from 20; a response tag inside a request is an unknown
// tag and the other way round.
enum Tag : uint8_t {
  kMethod = 1,
  kUrl = 2,
  kHeader = 3,
  kBody = 4,
  kTimeout = 5,
  kProxy = 6,
  kCaPem = 7,
  kRenegotiate = 8,
  kOutcome = 20,
  kError = 21,
  kStatus = 22,
  kProto = 23,
  kRespHeader = 24,
  kRespBody = 25,
};

// Big-endian: 259 becomes the bytes 00 00 01 03, which PayloadLength reads back as 259.
void putU32(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// A field takes 5 + value.size() bytes, so "GET" under kMethod takes 8.
void field(std::string& out, Tag tag, std::string_view value) {
  out += static_cast<char>(tag);
  putU32(out, static_cast<uint32_t>(value.size()));
  out.append(value);
}

// The payload is taken by value and overwritten once copied behind the prefix, because it may hold
// a token or password; after that only the returned frame keeps those bytes.
std::string frame(std::string payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  putU32(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  Wipe(payload);
  return out;
}

// Walks the fields of a payload; stops at the first malformed one.
class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}
  // False at the end; error() tells a clean end from a broken field.
  bool Next(uint8_t& tag, std::string_view& value) {
    if (p_.empty() || failed_) {
      return false;
    }
    // A field needs at least its tag and length, 5 bytes; fewer leftover bytes mark the payload
    // broken rather than ended.
    if (p_.size() < 5) {
      failed_ = true;
      return false;
    }
    tag = static_cast<uint8_t>(p_[0]);
    const uint32_t len = PayloadLength(reinterpret_cast<const unsigned char*>(p_.data() + 1));
    // Compares against the bytes left after the header instead of adding 5 to len, so a length
    // near 2^32 cannot overflow; with 8 bytes left, len 3 passes and len 4 fails.
    if (len > p_.size() - 5) {
      failed_ = true;
      return false;
    }
    value = p_.substr(5, len);
    p_.remove_prefix(5 + static_cast<size_t>(len));
    return true;
  }
  bool failed() const { return failed_; }

 private:
  std::string_view p_;
  bool failed_ = false;
};

util::Error malformed(std::string_view what) { return util::Error(fmt::format("malformed {} frame", what)); }

template <typename Int>
bool parseInt(std::string_view s, Int& out) {
  // from_chars takes no '+' or leading space, and the end check rejects trailing text, so "12x"
  // and " 5" fail, as do values out of the type's range.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

uint32_t PayloadLength(const unsigned char prefix[4]) {
  return (static_cast<uint32_t>(prefix[0]) << 24) | (static_cast<uint32_t>(prefix[1]) << 16) |
         (static_cast<uint32_t>(prefix[2]) << 8) | static_cast<uint32_t>(prefix[3]);
}

std::string EncodeRequest(const Request& rq) {
  std::string p;
  field(p, kMethod, rq.Method);
  field(p, kUrl, rq.Url);
  for (const auto& h : rq.Headers) {
    field(p, kHeader, h);
  }
  field(p, kBody, rq.Body);
  field(p, kTimeout, std::to_string(rq.TimeoutMs));
  field(p, kProxy, rq.Proxy);
  for (const auto& pem : rq.CaPem) {
    field(p, kCaPem, pem);
  }
  // Timeout and renegotiation are always sent, as decimal text and "0" or "1", the forms
  // DecodeRequest requires; it also requires the timeout to be positive.
  field(p, kRenegotiate, rq.AllowRenegotiation ? "1" : "0");
  return frame(std::move(p));
}

std::string EncodeResponse(const Response& rs) {
  std::string p;
  field(p, kOutcome, std::to_string(static_cast<int>(rs.Result)));
  // A failed outcome carries only the error text; the decoder requires a status only for kOk.
  if (rs.Result != Response::Outcome::kOk) {
    field(p, kError, rs.Error);
    return frame(std::move(p));
  }
  field(p, kStatus, std::to_string(rs.StatusCode));
  field(p, kProto, rs.Proto);
  for (const auto& [name, value] : rs.Headers) {
    // The decoder splits at the first ": ", so a value may itself contain ": " but the name must
    // be non-empty.
    field(p, kRespHeader, name + ": " + value);
  }
  field(p, kRespBody, rs.Body);
  return frame(std::move(p));
}

util::Result<Request> DecodeRequest(std::string_view payload) {
  // Checked before any field is copied.
  if (payload.size() > kMaxRequestPayload) {
    return malformed("request");
  }
  Request rq;
  bool haveMethod = false, haveUrl = false, haveTimeout = false;
  Reader r(payload);
  uint8_t tag = 0;
  std::string_view v;
  while (r.Next(tag, v)) {
    switch (tag) {
      case kMethod:
        rq.Method = std::string(v);
        haveMethod = true;
        break;
      case kUrl:
        rq.Url = std::string(v);
        haveUrl = true;
        break;
      case kHeader: rq.Headers.emplace_back(v); break;
      case kBody: rq.Body = std::string(v); break;
      case kTimeout:
        if (!parseInt(v, rq.TimeoutMs) || rq.TimeoutMs <= 0) {
          return malformed("request");
        }
        haveTimeout = true;
        break;
      case kProxy: rq.Proxy = std::string(v); break;
      case kCaPem: rq.CaPem.emplace_back(v); break;
      case kRenegotiate:
        if (v != "0" && v != "1") {
          return malformed("request");
        }
        rq.AllowRenegotiation = v == "1";
        break;
      default: return malformed("request");
    }
  }
  // A broken field anywhere rejects the whole payload, even when the required fields came before
  // it.
  if (r.failed() || !haveMethod || !haveUrl || !haveTimeout) {
    return malformed("request");
  }
  return rq;
}

util::Result<Response> DecodeResponse(std::string_view payload) {
  if (payload.size() > kMaxResponsePayload) {
    return malformed("response");
  }
  Response rs;
  bool haveOutcome = false, haveStatus = false;
  Reader r(payload);
  uint8_t tag = 0;
  std::string_view v;
  while (r.Next(tag, v)) {
    switch (tag) {
      case kOutcome: {
        int o = -1;
        // Accepts 0 through the last enumerator, kTooLarge, so an Outcome added after it needs
        // this bound moved.
        if (!parseInt(v, o) || o < 0 || o > static_cast<int>(Response::Outcome::kTooLarge)) {
          return malformed("response");
        }
        rs.Result = static_cast<Response::Outcome>(o);
        haveOutcome = true;
        break;
      }
      case kError: rs.Error = std::string(v); break;
      case kStatus:
        if (!parseInt(v, rs.StatusCode) || rs.StatusCode < 100 || rs.StatusCode > 999) {
          return malformed("response");
        }
        haveStatus = true;
        break;
      case kProto: rs.Proto = std::string(v); break;
      case kRespHeader: {
        const size_t colon = v.find(": ");
        if (colon == std::string_view::npos || colon == 0) {
          return malformed("response");
        }
        rs.Headers.emplace_back(std::string(v.substr(0, colon)), std::string(v.substr(colon + 2)));
        break;
      }
      case kRespBody:
        // The body alone is held to the tighter limit; the payload limit leaves room for headers
        // too.
        if (v.size() > kMaxResponseBody) {
          return malformed("response");
        }
        rs.Body = std::string(v);
        break;
      default: return malformed("response");
    }
  }
  // An error response may lack a status; an ok one may not.
  if (r.failed() || !haveOutcome || (rs.Result == Response::Outcome::kOk && !haveStatus)) {
    return malformed("response");
  }
  return rs;
}

// explicit_bzero is not dropped by the optimiser the way a plain memset before release can be.
void Wipe(std::string& s) {
  if (!s.empty()) {
    ::explicit_bzero(s.data(), s.size());
  }
  s.clear();
}

}  // namespace korvid::http::wire
