#include "core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvid::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Shared file record for the key rows: its three members are flattened into the key object itself,
// ahead of Options, rather than nested under a FileInfo member.
const FileInfo kKeysFile{.File = "/home/alice/.ssh/authorized_keys", .ModTime = 1700000000123, .Mode = "-rw-------"};

// One table row: a label printed on failure, the record, and the exact compact JSON it must encode
// to.
struct KeyCase {
  const char* name;
  KeyEntry key;
  const char* want;
};

// The same table drives the encoding test and the round-trip test, so every row must also decode
// back to an equal KeyEntry. The rows pin down that only zero counts as empty for numbers
// (negatives are kept) and that an empty string inside a non-empty Options list is kept.
const KeyCase kKeyCases[] = {
    {"input key carries only its own members",
     {.PublicKey = "ssh-ed25519 AAAAC3Nz", .Comment = "alice@laptop", .IsInputKey = true},
     R"({"PublicKey":"ssh-ed25519 AAAAC3Nz","Comment":"alice@laptop","IsInputKey":true})"},
    {"first key of a file has no Index",
     {.FileInfo = kKeysFile,
      .Options = {"no-pty", R"(command="echo hi")"},
      .PublicKey = "ssh-rsa AAAAB3Nz",
      .Comment = "first"},
     R"({"File":"/home/alice/.ssh/authorized_keys","ModTime":1700000000123,"Mode":"-rw-------",)"
     R"("Options":["no-pty","command=\"echo hi\""],"PublicKey":"ssh-rsa AAAAB3Nz","Comment":"first"})"},
    {"second key of a file without options or comment",
     {.FileInfo = kKeysFile, .PublicKey = "ssh-ed25519 AAAAC3Nz", .Index = 1},
     R"({"File":"/home/alice/.ssh/authorized_keys","ModTime":1700000000123,"Mode":"-rw-------",)"
     R"("PublicKey":"ssh-ed25519 AAAAC3Nz","Index":1})"},
    {"cert-authority entry with an empty option kept",
     {.FileInfo = {.File = "/etc/ssh/ca.pub", .ModTime = 5, .Mode = "-rw-r--r--"},
      .Options = {"cert-authority", R"(principals="a,b")", ""},
      .PublicKey = "ssh-ed25519 AAAA",
      .IsCAKey = true,
      .Index = 2},
     R"({"File":"/etc/ssh/ca.pub","ModTime":5,"Mode":"-rw-r--r--",)"
     R"("Options":["cert-authority","principals=\"a,b\"",""],"PublicKey":"ssh-ed25519 AAAA","IsCAKey":true,"Index":2})"},
    {"negative values are not empty", {.FileInfo = {.ModTime = -1500}, .Index = -1}, R"({"ModTime":-1500,"Index":-1})"},
    {"empty key", {}, "{}"},
    {"html-sensitive characters and separators escaped",
     {.FileInfo = {.File = "/tmp/a&b"}, .Options = {"from=\"<x>\""}, .Comment = "<b>&</b> \u2028\u2029"},
     R"({"File":"/tmp/a\u0026b","Options":["from=\"\u003cx\u003e\""],)"
     R"("Comment":"\u003cb\u003e\u0026\u003c/b\u003e \u2028\u2029"})"},
    {"control characters", {.Comment = "a\x01\t\n\r\x1f\"\\z"}, R"({"Comment":"a\u0001\t\n\r\u001f\"\\z"})"},
    {"printable multi-byte text kept", {.Comment = "ключ é €"}, R"({"Comment":"ключ é €"})"},
};

// Each row is checked with EXPECT so one mismatch reports its label and the remaining rows still
// run.
TEST(KeyEntryJsonTest, EncodesMembersInOrderAndLeavesEmptyOnesOut) {
  for (const auto& c : kKeyCases) {
    EXPECT_EQ(ToJson(c.key), c.want) << c.name;
  }
}

// ASSERT stops at the first failed parse, because *back is only meaningful for a successful
// result.
TEST(KeyEntryJsonTest, DecodingWhatWasEncodedGivesTheSameKey) {
  for (const auto& c : kKeyCases) {
    auto back = ParseKeyEntry(ToJson(c.key));
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().Message();
    EXPECT_EQ(*back, c.key) << c.name;
  }
}

