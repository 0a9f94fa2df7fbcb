/*
 * Table-driven tests for ParseUrl. ParseUrlTest checks that a parsed URL splits into scheme, host
 * and path and that String() rebuilds the original text. ParseUrlErrorTest checks the exact
 * message for each rejected input. The lambda passed to INSTANTIATE_TEST_SUITE_P names each
 * generated test after its case's name field.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace korvid::http {
namespace {

// Expected parts of one input. The host keeps any port and IPv6 brackets, and `string` is what
// String() must give back.
struct ParseCase {
  const char* name;
  const char* raw;
  const char* scheme;
  const char* host;
  const char* path;
  const char* string;  // Url::String() of the result
};

class ParseUrlTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrlTest, SplitsAndRebuilds) {
  const ParseCase& c = GetParam();
  auto u = ParseUrl(c.raw);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->Scheme, c.scheme);
  EXPECT_EQ(u->Host, c.host);
  EXPECT_EQ(u->Path, c.path);
  // String() must also bring back the query, fragment and userinfo, which are not among the
  // compared fields, so the parsed value keeps them.
  EXPECT_EQ(u->String(), c.string);
}

// Only the scheme is lowered (the host stays "Host"). A leading // gives an empty scheme. A
// missing path stays empty rather than becoming /.
INSTANTIATE_TEST_SUITE_P(
    Urls, ParseUrlTest,
    testing::Values(ParseCase{"plain", "https://keys.example.com/a/b", "https", "keys.example.com", "/a/b",
                              "https://keys.example.com/a/b"},
                    ParseCase{"schemeLowered", "HTTPS://Host:8443", "https", "Host:8443", "", "https://Host:8443"},
                    ParseCase{"networkPath", "//host:8443/x", "", "host:8443", "/x", "//host:8443/x"},
                    ParseCase{"queryKept", "https://h/p?a=1#frag", "https", "h", "/p", "https://h/p?a=1#frag"},
                    ParseCase{"userinfo", "http://u:p@proxy:3128", "http", "proxy:3128", "", "http://u:p@proxy:3128"},
                    ParseCase{"ipv6", "https://[::1]:8443/", "https", "[::1]:8443", "/", "https://[::1]:8443/"}),
    [](const auto& p) { return std::string(p.param.name); });

struct BadCase {
  const char* name;
  const char* raw;
  const char* message;
};

class ParseUrlErrorTest : public testing::TestWithParam<BadCase> {};

TEST_P(ParseUrlErrorTest, NamesTheProblem) {
  auto u = ParseUrl(GetParam().raw);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), GetParam().message);
}

// Each message has the form parse "<raw>": <reason>, with the raw input quoted unchanged, control
// character included.
INSTANTIATE_TEST_SUITE_P(
    Urls, ParseUrlErrorTest,
    testing::Values(
        BadCase{"missingScheme", "://x", "parse \"://x\": missing protocol scheme"},
        BadCase{"controlCharacter", "https://h/\n",
                "parse \"https://h/\n\": net/url: invalid control character in URL"},
        BadCase{"badPort", "https://h:8x/", "parse \"https://h:8x/\": invalid port \":8x\" after host"},
        BadCase{"blankInHost", "https://a b/", "parse \"https://a b/\": invalid character \" \" in host name"},
        BadCase{"badEscape", "https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
        BadCase{"colonInFirstSegment", "1a:b/c", "parse \"1a:b/c\": first path segment in URL cannot contain colon"},
        BadCase{"empty", "", "parse \"\": empty url"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvid::http
