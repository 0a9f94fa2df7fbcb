#pragma once

// The errors of the server API that callers test for: the sentinels and
// ResponseError, the error for an answer whose status is not 200.

#include <optional>
#include <string>

#include "util/error.h"

namespace korvid::api {

// No usable grant exists ("not authenticated").
extern const util::Error ErrNotAuthenticated;
// The password grant was answered with 400.
extern const util::Error ErrInvalidCredentials;

// An HTTP status other than 200 and its detail text.
struct ResponseError {
  int StatusCode = 0;
  std::string Detail{};

  // "response: %d-%s | %s": status, standard reason phrase, detail.
  std::string Error() const;
};

// The detail text of a status (processErrorCode's table).
std::string processErrorCode(int status);

// The error for `status`, carrying a ResponseError that AsResponseError()
// recovers through any number of wrappers.
util::Error processErrorResponse(int status);

// The ResponseError that `err` is or wraps, if any.
std::optional<ResponseError> AsResponseError(const util::Error& err);

}  // namespace korvid::api
