#pragma once

// The encrypted form of the stored grant. File text: standard Base64 of
// salt (16 random bytes) | nonce (12 random bytes) | AES-256-GCM ciphertext
// and 16-byte tag, no associated data. Key: the first 32 bytes of
// SHA-512(agent ID | kKeyLabel | salt), so the file is useless on another
// host or after the agent ID changes. Every key and plaintext buffer here is
// a SecretBuffer.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "storage/secret_buffer.h"
#include "util/error.h"

namespace korvid::storage {

// The fixed key-derivation label (25 ASCII characters). Changing it makes
// every stored grant unreadable.
inline constexpr std::string_view kKeyLabel = "korvidhelper-grant-key-v1";
static_assert(kKeyLabel.size() == 25);

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;

// Fills its argument with cryptographically strong random bytes.
using RandomSource = std::function<util::Status(std::span<uint8_t>)>;

// The 32-byte AES key for `agentID` and `salt`.
SecretBuffer deriveKey(std::string_view agentID, std::span<const uint8_t> salt);

// Seals `plaintext` under a key from `agentID` and fresh salt and nonce;
// gives the Base64 text. Errors: "generate salt: %w", "generate nonce: %w".
// `random` defaults to getrandom(2).
util::Result<std::string> EncryptToken(std::string_view plaintext, std::string_view agentID,
                                       const RandomSource& random = {});

// Opens what EncryptToken made. Line feeds and carriage returns in the text
// are skipped. Errors: "base64 decode: %w", "invalid encrypted data: too
// short", "decrypt failed: %w (data may be tampered)".
util::Result<SecretBuffer> DecryptToken(std::string_view encrypted, std::string_view agentID);

// Standard Base64 with padding, and its strict inverse (CR and LF skipped;
// any other byte outside the alphabet or misplaced padding is an error
// naming its offset).
std::string EncodeBase64(std::span<const uint8_t> bytes);
util::Result<SecretBuffer> DecodeBase64(std::string_view text);

}  // namespace korvid::storage
