#pragma once

// Our own reader of OpenSSH public keys and certificates: one authorized_keys
// line into options, key and comment; the key blob decoded from the SSH wire
// format with every length checked; the key written back as "type base64".
// It rejects what sshd would reject structurally and accepts everything sshd
// accepts, because sshd re-checks every line we print and a false rejection
// locks a user out. Signatures are not verified: sshd does that.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvid::crypto {

// The key algorithm behind a type name; the curve is part of it for ECDSA.
enum class KeyKind { kRsa, kDsa, kEcdsaP256, kEcdsaP384, kEcdsaP521, kEd25519, kSkEcdsaP256, kSkEd25519 };

// The decoded fields of an OpenSSH certificate beyond the certified key.
struct Certificate {
  std::string Nonce{};
  uint64_t Serial = 0;
  // 1 user certificate, 2 host certificate.
  uint32_t Type = 0;
  std::string KeyId{};
  // In certificate order; empty means valid for any principal.
  std::vector<std::string> ValidPrincipals{};
  uint64_t ValidAfter = 0;
  uint64_t ValidBefore = 0;
  // Names of the critical options and extensions, in certificate order.
  std::vector<std::string> CriticalOptions{};
  std::vector<std::string> Extensions{};
  // Canonical type name of the signing (CA) key and its wire encoding.
  std::string SignatureKeyType{};
  std::string SignatureKey{};
  std::string Signature{};
};

// A decoded public key or certificate.
struct PublicKey {
  // Canonical type name of the blob (e.g. "ssh-ed25519").
  std::string Type{};
  KeyKind Kind = KeyKind::kRsa;
  // The wire encoding, with the canonical type name at its start.
  std::string Blob{};
  // Present for certificates.
  std::optional<Certificate> Cert{};

  bool IsCertificate() const { return Cert.has_value(); }
};

// One parsed authorized_keys line.
struct AuthorizedKey {
  PublicKey Key{};
  // The options before the key type, each exactly as written.
  std::vector<std::string> Options{};
  // The text after the key, white space removed from both ends.
  std::string Comment{};
};

// Decodes a key or certificate blob. A certificate's signing key must be a
// plain key. Trailing bytes, truncated fields, unknown types, a curve that
// does not match the type, an EC point of the wrong length and an Ed25519
// key that is not 32 bytes are errors.
util::Result<PublicKey> ParsePublicKeyBlob(std::string_view blob);

// Parses one authorized_keys line ("[options] type base64 [comment]"). The
// type word must name the same kind of key as the blob (rsa-sha2-256 and
// rsa-sha2-512 name RSA keys, as in sshd). Blank and comment lines hold no key
// and are errors.
util::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line);

// One authorized_keys line as it is printed again.
struct KeyLine {
  std::vector<std::string> Options{};
  // Canonical type name, one blank, standard base64 of the blob with that
  // name at its start.
  std::string PublicKey{};
  std::string Comment{};
};

// Parses lines as ParseAuthorizedKey does, but keeps only what is printed:
// the decoded blob is checked in a buffer reused from line to line, so a
// file of a thousand keys costs one allocation per key text, not a decoded
// key and its copies per line.
class KeyLineParser {
 public:
  util::Result<KeyLine> Parse(std::string_view line);

 private:
  std::string blob_;
  std::string canonical_;
};

// The key as "type base64\n": canonical type name, one blank, standard
// base64 (padded) of the blob, one line feed.
std::string MarshalAuthorizedKey(const PublicKey& key);
// The same without the line feed.
std::string AuthorizedKeyText(const PublicKey& key);

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Decodes standard base64; nothing when the text is not valid base64.
std::optional<std::string> Base64Decode(std::string_view text);
// The same into `out` (its buffer reused); false when the text is not valid.
bool Base64DecodeInto(std::string_view text, std::string& out);

namespace detail {
// Decodes `text` into `out` only when it is canonical standard base64 (a
// multiple of four letters of the alphabet, '=' only as the one or two last
// letters, zero bits after the last byte): then encoding `out` again gives
// `text` exactly. False for anything else, whatever nettle would accept.
bool decodeCanonicalBase64(std::string_view text, std::string& out);
}  // namespace detail

// Splits an authorized_keys options field at commas outside double quotes;
// a backslash before a double quote keeps the quote from opening or closing
// a quoted part. Pieces are kept exactly, empty ones included.
std::vector<std::string> SplitKeyOptions(std::string_view field);

}  // namespace korvid::crypto
