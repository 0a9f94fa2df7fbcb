#include "cli/commands.h"

namespace korvid::cli {

void preRunAuthorize(RunContext& ctx) {
  ctx.sysLog.Debugf("Executing command: {}", "authorize");
  ctx.flags.logFlags(ctx.sysLog, {"user", "key-type", "key-fingerprint", "hostname", "home-directory",
                                  "connection-endpoints", "routing-domain", "user-id", "public-key"});
}

// The decision itself (local keys, server, cache) is not wired in yet: until
// it is, a run prints nothing, which sshd reads as "no key accepted".
util::Status runAuthorizeE(RunContext& /*ctx*/) { return util::Ok(); }

}  // namespace korvid::cli
