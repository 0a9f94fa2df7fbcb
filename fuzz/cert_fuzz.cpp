// Key and certificate blobs straight from the wire format: any bytes. A blob
// that decodes must decode again from its own re-encoding to the same
// fields, and a certificate never carries more principals than sshd allows.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/cert.h"
#include "crypto/keys.h"

namespace crypto = korvid::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto key = crypto::ParsePublicKeyBlob(in);
  if (!key) {
    return 0;
  }
  auto again = crypto::ParsePublicKeyBlob(key->Blob);
  if (!again || again->Blob != key->Blob || again->Type != key->Type ||
      again->IsCertificate() != key->IsCertificate()) {
    __builtin_trap();
  }
  if (key->IsCertificate()) {
    const auto& c = *key->Cert;
    if (c.ValidPrincipals.size() > 256 || again->Cert->ValidPrincipals != c.ValidPrincipals ||
        (c.Type != 1 && c.Type != 2) || !crypto::ParsePublicKeyBlob(c.SignatureKey)) {
      __builtin_trap();
    }
    auto principals = crypto::GetCertPrincipals(crypto::GetCertBytes(key->Type, crypto::Base64Encode(key->Blob)));
    if (!principals || *principals != c.ValidPrincipals) {
      __builtin_trap();
    }
  }
  return 0;
}
