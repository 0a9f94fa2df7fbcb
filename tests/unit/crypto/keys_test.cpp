/*
 * Checks the SSH public-key parsers against keys made by ssh-keygen and against hand-built wire
 * blobs. ParseAuthorizedKey must agree with ssh-keygen on type and principals and re-encode each
 * fixture unchanged. ParsePublicKeyBlob must reject every truncation, trailing bytes, oversized
 * lengths and structural faults with specific messages, and any bit flip it accepts must come back
 * as exactly the flipped bytes. KeyLineParser prints rather than decodes, yet must match the full
 * parser's result and error text on every line while one instance is reused. The fast base64
 * decoder must accept only the one encoding of its bytes.
 */
#include "crypto/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "crypto/fixtures.h"

namespace korvid::crypto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::SshFixture;
using testutil::SshFixtures;
using testutil::Str;
using testutil::U32;
using testutil::U64;

// How ssh-keygen -l names the type of a key we report by its wire name.
std::string keygenName(const PublicKey& k) {
  // Certificates take their base key's name plus "-CERT", and all three NIST curves print as
  // ECDSA. at() throws for a kind missing from this map, so such a key fails the test instead of
  // comparing an empty name.
  static const std::map<KeyKind, std::string> names = {
      {KeyKind::kRsa, "RSA"},
      {KeyKind::kDsa, "DSA"},
      {KeyKind::kEcdsaP256, "ECDSA"},
      {KeyKind::kEcdsaP384, "ECDSA"},
      {KeyKind::kEcdsaP521, "ECDSA"},
      {KeyKind::kEd25519, "ED25519"},
      {KeyKind::kSkEcdsaP256, "ECDSA-SK"},
      {KeyKind::kSkEd25519, "ED25519-SK"},
  };
  return names.at(k.Kind) + (k.IsCertificate() ? "-CERT" : "");
}

// A fixture whose text does not decode gives an empty blob instead of stopping the test.
std::string blobOf(const SshFixture& f) { return Base64Decode(testutil::KeyTextOf(f.line)).value_or(""); }

TEST(ParseAuthorizedKey, AgreesWithSshKeygenOnEveryFixture) {
  // Guards against an empty or cut-short fixture list, which would let every loop below pass
  // without checking anything.
  ASSERT_GE(SshFixtures().size(), 20u);
  for (const auto& f : SshFixtures()) {
    SCOPED_TRACE(f.name);
    auto parsed = ParseAuthorizedKey(f.line);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(keygenName(parsed->Key), f.keygenType);
    EXPECT_EQ(parsed->Key.Type, testutil::KeyTypeOf(f.line));
    // Marshalling writes only "type base64" and a newline, dropping the comment, and must
    // reproduce ssh-keygen's text byte for byte.
    EXPECT_EQ(MarshalAuthorizedKey(parsed->Key), testutil::TypeAndKey(f.line) + "\n");
    EXPECT_THAT(parsed->Options, IsEmpty());
    if (parsed->Key.IsCertificate()) {
      EXPECT_EQ(parsed->Key.Cert->ValidPrincipals, f.principals);
      // Each fixture certificate's key id is its fixture name followed by "-id".
      EXPECT_EQ(parsed->Key.Cert->KeyId, std::string(f.name) + "-id");
    }
    const std::string_view line(f.line);
    // The comment is everything after the second space; for "ssh-ed25519 AAAA user@host" that is
    // "user@host".
    const size_t commentAt = line.find(' ', line.find(' ') + 1) + 1;
    EXPECT_EQ(parsed->Comment, line.substr(commentAt));
  }
}

