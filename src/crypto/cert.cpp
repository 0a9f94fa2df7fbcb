/*
 * Recognises certificate key type names and gets a certificate's valid principals by running its
 * text through the full authorized_keys line parser.
 */
#include "crypto/cert.h"

#include <array>

#include "crypto/keys.h"

namespace korvid::crypto {

const util::Error ErrNotACertificate = util::Error::Sentinel("not an SSH certificate");

namespace {
constexpr std::array<std::string_view, 8> kSshCertTypes = {
    "ssh-rsa-cert-v01@openssh.com",
    "ssh-dss-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "ssh-ed25519-cert-v01@openssh.com",
    "rsa-sha2-256-cert-v01@openssh.com",
    "rsa-sha2-512-cert-v01@openssh.com",
};
}  // namespace

bool IsCert(std::string_view keyType) {
  // An exact comparison against all eight names, so a short or case-changed name gives false.
  for (const auto t : kSshCertTypes) {
    if (t == keyType) {
      return true;
    }
  }
  return false;
}

std::string GetCertBytes(std::string_view keyType, std::string_view publicKey) {
  std::string out;
  out.reserve(keyType.size() + 1 + publicKey.size());
  out += keyType;
  out += ' ';
  out += publicKey;
  return out;
}

util::Result<std::vector<std::string>> GetCertPrincipals(std::string_view certData) {
  // Parsed as a whole authorized_keys line, so options before the type word are accepted, and that
  // word must match the blob's kind.
  auto parsed = ParseAuthorizedKey(certData);
  if (!parsed) {
    return parsed.error();
  }
  if (!parsed->Key.IsCertificate()) {
    return ErrNotACertificate;
  }
  // Moved out of the parsed key, which is discarded on return.
  return std::move(parsed->Key.Cert->ValidPrincipals);
}

}  // namespace korvid::crypto
