// The command tree. CLI11 does the tokenising (long and short forms, "=",
// grouped short flags, "--"); everything users see (help, usage, error texts)
// and the order of start-up, required-flag check and shutdown is ours,
// because sshd and administrators depend on it and CLI11's own order (it
// checks required options while parsing) is not the one we need.

#include "cli/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/flags.h"
#include "config/config.h"
#include "config/store.h"
#include "log/syslog.h"
#include "util/error.h"
#include "util/text.h"

namespace korvid::cli {

namespace {

// One registered flag of one command, kept for help, binding and the
// required-flag check.
struct FlagEntry {
  std::string name;
  std::string shorthand;
  std::string usage;
  std::string defaultText;
  bool isBool = false;
  bool hidden = false;
  bool required = false;
  std::string configKey;  // bound configuration key, or empty
  CLI::Option* opt = nullptr;
  std::string Args::*text = nullptr;
  bool Args::*flag = nullptr;
};

struct Command {
  std::string name;
  std::string description;
  CLI::App* app = nullptr;
  std::vector<FlagEntry> local;      // in registration order
  std::vector<FlagEntry> inherited;  // the root's inherited flags, as registered here
  std::vector<std::string> positionals;
  std::function<void(RunContext&)> preRun;
  std::function<util::Status(RunContext&)> run;
  bool isHelp = false;
};

class Program {
 public:
  explicit Program(const Environment& env);
  int Execute(int argc, const char* const* argv);

 private:
  // Registration.
  void registerFlags();
  FlagEntry& addText(Command& cmd, std::vector<FlagEntry>& list, const FlagDefinition& def, std::string configKey = {});
  FlagEntry& addBool(Command& cmd, std::vector<FlagEntry>& list, const BoolFlagDefinition& def,
                     std::string configKey = {});
  void addInherited(Command& cmd);
  void track(std::optional<util::Error> err) {
    if (err) {
      initErrs_.push_back(*err);
    }
  }

  // Parsing and running.
  Command& selected();
  int reportParseError(const CLI::ParseError& e);
  int fail(const Command& cmd, std::string_view message);
  bool helpRequested(const Command& cmd) const;
  bool given(const Command& cmd, std::string_view name) const;
  void bindFlags(const Command& cmd);
  FlagSet flagSet(const Command& cmd) const;
  std::vector<std::string> missingRequired(const Command& cmd) const;
  int runCommand(Command& cmd);
  void rootMain();
  void disposeLogger();

  // Help.
  std::string helpText(const Command& cmd) const;
  std::string usageText(const Command& cmd) const;
  void printHelp(const Command& cmd) const;

  Environment env_;
  // The process's components: created before any flag is registered and
  // never replaced.
  log::SysLog sysLog_;
  config::Store store_;
  config::Config config_{store_};
  Args variables_;
  FlagDefinitions defs_;
  std::vector<util::Error> initErrs_;
  int logFd_ = -1;

  CLI::App rootApp_;
  Command root_;
  Command authenticate_;
  Command authorize_;
  Command help_;
  std::vector<FlagEntry> rootInherited_;
  std::vector<std::string> rootExtras_;
};

std::string joinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += "\", \"";
    }
    out += names[i];
  }
  return out;
}

Program::Program(const Environment& env) : env_(env), rootApp_(std::string(kCliName)) {
  // The logger writes its warnings and debug lines to the same streams as
  // the rest of the run.
  env_.logOptions.out = env_.out;
  env_.logOptions.err = env_.err;
  variables_.hostName = env_.hostName;
  defs_.hostname.DefaultValue = env_.hostName;

  const std::string rootDescription =
      fmt::format("{} is intended to be called by sshd for authorizing SSH Keys.", kCliName);
  root_.name = std::string(kCliName);
  root_.description = rootDescription;
  root_.app = &rootApp_;

  rootApp_.set_help_flag();
  rootApp_.set_help_all_flag();
  rootApp_.allow_windows_style_options(false);
  rootApp_.require_subcommand(0, 1);
  rootApp_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The root takes no arguments; collecting them lets an unknown command be
  // told apart from an unknown flag.
  rootApp_.add_option("root-args", rootExtras_)->expected(0, INT_MAX);

  auto makeSub = [this](Command& cmd, std::string name, std::string description) {
    cmd.name = std::move(name);
    cmd.description = std::move(description);
    cmd.app = rootApp_.add_subcommand(cmd.name, cmd.description);
    cmd.app->set_help_flag();
    cmd.app->set_help_all_flag();
    cmd.app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Arguments after a command are accepted and ignored.
    cmd.app->add_option("args", cmd.positionals)->expected(0, INT_MAX);
  };
  makeSub(authenticate_, "authenticate", "Authenticate to the server");
  makeSub(authorize_, "authorize", "Perform authorization of SSH key or certificate");
  makeSub(help_, "help", "Help about any command");
  help_.isHelp = true;

  registerFlags();
}

