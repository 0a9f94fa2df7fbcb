/*
 * Drives the command-line front end through cli::Run and checks what reaches standard output,
 * standard error and the log file. Covered are version and help output, flag order in help, parse
 * errors, required-flag checks after start-up, configuration loading and flag overrides, log file
 * handling, and the boolean forms of help and version. Smaller helpers are tested too: flag
 * description, the required marker, terminal colours and the last-resort exception guard.
 * AppTest::run builds argv, sends both streams to temporary files, points syslog at a socket that
 * does not exist and returns the status with both captured streams.
 */
#include "cli/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "cli/term.h"
#include "log/syslog.h"
#include "testing/capture.h"
#include "testing/temp_dir.h"

namespace korvid::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Printed on standard output once start-up tries syslog and fails; runs that stop at parsing,
// version or help do not show it.
constexpr char kSyslogWarning[] =
    "[WARNING] Failed to connect to syslog. Logging only to stderr: Unix syslog delivery error\n";

using testutil::Slurp;

struct Outcome {
  // Starts at -1 so a run whose status was never filled in cannot pass for success.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the command tree with captured streams and no reachable syslog.
class AppTest : public ::testing::Test {
 protected:
  // With addConfigPath, --config-path and the temp directory go after the first argument when it
  // is a command name, or in front when args are empty or start with a flag. For example,
  // {"authorize","-u","x"} becomes {"authorize","--config-path",dir,"-u","x"}. Tests of parse
  // errors, help and version pass false so the extra flag cannot alter their expected text.
  Outcome run(std::vector<std::string> args, bool addConfigPath = true) {
    std::vector<std::string> argv = {"korvidhelper"};
    if (addConfigPath) {
      args.insert(args.begin() + (args.empty() || args[0].starts_with("-") ? 0 : 1), {"--config-path", dir.path()});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<const char*> cargs;
    for (const auto& a : argv) {
      cargs.push_back(a.c_str());
    }
    // Temporary files let Slurp read everything written once Run has returned.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Environment env;
    env.out = out;
    env.err = err;
    // A path inside the temp directory that is never created, so the syslog connection always
    // fails the same way.
    env.logOptions.syslogPaths = {dir / "no-such-socket"};
    env.hostName = "host.example";
    Outcome o;
    o.status = cli::Run(static_cast<int>(cargs.size()), cargs.data(), env);
    o.out = Slurp(out);
    o.err = Slurp(err);
    std::fclose(out);
    std::fclose(err);
    return o;
  }

  testutil::TempDir dir;
  // The five flags authorize requires, in short form with values.
  const std::vector<std::string> allRequired = {"-u",          "alice", "-h",         "/home/alice", "-t",
                                                "ssh-ed25519", "-f",    "SHA256:abc", "-k",          "AAAAC3Nza"};
};

TEST_F(AppTest, VersionPrintsExactlyTheVersion) {
  for (const char* flag : {"--version", "-v"}) {
    const Outcome o = run({flag}, false);
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_EQ(o.out, "26.10.29.1\n") << flag;
    EXPECT_EQ(o.err, "") << flag;
  }
}

// With no arguments the root help is printed and start-up is skipped, so no syslog warning
// appears.
TEST_F(AppTest, NoArgumentsPrintsRootHelpWithoutStartingUp) {
  const Outcome o = run({}, false);
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, StartsWith("korvidhelper is intended to be called by sshd for authorizing SSH Keys.\n\nUsage:"));
  EXPECT_THAT(o.out, HasSubstr("  authenticate Authenticate to the server\n"));
  EXPECT_THAT(o.out, HasSubstr("  authorize    Perform authorization of SSH key or certificate\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("[WARNING]")));
  EXPECT_EQ(o.err, "");
}

// Each name must be found after the one before it; searching for the name plus a space keeps one
// name from matching inside a longer one.
TEST_F(AppTest, RootHelpListsFlagsAlphabetically) {
  const Outcome o = run({"--help"}, false);
  EXPECT_EQ(o.status, 0);
  const std::vector<std::string> order = {"--api-host", "--config-path", "--debug", "--help", "--log", "--version"};
  size_t last = 0;
  for (const auto& name : order) {
    const size_t at = o.out.find(name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_THAT(o.out, HasSubstr("(default \"/var/opt/orvendal/keyfleet\")"));
}

TEST_F(AppTest, AuthorizeHelpMarksRequiredFlagsAndHidesTestAndHostname) {
  // Help is shown both for a bare --help and for --help after another flag and its value.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"authorize", "--help"}, std::vector<std::string>{"authorize", "-u", "x", "--help"}}) {
    const Outcome o = run(args, false);
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, StartsWith("Perform authorization of SSH key or certificate\n"));
    for (const char* line : {"  -u, --user string ", "  -h, --home-directory string ", "  -t, --key-type string ",
                             "  -f, --key-fingerprint string ", "  -k, --public-key string "}) {
      const size_t at = o.out.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      // Takes the text from the flag's start to the end of its line, which must end in the bold
      // yellow marker.
      const std::string rest = o.out.substr(at, o.out.find('\n', at) - at);
      EXPECT_THAT(rest, ::testing::EndsWith(" \033[33;1m(REQUIRED)\033[0m")) << line;
    }
    EXPECT_THAT(o.out, HasSubstr("  -C, --connection-endpoints string "));
    EXPECT_THAT(o.out, Not(HasSubstr("--test")));
    EXPECT_THAT(o.out, Not(HasSubstr("--hostname")));
    EXPECT_THAT(o.out, Not(HasSubstr("[WARNING]")));
    EXPECT_EQ(o.err, "");
  }
}

// Unlike the root's flags, these come in the order they were registered, not alphabetically.
TEST_F(AppTest, AuthenticateHelpKeepsRegistrationOrder) {
  const Outcome o = run({"authenticate", "--help"}, false);
  EXPECT_EQ(o.status, 0);
  const size_t user = o.out.find("--user");
  const size_t password = o.out.find("--password");
  const size_t code = o.out.find("--code");
  ASSERT_NE(code, std::string::npos);
  EXPECT_LT(user, password);
  EXPECT_LT(password, code);
}

struct ParseErrorCase {
  std::vector<std::string> args;
  std::string expectedErr;  // exact prefix of standard error
};

// Lets a failing parameter print as its arguments joined by spaces.
void PrintTo(const ParseErrorCase& c, std::ostream* os) {
  for (const auto& a : c.args) {
    *os << a << ' ';
  }
}

class ParseErrorTest : public AppTest, public ::testing::WithParamInterface<ParseErrorCase> {};

// Parsing fails before start-up, so standard output stays empty, without even the syslog warning.
TEST_P(ParseErrorTest, ReportsOnStandardErrorWithStatusOne) {
  const Outcome o = run(GetParam().args, false);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith(GetParam().expectedErr));
  EXPECT_EQ(o.out, "");
}

// --version and -v are rejected once authorize is named, with authorize's usage; for a missing
// value after -u and a non-boolean --debug, only the "Error: " prefix is fixed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseErrorTest,
    ::testing::Values(
        ParseErrorCase{{"foo"},
                       "Error: unknown command \"foo\" for \"korvidhelper\"\nRun 'korvidhelper --help' for usage.\n"},
        ParseErrorCase{{"authorize", "--version"},
                       "Error: unknown flag: --version\nUsage:\n  korvidhelper authorize [flags]\n"},
        ParseErrorCase{{"-v", "authorize"},
                       "Error: unknown shorthand flag: 'v' in -v\nUsage:\n  korvidhelper authorize [flags]\n"},
        ParseErrorCase{{"authorize", "--bogus=1"}, "Error: unknown flag: --bogus\nUsage:\n"},
        ParseErrorCase{{"authenticate", "-x"},
                       "Error: unknown shorthand flag: 'x' in -x\nUsage:\n  korvidhelper authenticate"},
        ParseErrorCase{{"--bogus"}, "Error: unknown flag: --bogus\nUsage:\n  korvidhelper [flags]\n"},
        ParseErrorCase{{"authorize", "-u"}, "Error: "}, ParseErrorCase{{"authorize", "--debug=maybe"}, "Error: "}));

TEST_F(AppTest, UnknownCommandIsExact) {
  const Outcome o = run({"foo"}, false);
  // The whole message, including the hint to run help, must match.
  EXPECT_EQ(o.err, "Error: unknown command \"foo\" for \"korvidhelper\"\nRun 'korvidhelper --help' for usage.\n");
}

// Required flags are checked after start-up: the log file already holds the start-up line and the
// syslog warning has been printed. The missing names are listed in registration order.
TEST_F(AppTest, MissingRequiredFlagsAreReportedAfterStartUpInRegistrationOrder) {
  const std::string log = dir / "run.log";
  const Outcome o = run({"authorize", "-u", "x", "-h", "/tmp", "--log", log});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith("Error: required flag(s) \"key-type\", \"key-fingerprint\", \"public-key\" not set\n"
                                "Usage:\n  korvidhelper authorize [flags]\n"));
  EXPECT_EQ(o.out, kSyslogWarning);
  EXPECT_THAT(testutil::TempDir::Read(log), HasSubstr("\"M\":\"Starting Up: korvidhelper 26.10.29.1\"}\n"));

