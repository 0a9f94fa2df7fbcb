#pragma once

// The two commands' hooks. Each gets the process's flag values, logger and
// configuration through a RunContext.

#include <cstdio>

#include "cli/flags.h"
#include "config/config.h"
#include "log/syslog.h"
#include "util/error.h"

namespace korvid::cli {

struct RunContext {
  const Args& variables;
  const FlagSet& flags;
  log::SysLog& sysLog;
  config::Config& cfg;
  std::FILE* out;
};

// Pre-run hook of `authorize`: logs the command and the flags sshd passed.
void preRunAuthorize(RunContext& ctx);
// Run function of `authorize`. Never fails: every decision exits with 0.
util::Status runAuthorizeE(RunContext& ctx);

// Pre-run hook of `authenticate`.
void preRunAuthenticate(RunContext& ctx);
// Run function of `authenticate`; fails only when a credential cannot be
// read from the terminal.
util::Status runAuthenticateE(RunContext& ctx);

}  // namespace korvid::cli
