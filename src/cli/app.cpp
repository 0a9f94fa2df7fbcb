// The command tree: which command runs, its flags, help and error texts, and
// the order start-up → pre-run hook → required-flag check → run → shutdown.
//
// The flag tokenising is our own small parser (cli/parser.h) rather than a
// general command-line library: sshd starts this process for every login,
// and registering some forty options with such a library cost more
// instructions than everything else a run does, the dynamic loader included.

#include "cli/app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/parser.h"
#include "util/error.h"
#include "util/text.h"

namespace korvid::cli {

Tree::Tree() {
  root.name = kCliName;
  root.description = fmt::format("{} is intended to be called by sshd for authorizing SSH Keys.", kCliName);
  root.local = {{FlagId::kVersion}};

  authenticate.name = "authenticate";
  authenticate.description = "Authenticate to the server";
  authenticate.local = {{FlagId::kUser}, {FlagId::kPassword}, {FlagId::kCode}};
  authenticate.preRun = preRunAuthenticate;
  authenticate.run = runAuthenticateE;

  authorize.name = "authorize";
  authorize.description = "Perform authorization of SSH key or certificate";
  authorize.local = {
      {FlagId::kUser, true},
      {FlagId::kHomeDirectory, true},
      {FlagId::kKeyType, true},
      {FlagId::kKeyFingerprint, true},
      {FlagId::kPublicKey, true},
      {FlagId::kConnectionEndpoints},
      {FlagId::kRoutingDomain},
      {FlagId::kUserId},
      {FlagId::kTest},
      {FlagId::kHostname},
  };
  authorize.preRun = preRunAuthorize;
  authorize.run = runAuthorizeE;

  help.name = "help";
  help.description = "Help about any command";
  help.isHelp = true;

  // --api-host is offered to every command (not to the root alone), so
  // that it can reach the commands that read the key.
  inherited = {FlagId::kHelp, FlagId::kApiHost, FlagId::kDebug, FlagId::kLog, FlagId::kConfigPath};
}

const Command* Tree::Find(std::string_view name) const {
  for (const Command* c : {&authenticate, &authorize, &help}) {
    if (c->name == name) {
      return c;
    }
  }
  return nullptr;
}

std::vector<FlagId> Tree::Accepted(const Command& cmd) const {
  std::vector<FlagId> out;
  for (const CommandFlag& f : cmd.local) {
    out.push_back(f.id);
  }
  out.insert(out.end(), inherited.begin(), inherited.end());
  return out;
}

namespace {

class Program {
 public:
  explicit Program(Wiring& w) : w_(w), env_(w.env) {
    values_.SetDefaults();
    values_.args.hostName = env_.hostName;
  }
  int Execute(int argc, const char* const* argv);

 private:
  int fail(const Command& cmd, std::string_view message);
  void bindFlags();
  std::vector<std::string_view> missingRequired(const Command& cmd) const;
  int runCommand(const Command& cmd, const std::vector<std::string>& positionals);
  void rootMain();
  void disposeLogger();
  void print(std::FILE* f, std::string_view text);