  // With none given, all five names appear in the same order.
  const Outcome none = run({"authorize"});
  EXPECT_THAT(none.err, StartsWith("Error: required flag(s) \"user\", \"home-directory\", \"key-type\", "
                                   "\"key-fingerprint\", \"public-key\" not set\n"));
}

// The positional "extra" is ignored; only the syslog warning reaches standard output.
TEST_F(AppTest, AuthorizeWithRequiredFlagsSucceedsAndIgnoresPositionals) {
  std::vector<std::string> args = {"authorize"};
  args.insert(args.end(), allRequired.begin(), allRequired.end());
  args.push_back("extra");
  const Outcome o = run(args);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kSyslogWarning);
  EXPECT_EQ(o.err, "");
}

// Configuration problems are only logged, in debug mode on standard error, and the command still
// exits 0. The Flags line lists the given flags in a fixed order that differs from the command
// line: user, key-type, key-fingerprint, home-directory, public-key.
TEST_F(AppTest, StartUpLogsConfigurationProblemsAndGoesOn) {
  std::vector<std::string> args = {"authorize", "--debug"};
  args.insert(args.end(), allRequired.begin(), allRequired.end());
  const Outcome missing = run(args);
  EXPECT_EQ(missing.status, 0);
  EXPECT_THAT(missing.err, HasSubstr("\tStarting Up: korvidhelper 26.10.29.1\n"));
  EXPECT_THAT(missing.err, HasSubstr("\tFailed to read configuration: Config File \"config\" Not Found in \"[" +
                                     dir.path() + "]\"\n"));
  EXPECT_THAT(missing.err, HasSubstr("\tExecuting command: authorize\n"));
  EXPECT_THAT(missing.err, HasSubstr("\tFlags: \"user\":\"alice\";\"key-type\":\"ssh-ed25519\";"
                                     "\"key-fingerprint\":\"SHA256:abc\";\"home-directory\":\"/home/alice\";"
                                     "\"public-key\":\"AAAAC3Nza\";\n"));

  // A file that sets debug but no api-host fails validation.
  dir.Write("config.yml", "debug: true\n");
  const Outcome invalid = run(args);
  EXPECT_THAT(invalid.err,
              HasSubstr("\tFailed to read configuration: config validation failed: api-host is required\n"));

  dir.Write("config.yml", "api-host: https://keys.example\n");
  const Outcome valid = run(args);
  EXPECT_THAT(valid.err, HasSubstr("\tUsing configuration file: " + (dir / "config.yml") + "\n"));
  EXPECT_THAT(valid.err, Not(HasSubstr("Failed to read configuration")));
}

