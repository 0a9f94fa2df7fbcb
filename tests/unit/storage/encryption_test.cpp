/*
 * Tests how tokens are sealed: Base64 with strict decoding, round trips through EncryptToken and
 * DecryptToken, key derivation from the agent ID and a salt, and the wiping done by SecretBuffer.
 * Sealed text decodes to a salt, a nonce, the ciphertext and a tag. The tests cut and flip that
 * layout to check each failure path and its message.
 */
#include "storage/encryption.h"

#include <gtest/gtest.h>

namespace korvid::storage {
namespace {

constexpr std::string_view kAgent = "0f0e0d0c-0b0a-4908-8706-050403020100";

TEST(Base64Test, RoundTripAndStrictDecoding) {
  const std::string_view plain = "any bytes \x01\xff";
  const std::string text = EncodeBase64({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()});
  EXPECT_EQ(text, "YW55IGJ5dGVzIAH/");
  // Carriage returns and line feeds inside the text are skipped, and a padded quad decodes to
  // fewer bytes.
  auto back = DecodeBase64("YW55IGJ5\r\ndGVzIAH/\n");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->view(), plain);
  EXPECT_EQ(DecodeBase64("YQ==")->view(), "a");
  struct Bad {
    const char* text;
    const char* want;
  };
  // Spaces, tabs, a short final quad, padding in the wrong place, data after padding and the
  // URL-safe alphabet are all rejected. Each error gives the offset of the offending byte.
  const Bad bad[] = {
      {"YW55 IGJ5", "illegal base64 data at input byte 4"}, {"YW55\tIGJ5", "illegal base64 data at input byte 4"},
      {"YW5", "illegal base64 data at input byte 3"},       {"Y===", "illegal base64 data at input byte 1"},
      {"YQ==YQ==", "illegal base64 data at input byte 2"},  {"YW-5", "illegal base64 data at input byte 2"},
  };
  for (const auto& b : bad) {
    auto got = DecodeBase64(b.text);
    ASSERT_FALSE(got.ok()) << b.text;
    EXPECT_EQ(got.error().Message(), b.want) << b.text;
  }
}

TEST(EncryptionTest, FreshSaltAndNonceEveryTimeSamePlaintext) {
  auto a = EncryptToken("{\"access_token\":\"x\"}", kAgent);
  auto b = EncryptToken("{\"access_token\":\"x\"}", kAgent);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  auto rawA = DecodeBase64(*a);
  auto rawB = DecodeBase64(*b);
  // The first 16 bytes are the salt and the next 12 are the nonce; both differ between two
  // sealings of the same text.
  EXPECT_NE(std::string_view(rawA->view()).substr(0, 16), std::string_view(rawB->view()).substr(0, 16));
  EXPECT_NE(std::string_view(rawA->view()).substr(16, 12), std::string_view(rawB->view()).substr(16, 12));
  // 16 bytes of salt, 12 of nonce, 20 of ciphertext (the same length as the 20-byte plaintext) and
  // 16 of tag make 64 bytes.
  EXPECT_EQ(rawA->size(), 16 + 12 + 20 + 16u);
  for (const auto* text : {&*a, &*b}) {
    auto plain = DecryptToken(*text, kAgent);
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    EXPECT_EQ(plain->view(), "{\"access_token\":\"x\"}");
  }
  // Base64 text with a trailing line end still opens.
  EXPECT_TRUE(DecryptToken(*a + "\n", kAgent).ok());
  EXPECT_TRUE(DecryptToken(*a + "\r\n", kAgent).ok());
}

TEST(EncryptionTest, KeyDependsOnAgentLabelAndSalt) {
  // Only the first byte is set, so the two salts differ in that one byte.
  const uint8_t saltA[16] = {1};
  const uint8_t saltB[16] = {2};
  const SecretBuffer k1 = deriveKey(kAgent, saltA);
  const SecretBuffer k2 = deriveKey(kAgent, saltB);
  const SecretBuffer k3 = deriveKey("another agent", saltA);
  // The derived key is 32 bytes long, and repeating the same inputs gives the same key.
  ASSERT_EQ(k1.size(), 32u);
  EXPECT_NE(k1.view(), k2.view());
  EXPECT_NE(k1.view(), k3.view());
  EXPECT_EQ(k1.view(), deriveKey(kAgent, saltA).view());
  auto sealed = EncryptToken("secret", kAgent);
  // A different agent ID derives a different key, so authentication fails.
  auto wrong = DecryptToken(*sealed, "another agent");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "decrypt failed: message authentication failed (data may be tampered)");
}

