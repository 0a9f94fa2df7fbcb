#pragma once

// The one place where the process's components are created and connected.
// Each exists once, is created here before any flag is registered, and is
// never replaced; a consumer receives it through the small interface that
// the consumer declares. A new component is one member below (in creation
// order) and, when it needs others, one line of the constructor.
//
// Nothing here opens a file, a socket or the HTTPS companion: those are
// opened by start-up or on first use, so `--help` and `--version` cost
// only the constructors.

#include <cstdio>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "api/api.h"
#include "api/oauth.h"
#include "cache/cache.h"
#include "cli/term.h"
#include "config/config.h"
#include "config/store.h"
#include "files/checker.h"
#include "files/rwriter.h"
#include "files/safepath.h"
#include "http/client.h"
#include "input/input.h"
#include "log/syslog.h"
#include "output/output.h"
#include "storage/storage.h"

namespace korvid::cli {

// What a run talks to. The defaults are the real process streams and syslog
// sockets; tests replace them.
struct Environment {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Standard input: keys handed in by sshd, credentials typed by the
  // administrator.
  int inFd = 0;
  log::Options logOptions;
  // Default of --hostname.
  std::string hostName;
};

// The configuration accessors that the commands read.
class CommandConfig {
 public:
  virtual ~CommandConfig() = default;
  virtual std::string ApiHost() const = 0;
  virtual config::FailureMode FailureMode() const = 0;
  virtual int64_t HttpTimeoutSeconds() const = 0;
  virtual std::string AuthorizedKeysFile() const = 0;
  virtual std::string TrustedUserCAkeys() const = 0;
  virtual std::string AuthorizedPrincipalsFile() const = 0;
};

// The one Config behind every consumer's configuration interface. A new
// consumer's interface joins the base list; accessors with the same
// signature are shared by every base that declares them.
class ConfigView final : public CommandConfig,
                         public config::SshdFiles,
                         public http::Config,
                         public api::Config,
                         public api::OAuthConfig {
 public:
  explicit ConfigView(const config::Config& cfg) : cfg_(cfg) {}
  std::string ApiHost() const override { return cfg_.ApiHost(); }
  config::FailureMode FailureMode() const override { return cfg_.FailureMode(); }
  int64_t HttpTimeoutSeconds() const override { return cfg_.HttpTimeoutSeconds(); }
  std::string AuthorizedKeysFile() const override { return cfg_.AuthorizedKeysFile(); }
  std::string TrustedUserCAkeys() const override { return cfg_.TrustedUserCAkeys(); }
  std::string AuthorizedPrincipalsFile() const override { return cfg_.AuthorizedPrincipalsFile(); }
  std::string ApiCert() const override { return cfg_.ApiCert(); }
  bool DisableTlsRenegotiation() const override { return cfg_.DisableTlsRenegotiation(); }
  std::string ProxyCert() const override { return cfg_.ProxyCert(); }
  std::string ProxyUrl() const override { return cfg_.ProxyUrl(); }
  int64_t AccessTokenExpirationGracePeriodSeconds() const override {
    return cfg_.AccessTokenExpirationGracePeriodSeconds();
  }
  int64_t RetryPolicyIntervalMilliseconds() const override { return cfg_.RetryPolicyIntervalMilliseconds(); }
  int64_t RetryPolicyMaxAttempts() const override { return cfg_.RetryPolicyMaxAttempts(); }

 private:
  const config::Config& cfg_;
};

// The secret store asks the agent for the ID its key is derived from.
class AgentIdSource final : public storage::AgentIDProvider {
 public:
  explicit AgentIdSource(agent::Agent& a) : a_(a) {}
  util::Result<std::string> GetAgentId() override { return a_.GetAgentId(); }

 private:
  agent::Agent& a_;
};

struct Wiring {
  // The logger's warnings and debug lines go to the run's own streams.
  explicit Wiring(const Environment& given);
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  Environment env;
  // Created in this order. Start-up builds the logger's outputs and fills
  // the store; until then the logger drops everything.
  log::SysLog sysLog;
  config::Store store;
  config::Config config{store};
  ConfigView configView{config};
  Terminal terminal;
  input::FdStdin stdinReader;

  files::fileReadWriter plainReadWriter;
  files::SecureFileReadWriter secureReadWriter{plainReadWriter};
  files::LockedFileReadWriter lockedReadWriter{secureReadWriter};
  agent::Agent agent{plainReadWriter};
  AgentIdSource agentIdSource{agent};
  storage::Storage storage{lockedReadWriter, agentIdSource};
  cache::Cache cache{secureReadWriter, configView};
  std::unique_ptr<http::HttpClient> httpClient;
  api::HttpClientAdapter httpSeam;
  api::TrelvanApi trelvanApi;
  files::SshSecureFileReader secureFileReader;
  files::AuthorizeFileChecker fileChecker{configView, sysLog, secureFileReader};
  api::StorageAdapter<storage::Storage> storageSeam{storage};
  api::TokenSourceAdapter<api::TrelvanApi> tokenSourceSeam{trelvanApi};
  api::OAuth oauth{storageSeam, tokenSourceSeam, sysLog, configView};
  output::Output output{configView, sysLog};
  input::Input input{sysLog, stdinReader};
};

}  // namespace korvid::cli