TEST(KeyEntryJsonTest, InvalidUtf8IsWrittenAsReplacementCharacter) {
  // Each invalid byte gets its own U+FFFD: the stray 0xFF, the lead 0xC3 followed by '(' instead
  // of a continuation byte, and both bytes of the cut-off 0xE2 0x82 sequence, giving four
  // replacements while the ASCII bytes pass through.
  const KeyEntry key{.PublicKey = "k", .Comment = "a\xff\xc3(b\xe2\x82"};
  EXPECT_EQ(ToJson(key), R"({"PublicKey":"k","Comment":"a\ufffd\ufffd(b\ufffd\ufffd"})");
}

// Principals encode Options before Name and drop empty members; each expected text must also parse
// back to the same record.
TEST(PrincipalEntryJsonTest, Encodes) {
  const struct {
    PrincipalEntry principal;
    const char* want;
  } cases[] = {
      {{.Name = "alice"}, R"({"Name":"alice"})"},
      {{.Options = {R"(from="10.0.0.0/8")", "no-pty"}, .Name = "deploy"},
       R"({"Options":["from=\"10.0.0.0/8\"","no-pty"],"Name":"deploy"})"},
      {{.Name = "<root>"}, R"({"Name":"\u003croot\u003e"})"},
      {{}, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJson(c.principal), c.want);
    // The expected text is parsed rather than the encoder's output, so decoding is checked even
    // when encoding goes wrong.
    auto back = ParsePrincipalEntry(c.want);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, c.principal);
  }
}