TEST(ParsePublicKeyBlob, DecodesCertificateFields) {
  // Type 1 is a user certificate and 2 a host certificate. Critical options and extensions are
  // checked by name only, in blob order, and the signing key must be byte-identical to the user_ca
  // fixture's blob.
  auto opts = ParsePublicKeyBlob(blobOf(testutil::SshFixtureNamed("cert_options")));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  const Certificate& c = *opts->Cert;
  EXPECT_EQ(c.Type, 1u);
  EXPECT_EQ(c.Nonce.size(), 32u);
  EXPECT_THAT(c.CriticalOptions, ElementsAre("force-command", "source-address"));
  EXPECT_THAT(c.Extensions, ElementsAre("permit-X11-forwarding", "permit-agent-forwarding", "permit-port-forwarding",
                                        "permit-user-rc"));
  EXPECT_EQ(c.SignatureKeyType, "ssh-ed25519");
  EXPECT_EQ(c.SignatureKey, blobOf(testutil::SshFixtureNamed("user_ca")));

  auto expired = ParsePublicKeyBlob(blobOf(testutil::SshFixtureNamed("cert_expired")));
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(expired->Cert->ValidAfter, 946684800u);  // 2000-01-01 local midnight, within a day of UTC
  EXPECT_LT(expired->Cert->ValidBefore - 946684800u, 2u * 86400u);

  auto host = ParsePublicKeyBlob(blobOf(testutil::SshFixtureNamed("cert_host")));
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(host->Cert->Type, 2u);
  EXPECT_EQ(ParsePublicKeyBlob(blobOf(testutil::SshFixtureNamed("cert_rsa")))->Cert->SignatureKeyType, "ssh-rsa");
}

// Every proper prefix, from empty to one byte short, must fail. Each prefix is parsed in full, so
// the cost grows with the square of the blob length.
TEST(ParsePublicKeyBlob, RejectsEveryTruncation) {
  for (const auto& f : SshFixtures()) {
    SCOPED_TRACE(f.name);
    const std::string blob = blobOf(f);
    for (size_t n = 0; n < blob.size(); ++n) {
      ASSERT_FALSE(ParsePublicKeyBlob(std::string_view(blob).substr(0, n)).ok()) << "length " << n;
    }
  }
}

TEST(ParsePublicKeyBlob, RejectsTrailingBytesAndHugeLengths) {
  for (const auto& f : SshFixtures()) {
    SCOPED_TRACE(f.name);
    const std::string blob = blobOf(f);
    auto extra = ParsePublicKeyBlob(blob + std::string(1, '\0'));
    ASSERT_FALSE(extra.ok());
    // One extra byte must be reported as trailing data, not as some other fault.
    EXPECT_THAT(extra.error().Message(), HasSubstr("trailing"));
    std::string huge = blob;
    // The leading type length becomes the largest 32-bit value, far beyond the blob, and must be
    // rejected.
    huge.replace(0, 4, "\xff\xff\xff\xff");
    EXPECT_FALSE(ParsePublicKeyBlob(huge).ok());
    // An oversized last field: its length claims more than is there.
    std::string big = blob + std::string(64, 'A');
    EXPECT_FALSE(ParsePublicKeyBlob(big).ok());
  }
}

// A flipped bit either breaks the structure or yields a key that encodes
// back to exactly the flipped bytes; it never reads past the end (the
// sanitizers watch that) or changes what the key is silently.
TEST(ParsePublicKeyBlob, BitFlipsGiveAnErrorOrTheSameBytes) {
  for (const auto& f : SshFixtures()) {
    SCOPED_TRACE(f.name);
    const std::string blob = blobOf(f);
    int rejected = 0;
    for (size_t i = 0; i < blob.size(); ++i) {
      // Every bit of the leading bytes, then one bit per byte in turn.
      for (int bit = 0; bit < 8; ++bit) {
        // From byte 48 on, only bit i % 8 is flipped: byte 48 gets bit 0, byte 49 bit 1, and so
        // on, giving one parse per byte instead of eight.
        if (i >= 48 && bit != static_cast<int>(i % 8)) {
          continue;
        }
        std::string m = blob;
        m[i] = static_cast<char>(m[i] ^ (1 << bit));
        auto r = ParsePublicKeyBlob(m);
        if (r.ok()) {
          // An accepted mutation must keep the flipped bytes as its blob, so nothing is normalised
          // away.
          EXPECT_EQ(r->Blob, m) << "byte " << i << " bit " << bit;
        } else {
          ++rejected;
        }
      }
      // Every bit of the leading type length and type name is structural.
      if (i == 3) {
        // Bytes 0 to 3 hold the type length, and all 32 of their single-bit flips must have been
        // rejected by the time byte 3 is done.
        EXPECT_EQ(rejected, 32);
      }
    }
  }
}

