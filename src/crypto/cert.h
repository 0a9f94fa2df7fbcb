#pragma once

// Certificate logins: which key type names are certificates, and the
// principals of the certificate that sshd passed on the command line.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvid::crypto {

// "not an SSH certificate": the parsed key is a plain key.
extern const util::Error ErrNotACertificate;

// True when `keyType` is one of the eight certificate type names (exact,
// case-sensitive). Security-key certificate types are not among them.
bool IsCert(std::string_view keyType);

// keyType, one blank, publicKey: the certificate as an authorized_keys line.
std::string GetCertBytes(std::string_view keyType, std::string_view publicKey);

// The valid principals of the certificate in `certData` (an authorized_keys
// line, normally from GetCertBytes), in certificate order; possibly empty.
// A line that does not parse gives the parser's error; a plain key gives
// ErrNotACertificate.
util::Result<std::vector<std::string>> GetCertPrincipals(std::string_view certData);

}  // namespace korvid::crypto