FlagEntry& Program::addText(Command& cmd, std::vector<FlagEntry>& list, const FlagDefinition& def,
                            std::string configKey) {
  FlagEntry e;
  e.name = def.Name;
  e.shorthand = def.Shorthand;
  e.usage = def.Usage;
  e.defaultText = def.DefaultValue;
  e.configKey = std::move(configKey);
  e.text = def.Variable;
  if (def.Variable != nullptr) {
    variables_.*def.Variable = def.DefaultValue;
  }
  const std::string spec = def.Shorthand.empty() ? "--" + def.Name : "-" + def.Shorthand + ",--" + def.Name;
  try {
    std::string* slot = def.Variable != nullptr ? &(variables_.*def.Variable) : nullptr;
    e.opt = slot != nullptr ? cmd.app->add_option(spec, *slot, def.Usage) : cmd.app->add_option(spec, def.Usage);
  } catch (const CLI::Error& ex) {
    track(util::Error(fmt::format("{}: {}", def.Name, ex.what())));
  }
  list.push_back(std::move(e));
  return list.back();
}

FlagEntry& Program::addBool(Command& cmd, std::vector<FlagEntry>& list, const BoolFlagDefinition& def,
                            std::string configKey) {
  FlagEntry e;
  e.name = def.Name;
  e.shorthand = def.Shorthand;
  e.usage = def.Usage;
  e.isBool = true;
  e.configKey = std::move(configKey);
  e.flag = def.Variable;
  if (def.Variable != nullptr) {
    variables_.*def.Variable = def.DefaultValue;
  }
  const std::string spec = def.Shorthand.empty() ? "--" + def.Name : "-" + def.Shorthand + ",--" + def.Name;
  try {
    e.opt = def.Variable != nullptr ? cmd.app->add_flag(spec, variables_.*def.Variable, def.Usage)
                                    : cmd.app->add_flag(spec, def.Usage);
  } catch (const CLI::Error& ex) {
    track(util::Error(fmt::format("{}: {}", def.Name, ex.what())));
  }
  list.push_back(std::move(e));
  return list.back();
}

// Inherited flags are accepted by every command, before or after its name,
// so they are registered on each command with the same value slots.
void Program::addInherited(Command& cmd) {
  auto& list = cmd.app == &rootApp_ ? rootInherited_ : cmd.inherited;
  addBool(cmd, list, defs_.help);
  addText(cmd, list, defs_.apiHost, std::string(config::keys::kApiHost));
  addBool(cmd, list, defs_.debug, std::string(config::keys::kDebug));
  addText(cmd, list, defs_.log, std::string(config::keys::kLog));
  addText(cmd, list, defs_.configPath);
}

void Program::registerFlags() {
  addText(authenticate_, authenticate_.local, defs_.user);
  addText(authenticate_, authenticate_.local, defs_.password);
  addBool(authenticate_, authenticate_.local, defs_.code);
  authenticate_.preRun = preRunAuthenticate;
  authenticate_.run = runAuthenticateE;

  authorize_.preRun = preRunAuthorize;
  authorize_.run = runAuthorizeE;
  auto& a = authorize_.local;
  addText(authorize_, a, defs_.user).required = true;
  addText(authorize_, a, defs_.homeDirectory).required = true;
  addText(authorize_, a, defs_.keyType).required = true;
  addText(authorize_, a, defs_.keyFingerprint).required = true;
  addText(authorize_, a, defs_.publicKey).required = true;
  addText(authorize_, a, defs_.connectionEndpoints);
  addText(authorize_, a, defs_.routingDomain);
  addText(authorize_, a, defs_.userId);
  addBool(authorize_, a, defs_.test).hidden = true;
  addText(authorize_, a, defs_.hostname).hidden = true;

  addBool(root_, root_.local, defs_.version);
  addInherited(root_);
  addInherited(authenticate_);
  addInherited(authorize_);
  addInherited(help_);
}

Command& Program::selected() {
  for (Command* c : {&authenticate_, &authorize_, &help_}) {
    if (c->app->parsed()) {
      return *c;
    }
  }
  return root_;
}

bool Program::given(const Command& cmd, std::string_view name) const {
  auto check = [name](const std::vector<FlagEntry>& list) {
    return std::any_of(list.begin(), list.end(),
                       [name](const FlagEntry& e) { return e.name == name && e.opt != nullptr && e.opt->count() > 0; });
  };
  return check(cmd.local) || check(cmd.inherited) || check(rootInherited_);
}

