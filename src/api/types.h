#pragma once

// The records of the OAuth calls as they travel: request bodies and the
// server's answers, with their JSON forms (the same rules as core/json.h:
// members in field order, empty members left out, HTML-safe escaping;
// decoding reads the first JSON value, matches keys exactly first and then
// without regard to letter case, ignores unknown keys, keeps null members
// empty and takes integers only without fraction or exponent that fit).

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvid::api {

// The error part of the answers, written at the top level of the answer.
struct ApiError {
  std::string Error{};             // "error"
  std::string ErrorDescription{};  // "error_description"
  bool operator==(const ApiError&) const = default;
};

// Answer of the password grant, of every device token poll and of the
// refresh.
struct OAuthResponse : ApiError {
  std::string AccessToken{};   // "access_token"
  std::string RefreshToken{};  // "refresh_token"
  int64_t ExpiresIn = 0;       // "expires_in", seconds
  int64_t Expires = 0;         // "expires", Unix seconds
  std::string TokenType{};     // "token_type"
  std::string Scope{};         // "scope"
  std::string Identity{};      // "identity"
  int64_t RefreshUntil = 0;    // "refresh_until", Unix seconds
  bool operator==(const OAuthResponse&) const = default;
};

// Answer of the device authorization request.
struct AuthDeviceResponse : ApiError {
  std::string DeviceCode{};               // "device_code"
  int64_t Interval = 0;                   // "interval", seconds
  std::string UserCode{};                 // "user_code"
  std::string VerificationURI{};          // "verification_uri"
  std::string VerificationURIComplete{};  // "verification_uri_complete"
  int64_t ExpiresIn = 0;                  // "expires_in", seconds
  int64_t Expires = 0;                    // "expires"
  bool operator==(const AuthDeviceResponse&) const = default;
};

// What the device poll needs from the device authorization answer.
struct AuthDeviceCode {
  std::string DeviceCode{};
  int64_t Interval = 0;
  int64_t ExpiresIn = 0;
};

// Body of the password grant, members left out when empty:
// {"username","password","client_id","scope"}. The caller wipes the result.
std::string EncodeOAuthRequest(std::string_view username, std::string_view password, std::string_view clientId,
                               std::string_view scope);
// Body of the refresh: "refresh_token" left out when empty, "client_id"
// always written.
std::string EncodeOAuthRefreshRequest(std::string_view refreshToken, std::string_view clientId);

// Decoders. An answer that is not a JSON object (null, empty, an array,
// garbage) is an error, as is a member of the wrong type.
util::Result<OAuthResponse> DecodeOAuthResponse(std::string_view json);
util::Result<AuthDeviceResponse> DecodeAuthDeviceResponse(std::string_view json);

}  // namespace korvid::api