// The magenta DEBUG tag appears only in debug mode, so an empty standard error shows debug is off.
// -d wins over debug: false in the file, an upper-case DEBUG key in the file is still read, and
// --debug=false wins over it.
TEST_F(AppTest, BoundFlagsOverrideTheFile) {
  std::vector<std::string> args = {"authorize"};
  args.insert(args.end(), allRequired.begin(), allRequired.end());

  dir.Write("config.yml", "api-host: https://keys.example\ndebug: false\n");
  std::vector<std::string> withDebug = args;
  withDebug.push_back("-d");
  EXPECT_THAT(run(withDebug).err, HasSubstr("\033[35mDEBUG\033[0m"));
  EXPECT_EQ(run(args).err, "");

  dir.Write("config.yml", "api-host: https://keys.example\nDEBUG: true\n");
  EXPECT_THAT(run(args).err, HasSubstr("DEBUG"));
  std::vector<std::string> debugOff = args;
  debugOff.push_back("--debug=false");
  EXPECT_EQ(run(debugOff).err, "");

  // --api-host given to the command reaches the configuration.
  std::vector<std::string> httpHost = withDebug;
  // The flag is given after the command, and its upper-case HTTP scheme is still refused by
  // validation, showing the value reaches the configuration.
  httpHost.insert(httpHost.end(), {"--api-host", "HTTP://keys.example"});
  EXPECT_THAT(run(httpHost).err,
              HasSubstr("config validation failed: HTTP is not allowed for api-host, use HTTPS instead"));
}

