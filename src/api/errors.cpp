#include "api/errors.h"

#include <fmt/format.h>

#include <map>

#include "http/client.h"

namespace korvid::api {

const util::Error ErrNotAuthenticated = util::Error::Sentinel("not authenticated");
const util::Error ErrInvalidCredentials = util::Error::Sentinel("username/password combination not valid");

namespace {

// The error model compares by identity, and a ResponseError is wholly
// determined by its status, so each status seen gets one identity for the
// life of the process (at most the 900 three-digit codes).
std::map<int, util::Error>& registry() {
  static std::map<int, util::Error> errors;
  return errors;
}

}  // namespace

std::string ResponseError::Error() const {
  return fmt::format("response: {}-{} | {}", StatusCode, http::StatusText(StatusCode), Detail);
}

std::string processErrorCode(int status) {
  switch (status) {
    case 400: return "The request is malformed or missing required parameters.";
    case 401: return "The token is expired, revoked, or missing.";
    case 403: return "The token lacks the required scope for the requested operation.";
    case 500: return "A server-side error occurred while processing the request.";
    default: return "Unknown error";
  }
}

util::Error processErrorResponse(int status) {
  auto& errors = registry();
  if (auto it = errors.find(status); it != errors.end()) {
    return it->second;
  }
  const ResponseError re{status, processErrorCode(status)};
  return errors.emplace(status, util::Error::Sentinel(re.Error())).first->second;
}

std::optional<ResponseError> AsResponseError(const util::Error& err) {
  for (const auto& [status, sentinel] : registry()) {
    if (err.Is(sentinel)) {
      return ResponseError{status, processErrorCode(status)};
    }
  }
  return std::nullopt;
}

}  // namespace korvid::api
