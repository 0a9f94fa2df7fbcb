#pragma once

// The one place where the process's components are created and connected.
// Each exists once, is created here before any flag is registered, and is
// never replaced; a consumer receives it through the small interface that
// the consumer declares. A new component is one member below (in creation
// order) and, when it needs others, one line of the constructor.

#include <cstdio>
#include <string>

#include "cli/term.h"
#include "config/config.h"
#include "config/store.h"
#include "log/syslog.h"

namespace korvid::cli {

// What a run talks to. The defaults are the real process streams and syslog
// sockets; tests replace them.
struct Environment {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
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
class ConfigView final : public CommandConfig {
 public:
  explicit ConfigView(const config::Config& cfg) : cfg_(cfg) {}
  std::string ApiHost() const override { return cfg_.ApiHost(); }
  config::FailureMode FailureMode() const override { return cfg_.FailureMode(); }
  int64_t HttpTimeoutSeconds() const override { return cfg_.HttpTimeoutSeconds(); }
  std::string AuthorizedKeysFile() const override { return cfg_.AuthorizedKeysFile(); }
  std::string TrustedUserCAkeys() const override { return cfg_.TrustedUserCAkeys(); }
  std::string AuthorizedPrincipalsFile() const override { return cfg_.AuthorizedPrincipalsFile(); }

 private:
  const config::Config& cfg_;
};

struct Wiring {
  // The logger's warnings and debug lines go to the run's own streams.
  explicit Wiring(const Environment& given) : env(given), terminal(given.out) {
    env.logOptions.out = given.out;
    env.logOptions.err = given.err;
  }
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
};

}  // namespace korvid::cli
