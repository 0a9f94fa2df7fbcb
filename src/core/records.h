#pragma once

// The plain records that the components hand to each other: one authorized
// key with the file it came from, one authorized principal, the server's
// decision and the OAuth grant held in memory. They are value types; their
// JSON forms live in core/json.h.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvid::core {

// Where a key came from. All fields are empty for keys from standard input.
struct FileInfo {
  // Path exactly as used to open the file (not made canonical).
  std::string File{};
  // Last modification time in milliseconds since the Unix epoch.
  int64_t ModTime = 0;
  // Type and permission bits as rendered by ModeString().
  std::string Mode{};

  bool operator==(const FileInfo&) const = default;
};

// One authorized key. The origin is a member named like its type so that it
// reads as key.FileInfo.File; its fields are written at the top level of the
// key's JSON object.
struct KeyEntry {
  core::FileInfo FileInfo{};
  // authorized_keys options of the key's line, each exactly as written.
  std::vector<std::string> Options{};
  // Key type, one blank, standard base64 of the key blob; no line end.
  std::string PublicKey{};
  // Comment after the key, white space removed from both ends.
  std::string Comment{};
  // Read from the trusted user CA keys file, or derived from such a key.
  bool IsCAKey = false;
  // Zero-based position among the valid keys of the key's own source.
  int Index = 0;
  // Read from standard input. Never true together with IsCAKey.
  bool IsInputKey = false;

  bool operator==(const KeyEntry&) const = default;
};

// One line of an authorized principals file.
struct PrincipalEntry {
  // Options before the principal, trimmed, quotes kept; empty when none.
  std::vector<std::string> Options{};
  // Principal name, compared byte for byte with certificate principals.
  std::string Name{};

  bool operator==(const PrincipalEntry&) const = default;
};

// The server's decision for one login attempt.
struct AuthResult {
  // Refuse the login; nothing is printed.
  bool Deny = false;
  // authorized_keys text to print; empty means the local keys are used.
  std::string Output{};

  bool operator==(const AuthResult&) const = default;
};

// The OAuth grant held in memory. It has no JSON form: the secret store maps
// it field by field onto its own on-disk record.
struct Secret {
  // Bearer token sent with server requests.
  std::string AccessToken{};
  // Token used to obtain a new grant.
  std::string RefreshToken{};
  // Lifetime of the access token in seconds, as the server reported it.
  int64_t ExpiresIn = 0;
  // Expiry of the access token, seconds since the Unix epoch.
  int64_t Expires = 0;
  // Moment until which the refresh token may be used, seconds since the epoch.
  int64_t RefreshUntil = 0;

  bool operator==(const Secret&) const = default;
};

// The ten-or-more-character mode text of a status query's st_mode: the
// letters of the set type and special bits in the order "dalTLDpSugct?"
// (or one '-' when none is set), then "rwxrwxrwx" with '-' for every clear
// bit. Directory d, symbolic link L, block device D, character device Dc,
// named pipe p, socket S, set-user-ID u, set-group-ID g, sticky t, a type
// unknown to Linux ?. Type bits of 0 count as a plain file, so
// ModeString(S_IFREG | 0600) and ModeString(0600) both give "-rw-------".
std::string ModeString(mode_t mode);

}  // namespace korvid::core