// A log file from an earlier run is truncated, so the new content starts at its first JSON entry.
// A log path in a missing directory does not fail the run; the open error is logged on standard
// error because -d is given.
TEST_F(AppTest, LogFileIsTruncatedAndMissingDirectoryIsLogged) {
  const std::string log = dir.Write("run.log", "old content from an earlier run\n");
  std::vector<std::string> args = {"authorize", "--log", log};
  args.insert(args.end(), allRequired.begin(), allRequired.end());
  EXPECT_EQ(run(args).status, 0);
  const std::string content = testutil::TempDir::Read(log);
  EXPECT_THAT(content, StartsWith("{\"L\":\"INFO\",\"T\":\""));
  EXPECT_THAT(content, Not(HasSubstr("old content")));

  const std::string missing = dir / "no-dir/run.log";
  std::vector<std::string> bad = {"authorize", "-d", "-l", missing};
  bad.insert(bad.end(), allRequired.begin(), allRequired.end());
  const Outcome o = run(bad);
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("\tFailed to create log file: open " + missing + ": No such file or directory\n"));
}

// With umask 027 in force, the new log file ends up 0640; the umask is restored before any
// assertion.
TEST_F(AppTest, LogFileModeFollowsUmask) {
  const std::string log = dir / "fresh.log";
  const mode_t old = ::umask(027);
  std::vector<std::string> args = {"authorize", "--log", log};
  args.insert(args.end(), allRequired.begin(), allRequired.end());
  const Outcome o = run(args);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(o.status, 0);
}

// The help command goes through start-up, so the syslog warning comes before the topic; an unknown
// topic exits 1.
TEST_F(AppTest, HelpCommandStartsUpAndPrintsTheTopic) {
  const Outcome o = run({"help", "authorize"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, StartsWith(std::string(kSyslogWarning) + "Perform authorization of SSH key or certificate\n"));

  const Outcome unknown = run({"help", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, StartsWith("Unknown help topic [\"nope\"]\n"));
}

// Only flags marked in given appear, in the order of ids rather than the order they were set.
// keyType has a value but is not marked, so it is left out; the boolean test shows as its bare
// name, and the quote inside user-id is written unescaped.
TEST(FlagsTest, DescribeListsGivenFlagsInRequestedOrder) {
  FlagValues v;
  v.SetDefaults();
  v.args.userName = "alice";
  v.args.keyType = "ignored";
  v.args.test = true;
  v.args.userID = "10\"01";
  for (const FlagId id : {FlagId::kUser, FlagId::kTest, FlagId::kUserId}) {
    v.given.set(static_cast<size_t>(id));
  }
  const std::array ids = {FlagId::kUserId, FlagId::kUser, FlagId::kKeyType, FlagId::kTest};
  EXPECT_EQ(DescribeFlags(v, ids), "\"user-id\":\"10\"01\";\"user\":\"alice\";\"test\";");
  const std::array keyType = {FlagId::kKeyType};
  EXPECT_EQ(DescribeFlags(v, keyType), "");
}

TEST(FlagsTest, UsageRequiredAppendsBoldYellowMarker) {
  // The marker is a space, then bold yellow "(REQUIRED)", then a colour reset.
  EXPECT_EQ(FlagOf(FlagId::kUser).UsageRequired(), "Username \033[33;1m(REQUIRED)\033[0m");
}

// Each print wraps a tag and the formatted text in a colour code, resets the colour, then adds a
// newline; "{}" is filled from the arguments, and a newline inside the message stays where it is.
TEST(TermTest, FramesAndColours) {
  std::FILE* f = std::tmpfile();
  Terminal term(f);
  term.PrintError("\n{}:", "Failed to read username");
  term.PrintSuccess("done {}", 1);
  term.PrintInfo("plain");
  EXPECT_EQ(Slurp(f),
            "\033[31m[ERROR] \nFailed to read username:\033[0m\n\033[32m[SUCCESS] done 1\033[0m\n"
            "\033[36m[INFO] plain\033[0m\n");
  std::fclose(f);
  EXPECT_EQ(printYellow("ABCD-EFGH"), "\033[33mABCD-EFGH\033[0m");
}

// An explicit false for --version or -v falls back to the root help, while --help=false followed
// by -v prints the version.
TEST_F(AppTest, BooleanValuesOfHelpAndVersionCount) {
  struct Case {
    std::vector<std::string> args;
    bool version;  // else the root's help
  };
  for (const Case& c : std::vector<Case>{{{"--version=false"}, false},
                                         {{"-v=0"}, false},
                                         {{"--version=true"}, true},
                                         {{"-v=1"}, true},
                                         {{"--help=false", "-v"}, true},
                                         {{"--help=false"}, false}}) {
    const Outcome o = run(c.args, false);
    EXPECT_EQ(o.status, 0);
    if (c.version) {
      EXPECT_EQ(o.out, "26.10.29.1\n") << c.args[0];
    } else {
      EXPECT_THAT(o.out, StartsWith("korvidhelper is intended to be called by sshd")) << c.args[0];
    }
  }
  // --help=false on a command runs the command instead of showing its help.
  std::vector<std::string> args = {"authorize", "--help=false"};
  args.insert(args.end(), allRequired.begin(), allRequired.end());
  const Outcome o = run(args);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kSyslogWarning);
}

// A command's flag placed before the command is rejected by the root, with the root's usage.
TEST_F(AppTest, CommandFlagBeforeTheCommandIsNamed) {
  const Outcome o = run({"--user", "bob", "authorize"}, false);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith("Error: unknown flag: --user\nUsage:\n  korvidhelper [flags]\n"));
  EXPECT_EQ(o.out, "");

  // A non-ASCII shorthand is reported as its whole two-byte UTF-8 character, not as a single byte.
  const Outcome accent = run({"-\xC3\xA9", "authorize"}, false);
  EXPECT_EQ(accent.status, 1);
  EXPECT_THAT(accent.err, StartsWith("Error: unknown shorthand flag: '\xC3\xA9' in -\xC3\xA9\n"));
}