bool Program::helpRequested(const Command& cmd) const { return given(cmd, "help"); }

int Program::fail(const Command& cmd, std::string_view message) {
  fmt::print(env_.err, "Error: {}\n{}", message, usageText(cmd));
  std::fflush(env_.err);
  return 1;
}

int Program::reportParseError(const CLI::ParseError& e) {
  Command& cmd = selected();
  std::vector<std::string> extras = cmd.app->remaining();
  if (&cmd == &root_ && !rootExtras_.empty()) {
    extras.insert(extras.begin(), rootExtras_.begin(), rootExtras_.end());
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr || !extras.empty()) {
    for (const std::string& arg : extras) {
      if (arg.size() > 1 && arg[0] == '-') {
        if (arg[1] == '-') {
          const std::string name = arg.substr(0, arg.find('='));
          return fail(cmd, fmt::format("unknown flag: {}", name));
        }
        return fail(cmd, fmt::format("unknown shorthand flag: '{}' in {}", arg[1], arg));
      }
    }
  }
  return fail(cmd, e.what());
}

void Program::bindFlags(const Command& cmd) {
  auto bind = [this](const std::vector<FlagEntry>& list) {
    for (const FlagEntry& e : list) {
      if (e.configKey.empty() || e.opt == nullptr || e.opt->count() == 0) {
        continue;
      }
      store_.SetFlag(e.configKey, e.isBool ? (variables_.*e.flag ? "true" : "false") : variables_.*e.text);
    }
  };
  bind(rootInherited_);
  bind(cmd.inherited);
}

FlagSet Program::flagSet(const Command& cmd) const {
  FlagSet set;
  for (const auto* list : {&cmd.local, &cmd.inherited}) {
    for (const FlagEntry& e : *list) {
      FlagSet::Flag f;
      f.name = e.name;
      f.isBool = e.isBool;
      f.changed = given(cmd, e.name);
      if (e.isBool && e.flag != nullptr) {
        f.value = variables_.*e.flag ? "true" : "false";
      } else if (e.text != nullptr) {
        f.value = variables_.*e.text;
      }
      set.Add(std::move(f));
    }
  }
  return set;
}

std::vector<std::string> Program::missingRequired(const Command& cmd) const {
  std::vector<std::string> missing;
  for (const FlagEntry& e : cmd.local) {
    if (e.required && (e.opt == nullptr || e.opt->count() == 0)) {
      missing.push_back(e.name);
    }
  }
  return missing;
}

void Program::rootMain() {
  // Configuration: problems are remembered and logged once the logger
  // exists; they never stop the run.
  std::optional<util::Error> configErr;
  store_.SetConfigName("config");
  store_.SetConfigType("yaml");
  store_.AddConfigPath(variables_.configPath);
  config_.SetDefaults();
  if (util::Status st = store_.ReadInConfig(); !st.ok()) {
    configErr = st.error();
  } else if (util::Status v = config_.ValidateConfig(); !v.ok()) {
    configErr = util::Wrap(v.error(), "config validation failed");
  }

  std::optional<util::Error> logFileErr;
  if (const std::string path = config_.LogFile(); !path.empty()) {
    logFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (logFd_ < 0) {
      logFileErr = util::Error::FromErrno(errno, "open", path);
    }
  }

  sysLog_.Init(kCliName, config_.IsDebug(), logFd_, env_.logOptions);
  sysLog_.Infof("Starting Up: {} {}", kCliName, kVersion);
  if (configErr) {
    sysLog_.Errorf("Failed to read configuration: {}", *configErr);
  } else {
    sysLog_.Debugf("Using configuration file: {}", store_.ConfigFileUsed());
  }
  if (logFileErr) {
    sysLog_.Errorf("Failed to create log file: {}", *logFileErr);
  }
  for (const util::Error& e : initErrs_) {
    sysLog_.Warnf("Failed to register flag: {}", e);
  }
}

void Program::disposeLogger() {
  sysLog_.Sync();
  if (logFd_ >= 0) {
    ::close(logFd_);
    logFd_ = -1;
  }
}