  Wiring& w_;
  const Environment& env_;
  Tree tree_;
  FlagValues values_;
};

void Program::print(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

int Program::fail(const Command& cmd, std::string_view message) {
  print(env_.err, fmt::format("Error: {}\n{}", message, UsageText(tree_, cmd)));
  return 1;
}

// Only flags given on the command line override the file.
void Program::bindFlags() {
  for (const FlagId id : tree_.inherited) {
    const Flag& f = FlagOf(id);
    if (f.configKey.empty() || !values_.Given(id)) {
      continue;
    }
    w_.store.SetFlag(f.configKey, f.IsBool() ? config::Value::Bool(values_.args.*f.boolean)
                                             : config::Value::String(values_.args.*f.text));
  }
}

std::vector<std::string_view> Program::missingRequired(const Command& cmd) const {
  std::vector<std::string_view> missing;
  for (const CommandFlag& f : cmd.local) {
    if (f.required && !values_.Given(f.id)) {
      missing.push_back(FlagOf(f.id).name);
    }
  }
  return missing;
}

void Program::rootMain() {
  // Configuration: problems are remembered and logged once the logger
  // exists; they never stop the run.
  std::optional<util::Error> configErr;
  w_.store.SetConfigName("config");
  w_.store.SetConfigType("yaml");
  w_.store.AddConfigPath(values_.args.configPath);
  w_.config.SetDefaults();
  if (util::Status st = w_.store.ReadInConfig(); !st.ok()) {
    configErr = st.error();
  } else if (util::Status v = w_.config.ValidateConfig(); !v.ok()) {
    configErr = util::Wrap(v.error(), "config validation failed");
  }

  std::optional<util::Error> logFileErr;
  util::UniqueFd logFile;
  if (const std::string path = w_.config.LogFile(); !path.empty()) {
    if (auto fd = log::OpenLogFile(path); fd.ok()) {
      logFile = std::move(*fd);
    } else {
      logFileErr = fd.error();
    }
  }

  w_.sysLog.Init(kCliName, w_.config.IsDebug(), std::move(logFile), env_.logOptions);
  w_.sysLog.Infof("Starting Up: {} {}", kCliName, kVersion);
  if (configErr) {
    w_.sysLog.Errorf("Failed to read configuration: {}", *configErr);
  } else {
    w_.sysLog.Debugf("Using configuration file: {}", w_.store.ConfigFileUsed());
  }
  if (logFileErr) {
    w_.sysLog.Errorf("Failed to create log file: {}", *logFileErr);
  }
}

void Program::disposeLogger() {
  w_.sysLog.Sync();
  w_.sysLog.CloseFile();
}

int Program::runCommand(const Command& cmd, const std::vector<std::string>& positionals) {
  bindFlags();
  rootMain();
  int status = 0;
  if (cmd.isHelp) {
    // "help [command]": the help of the named command, or of the root.
    const Command* topic = positionals.empty() ? &tree_.root : tree_.Find(positionals.front());
    if (topic != nullptr) {
      print(env_.out, HelpText(tree_, *topic));
    } else {
      print(env_.err,
            fmt::format("Unknown help topic {}\n{}", util::QuoteList(positionals), UsageText(tree_, tree_.root)));
      status = 1;
    }
    disposeLogger();
    return status;
  }

  RunContext ctx{values_.args, values_, w_.sysLog, w_.configView, w_.terminal, w_};
  if (cmd.preRun != nullptr) {
    cmd.preRun(ctx);
  }
  if (const auto missing = missingRequired(cmd); !missing.empty()) {
    status = fail(cmd, fmt::format("required flag(s) \"{}\" not set", fmt::join(missing, "\", \"")));
  } else if (cmd.run != nullptr) {
    if (util::Status st = cmd.run(ctx); !st.ok()) {
      status = fail(cmd, st.error().Message());
    }
  }
  std::fflush(env_.out);
  disposeLogger();
  return status;
}

int Program::Execute(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }

  // The command is the first argument that is neither a flag nor the value
  // of one of the root's flags.
  const Command* cmd = &tree_.root;
  const util::Result<int> at = FindFirstPositional(args, tree_.Accepted(tree_.root));
  if (!at.ok()) {
    return fail(tree_.root, at.error().Message());
  }
  if (*at >= 0) {
    const std::string_view name = args[static_cast<size_t>(*at)];
    cmd = tree_.Find(name);
    if (cmd == nullptr) {
      print(env_.err, fmt::format("Error: unknown command {} for {}\nRun '{} --help' for usage.\n", util::Quote(name),
                                  util::Quote(kCliName), kCliName));
      return 1;
    }
    args.erase(args.begin() + *at);
  }

  util::Result<std::vector<std::string>> positionals = ParseFlags(args, tree_.Accepted(*cmd), values_);
  if (!positionals.ok()) {
    return fail(*cmd, positionals.error().Message());
  }
  if (values_.args.help) {
    print(env_.out, HelpText(tree_, *cmd));
    return 0;
  }
  if (cmd == &tree_.root) {
    print(env_.out, values_.args.version ? fmt::format("{}\n", kVersion) : HelpText(tree_, tree_.root));
    return 0;
  }
  return runCommand(*cmd, *positionals);
}

}  // namespace

int RunGuarded(log::SysLog& sysLog, const Environment& env, const std::function<int()>& body) {
  std::string what;
  try {
    return body();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  try {
    if (!sysLog.Initialized()) {
      log::Options opts = env.logOptions;
      opts.out = nullptr;
      opts.err = env.err;
      sysLog.Init(kCliName, false, util::UniqueFd(), std::move(opts));
    }
    sysLog.Errorf("Unexpected failure, giving up: {}", what);
    sysLog.Sync();
    sysLog.CloseFile();
  } catch (...) {
    // Nothing more can be done; the status below still reports the failure.
  }
  return 1;
}

int Run(int argc, const char* const* argv, const Environment& env) {
  Wiring wiring(env);
  return RunGuarded(wiring.sysLog, wiring.env, [&] {
    Program program(wiring);
    return program.Execute(argc, argv);
  });
}

std::string getHostname(std::FILE* err) {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    fmt::print(err, "failed to resolve hostname: {}\n", util::Error::FromErrno(errno, "gethostname"));
    return {};
  }
  return buf;
}

int Main(int argc, const char* const* argv) {
  try {
    Environment env;
    env.hostName = getHostname(env.err);
    return Run(argc, argv, env);
  } catch (...) {
    // Only the set-up before the guarded run can get here (no memory for
    // the environment); there is no logger yet.
    return 1;
  }
}

}  // namespace korvid::cli
