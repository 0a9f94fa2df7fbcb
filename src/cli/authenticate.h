#pragma once

// The password flow of `authenticate`, exposed so that tests can see the
// credential buffers after it returns.

#include <vector>

#include "cli/commands.h"
#include "util/error.h"

namespace korvid::cli {

// Overwrites every byte of a non-empty buffer with zero.
void cleanMemory(std::vector<char>& buf);

// The user name and password of one password flow; zeroed when the flow
// returns and again when this goes away.
struct Credentials {
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();
  std::vector<char> user;
  std::vector<char> password;
};

// Takes the credentials from the flags or the terminal, asks the server for
// a grant and reports the outcome; fails only when the terminal read does.
// Every buffer in `creds` holds only zeros afterwards.
util::Status runAuthenticateUser(RunContext& ctx, Credentials& creds);

}  // namespace korvid::cli
