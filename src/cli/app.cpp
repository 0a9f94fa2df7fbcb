// The command tree: which command runs, its flags, help and error texts, and
// the order start-up → pre-run hook → required-flag check → run → shutdown.
//
// The flag tokenising is our own small parser (cli/parser.h) rather than a
// general command-line library: sshd starts this process for every login,
// and registering some forty options with such a library cost more
// instructions than everything else a run does, the dynamic loader included.

#include "cli/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/parser.h"
#include "config/config.h"
#include "config/store.h"
#include "log/syslog.h"
#include "util/error.h"
#include "util/text.h"

namespace korvid::cli {

namespace {

// One flag of one command: what help shows, what the parser fills and which
// configuration key it is bound to.
struct FlagEntry {
  std::string usage;
  std::string defaultText;
  bool hidden = false;
  bool required = false;
  std::string configKey;  // bound configuration key, or empty
  ParsedFlag parsed;
};

struct Command {
  std::string name;
  std::string description;
  std::vector<FlagEntry> local;  // in registration order
  std::function<void(RunContext&)> preRun;
  std::function<util::Status(RunContext&)> run;
  bool isHelp = false;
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

class Program {
 public:
  explicit Program(const Environment& env);
  int Execute(int argc, const char* const* argv);

 private:
  void registerFlags();
  FlagEntry& addText(std::vector<FlagEntry>& list, const FlagDefinition& def, std::string_view configKey = {});
  FlagEntry& addBool(std::vector<FlagEntry>& list, const BoolFlagDefinition& def, std::string_view configKey = {});

  Command* findCommand(std::string_view name);
  std::vector<ParsedFlag*> parserFlags(Command& cmd);
  bool given(const Command& cmd, std::string_view name) const;
  int fail(const Command& cmd, std::string_view message);
  void bindFlags();
  FlagSet flagSet(const Command& cmd) const;
  std::vector<std::string> missingRequired(const Command& cmd) const;
  int runCommand(Command& cmd, const std::vector<std::string>& positionals);
  void rootMain();
  void disposeLogger();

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
  int logFd_ = -1;

