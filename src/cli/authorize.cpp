#include <array>

#include "cli/commands.h"

namespace korvid::cli {

namespace {

// The flags sshd passes, in the order the debug line lists them.
constexpr std::array kLoggedFlags = {FlagId::kUser,          FlagId::kKeyType,       FlagId::kKeyFingerprint,
                                     FlagId::kHostname,      FlagId::kHomeDirectory, FlagId::kConnectionEndpoints,
                                     FlagId::kRoutingDomain, FlagId::kUserId,        FlagId::kPublicKey};

}  // namespace

void preRunAuthorize(RunContext& ctx) {
  ctx.logger.Debugf("Executing command: {}", "authorize");
  logFlags(ctx.logger, ctx.flags, kLoggedFlags);
}

// The decision itself (local keys, server, cache) is not wired in yet: until
// it is, a run prints nothing, which sshd reads as "no key accepted".
util::Status runAuthorizeE(RunContext& /*ctx*/) { return util::Ok(); }

}  // namespace korvid::cli
