/*
 * Converts OAuth records to and from JSON. Requests are built by hand: member writes each key and
 * string value with HTML-safe escaping and skips empty values unless told to keep them. Responses
 * are read with core::ParseFirstValue. The value must be an object, and its fields are then copied
 * out through a core::ObjectReader, whose Done status decides whether the record is returned.
 */
#include "api/types.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "core/json_value.h"
#include "util/text.h"

namespace korvid::api {

namespace {

using core::Json;

// first makes only the members after the first one get a comma. Example: an empty username and a
// password "p" give {"password":"p",...}.
void member(std::string& out, bool& first, std::string_view key, std::string_view value, bool always = false) {
  if (value.empty() && !always) {
    return;
  }
  if (!first) {
    out += ',';
  }
  first = false;
  util::AppendJsonString(out, key, util::JsonEscape::kHtmlSafe);
  out += ':';
  util::AppendJsonString(out, value, util::JsonEscape::kHtmlSafe);
}

// A parse failure is returned unchanged. A non-object value gets a message naming its JSON type,
// e.g. "cannot decode JSON array into OAuthResponse".
util::Result<Json> object(std::string_view text, std::string_view record) {
  auto v = core::ParseFirstValue(text);
  if (!v) {
    return v.error();
  }
  if (!v->is_object()) {
    // A JSON null decodes to no record at all; the callers need one.
    return util::Error(fmt::format("cannot decode JSON {} into {}", v->is_null() ? "null" : v->type_name(), record));
  }
  return v;
}

}  // namespace

std::string EncodeOAuthRequest(std::string_view username, std::string_view password, std::string_view clientId,
                               std::string_view scope) {
  std::string out = "{";
  bool first = true;
  member(out, first, "username", username);
  member(out, first, "password", password);
  member(out, first, "client_id", clientId);
  member(out, first, "scope", scope);
  out += '}';
  return out;
}

std::string EncodeOAuthRefreshRequest(std::string_view refreshToken, std::string_view clientId) {
  std::string out = "{";
  bool first = true;
  member(out, first, "refresh_token", refreshToken);
  // client_id is written even when empty, while refresh_token is dropped when empty: two empty
  // values give {"client_id":""}.
  member(out, first, "client_id", clientId, true);
  out += '}';
  return out;
}

util::Result<OAuthResponse> DecodeOAuthResponse(std::string_view json) {
  auto v = object(json, "OAuthResponse");
  if (!v) {
    return v.error();
  }
  OAuthResponse r;
  core::ObjectReader f(*v, "OAuthResponse");
  f.String("access_token", r.AccessToken);
  f.String("refresh_token", r.RefreshToken);
  f.Integer("expires_in", r.ExpiresIn, "int64");
  f.Integer("expires", r.Expires, "int64");
  f.String("token_type", r.TokenType);
  f.String("scope", r.Scope);
  f.String("identity", r.Identity);
  f.Integer("refresh_until", r.RefreshUntil, "int64");
  f.String("error", r.Error);
  f.String("error_description", r.ErrorDescription);
  // Field reads report nothing themselves; the reader's combined status is checked here before the
  // record is returned.
  if (auto st = f.Done(); !st) {
    return st.error();
  }
  return r;
}

util::Result<AuthDeviceResponse> DecodeAuthDeviceResponse(std::string_view json) {
  auto v = object(json, "AuthDeviceResponse");
  if (!v) {
    return v.error();
  }
  AuthDeviceResponse r;
  core::ObjectReader f(*v, "AuthDeviceResponse");
  f.String("device_code", r.DeviceCode);
  f.Integer("interval", r.Interval, "int");
  f.String("user_code", r.UserCode);
  f.String("verification_uri", r.VerificationURI);
  f.String("verification_uri_complete", r.VerificationURIComplete);
  f.Integer("expires_in", r.ExpiresIn, "int");
  f.Integer("expires", r.Expires, "int64");
  f.String("error", r.Error);
  f.String("error_description", r.ErrorDescription);
  // Same rule as in DecodeOAuthResponse: no record is returned unless the reader's status is ok.
  if (auto st = f.Done(); !st) {
    return st.error();
  }
  return r;
}

}  // namespace korvid::api