// The indented form puts each member on its own line after two spaces, with ': ' after the key. An
// empty result stays "{}" in both forms, and escapes inside strings are the same in both.
TEST(AuthResultJsonTest, EncodesCompactAndIndented) {
  const struct {
    AuthResult result;
    const char* compact;
    const char* indented;
  } cases[] = {
      {{}, "{}", "{}"},
      {{.Deny = true}, R"({"Deny":true})", "{\n  \"Deny\": true\n}"},
      {{.Output = "ssh-ed25519 AAAA\n"},
       R"({"Output":"ssh-ed25519 AAAA\n"})",
       "{\n  \"Output\": \"ssh-ed25519 AAAA\\n\"\n}"},
      {{.Deny = true, .Output = "a&b"},
       R"({"Deny":true,"Output":"a\u0026b"})",
       "{\n  \"Deny\": true,\n  \"Output\": \"a\\u0026b\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJson(c.result), c.compact);
    EXPECT_EQ(ToIndentedJson(c.result), c.indented);
  }
}

// Lists encode as JSON arrays of the per-record objects. An empty vector gives "[]", and an empty
// record inside a list still appears as "{}", unlike an empty member of an object, which is
// dropped.
TEST(ListJsonTest, EncodesArraysOfRecords) {
  EXPECT_EQ(ToJson(std::vector<KeyEntry>{}), "[]");
  EXPECT_EQ(ToJson(std::vector<PrincipalEntry>{}), "[]");
  const std::vector<KeyEntry> keys{{.PublicKey = "a"}, {.PublicKey = "b", .Index = 1}};
  EXPECT_EQ(ToJson(keys), R"([{"PublicKey":"a"},{"PublicKey":"b","Index":1}])");
  const std::vector<PrincipalEntry> principals{{.Name = "a"}, {}};
  EXPECT_EQ(ToJson(principals), R"([{"Name":"a"},{}])");
}

// The writer appends to the string it is given rather than replacing it, so "prefix:" must survive
// in front of the object.
TEST(JsonObjectWriterTest, EmbedsListsAndLeavesEveryEmptyMemberOut) {
  std::string out = "prefix:";
  JsonObjectWriter w(out);
  // Members land in call order. The empty string, zero, false, empty string list and empty record
  // list are all omitted, while the negative Count is kept; Finish closes the object.
  w.String("Host", "h1")
      .String("Account", "")
      .Int("Zero", 0)
      .Bool("False", false)
      .Strings("NoStrings", {})
      .List("AuthKeys", std::vector<KeyEntry>{{.PublicKey = "k", .IsInputKey = true}})
      .List("AuthPrincipals", std::vector<PrincipalEntry>{})
      .Strings("Tags", {"x<y"})
      .Int("Count", -3)
      .String("AgentId", "id")
      .Finish();
  EXPECT_EQ(out, R"(prefix:{"Host":"h1","AuthKeys":[{"PublicKey":"k","IsInputKey":true}],)"
                 R"("Tags":["x\u003cy"],"Count":-3,"AgentId":"id"})");

  std::string empty;
  // A writer whose every member is omitted still yields a complete empty object once Finish is
  // called, even on a temporary.
  JsonObjectWriter(empty).String("A", "").Finish();
  EXPECT_EQ(empty, "{}");
}

// Member names match in any case. When the exact spelling is present it wins wherever it stands,
// and among other spellings the last one seen wins. Unknown and nested members are ignored, and
// null leaves the field at its default. Decoding stops after the first complete value, so trailing
// text is not checked.
TEST(ParseAuthResultTest, MatchesKeysWithoutRegardToCase) {
  const struct {
    const char* name;
    std::string json;
    AuthResult want;
  } cases[] = {
      {"exact keys", R"({"Deny":true,"Output":"x"})", {.Deny = true, .Output = "x"}},
      {"lower-case deny", R"({"deny":true})", {.Deny = true}},
      {"mixed case", R"({"DENY":true,"oUtPuT":"y"})", {.Deny = true, .Output = "y"}},
      {"neither key", "{}", {}},
      {"unknown and nested keys ignored", R"({"Other":1,"Nested":{"Deny":true},"Denied":true})", {}},
      {"null members stay empty", R"({"Deny":null,"Output":null})", {}},
      {"exact spelling wins when it comes first", R"({"Deny":true,"deny":false})", {.Deny = true}},
      {"exact spelling wins when it comes last", R"({"deny":false,"Deny":true})", {.Deny = true}},
      {"of two other spellings the last wins", R"({"deny":true,"DENY":false})", {}},
      {"white space and anything after the value ignored", " \n{ \"Deny\" : true }\n{garbage", {.Deny = true}},
      {"escapes decoded", R"({"Output":"\u003c\u2028\n\ud83d\ude00"})", {.Output = "<\u2028\n\U0001F600"}},
      {"invalid UTF-8 byte replaced",
       "{\"Output\":\"a\xff"
       "b\"}",
       {.Output = "a\uFFFDb"}},
  };
  for (const auto& c : cases) {
    auto got = ParseAuthResult(c.json);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Type errors name the JSON kind, add the literal for numbers, then the qualified field and its
// target type. A lower-case key still reports the canonical field name, and a top-level non-object
// is reported against the record name alone.
TEST(ParseAuthResultTest, RejectsWrongTypesAndNonObjects) {
  const struct {
    std::string json;
    const char* want;
  } cases[] = {
      {R"({"Deny":"true"})", "cannot decode JSON string into field AuthResult.Deny of type bool"},
      {R"({"deny":1})", "cannot decode JSON number 1 into field AuthResult.Deny of type bool"},
      {R"({"Output":["a"]})", "cannot decode JSON array into field AuthResult.Output of type string"},
      {R"({"output":false})", "cannot decode JSON bool into field AuthResult.Output of type string"},
      {R"({"Deny":true,"Output":{}})", "cannot decode JSON object into field AuthResult.Output of type string"},
      {"[]", "cannot decode JSON array into AuthResult"},
      {R"("text")", "cannot decode JSON string into AuthResult"},
      {"null", "cannot decode JSON null into AuthResult"},
      {"42", "cannot decode JSON number 42 into AuthResult"},
      {"true", "cannot decode JSON bool into AuthResult"},
  };
  for (const auto& c : cases) {
    auto got = ParseAuthResult(c.json);
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error().Message(), c.want) << c.json;
  }
}

// Empty text, single quotes, trailing commas, unquoted keys, raw newlines in strings, a lone
// surrogate escape and comments must all fail with the common prefix.
TEST(ParseAuthResultTest, RejectsInvalidJson) {
  const std::string cases[] = {
      "",
      "   ",
      "garbage",
      R"({"Deny":true)",
      R"({"Deny":tru})",
      R"({'Deny':true})",
      R"({"Deny":true,})",
      R"({Deny:true})",
      "{\"Output\":\"a\nb\"}",
      R"({"Output":"\ud800"})",
      "// c\n{}",
  };
  for (const auto& json : cases) {
    auto got = ParseAuthResult(json);
    ASSERT_FALSE(got.ok()) << json;
    EXPECT_THAT(got.error().Message(), StartsWith("invalid JSON: parse error at line ")) << json;
    // The text of the underlying parser's exception must not leak into the message.
    EXPECT_THAT(got.error().Message(), Not(HasSubstr("json.exception"))) << json;
  }
}

TEST(ParseAuthResultTest, ParseErrorsNameThePositionNotTheText) {
  // Answers of the token endpoint carry tokens; a damaged one must not put
  // them into the log through the error text.
  const std::string cases[] = {
      R"({"access_token":"at-0123456789abcdef)",
      R"({"a":"at-0123456789abcdef" x})",
      "{\"a\":\n at-0123456789abcdef}",
  };
  for (const auto& json : cases) {
    auto got = ParseAuthResult(json);
    ASSERT_FALSE(got.ok()) << json;
    EXPECT_THAT(got.error().Message(), StartsWith("invalid JSON: parse error at line ")) << json;
    EXPECT_THAT(got.error().Message(), Not(HasSubstr("0123456789abcdef"))) << got.error().Message();
  }
  // Lines count from 1 and the position is a byte count within that line, so this case fixes the
  // exact message for a failure on the second line.
  EXPECT_EQ(ParseAuthResult("{\"a\":\n at-0123}").error().Message(), "invalid JSON: parse error at line 2, byte 8");
}

// Every member name is in a different case, yet each field is filled. The null option becomes an
// empty string, and the nested "FileInfo" object is ignored because file members are read only
// from the top level.
TEST(ParseKeyEntryTest, DecodesEveryMemberCaseInsensitively) {
  auto got = ParseKeyEntry(
      R"({"file":"/f","MODTIME":-7,"mode":"-rw-------","options":["no-pty",null],"publickey":"ssh-ed25519 A",)"
      R"("comment":"c","iscakey":true,"index":3,"isinputkey":false,"FileInfo":{"File":"/other"}})");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const KeyEntry want{.FileInfo = {.File = "/f", .ModTime = -7, .Mode = "-rw-------"},
                      .Options = {"no-pty", ""},
                      .PublicKey = "ssh-ed25519 A",
                      .Comment = "c",
                      .IsCAKey = true,
                      .Index = 3};
  EXPECT_EQ(*got, want);
}

// Index must fit a 32-bit int and ModTime a 64-bit int, both as whole numbers. Exponent notation
// counts as non-integer and is echoed as 1000.0, so a value that is whole in arithmetic is still
// rejected when written as 1e3.
TEST(ParseKeyEntryTest, IntegersMustBeWholeNumbersThatFit) {
  const struct {
    const char* json;
    const char* error;  // empty: decodes
  } cases[] = {
      {R"({"Index":2147483647})", ""},
      {R"({"Index":-2147483648})", ""},
      {R"({"ModTime":9223372036854775807})", ""},
      {R"({"ModTime":-9223372036854775808})", ""},
      {R"({"Index":2147483648})", "cannot decode JSON number 2147483648 into field KeyEntry.Index of type int"},
      {R"({"Index":-2147483649})", "cannot decode JSON number -2147483649 into field KeyEntry.Index of type int"},
      {R"({"Index":1.5})", "cannot decode JSON number 1.5 into field KeyEntry.Index of type int"},
      {R"({"Index":"1"})", "cannot decode JSON string into field KeyEntry.Index of type int"},
      {R"({"ModTime":9223372036854775808})",
       "cannot decode JSON number 9223372036854775808 into field KeyEntry.ModTime of type int64"},
      {R"({"ModTime":1e3})", "cannot decode JSON number 1000.0 into field KeyEntry.ModTime of type int64"},
      {R"({"Options":"no-pty"})", "cannot decode JSON string into field KeyEntry.Options of type list of string"},
      {R"({"Options":["a",1]})", "cannot decode JSON number 1 into field KeyEntry.Options of type list of string"},
      {R"({"IsInputKey":"yes"})", "cannot decode JSON string into field KeyEntry.IsInputKey of type bool"},
  };
  for (const auto& c : cases) {
    auto got = ParseKeyEntry(c.json);
    // An empty error text marks a row that must decode.
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(got.ok()) << c.json << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.json;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Beyond parsing, the minimums must come back as exactly INT64_MIN and INT32_MIN.
  auto limits = ParseKeyEntry(R"({"ModTime":-9223372036854775808,"Index":-2147483648})");
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(limits->FileInfo.ModTime, INT64_MIN);
  EXPECT_EQ(limits->Index, INT32_MIN);
}

// List decoders read null as an empty list and turn a null element into a default record. An
// element's error is prefixed with its zero-based index. A top-level object is not a list, and a
// non-object element is reported against the record type.
TEST(ParseListsTest, DecodesArraysNullAndReportsTheBadElement) {
  auto keys = ParseKeyEntries(R"([{"PublicKey":"a"},null,{"index":1}])");
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(*keys, (std::vector<KeyEntry>{{.PublicKey = "a"}, {}, {.Index = 1}}));

  for (const char* empty : {"null", "[]"}) {
    auto none = ParseKeyEntries(empty);
    ASSERT_TRUE(none.ok()) << empty;
    EXPECT_TRUE(none->empty());
  }

  // The first element is valid, so the failure is reported as element 1.
  auto bad = ParseKeyEntries(R"([{},{"Index":"1"}])");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "element 1: cannot decode JSON string into field KeyEntry.Index of type int");

  auto notList = ParseKeyEntries("{}");
  ASSERT_FALSE(notList.ok());
  EXPECT_EQ(notList.error().Message(), "cannot decode JSON object into list of KeyEntry");

  auto wrongElement = ParsePrincipalEntries(R"([{"Name":"a"},"b"])");
  ASSERT_FALSE(wrongElement.ok());
  EXPECT_EQ(wrongElement.error().Message(), "element 1: cannot decode JSON string into PrincipalEntry");

  // A principal list must survive a round trip through its own encoder.
  const std::vector<PrincipalEntry> principals{{.Options = {"no-pty"}, .Name = "a"}, {.Name = "b"}};
  auto back = ParsePrincipalEntries(ToJson(principals));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, principals);
}

}  // namespace
}  // namespace korvid::core
