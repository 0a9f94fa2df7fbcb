#include "cli/commands.h"

namespace korvid::cli {

void preRunAuthenticate(RunContext& ctx) { ctx.logger.Debugf("Executing command: {}", "authenticate"); }

// Enrolment is not wired in yet; the command accepts its flags and returns.
util::Status runAuthenticateE(RunContext& /*ctx*/) { return util::Ok(); }

}  // namespace korvid::cli