int Program::runCommand(Command& cmd) {
  bindFlags(cmd);
  rootMain();
  int status = 0;
  if (cmd.isHelp) {
    // "help [command]": the help of the named command, or of the root.
    const Command* topic = &root_;
    if (!cmd.positionals.empty()) {
      topic = nullptr;
      for (const Command* c : {&authenticate_, &authorize_, &help_}) {
        if (c->name == cmd.positionals.front()) {
          topic = c;
        }
      }
    }
    if (topic != nullptr) {
      printHelp(*topic);
    } else {
      fmt::print(env_.err, "Unknown help topic {}\n{}", util::QuoteList(cmd.positionals), usageText(root_));
      std::fflush(env_.err);
      status = 1;
    }
    disposeLogger();
    return status;
  }

  const FlagSet flags = flagSet(cmd);
  RunContext ctx{variables_, flags, sysLog_, config_, env_.out};
  if (cmd.preRun) {
    cmd.preRun(ctx);
  }
  if (const auto missing = missingRequired(cmd); !missing.empty()) {
    status = fail(cmd, fmt::format("required flag(s) \"{}\" not set", joinQuoted(missing)));
  } else if (cmd.run) {
    if (util::Status st = cmd.run(ctx); !st.ok()) {
      status = fail(cmd, st.error().Message());
    }
  }
  std::fflush(env_.out);
  disposeLogger();
  return status;
}

int Program::Execute(int argc, const char* const* argv) {
  try {
    rootApp_.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return reportParseError(e);
  }
  Command& cmd = selected();
  if (&cmd == &root_ && !rootExtras_.empty()) {
    const std::string& first = rootExtras_.front();
    fmt::print(env_.err, "Error: unknown command {} for {}\nRun '{} --help' for usage.\n", util::Quote(first),
               util::Quote(kCliName), kCliName);
    std::fflush(env_.err);
    return 1;
  }
  // The root's own flags are not inherited: given before a command's name
  // they are as unknown to that command as after it.
  if (&cmd != &root_) {
    for (const FlagEntry& e : root_.local) {
      if (e.opt != nullptr && e.opt->count() > 0) {
        return fail(cmd, fmt::format("unknown flag: --{}", e.name));
      }
    }
  }
  if (helpRequested(cmd)) {
    printHelp(cmd);
    return 0;
  }
  if (&cmd == &root_) {
    if (given(root_, "version")) {
      fmt::print(env_.out, "{}\n", kVersion);
    } else {
      printHelp(root_);
    }
    std::fflush(env_.out);
    return 0;
  }
  return runCommand(cmd);
}

// ---- help and usage ----

std::string flagLines(const std::vector<FlagEntry>& flags, bool sorted) {
  std::vector<const FlagEntry*> shown;
  for (const FlagEntry& e : flags) {
    if (!e.hidden) {
      shown.push_back(&e);
    }
  }
  if (sorted) {
    std::sort(shown.begin(), shown.end(), [](const FlagEntry* a, const FlagEntry* b) { return a->name < b->name; });
  }
  std::vector<std::string> left;
  size_t width = 0;
  for (const FlagEntry* e : shown) {
    std::string l = e->shorthand.empty() ? "      --" + e->name : "  -" + e->shorthand + ", --" + e->name;
    if (!e->isBool) {
      l += " string";
    }
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    out += left[i];
    out.append(width - left[i].size() + 3, ' ');
    out += shown[i]->usage;
    if (shown[i]->required) {
      out += ' ';
      out += kRequiredMarker;
    }
    if (!shown[i]->isBool && !shown[i]->defaultText.empty()) {
      out += fmt::format(" (default {})", util::Quote(shown[i]->defaultText));
    }
    out += '\n';
  }
  return out;
}

std::string Program::usageText(const Command& cmd) const {
  std::string out = "Usage:\n";
  if (&cmd == &root_) {
    out += fmt::format("  {} [flags]\n  {} [command]\n\n", kCliName, kCliName);
    out += "Available Commands:\n";
    for (const Command* c : {&authenticate_, &authorize_, &help_}) {
      out += fmt::format("  {:<13}{}\n", c->name, c->description);
    }
    std::vector<FlagEntry> all = root_.local;
    all.insert(all.end(), rootInherited_.begin(), rootInherited_.end());
    out += "\nFlags:\n" + flagLines(all, true);
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", kCliName);
    return out;
  }
  out += cmd.isHelp ? fmt::format("  {} help [command] [flags]\n", kCliName)
                    : fmt::format("  {} {} [flags]\n", kCliName, cmd.name);
  if (!cmd.local.empty()) {
    out += "\nFlags:\n" + flagLines(cmd.local, false);
  }
  out += "\nGlobal Flags:\n" + flagLines(cmd.inherited, true);
  return out;
}

std::string Program::helpText(const Command& cmd) const { return cmd.description + "\n\n" + usageText(cmd); }

void Program::printHelp(const Command& cmd) const {
  const std::string text = helpText(cmd);
  std::fwrite(text.data(), 1, text.size(), env_.out);
  std::fflush(env_.out);
}

}  // namespace

int Run(int argc, const char* const* argv, const Environment& env) {
  Program program(env);
  return program.Execute(argc, argv);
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
  Environment env;
  env.hostName = getHostname(env.err);
  return Run(argc, argv, env);
}

}  // namespace korvid::cli
