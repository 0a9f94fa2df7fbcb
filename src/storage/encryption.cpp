/*
 * Implements the sealed-grant format with nettle. EncryptToken writes salt, nonce, ciphertext and
 * tag into one buffer, deriving the key from the salt it just filled, then Base64-encodes that
 * buffer. DecryptToken decodes strictly, derives the key again from the stored salt, decrypts, and
 * compares the tag in constant time before giving the plaintext back. GcmContext and SecretBuffer
 * wipe the key schedule, the key and the plaintext when they go away.
 */
#include "storage/encryption.h"

#include <nettle/base64.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <array>
#include <cstring>
#include <vector>

#include "files/random.h"

namespace korvid::storage {

namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The offset counts bytes of the original text, line breaks included.
util::Error illegalAt(size_t offset) {
  return util::Error("illegal base64 data at input byte " + std::to_string(offset));
}

// A GCM context that is wiped when it goes away (it holds the key schedule).
struct GcmContext {
  gcm_aes256_ctx ctx{};
  // The key must hold kKeySize bytes, which is what deriveKey returns.
  explicit GcmContext(const SecretBuffer& key) { gcm_aes256_set_key(&ctx, key.data()); }
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;
  ~GcmContext() { secureZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&ctx), sizeof ctx)); }
};

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  // The raw encoder pads the output, so the 44 bytes sealed from an empty plaintext become 60
  // characters.
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), bytes.data());
  return out;
}

util::Result<SecretBuffer> DecodeBase64(std::string_view text) {
  // Keep the alphabet and the padding, remembering where each byte was so
  // that an error names its place in the original text.
  std::string kept;
  std::vector<size_t> where;
  kept.reserve(text.size());
  where.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Line breaks are left out of `where`, so later offsets still point into the original text.
    if (c == '\n' || c == '\r') {
      continue;
    }
    if (!inAlphabet(c) && c != '=') {
      return illegalAt(i);
    }
    kept += c;
    where.push_back(i);
  }
  // A length that is not a multiple of four is reported at the end of the text: "QUJ" fails at
  // offset 3.
  if (kept.size() % 4 != 0) {
    return illegalAt(text.size());
  }
  const size_t firstPad = kept.find('=');
  if (firstPad != std::string::npos) {
    const size_t pads = kept.size() - firstPad;
    // Padding may only end the text and be at most two bytes. "QQ==" passes, while "Q===" and
    // "QQ=A" both fail at the offset of their first '='.
    if (pads > 2 || kept.find_first_not_of('=', firstPad) != std::string::npos) {
      return illegalAt(where[firstPad]);
    }
  }
  // n starts as the buffer's capacity and the update sets it to the decoded count. Shrink then
  // wipes the unused tail.
  SecretBuffer out(BASE64_DECODE_LENGTH(kept.size()) + 1);
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  size_t n = out.size();
  // nettle gives no position for a rejected group, so offset 0 is reported.
  if (base64_decode_update(&ctx, &n, out.data(), kept.size(), kept.data()) != 1 || base64_decode_final(&ctx) != 1) {
    return illegalAt(0);
  }
  out.Shrink(n);
  return out;
}

SecretBuffer deriveKey(std::string_view agentID, std::span<const uint8_t> salt) {
  sha512_ctx ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, agentID.size(), reinterpret_cast<const uint8_t*>(agentID.data()));
  // The three inputs are hashed back to back with no separators.
  sha512_update(&ctx, kKeyLabel.size(), reinterpret_cast<const uint8_t*>(kKeyLabel.data()));
  sha512_update(&ctx, salt.size(), salt.data());
  SecretBuffer digest(SHA512_DIGEST_SIZE);
  sha512_digest(&ctx, digest.size(), digest.data());
  // The hash state is wiped because it has seen the agent ID and the salt.
  secureZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&ctx), sizeof ctx));
  // Keeps the first 32 of the 64 digest bytes. Shrink wipes the other 32.
  digest.Shrink(kKeySize);
  return digest;
}

util::Result<std::string> EncryptToken(std::string_view plaintext, std::string_view agentID,
                                       const RandomSource& random) {
  // An empty std::function falls back to files::CryptoRandom.
  const RandomSource& fill = random ? random : RandomSource(files::CryptoRandom);
  std::vector<uint8_t> sealed(kSaltSize + kNonceSize + plaintext.size() + kTagSize);
  const std::span<uint8_t> salt(sealed.data(), kSaltSize);
  const std::span<uint8_t> nonce(sealed.data() + kSaltSize, kNonceSize);
  // The salt must be filled before deriveKey, since the key depends on it.
  if (auto st = fill(salt); !st) {
    return util::Wrap(st.error(), "generate salt");
  }
  const SecretBuffer key = deriveKey(agentID, salt);
  // AES-256 with a 32-byte key and GCM with a 12-byte nonce cannot fail to
  // set up with nettle, so there is no cipher-creation error to report.
  GcmContext gcm(key);
  if (auto st = fill(nonce); !st) {
    return util::Wrap(st.error(), "generate nonce");
  }
  gcm_aes256_set_iv(&gcm.ctx, nonce.size(), nonce.data());
  uint8_t* cipher = sealed.data() + kSaltSize + kNonceSize;
  // The ciphertext is written in place after the nonce and has the plaintext's length.
  gcm_aes256_encrypt(&gcm.ctx, plaintext.size(), cipher, reinterpret_cast<const uint8_t*>(plaintext.data()));
  gcm_aes256_digest(&gcm.ctx, kTagSize, cipher + plaintext.size());
  return EncodeBase64(sealed);
}

util::Result<SecretBuffer> DecryptToken(std::string_view encrypted, std::string_view agentID) {
  auto raw = DecodeBase64(encrypted);
  if (!raw) {
    return util::Wrap(raw.error(), "base64 decode");
  }
  const std::span<const uint8_t> data = raw->span();
  // Only salt and nonce are checked here. A missing tag is caught below and reported as tampering.
  if (data.size() < kSaltSize + kNonceSize) {
    return util::Error("invalid encrypted data: too short");
  }
  const SecretBuffer key = deriveKey(agentID, data.first(kSaltSize));
  GcmContext gcm(key);
  const util::Error authFailed("message authentication failed");
  const auto tampered = [&] {
    return util::Error::Wrapped("decrypt failed: " + authFailed.Message() + " (data may be tampered)", authFailed);
  };
  const std::span<const uint8_t> body = data.subspan(kSaltSize + kNonceSize);
  if (body.size() < kTagSize) {
    return tampered();
  }
  const size_t n = body.size() - kTagSize;
  gcm_aes256_set_iv(&gcm.ctx, kNonceSize, data.data() + kSaltSize);
  SecretBuffer plain(n);
  // Decryption runs before authentication, but `plain` is returned only after the tag matches.
  gcm_aes256_decrypt(&gcm.ctx, n, plain.data(), body.data());
  std::array<uint8_t, kTagSize> tag{};
  gcm_aes256_digest(&gcm.ctx, tag.size(), tag.data());
  // memeql_sec compares in constant time and returns 0 when the tags differ.
  if (memeql_sec(tag.data(), body.data() + n, kTagSize) == 0) {
    return tampered();  // `plain` is wiped on the way out
  }
  return plain;
}

}  // namespace korvid::storage
