// authorized_keys content and principals files as users write them: any
// bytes. A key that parses must encode to text that parses back to the same
// key, the printing parser must agree with the decoding one (and its base64
// fast path with nettle), and the key lists must be numbered 0, 1, 2, ...

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/authkeys.h"
#include "crypto/keys.h"

namespace crypto = korvid::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto line = crypto::ParseAuthorizedKey(in);
  if (line) {
    const std::string text = crypto::MarshalAuthorizedKey(line->Key);
    auto again = crypto::ParseAuthorizedKey(text);
    if (!again || again->Key.Blob != line->Key.Blob || again->Key.Type != line->Key.Type || !again->Options.empty()) {
      __builtin_trap();
    }
  }

  // Twice with one parser: the second run sees the first one's buffers.
  static crypto::KeyLineParser lean;
  for (int round = 0; round < 2; ++round) {
    auto fast = lean.Parse(in);
    if (fast.ok() != line.ok() ||
        (line && (fast->PublicKey != crypto::AuthorizedKeyText(line->Key) || fast->Options != line->Options ||
                  fast->Comment != line->Comment)) ||
        (!line && fast.error().Message() != line.error().Message())) {
      __builtin_trap();
    }
  }

  // The fast base64 path takes only canonical text, and agrees with nettle.
  std::string fast;
  if (crypto::detail::decodeCanonicalBase64(in, fast)) {
    const auto slow = crypto::Base64Decode(in);
    if (!slow || *slow != fast || crypto::Base64Encode(fast) != in) {
      __builtin_trap();
    }
  }

  auto keys = crypto::GetAllKeysWithLogger(in, nullptr);
  if (keys) {
    for (size_t i = 0; i < keys->size(); ++i) {
      const auto& k = (*keys)[i];
      if (k.Index != static_cast<int>(i) || k.PublicKey.empty() || k.PublicKey.back() == '\n' ||
          !crypto::ParseAuthorizedKey(k.PublicKey)) {
        __builtin_trap();
      }
    }
  }

  auto principals = crypto::ParseAuthorizedPrincipals(in);
  if (principals) {
    for (const auto& p : *principals) {
      if (p.Name.empty()) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
