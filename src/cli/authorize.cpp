// `authorize`: sshd's AuthorizedKeysCommand. Whatever happens, the run ends
// with status 0 and standard output holds either authorized_keys text or
// nothing; every reason for printing nothing is in the log.

#include "cli/authorize.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>

#include "cli/commands.h"
#include "crypto/cert.h"
#include "userid/userid.h"
#include "util/text.h"

namespace korvid::cli {

namespace {

// The flags sshd passes, in the order the debug line lists them.
constexpr std::array kLoggedFlags = {FlagId::kUser,          FlagId::kKeyType,       FlagId::kKeyFingerprint,
                                     FlagId::kHostname,      FlagId::kHomeDirectory, FlagId::kConnectionEndpoints,
                                     FlagId::kRoutingDomain, FlagId::kUserId,        FlagId::kPublicKey};

// Runs one authorize decision over the RunContext it borrows. It owns nothing, so the context and
// its wiring must outlive Run. Run gathers the local material, authorize gets a verdict from test
// mode, the cache or the server, and the print methods write the chosen text to the output stream.
class Authorizer {
 public:
  // a_, w_ and log_ are shorter names for the variables, components and logger of the same
  // context; they are references, not copies.
  explicit Authorizer(RunContext& ctx) : ctx_(ctx), a_(ctx.variables), w_(ctx.components), log_(ctx.logger) {}

  void Run();

 private:
  util::Result<core::AuthResult> authorize(const std::string& userId,
                                           const std::function<std::vector<core::KeyEntry>()>& allKeys,
                                           const std::vector<core::PrincipalEntry>& principals,
                                           const std::vector<core::KeyEntry>& outputKeys);
  std::pair<core::AuthResult, bool> getCached();
  void cacheAuth(const core::AuthResult& result, int64_t ttl);
  void printOutput(std::string_view output);
  void printLocalKeys(const std::vector<core::KeyEntry>& keys);
  void logWriteFailure();

