#pragma once

// The two commands' hooks. Each gets what it uses through a RunContext.

#include "cli/flags.h"
#include "cli/term.h"
#include "cli/wiring.h"
#include "log/logger.h"
#include "util/error.h"

namespace korvid::cli {

struct RunContext {
  const Args& variables;
  const FlagValues& flags;
  log::Logger& logger;
  const CommandConfig& config;
  Terminal& terminal;
  // Every component of the process, for the steps that use more of them.
  Wiring& components;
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
