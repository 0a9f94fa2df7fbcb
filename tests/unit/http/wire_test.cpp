/*
 * Tests the framed format exchanged with the companion. Encode* produce a four-byte length
 * followed by a payload; payloadOf checks and strips that prefix; Decode* must restore the exact
 * value or reject the payload. A payload is a run of fields, each a one-byte tag, a four-byte
 * big-endian length and the bytes. The field helper builds those fields by hand to produce
 * malformed input.
 */
#include "http/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace korvid::http::wire {
namespace {

// The prefix must equal everything after it, so one frame carries exactly one payload.
std::string payloadOf(const std::string& frame) {
  EXPECT_EQ(PayloadLength(reinterpret_cast<const unsigned char*>(frame.data())), frame.size() - 4);
  return frame.substr(4);
}

TEST(WireTest, RequestSurvivesTheRoundTrip) {
  Request rq;
  rq.Method = "POST";
  rq.Url = "https://h/p";
  rq.Headers = {"Authorization: Bearer t", "Content-Type: application/json"};
  // A body with an embedded NUL, built with an explicit length of 3, checks that fields are
  // delimited by length.
  rq.Body = std::string("a\0b", 3);
  rq.TimeoutMs = 2500;
  rq.Proxy = "http://proxy:3128";
  // The empty entry checks that empty list items survive the round trip instead of being dropped.
  rq.CaPem = {"-----BEGIN CERTIFICATE-----\n", ""};
  rq.AllowRenegotiation = true;
  auto back = DecodeRequest(payloadOf(EncodeRequest(rq)));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, rq);
}

TEST(WireTest, ResponsesSurviveTheRoundTrip) {
  Response ok;
  ok.StatusCode = 204;
  ok.Proto = "HTTP/1.1";
  ok.Headers = {{"Cache-Control", "max-age=5"}, {"X-Empty", ""}};
  ok.Body = "{}";
  Response failed;
  // A failed response carries only an outcome and error text, so decoding must not require a
  // status or protocol.
  failed.Result = Response::Outcome::kTimeout;
  failed.Error = "Timeout was reached";
  for (const Response& rs : {ok, failed}) {
    auto back = DecodeResponse(payloadOf(EncodeResponse(rs)));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, rs);
  }
}

// For example, a 3-byte value is written as tag, 00 00 00 03, then the value.
std::string field(uint8_t tag, std::string_view v) {
  std::string out(1, static_cast<char>(tag));
  const auto n = static_cast<uint32_t>(v.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += v;
  return out;
}

// A companion that misbehaves must be told apart from one that answers.
TEST(WireTest, MalformedResponsesAreRejected) {
  // A minimal accepted response. Each bad case below changes or drops one part of it, so a
  // rejection can only come from that change.
  const std::string good = field(20, "0") + field(22, "200") + field(23, "HTTP/1.1") + field(25, "x");
  ASSERT_TRUE(DecodeResponse(good).ok());
  // "short header" ends with a tag and too few length bytes. "body over the cap" is one byte past
  // kMaxResponseBody. Every rejection must give the same message.
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"truncated field", good.substr(0, good.size() - 1)},
      {"short header", good + std::string("\x19\x00", 2)},
      {"unknown tag", good + field(99, "")},
      {"no outcome", field(22, "200")},
      {"ok without status", field(20, "0")},
      {"outcome out of range", field(20, "9") + field(22, "200")},
      {"status out of range", field(20, "0") + field(22, "1000")},
      {"status not a number", field(20, "0") + field(22, "20x")},
      {"header without separator", good + field(24, "NoColon")},
      {"body over the cap", field(20, "0") + field(22, "200") + field(25, std::string(kMaxResponseBody + 1, 'a'))},
  };
  // EXPECT rather than ASSERT, so that one wrongly accepted case does not hide the others.
  for (const auto& c : cases) {
    auto rs = DecodeResponse(c.payload);
    EXPECT_FALSE(rs.ok()) << c.name;
    if (!rs.ok()) {
      EXPECT_EQ(rs.error().Message(), "malformed response frame") << c.name;
    }
  }
}

TEST(WireTest, MalformedRequestsAreRejected) {
  // The cases show that the URL and the time limit are required, that the limit must be a positive
  // integer written in digits, and that a flag field takes only 0 or 1.
  const std::string good = field(1, "GET") + field(2, "https://h/") + field(5, "1000");
  ASSERT_TRUE(DecodeRequest(good).ok());
  const std::string cases[] = {
      field(1, "GET") + field(2, "https://h/"),                    // no time limit
      field(1, "GET") + field(5, "1000"),                          // no URL
      field(1, "GET") + field(2, "https://h/") + field(5, "0"),    // limit not positive
      field(1, "GET") + field(2, "https://h/") + field(5, "1e3"),  // limit not an integer
      good + field(8, "yes"),                                      // flag not 0 or 1
      good.substr(0, good.size() - 2),                             // truncated
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeRequest(c).ok());
  }
}

TEST(WireTest, WipeClearsTheBuffer) {
  std::string secret = "Bearer abc";
  // Only emptiness can be observed from the string afterwards.
  Wipe(secret);
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace korvid::http::wire