// One hand-built blob, a label and the expected error substring.
struct BlobCase {
  const char* name;
  std::string blob;
  const char* error;  // substring; empty means accepted
};

// Ed25519 blob whose key has keyLen bytes of 0x11; 32 is the size the checks accept.
std::string ed25519Blob(size_t keyLen) { return Str("ssh-ed25519") + Str(std::string(keyLen, '\x11')); }
// ECDSA blob of type, curve name and a point of pointLen bytes starting with lead, which defaults
// to 0x04, the uncompressed-point marker.
std::string ecdsaBlob(std::string_view type, std::string_view curve, size_t pointLen, char lead = '\x04') {
  return Str(type) + Str(curve) + Str(std::string(1, lead) + std::string(pointLen - 1, '\x22'));
}
// Minimal ed25519 certificate in wire order: type, nonce, key, serial 7, cert type, key id,
// principals, validity from 0 to the maximum, three empty fields, signing key and signature.
// principals is passed raw, so callers build it from Str pieces or break it on purpose.
std::string certBlob(uint32_t certType, std::string principals, std::string signKey) {
  return Str("ssh-ed25519-cert-v01@openssh.com") + Str(std::string(32, 'n')) + Str(std::string(32, '\x11')) + U64(7) +
         U32(certType) + Str("id") + Str(principals) + U64(0) + U64(~0ull) + Str("") + Str("") + Str("") +
         Str(signKey) + Str(Str("ssh-ed25519") + Str(std::string(64, 's')));
}