TEST(EncryptionTest, EveryFlippedBitIsDetected) {
  auto sealed = EncryptToken("{\"a\":1}", kAgent);
  ASSERT_TRUE(sealed.ok());
  auto raw = DecodeBase64(*sealed);
  // Flipping any single bit, in the salt, nonce, ciphertext or tag, must fail decryption rather
  // than be accepted.
  for (size_t byte = 0; byte < raw->size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      SecretBuffer copy = SecretBuffer::CopyOf(raw->span());
      copy.data()[byte] ^= static_cast<uint8_t>(1 << bit);
      auto got = DecryptToken(EncodeBase64(copy.span()), kAgent);
      ASSERT_FALSE(got.ok()) << byte << "/" << bit;
      EXPECT_EQ(got.error().Message().rfind("decrypt failed: ", 0), 0u);
    }
  }
}

TEST(EncryptionTest, ShortAndMalformedInput) {
  struct Case {
    size_t decodedSize;
    const char* wantPrefix;
  };
  // Input shorter than 28 bytes, the salt plus the nonce, is rejected before decryption. From 28
  // bytes on, including 44, which leaves room for a 16-byte tag, decryption itself fails.
  const Case cases[] = {
      {0, "invalid encrypted data: too short"},
      {27, "invalid encrypted data: too short"},
      {28, "decrypt failed: "},
      {43, "decrypt failed: "},
      {44, "decrypt failed: "},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes(c.decodedSize, 7);
    auto got = DecryptToken(EncodeBase64(bytes), kAgent);
    ASSERT_FALSE(got.ok()) << c.decodedSize;
    EXPECT_EQ(got.error().Message().rfind(c.wantPrefix, 0), 0u) << got.error().Message();
  }
  auto notBase64 = DecryptToken("{\"access_token\":\"x\"}", kAgent);
  ASSERT_FALSE(notBase64.ok());
  // Text that is not Base64 fails at decoding, before any length check.
  EXPECT_EQ(notBase64.error().Message(), "base64 decode: illegal base64 data at input byte 0");
}

TEST(EncryptionTest, RandomFailuresAreNamed) {
  int calls = 0;
  // Fails on the second call and fills the buffer otherwise. The salt is drawn first and the nonce
  // second: starting from zero, the second call is the nonce. With calls set to 1, the first call
  // already counts 2, so the salt fails.
  const RandomSource failSecond = [&](std::span<uint8_t> out) -> util::Status {
    if (++calls == 2) {
      return util::Error("no entropy");
    }
    std::fill(out.begin(), out.end(), 1);
    return util::Ok();
  };
  auto got = EncryptToken("x", kAgent, failSecond);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "generate nonce: no entropy");
  calls = 1;
  got = EncryptToken("x", kAgent, failSecond);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "generate salt: no entropy");
}

TEST(SecretBufferTest, WipesWhatItDrops) {
  SecretBuffer b = SecretBuffer::CopyOf(std::string_view("abcdef"));
  uint8_t* tail = b.data() + 2;
  // Shrink zeroes the dropped bytes, and tail still points into the same storage so they can be
  // checked.
  b.Shrink(2);
  EXPECT_EQ(b.view(), "ab");
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(tail), 4), std::string_view("\0\0\0\0", 4));
  SecretBuffer moved = std::move(b);
  EXPECT_EQ(moved.view(), "ab");
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  std::array<uint8_t, 4> raw{1, 2, 3, 4};
  secureZero(raw);
  EXPECT_EQ(raw, (std::array<uint8_t, 4>{}));
}

}  // namespace
}  // namespace korvid::storage