  RunContext& ctx_;
  const Args& a_;
  Wiring& w_;
  log::Logger& log_;
};

// Each failed lookup or read logs its error and returns before anything is printed, so sshd gets
// empty output for that login. The order matters: the file checker needs the user ID, and the
// certificate data is read only when the key type is a certificate.
void Authorizer::Run() {
  const util::Result<userid::Account> self = userid::LookupUid(::geteuid());
  if (!self.ok()) {
    log_.Errorf("Failed to determine user executing the command: {}", self.error());
    return;
  }
  log_.Debugf("Executing with context: user name '{}', user ID '{}'", self->DisplayName(), self->Uid);
  // The effective user ID is compared as text, so only the exact string "0" counts as root; any
  // other account goes on after a warning.
  if (self->Uid != "0") {
    log_.Warnf(
        "Executing with limited permissions. Ensure it can read users' authorized_keys files for full "
        "functionality and visibility.");
  }

  std::string userId = a_.userID;
  // A user ID of only whitespace counts as absent and is looked up from the user name. A non-blank
  // one is used as given, untrimmed.
  if (util::TrimSpace(userId).empty()) {
    util::Result<std::string> resolved = userid::Resolve(a_.userName);
    if (!resolved.ok()) {
      log_.Errorf("Failed to determine the user ID of the target user: {}", resolved.error());
      return;
    }
    userId = std::move(*resolved);
  }
  log_.Debugf("Authorizing with context: user name '{}', user ID '{}'", a_.userName, userId);

  util::Result<std::vector<core::KeyEntry>> fileKeys =
      w_.fileChecker.GetAuthKeys(userId, a_.userName, a_.homeDirectory);
  if (!fileKeys.ok()) {
    log_.Errorf("Failed to read user authorized keys file: {}", fileKeys.error());
    return;
  }
  util::Result<std::vector<core::KeyEntry>> inputKeys = w_.input.GetAuthKeys();
  if (!inputKeys.ok()) {
    log_.Errorf("Failed to read authorized keys from standard input: {}", inputKeys.error());
    return;
  }

  // For plain keys the certificate principals, CA keys and authorized principals stay empty and
  // are passed on empty to the output and the request.
  const bool isCert = crypto::IsCert(a_.keyType);
  std::vector<std::string> certPrincipals;
  std::vector<core::KeyEntry> caKeys;
  std::vector<core::PrincipalEntry> principals;
  if (isCert) {
    util::Result<std::vector<std::string>> names =
        crypto::GetCertPrincipals(crypto::GetCertBytes(a_.keyType, a_.authKey));
    if (!names.ok()) {
      log_.Errorf("Failed to get certificate principals: {}", names.error());
      return;
    }
    certPrincipals = std::move(*names);
    log_.Debugf("Certificate principals: {}", util::QuoteList(certPrincipals));
    util::Result<std::vector<core::KeyEntry>> ca = w_.fileChecker.GetTrustedUserCAkeys();
    if (!ca.ok()) {
      log_.Errorf("Failed to get trusted user CA keys: {}", ca.error());
      return;
    }
    caKeys = std::move(*ca);
    util::Result<std::vector<core::PrincipalEntry>> p =
        w_.fileChecker.GetAuthorizedPrincipals(userId, a_.userName, a_.homeDirectory);
    if (!p.ok()) {
      log_.Errorf("Failed to get authorized principals: {}", p.error());
      return;
    }
    principals = std::move(*p);
  }

  // The lists move into the output's store: copies of a large account's
  // keys would be fresh pages on every login. The request reads them back.
  output::LocalDataProvider& data = w_.output.Data();
  // principals is copied rather than moved because authorize still passes it to the request after
  // Init.
  data.Init(std::move(*inputKeys), std::move(*fileKeys), std::move(caKeys), principals);
  // outputKeys is computed from the stored data before any verdict is known, since both the
  // request and the local-key fallback use it.
  const std::vector<core::KeyEntry> outputKeys = w_.output.ProcessKeys(isCert, certPrincipals);

  // The request's copy of every key is made only when a request is made:
  // test mode and cache hits (most logins) never need it.
  const auto allKeys = [&data] { return data.GetStoredKeys(); };

  // The verdict decides the output. An error under fail-closed, or a server Deny, prints nothing.
  // A result with non-empty Output prints the server text. An error under any other failure mode,
  // or a result with empty Output, falls through to the local keys.
  util::Result<core::AuthResult> result = authorize(userId, allKeys, principals, outputKeys);
  if (!result.ok()) {
    // A timeout gets an extra line naming the host and the configured limit before the generic
    // error line.
    if (http::IsTimeout(result.error())) {
      log_.Errorf("The server {} did not respond within {} seconds ({}).", ctx_.config.ApiHost(),
                  ctx_.config.HttpTimeoutSeconds(), "http-timeout-seconds");
    }
    log_.Errorf("The Authorize operation failed with an error: {}", result.error().Message());
    log_.Infof("The server was not informed about the authorization attempt.");
    if (ctx_.config.FailureMode() == config::FailureMode::FailClosed) {
      log_.Infof("Auth Denied: Connection to {} could not be established. Local policy prohibits offline fallback.",
                 ctx_.config.ApiHost());
      return;
    }
  } else if (result->Deny) {
    log_.Infof("Denying authorization based on the server directive.");
    return;
  } else if (!result->Output.empty()) {
    log_.Infof("Proceeding with the server keys.");
    printOutput(result->Output);
    return;
  }
  log_.Infof("Proceeding with the local keys.");
  printLocalKeys(outputKeys);
}

// Sources are tried in order: test mode, the cache, then the server; the first one that answers
// ends the call. Only a server answer is written to the cache, so cached and test results are not
// saved again.
util::Result<core::AuthResult> Authorizer::authorize(const std::string& userId,
                                                     const std::function<std::vector<core::KeyEntry>()>& allKeys,
                                                     const std::vector<core::PrincipalEntry>& principals,
                                                     const std::vector<core::KeyEntry>& outputKeys) {
  if (a_.test) {
    log_.Infof("Test mode: skipping actual authorization call to the server.");
    return core::AuthResult{};
  }
  // Any cache read failure, miss or not, is treated as a miss and the request goes on.
  if (auto [cached, hit] = getCached(); hit) {
    log_.Debugf("Cache hit for user: {}", a_.userName);
    return cached;
  }
  util::Result<std::string> agentId = w_.agent.GetAgentId();
  if (!agentId.ok()) {
    return util::Wrap(agentId.error(), "failed to get agent id");
  }
  log_.Debugf("Using agent id: {}", *agentId);

  // One deadline context serves both the grant request and the Authorize call. Cancel is called on
  // each path out after the context is made.
  const http::Context ctx =
      http::Context::WithTimeout(http::Context::Background(), std::chrono::seconds(ctx_.config.HttpTimeoutSeconds()));
  util::Result<std::string> token = w_.oauth.GetAccessToken(ctx);
  if (!token.ok()) {
    ctx.Cancel();
    return util::Wrap(token.error(), "failed to obtain a trelvan grant");
  }
  // allKeys runs only here, after a cache miss and a successful grant, so the key copy is never
  // made for a call that does not reach the server.
  const api::AuthRequest request = buildAuthRequest(a_, ctx_.config, userId, *agentId, allKeys(), principals,
                                                    outputKeys, std::chrono::system_clock::now());
  util::Result<api::AuthorizeResult> answer = w_.trelvanApi.Authorize(ctx, request, *token);
  ctx.Cancel();
  if (!answer.ok()) {
    return answer.error();
  }
  // The server's CacheSeconds becomes the entry's lifetime. A failed save is only logged, and the
  // fresh result is still returned.
  cacheAuth(answer->Result, answer->CacheSeconds);
  return answer->Result;
}

// The cache key is the user name, key fingerprint and key type, so a different key of the same
// account misses. A miss logs at debug level and any other error at error level; both give an
// empty result and false.
std::pair<core::AuthResult, bool> Authorizer::getCached() {
  util::Result<core::AuthResult> r = w_.cache.Get(a_.userName, a_.keyFingerprint, a_.keyType);
  if (r.ok()) {
    return {std::move(*r), true};
  }
  if (util::Is(r.error(), cache::ErrCacheMiss)) {
    log_.Debugf("Cache miss for user: {}", a_.userName);
  } else {
    log_.Errorf("Failed to read cache: {}", r.error());
  }
  return {core::AuthResult{}, false};
}

void Authorizer::cacheAuth(const core::AuthResult& result, int64_t ttl) {
  if (util::Status st = w_.cache.Save(a_.userName, a_.keyFingerprint, a_.keyType, result, ttl); !st.ok()) {
    log_.Errorf("Failed to save cache: {}", st.error());
  }
}

// The debug line is written even for empty output. Empty output prints nothing, not even a
// newline. Otherwise the text, one newline and a flush go out, and the && chain skips the later
// steps once one fails.
void Authorizer::printOutput(std::string_view output) {
  if (log_.Enabled(log::Level::kDebug)) {
    log_.Debugf("Output (sanitized new lines with prefix sign #): {}", sanitizeOutputForLog(output));
  }
  if (output.empty()) {
    return;
  }
  std::FILE* out = w_.env.out;
  const bool written = std::fwrite(output.data(), 1, output.size(), out) == output.size() &&
                       std::fputc('\n', out) != EOF && std::fflush(out) == 0;
  if (!written) {
    logWriteFailure();
  }
}

// At debug level the whole text is built once so that printOutput can both log and write it.
void Authorizer::printLocalKeys(const std::vector<core::KeyEntry>& keys) {
  if (log_.Enabled(log::Level::kDebug)) {
    printOutput(output::BuildOutput(keys));
    return;
  }
  // Without the debug line nothing needs the whole text at once, so it goes
  // out in pieces: for an account with a thousand keys that spares a third
  // of a megabyte of fresh pages on each login. The bytes are those of
  // printOutput(BuildOutput(keys)).
  constexpr size_t kPiece = 64 * 1024;
  std::FILE* out = w_.env.out;
  // any records whether a piece was written, so the trailing newline and flush happen only for
  // non-empty output, as in printOutput.
  bool any = false;
  const bool written = output::WriteOutput(keys, kPiece,
                                           [&](std::string_view piece) {
                                             any = true;
                                             return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
                                           }) &&
                       (!any || (std::fputc('\n', out) != EOF && std::fflush(out) == 0));
  if (!written) {
    logWriteFailure();
  }
}

// errno here is the one left by whichever write, newline or flush failed.
void Authorizer::logWriteFailure() {
  // sshd closed the pipe early or standard output is gone: nothing more
  // can reach it, but the log should say why the login may have failed.
  log_.Errorf("Failed to write the output for sshd: {}", util::Error::FromErrno(errno, "write", "stdout"));
}

}  // namespace

// floor rounds toward negative infinity, so a time half a millisecond before the epoch gives
// "/Date(-1)/", where a truncating cast would give 0. A time 1.9 ms after the epoch gives
// "/Date(1)/".
std::string getSeenString(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return fmt::format("/Date({})/", ms);
}

// For "a\nb\n\n" the trailing newlines are dropped first, leaving "a\nb", which becomes "a\n#b".
// An output of only newlines gives an empty string.
std::string sanitizeOutputForLog(std::string_view output) {
  while (!output.empty() && output.back() == '\n') {
    output.remove_suffix(1);
  }
  std::string s;
  s.reserve(output.size());
  for (const char c : output) {
    s.push_back(c);
    if (c == '\n') {
      s.push_back('#');
    }
  }
  return s;
}

// allKeys is taken by value and moved into the request; principals and outputKeys are copied from
// the caller's lists.
api::AuthRequest buildAuthRequest(const Args& a, const CommandConfig& cfg, const std::string& userId,
                                  const std::string& agentId, std::vector<core::KeyEntry> allKeys,
                                  const std::vector<core::PrincipalEntry>& principals,
                                  const std::vector<core::KeyEntry>& outputKeys,
                                  std::chrono::system_clock::time_point now) {
  api::AuthRequest rq;
  rq.Host = a.hostName;
  rq.Account = a.userName;
  rq.KeyType = a.keyType;
  rq.PublicKey = a.authKey;
  rq.Connection = a.connectionEndpoints;
  rq.RoutingDomain = a.routingDomain;
  rq.UserID = userId;
  rq.Seen = getSeenString(now);
  rq.AuthKeys = std::move(allKeys);
  rq.AuthPrincipals = principals;
  rq.AgentId = agentId;
  rq.AuthorizedKeysFile = cfg.AuthorizedKeysFile();
  rq.TrustedUserCAkeys = cfg.TrustedUserCAkeys();
  rq.AuthorizedPrincipalsFile = cfg.AuthorizedPrincipalsFile();
  rq.OutputKeys = outputKeys;
  return rq;
}

// logFlags lists only those flags of kLoggedFlags that the command line gave, in kLoggedFlags
// order.
void preRunAuthorize(RunContext& ctx) {
  ctx.logger.Debugf("Executing command: {}", "authorize");
  logFlags(ctx.logger, ctx.flags, kLoggedFlags);
}

util::Status runAuthorizeE(RunContext& ctx) {
  // sshd may stop reading before everything is written; a write to the
  // closed pipe must fail with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Run reports every outcome through the log and the output, so the status is Ok whatever it
  // decided.
  Authorizer(ctx).Run();
  return util::Ok();
}

}  // namespace korvid::cli