// P-256, P-384 and P-521 points are 65, 97 and 133 bytes: one lead byte plus two coordinates of
// 32, 48 and 66 bytes. An RSA modulus whose first byte is 0x80 reads as a negative mpint and is
// rejected, while a zero byte in front keeps it positive and is accepted.
TEST(ParsePublicKeyBlob, StructuralChecks) {
  const std::vector<BlobCase> cases = {
      {"ed25519 of 32 bytes", ed25519Blob(32), ""},
      {"ed25519 of 31 bytes", ed25519Blob(31), "Ed25519 key of 31 bytes"},
      {"ed25519 of 33 bytes", ed25519Blob(33), "Ed25519 key of 33 bytes"},
      {"p256 point", ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", 65), ""},
      {"p256 short point", ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", 64), "EC point of 64 bytes"},
      {"p256 compressed point", ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", 65, '\x02'), "EC point"},
      {"p384 point", ecdsaBlob("ecdsa-sha2-nistp384", "nistp384", 97), ""},
      {"p521 point", ecdsaBlob("ecdsa-sha2-nistp521", "nistp521", 133), ""},
      {"p521 with p384 point", ecdsaBlob("ecdsa-sha2-nistp521", "nistp521", 97), "EC point of 97 bytes"},
      {"curve differs from type", ecdsaBlob("ecdsa-sha2-nistp256", "nistp384", 65), "does not match the key type"},
      {"unknown type", Str("ssh-foo") + Str("x"), "unknown key type \"ssh-foo\""},
      {"type with NUL", Str(std::string("ssh-ed25519\0", 12)) + Str(std::string(32, 'k')), "truncated key type"},
      {"negative RSA modulus", Str("ssh-rsa") + Str("\x01\x00\x01") + Str("\x80\x01"), "truncated RSA key"},
      {"RSA modulus with zero byte", Str("ssh-rsa") + Str("\x01\x00\x01") + Str(std::string("\x00\x80", 2)), ""},
      {"sk key without application", Str("sk-ssh-ed25519@openssh.com") + Str(std::string(32, 'k')),
       "security key application"},
      {"certificate", certBlob(1, Str("alice") + Str("bob"), ed25519Blob(32)), ""},
      {"host certificate", certBlob(2, "", ed25519Blob(32)), ""},
      {"certificate type 3", certBlob(3, "", ed25519Blob(32)), "unknown certificate type 3"},
      {"principal with NUL", certBlob(1, Str(std::string("a\0b", 3)), ed25519Blob(32)), "malformed principals"},
      {"principals list cut short", certBlob(1, Str("alice").substr(0, 6), ed25519Blob(32)), "malformed principals"},
      {"certificate signed by a certificate", certBlob(1, "", certBlob(1, "", ed25519Blob(32))),
       "a certificate where a plain key is required"},
      {"signing key with trailing data", certBlob(1, "", ed25519Blob(32) + "x"), "invalid certificate signing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePublicKeyBlob(c.blob);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    }
  }
  // 257 principals, built as p0 to p256, must trip the principal-count check.
  std::string many;
  for (int i = 0; i < 257; ++i) {
    many += Str("p" + std::to_string(i));
  }
  auto tooMany = ParsePublicKeyBlob(certBlob(1, many, ed25519Blob(32)));
  ASSERT_FALSE(tooMany.ok());
  EXPECT_THAT(tooMany.error().Message(), HasSubstr("too many principals"));
  // Principals come back in blob order.
  auto cert = ParsePublicKeyBlob(certBlob(1, Str("alice") + Str("bob"), ed25519Blob(32)));
  ASSERT_TRUE(cert.ok());
  EXPECT_THAT(cert->Cert->ValidPrincipals, ElementsAre("alice", "bob"));
}

// The first word must name the blob's own kind. The rsa-sha2 aliases and upper-case ED25519 are
// accepted and reported under the canonical type. A different kind, a curve mismatch, a plain type
// on a certificate, the reverse, and mixed case such as "Ssh-ed25519" fail.
TEST(ParseAuthorizedKey, TypeWordMustNameTheBlobsKind) {
  const std::string ed = testutil::KeyTextOf(testutil::SshFixtureNamed("ed25519").line);
  const std::string rsa = testutil::KeyTextOf(testutil::SshFixtureNamed("rsa2048").line);
  const std::string p256 = testutil::KeyTextOf(testutil::SshFixtureNamed("ecdsa256").line);
  const std::string cert = testutil::KeyTextOf(testutil::SshFixtureNamed("cert_rsa").line);
  struct Case {
    std::string line;
    const char* type;  // type written, or nullptr when rejected
  };
  const std::vector<Case> cases = {
      {"ssh-ed25519 " + ed, "ssh-ed25519"},
      {"ssh-rsa " + ed, nullptr},
      {"rsa-sha2-256 " + rsa, "ssh-rsa"},
      {"rsa-sha2-512 " + rsa, "ssh-rsa"},
      {"ED25519 " + ed, "ssh-ed25519"},
      {"ecdsa-sha2-nistp384 " + p256, nullptr},
      {"ecdsa " + p256, nullptr},
      {"ssh-rsa " + cert, nullptr},
      {"ssh-rsa-cert-v01@openssh.com " + rsa, nullptr},
      {"rsa-sha2-512-cert-v01@openssh.com " + cert, "ssh-rsa-cert-v01@openssh.com"},
      {"Ssh-ed25519 " + ed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    auto r = ParseAuthorizedKey(c.line);
    if (c.type == nullptr) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->Key.Type, c.type);
    }
  }
  // The mismatch must be reported as such rather than as a generic failure.
  auto mismatch = ParseAuthorizedKey("ssh-rsa " + ed);
  EXPECT_THAT(mismatch.error().Message(), HasSubstr("key type mismatch"));
}

// Options run to the first white space outside quotes, and inside quotes \" escapes a quote, so
// "hi, there" stays within command. Unlike detail::splitOptions, empty options between commas are
// kept. A '#' after the key starts the comment, and every line re-encodes to the bare key.
TEST(ParseAuthorizedKey, OptionsKeyAndComment) {
  const std::string key = testutil::TypeAndKey(testutil::SshFixtureNamed("ed25519").line);
  struct Case {
    std::string line;
    std::vector<std::string> options;
    std::string comment;
  };
  const std::vector<Case> cases = {
      {key, {}, ""},
      {key + "   my laptop  ", {}, "my laptop"},
      {"  \t" + key + "\tc", {}, "c"},
      {"no-pty " + key, {"no-pty"}, ""},
      {"no-pty,command=\"echo a,b\" " + key + " c", {"no-pty", "command=\"echo a,b\""}, "c"},
      {"from=\"10.0.0.1 10.0.0.2\"\t" + key, {"from=\"10.0.0.1 10.0.0.2\""}, ""},
      {"command=\"say \\\"hi, there\\\"\",no-pty " + key, {"command=\"say \\\"hi, there\\\"\"", "no-pty"}, ""},
      {"a,,b " + key, {"a", "", "b"}, ""},
      {"environment=\"A=#1\" " + key + " # not a comment line", {"environment=\"A=#1\""}, "# not a comment line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    auto r = ParseAuthorizedKey(c.line);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Options, c.options);
    EXPECT_EQ(r->Comment, c.comment);
    EXPECT_EQ(MarshalAuthorizedKey(r->Key), key + "\n");
  }
}

// None holds a usable key: empty, comment, type without base64, base64 missing padding or cut
// short, bad characters, an unterminated quote swallowing the key, options alone, or binary bytes.
TEST(ParseAuthorizedKey, LinesWithoutAKey) {
  const std::string key = testutil::TypeAndKey(testutil::SshFixtureNamed("ed25519").line);
  const std::string b64 = testutil::KeyTextOf(key);
  const std::vector<std::string> lines = {
      "",
      "   ",
      "# " + key,
      "#" + key,
      "ssh-ed25519",
      "ssh-ed25519 ",
      "ssh-ed25519 " + b64.substr(0, b64.size() - 1),  // padding gone
      "ssh-ed25519 " + b64.substr(0, 20),
      "ssh-ed25519 !!!!" + b64,
      "command=\"unterminated " + key,
      "no-pty",
      "no-pty " + b64,
      "garbage text here",
      std::string("\x00\x01\x02 binary", 10),
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseAuthorizedKey(line).ok());
  }
}

// The printing parser must say exactly what the decoding parser says. One
// parser takes every line in turn, so a decoding buffer left over from a
// longer line would show.
void expectSameAsFullParse(KeyLineParser& lean, std::string_view line) {
  auto full = ParseAuthorizedKey(line);
  // The same parser instance is reused across all calls.
  auto fast = lean.Parse(line);
  ASSERT_EQ(fast.ok(), full.ok()) << line;
  if (!full.ok()) {
    // On failure the two error texts must match exactly.
    EXPECT_EQ(fast.error().Message(), full.error().Message()) << line;
    return;
  }
  // The printed key must equal the canonical text of the fully decoded key.
  EXPECT_EQ(fast->PublicKey, AuthorizedKeyText(full->Key)) << line;
  EXPECT_EQ(fast->Options, full->Options) << line;
  EXPECT_EQ(fast->Comment, full->Comment) << line;
}

TEST(KeyLineParser, AgreesWithTheDecodingParser) {
  const std::string ed = testutil::KeyTextOf(testutil::SshFixtureNamed("ed25519").line);
  const std::string rsaBlob = blobOf(testutil::SshFixtureNamed("rsa2048"));
  // The blob names its type by an alias; the printed key carries the
  // canonical name, so the blob is rebuilt before encoding.
  const std::string aliasBlob = Str("rsa-sha2-512") + rsaBlob.substr(4 + std::string_view("ssh-rsa").size());
  std::vector<std::string> lines = {
      "ssh-rsa " + Base64Encode(aliasBlob) + " alias inside",
      "rsa-sha2-256 " + testutil::KeyTextOf(testutil::SshFixtureNamed("rsa2048").line),
      "ED25519 " + ed,
      "ssh-rsa " + ed,
      "no-pty,command=\"echo a,b\" ssh-ed25519 " + ed + "  c  ",
      "command=\"unterminated ssh-ed25519 " + ed,
      "no-pty ssh-ed25519 " + ed.substr(0, ed.size() - 1),
      "ssh-ed25519 !!!!" + ed,
      "",
      "# ssh-ed25519 " + ed,
      "garbage text here",
  };
  for (const auto& f : SshFixtures()) {
    lines.emplace_back(f.line);
    const std::string blob = blobOf(f);
    const std::string type = testutil::KeyTypeOf(f.line);
    // Prefixes of 0 bytes, 20 bytes, half and all but one byte are each re-encoded, so the base64
    // is valid but the blob is cut.
    for (size_t n : {size_t{0}, size_t{20}, blob.size() / 2, blob.size() - 1}) {
      lines.push_back(type + " " + Base64Encode(std::string_view(blob).substr(0, n)));
    }
    // Every seventh byte gets bit 4 flipped, one line per flip.
    for (size_t i = 0; i < blob.size(); i += 7) {
      std::string m = blob;
      m[i] = static_cast<char>(m[i] ^ 0x10);
      lines.push_back(type + " " + Base64Encode(m) + " flipped");
    }
  }
  KeyLineParser lean;
  for (const auto& line : lines) {
    expectSameAsFullParse(lean, line);
  }
  // Short lines after long ones, and the other way round.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    expectSameAsFullParse(lean, *it);
  }
  auto alias = lean.Parse(lines[0]);
  ASSERT_TRUE(alias.ok()) << alias.error().Message();
  // The alias blob is printed with the canonical type and the fixture's own base64, so the printed
  // text is rebuilt rather than copied from the input.
  EXPECT_EQ(alias->PublicKey, "ssh-rsa " + testutil::KeyTextOf(testutil::SshFixtureNamed("rsa2048").line));
}

// The fast decoder takes a text only when it is the one encoding of its
// bytes, and then agrees with nettle; everything else is left to nettle.
void expectCanonicalAgreesWithNettle(std::string_view text, bool wantCanonical) {
  std::string fast;
  // fast is compared only when the call returns true.
  const bool canonical = detail::decodeCanonicalBase64(text, fast);
  EXPECT_EQ(canonical, wantCanonical) << text;
  if (canonical) {
    EXPECT_EQ(Base64Decode(text), fast) << text;
    // Re-encoding must give back the same text, which is what makes it the one encoding.
    EXPECT_EQ(Base64Encode(fast), text) << text;
  }
}

// Rejected forms include empty text, missing or extra padding, non-zero unused bits as in "QR=="
// and "QUJ=", and padding before the end. White space, NUL and the URL-safe letters '-' and '_'
// are rejected too.
TEST(CanonicalBase64, OnlyTheOneEncodingOfTheBytes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"QQ==", true},      {"QUI=", true},      {"QUJD", true},     {"QUJDRA==", true},  {"////", true},
      {"", false},         {"QQ", false},       {"QQ=", false},     {"QR==", false},     {"QUJ=", false},
      {"Q===", false},     {"====", false},     {"A=B=", false},    {"QQ==QUJD", false}, {"QUJD\n", false},
      {"QU JD", false},    {"QUJ DQ==", false}, {"QU\x00D", false}, {"QUJ-", false},     {"QUJ_", false},
      {"QUJD====", false},
  };
  for (const auto& [text, canonical] : cases) {
    expectCanonicalAgreesWithNettle(text, canonical);
  }
  // Every length and every single-letter change of real encodings.
  uint32_t seed = 12345;
  // A fixed seed makes the pseudo-random bytes the same on every run.
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (size_t len = 0; len < 40; ++len) {
    std::string bytes(len, '\0');
    for (char& c : bytes) {
      // Bits 16 to 23 of the state become the byte.
      c = static_cast<char>(next() >> 16);
    }
    const std::string text = Base64Encode(bytes);
    // Every non-empty real encoding must be accepted; empty text is the one exception.
    expectCanonicalAgreesWithNettle(text, !text.empty());
    for (size_t i = 0; i < text.size(); ++i) {
      std::string m = text;
      m[i] = static_cast<char>(next() >> 16);
      std::string fast;
      // A random letter change may still produce a canonical text; when the fast path accepts it,
      // it must agree with the library decoder and re-encode exactly.
      if (detail::decodeCanonicalBase64(m, fast)) {
        expectCanonicalAgreesWithNettle(m, true);
      }
    }
  }
}

// Padding is required and must come last, and characters outside the alphabet fail.
TEST(Base64, RoundTripsAndRejectsBadText) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\x00\xff\x10", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_FALSE(Base64Decode("YWI").has_value());
  EXPECT_FALSE(Base64Decode("YW=I").has_value());
  EXPECT_FALSE(Base64Decode("Y*I=").has_value());
}

}  // namespace
}  // namespace korvid::crypto