  Command root_;
  Command authenticate_;
  Command authorize_;
  Command help_;
  // Registered on the root and accepted by every command.
  std::vector<FlagEntry> inherited_;
};

Program::Program(const Environment& env) : env_(env) {
  // The logger writes its warnings and debug lines to the same streams as
  // the rest of the run.
  env_.logOptions.out = env_.out;
  env_.logOptions.err = env_.err;
  defs_.hostname.DefaultValue = env_.hostName;

  root_.name = std::string(kCliName);
  root_.description = fmt::format("{} is intended to be called by sshd for authorizing SSH Keys.", kCliName);
  authenticate_.name = "authenticate";
  authenticate_.description = "Authenticate to the server";
  authorize_.name = "authorize";
  authorize_.description = "Perform authorization of SSH key or certificate";
  help_.name = "help";
  help_.description = "Help about any command";
  help_.isHelp = true;
  registerFlags();
}

// The parts every flag has, appended to `list`.
FlagEntry& appendEntry(std::vector<FlagEntry>& list, const std::string& name, const std::string& shorthand,
                       const std::string& usage, std::string_view configKey) {
  FlagEntry& e = list.emplace_back();
  e.usage = usage;
  e.configKey = std::string(configKey);
  e.parsed.name = name;
  e.parsed.shorthand = shorthand.empty() ? '\0' : shorthand[0];
  return e;
}

FlagEntry& Program::addText(std::vector<FlagEntry>& list, const FlagDefinition& def, std::string_view configKey) {
  FlagEntry& e = appendEntry(list, def.Name, def.Shorthand, def.Usage, configKey);
  e.defaultText = def.DefaultValue;
  if (def.Variable != nullptr) {
    e.parsed.text = &(variables_.*def.Variable);
    *e.parsed.text = def.DefaultValue;
  }
  return e;
}

FlagEntry& Program::addBool(std::vector<FlagEntry>& list, const BoolFlagDefinition& def, std::string_view configKey) {
  FlagEntry& e = appendEntry(list, def.Name, def.Shorthand, def.Usage, configKey);
  e.parsed.isBool = true;
  // --help and --version have no slot: only whether they were given counts.
  if (def.Variable != nullptr) {
    e.parsed.boolean = &(variables_.*def.Variable);
    *e.parsed.boolean = def.DefaultValue;
  }
  return e;
}

void Program::registerFlags() {
  addText(authenticate_.local, defs_.user);
  addText(authenticate_.local, defs_.password);
  addBool(authenticate_.local, defs_.code);
  authenticate_.preRun = preRunAuthenticate;
  authenticate_.run = runAuthenticateE;

  authorize_.preRun = preRunAuthorize;
  authorize_.run = runAuthorizeE;
  auto& a = authorize_.local;
  addText(a, defs_.user).required = true;
  addText(a, defs_.homeDirectory).required = true;
  addText(a, defs_.keyType).required = true;
  addText(a, defs_.keyFingerprint).required = true;
  addText(a, defs_.publicKey).required = true;
  addText(a, defs_.connectionEndpoints);
  addText(a, defs_.routingDomain);
  addText(a, defs_.userId);
  addBool(a, defs_.test).hidden = true;
  addText(a, defs_.hostname).hidden = true;

  addBool(inherited_, defs_.help);
  addBool(root_.local, defs_.version);
  addText(inherited_, defs_.apiHost, config::keys::kApiHost);
  addBool(inherited_, defs_.debug, config::keys::kDebug);
  addText(inherited_, defs_.log, config::keys::kLog);
  addText(inherited_, defs_.configPath);
}

Command* Program::findCommand(std::string_view name) {
  for (Command* c : {&authenticate_, &authorize_, &help_}) {
    if (c->name == name) {
      return c;
    }
  }
  return nullptr;
}

// The command's own flags, then the inherited ones.
std::vector<ParsedFlag*> Program::parserFlags(Command& cmd) {
  std::vector<ParsedFlag*> flags;
  for (FlagEntry& e : cmd.local) {
    flags.push_back(&e.parsed);
  }
  for (FlagEntry& e : inherited_) {
    flags.push_back(&e.parsed);
  }
  return flags;
}

bool Program::given(const Command& cmd, std::string_view name) const {
  auto in = [name](const std::vector<FlagEntry>& list) {
    return std::any_of(list.begin(), list.end(),
                       [name](const FlagEntry& e) { return e.parsed.name == name && e.parsed.changed; });
  };
  return in(cmd.local) || in(inherited_);
}

int Program::fail(const Command& cmd, std::string_view message) {
  fmt::print(env_.err, "Error: {}\n{}", message, usageText(cmd));
  std::fflush(env_.err);
  return 1;
}

void Program::bindFlags() {
  for (const FlagEntry& e : inherited_) {
    if (e.configKey.empty() || !e.parsed.changed) {
      continue;
    }
    store_.SetFlag(e.configKey, e.parsed.isBool ? (e.parsed.boolean != nullptr && *e.parsed.boolean ? "true" : "false")
                                                : *e.parsed.text);
  }
}

FlagSet Program::flagSet(const Command& cmd) const {
  FlagSet set;
  for (const auto* list : {&cmd.local, &inherited_}) {
    for (const FlagEntry& e : *list) {
      FlagSet::Flag f;
      f.name = e.parsed.name;
      f.isBool = e.parsed.isBool;
      f.changed = e.parsed.changed;
      if (e.parsed.isBool) {
        f.value = (e.parsed.boolean != nullptr ? *e.parsed.boolean : e.parsed.changed) ? "true" : "false";
      } else if (e.parsed.text != nullptr) {
        f.value = *e.parsed.text;
      }
      set.Add(std::move(f));
    }
  }
  return set;
}

std::vector<std::string> Program::missingRequired(const Command& cmd) const {
  std::vector<std::string> missing;
  for (const FlagEntry& e : cmd.local) {
    if (e.required && !e.parsed.changed) {
      missing.push_back(e.parsed.name);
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
}

void Program::disposeLogger() {
  sysLog_.Sync();
  if (logFd_ >= 0) {
    ::close(logFd_);
    logFd_ = -1;
  }
}

int Program::runCommand(Command& cmd, const std::vector<std::string>& positionals) {
  bindFlags();
  rootMain();
  int status = 0;
  if (cmd.isHelp) {
    // "help [command]": the help of the named command, or of the root.
    const Command* topic = positionals.empty() ? &root_ : findCommand(positionals.front());
    if (topic != nullptr) {
      printHelp(*topic);
    } else {
      fmt::print(env_.err, "Unknown help topic {}\n{}", util::QuoteList(positionals), usageText(root_));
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
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 1));

  // The command is the first argument that is neither a flag nor the value
  // of one of the root's flags.
  Command* cmd = &root_;
  const int at = FindFirstPositional(args, parserFlags(root_));
  if (at >= 0) {
    cmd = findCommand(args[static_cast<size_t>(at)]);
    if (cmd == nullptr) {
      fmt::print(env_.err, "Error: unknown command {} for {}\nRun '{} --help' for usage.\n",
                 util::Quote(args[static_cast<size_t>(at)]), util::Quote(kCliName), kCliName);
      std::fflush(env_.err);
      return 1;
    }
    args.erase(args.begin() + at);
  }

  std::vector<ParsedFlag*> flags = parserFlags(*cmd);
  util::Result<std::vector<std::string>> positionals = ParseFlags(args, flags);
  if (!positionals.ok()) {
    return fail(*cmd, positionals.error().Message());
  }
  if (given(*cmd, "help")) {
    printHelp(*cmd);
    return 0;
  }
  if (cmd == &root_) {
    if (given(root_, "version")) {
      fmt::print(env_.out, "{}\n", kVersion);
    } else {
      printHelp(root_);
    }
    std::fflush(env_.out);
    return 0;
  }
  return runCommand(*cmd, *positionals);
}

// ---- help and usage ----

std::string flagLines(const std::vector<const FlagEntry*>& flags, bool sorted) {
  std::vector<const FlagEntry*> shown;
  for (const FlagEntry* e : flags) {
    if (!e->hidden) {
      shown.push_back(e);
    }
  }
  if (sorted) {
    std::sort(shown.begin(), shown.end(),
              [](const FlagEntry* a, const FlagEntry* b) { return a->parsed.name < b->parsed.name; });
  }
  std::vector<std::string> left;
  size_t width = 0;
  for (const FlagEntry* e : shown) {
    std::string l = e->parsed.shorthand == 0 ? "      --" + e->parsed.name
                                             : fmt::format("  -{}, --{}", e->parsed.shorthand, e->parsed.name);
    if (!e->parsed.isBool) {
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
    if (!shown[i]->parsed.isBool && !shown[i]->defaultText.empty()) {
      out += fmt::format(" (default {})", util::Quote(shown[i]->defaultText));
    }
    out += '\n';
  }
  return out;
}

std::vector<const FlagEntry*> pointers(const std::vector<FlagEntry>& a, const std::vector<FlagEntry>& b = {}) {
  std::vector<const FlagEntry*> out;
  for (const auto* list : {&a, &b}) {
    for (const FlagEntry& e : *list) {
      out.push_back(&e);
    }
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
    out += "\nFlags:\n" + flagLines(pointers(root_.local, inherited_), true);
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", kCliName);
    return out;
  }
  out += cmd.isHelp ? fmt::format("  {} help [command] [flags]\n", kCliName)
                    : fmt::format("  {} {} [flags]\n", kCliName, cmd.name);
  if (!cmd.local.empty()) {
    out += "\nFlags:\n" + flagLines(pointers(cmd.local), false);
  }
  out += "\nGlobal Flags:\n" + flagLines(pointers(inherited_), true);
  return out;
}

void Program::printHelp(const Command& cmd) const {
  const std::string text = cmd.description + "\n\n" + usageText(cmd);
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