// An argc of 0 with only the terminating null behaves like no arguments and prints the root help.
TEST(RunTest, NoArgumentsAtAllIsTheRootAlone) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Environment env;
  env.out = out;
  env.err = err;
  const char* const argv[] = {nullptr};
  EXPECT_EQ(cli::Run(0, argv, env), 0);
  EXPECT_THAT(Slurp(out), StartsWith("korvidhelper is intended"));
  std::fclose(out);
  std::fclose(err);
}

TEST(RunTest, EscapingExceptionIsLoggedAndFailsWithoutStandardOutput) {
  testutil::TempDir dir;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Environment env;
  env.out = out;
  env.err = err;
  env.logOptions.syslogPaths = {dir / "no-such-socket"};
  // Any warning printed while the logger is built would land in out, so the empty out below shows
  // the fallback suppresses it.
  env.logOptions.out = out;
  log::SysLog sysLog;
  // Start-up has not built the logger: the last resort builds it without
  // the syslog warning, which would otherwise land on standard output.
  const int status = RunGuarded(sysLog, env, []() -> int { throw std::bad_alloc(); });
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(sysLog.Initialized());
  EXPECT_EQ(Slurp(out), "");

  // With a log file open, the entry is there at error level.
  const std::string path = dir / "run.log";
  auto file = log::OpenLogFile(path);
  ASSERT_TRUE(file.ok());
  log::SysLog live;
  log::Options opts = env.logOptions;
  // The opened file is moved into the logger, with debug off; an error entry must still be
  // written.
  live.Init("korvidhelper", false, std::move(*file), opts);
  EXPECT_EQ(RunGuarded(live, env, []() -> int { throw std::runtime_error("boom"); }), 1);
  EXPECT_THAT(testutil::TempDir::Read(path), HasSubstr("{\"L\":\"ERROR\",\"T\":\""));
  EXPECT_THAT(testutil::TempDir::Read(path), HasSubstr("\"M\":\"Unexpected failure, giving up: boom\"}\n"));
  // A body that does not throw passes its own status through unchanged.
  EXPECT_EQ(RunGuarded(live, env, [] { return 7; }), 7);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace korvid::cli
