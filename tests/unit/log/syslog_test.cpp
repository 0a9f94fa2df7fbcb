/*
 * Tests SysLog, which sends each entry to a syslog socket, to an optional JSON-lines log file, and
 * to standard error when debug is on. Every test routes output into temporary streams, a private
 * directory and FakeDaemon sockets, and fixes the clock, so exact bytes can be compared. Init
 * comes first and takes the tag, the debug switch, the file and Options. A connection that fails
 * at Init is reported on standard output and never retried; one closed by Sync or broken by a
 * failed send is reopened by the next entry. A failed output is reported on standard error without
 * keeping the entry from the others.
 */
#include "log/syslog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "log/syslog_writer.h"
#include "testing/temp_dir.h"
#include "util/error.h"

namespace korvid::log {
namespace {

// The logger owns its file; the test keeps its own descriptor to read back.
util::UniqueFd dupFd(int fd) { return util::UniqueFd(::dup(fd)); }

using namespace std::chrono_literals;

// 2026-12-05 04:30:49.123456789 UTC: a one-digit day and hour show the
// padding of every time format, the fraction shows which ones drop it.
std::chrono::system_clock::time_point fixedTime() {
  using namespace std::chrono;
  // time_point_cast keeps only what system_clock's tick can hold. The ".123456789" expected in the
  // error lines needs a nanosecond tick.
  return time_point_cast<system_clock::duration>(sys_days{year{2026} / December / 5} + 4h + 30min + 49s + 123456789ns);
}

// A Unix socket bound in the test's own directory, standing in for the
// syslog daemon.
class FakeDaemon {
 public:
  // Binds a Unix socket of the given type at the path; a stream socket also listens, with a
  // backlog of 4. Failures are recorded as test failures, but construction carries on.
  FakeDaemon(std::string path, int type) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  // Unlinking the path lets a later daemon bind the same path, as the restart tests do.
  ~FakeDaemon() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // The next datagram, or nothing when none arrives within `wait`.
  std::optional<std::string> Recv(std::chrono::milliseconds wait = 2000ms) const {
    // Polls first, so that no datagram yields nullopt instead of a blocking recv. A zero wait only
    // checks what is already queued.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
      return std::nullopt;
    }
    // recv on a datagram socket cuts anything longer than the buffer. Entries in these tests stay
    // well under 8192 bytes.
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) {
      return std::nullopt;
    }
    return std::string(buf, static_cast<size_t>(n));
  }

  // True when nothing is queued.
  bool Empty() const { return !Recv(0ms).has_value(); }

  // Accepts a stream connection and reads what arrives within a short while.
  std::string AcceptAndRead() const {
    // Blocks until a client connects, then reads until the peer closes or 500 ms pass with nothing
    // new. Callers must therefore have written everything before calling.
    const int c = ::accept(fd_, nullptr, nullptr);
    EXPECT_GE(c, 0);
    std::string out;
    char buf[4096];
    pollfd p{c, POLLIN, 0};
    while (::poll(&p, 1, 500) == 1) {
      const ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) {
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    return out;
  }

  // Removes only the name. Connections already made to the bound socket keep delivering.
  void Unlink() const { ::unlink(path_.c_str()); }

 private:
  std::string path_;
  int fd_ = -1;
};

// Everything written so far to a tmpfile() stream.
std::string contents(std::FILE* f) {
  // Flushes buffered writes and reads from the start, then seeks back to the end so later writes
  // keep appending after what was read.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
    out.append(buf, n);
  }
  std::fseek(f, 0, SEEK_END);
  return out;
}

// pread from offset 0 leaves the descriptor's offset alone. That offset is shared with the
// logger's dup, which keeps writing where it was.
std::string contents(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  while ((n = ::pread(fd, buf, sizeof(buf), off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// A value whose formatting is observable: it counts how often it is formatted.
struct Counted {
  // The test's counter, which the formatter below increments on every format call.
  int* calls;
};

}  // namespace
}  // namespace korvid::log

// Formats any Counted as the text "counted" and bumps its counter, so a test can see whether, and
// how often, the logger formatted an argument.
template <>
struct fmt::formatter<korvid::log::Counted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvid::log::Counted& c, Ctx& ctx) const {
    ++*c.calls;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace korvid::log {
namespace {

class SysLogTest : public ::testing::Test {
 protected:
  // TZ=UTC followed by tzset makes local-time output match the UTC fixed clock. mkdtemp gives each
  // test its own directory for sockets and the log file, and the tmpfile streams stand in for
  // standard output and error.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    char tmpl[] = "/tmp/korvid-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    ASSERT_NE(err_, nullptr);
    fileFd_ = ::open((dir_ + "/log.json").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fileFd_, 0);
  }
  // remove_all also clears socket files left behind.
  void TearDown() override {
    std::fclose(out_);
    std::fclose(err_);
    ::close(fileFd_);
    std::filesystem::remove_all(dir_);
  }

  // `paths` are the syslog sockets to try. Output goes to the fixture's streams and the clock is
  // pinned to fixedTime.
  Options opts(std::vector<std::string> paths) const {
    Options o;
    o.syslogPaths = std::move(paths);
    o.out = out_;
    o.err = err_;
    o.now = [] { return fixedTime(); };
    return o;
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // The datagram that the logger sends for `text` at `prio` with the fixed clock.
  static std::string datagram(int prio, std::string_view text) {
    // "Dec  5" pads a one-digit day with a space to two columns, in the traditional syslog
    // timestamp form. The pid is the test's own because the logger runs in this process.
    return fmt::format("<{}>Dec  5 04:30:49 korvidhelper[{}]: {}\n", prio, ::getpid(), text);
  }

  std::string dir_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  // The log file is read back through this descriptor, while the logger writes through a dup of
  // it.
  int fileFd_ = -1;
};

TEST_F(SysLogTest, EachLevelReachesEveryOutputInItsLayout) {
  const FakeDaemon daemon(path("log"), SOCK_DGRAM);
  SysLog l;
  l.Init("korvidhelper", true, dupFd(fileFd_), opts({path("log")}));

  struct Case {
    Level level;
    int prio;
    const char* name;
    const char* colour;
  };
  // A syslog priority is facility times eight plus severity. All four rows share 32 and differ in
  // severity: 7, 6, 4 and 3. The colour is an ANSI escape before the level name, reset by \033[0m
  // after it.
  const Case cases[] = {
      {Level::kDebug, 39, "DEBUG", "\033[35m"},
      {Level::kInfo, 38, "INFO", "\033[34m"},
      {Level::kWarn, 36, "WARN", "\033[33m"},
      {Level::kError, 35, "ERROR", "\033[31m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard error and the file are emptied before each level, so contents() shows only this
    // entry. The file's offset is reset by hand because the logger's dup shares it.
    std::rewind(err_);
    ASSERT_EQ(::ftruncate(fileno(err_), 0), 0);
    ASSERT_EQ(::ftruncate(fileFd_, 0), 0);
    ASSERT_EQ(::lseek(fileFd_, 0, SEEK_SET), 0);

    switch (c.level) {
      case Level::kDebug: l.Debugf("key {} of {}", 7, "alice"); break;
      case Level::kInfo: l.Infof("key {} of {}", 7, "alice"); break;
      case Level::kWarn: l.Warnf("key {} of {}", 7, "alice"); break;
      default: l.Errorf("key {} of {}", 7, "alice"); break;
    }

    // One entry, three layouts. Syslog gets "LEVEL: text", standard error a tab-separated line
    // with the coloured level, and the file a JSON object with L, T and M keys. None of them shows
    // fractions of a second.
    EXPECT_EQ(daemon.Recv(), datagram(c.prio, fmt::format("{}: key 7 of alice", c.name)));
    EXPECT_EQ(contents(err_), fmt::format("2026-12-05 04:30:49\t{}{}\033[0m\tkey 7 of alice\n", c.colour, c.name));
    EXPECT_EQ(contents(fileFd_),
              fmt::format("{{\"L\":\"{}\",\"T\":\"2026-12-05 04:30:49\",\"M\":\"key 7 of alice\"}}\n", c.name));
  }
  // Exactly one datagram per entry, and standard output stays silent while the connection works.
  EXPECT_TRUE(daemon.Empty());
  EXPECT_EQ(contents(out_), "");
}

TEST_F(SysLogTest, WithoutDebugDebugReachesNothingAndIsNotFormatted) {
  const FakeDaemon daemon(path("log"), SOCK_DGRAM);
  SysLog l;
  l.Init("korvidhelper", false, dupFd(fileFd_), opts({path("log")}));

  int calls = 0;
  // A counter of 0 proves that a disabled entry's arguments are never formatted, not merely
  // dropped after formatting.
  l.Debugf("big argument {}", Counted{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(daemon.Empty());

  l.Infof("Starting Up: {} {}", "korvidhelper", "26.10.29.1");
  EXPECT_EQ(daemon.Recv(), datagram(38, "INFO: Starting Up: korvidhelper 26.10.29.1"));
  EXPECT_EQ(contents(fileFd_),
            "{\"L\":\"INFO\",\"T\":\"2026-12-05 04:30:49\",\"M\":\"Starting Up: korvidhelper 26.10.29.1\"}\n");
  // With debug off, standard error gets no entries.
  EXPECT_EQ(contents(err_), "");
  EXPECT_EQ(contents(out_), "");
}

TEST_F(SysLogTest, EnabledEntryIsFormattedOnceForAllOutputs) {
  const FakeDaemon daemon(path("log"), SOCK_DGRAM);
  SysLog l;
  l.Init("korvidhelper", true, dupFd(fileFd_), opts({path("log")}));

  int calls = 0;
  l.Debugf("value {}", Counted{&calls});
  // One format call for three outputs shows the text is built once and shared.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(daemon.Recv(), datagram(39, "DEBUG: value counted"));
}

TEST_F(SysLogTest, MessageTextsReachSyslogAsGiven) {
  const FakeDaemon daemon(path("log"), SOCK_DGRAM);
  SysLog l;
  // An empty UniqueFd means no log file, so syslog is the only output.
  l.Init("korvidhelper", false, util::UniqueFd(), opts({path("log")}));

  // No arguments: the text is the message, "%" and all.
  l.Infof("100% done %s %d %v");
  EXPECT_EQ(daemon.Recv(), datagram(38, "INFO: 100% done %s %d %v"));

  // A message that ends with a line feed gets no second one.
  l.Warnf("ends here\n");
  EXPECT_EQ(daemon.Recv(), fmt::format("<36>Dec  5 04:30:49 korvidhelper[{}]: WARN: ends here\n", ::getpid()));

  // An error argument formats as its message.
  const util::Error err = util::Wrap(util::Error("permission denied"), "open cache");
  l.Errorf("Failed to read cache: {}", err);
  EXPECT_EQ(daemon.Recv(), datagram(35, "ERROR: Failed to read cache: open cache: permission denied"));
}

TEST_F(SysLogTest, SpecialCharactersAreRawOnStandardErrorAndEscapedInTheFile) {
  SysLog l;
  l.Init("korvidhelper", true, dupFd(fileFd_), opts({}));

  // Standard error gets the text unchanged, tab and quotes included, while the file escapes tab,
  // quote and backslash for JSON. <, & and > stay as they are in both.
  l.Infof("a\tb \"c\" \\ {}", "<&>");
  EXPECT_EQ(contents(err_), "2026-12-05 04:30:49\t\033[34mINFO\033[0m\ta\tb \"c\" \\ <&>\n");
  EXPECT_EQ(contents(fileFd_), "{\"L\":\"INFO\",\"T\":\"2026-12-05 04:30:49\",\"M\":\"a\\tb \\\"c\\\" \\\\ <&>\"}\n");
}

TEST_F(SysLogTest, UnreachableSyslogWarnsOnStandardOutputAndIsNeverRetried) {
  SysLog l;
  // Neither path has a socket at Init, so Init writes one warning to standard output.
  l.Init("korvidhelper", false, dupFd(fileFd_), opts({path("missing"), path("log")}));
  EXPECT_EQ(contents(out_),
            "[WARNING] Failed to connect to syslog. Logging only to stderr: Unix syslog delivery error\n");

  // A daemon that appears later is not used by this process.
  const FakeDaemon daemon(path("log"), SOCK_DGRAM);
  l.Infof("still logged");
  EXPECT_TRUE(daemon.Empty());
  // The file still gets the entry, and standard error stays empty: a syslog that was never
  // connected is not reported as a write error on each entry.
  EXPECT_EQ(contents(fileFd_), "{\"L\":\"INFO\",\"T\":\"2026-12-05 04:30:49\",\"M\":\"still logged\"}\n");
  EXPECT_EQ(contents(err_), "");
  // Sync is called with no connection to show that it needs none.
  l.Sync();
}

TEST_F(SysLogTest, NoLiveOutputDisablesEveryLevel) {
  SysLog before;
  // Before Init nothing is live, so every level reports disabled and the entry goes nowhere.
  EXPECT_FALSE(before.Enabled(Level::kError));
  before.Errorf("dropped before Init");

  SysLog l;
  // With debug off, no file and no reachable socket, nothing is live, so even errors are disabled.
  l.Init("korvidhelper", false, util::UniqueFd(), opts({path("missing")}));
  EXPECT_FALSE(l.Enabled(Level::kError));
  l.Errorf("goes nowhere");
  l.Sync();
  EXPECT_EQ(contents(err_), "");
}

TEST_F(SysLogTest, ConnectionStaysOpenUntilSyncAndReopensAfter) {
  auto daemon = std::make_unique<FakeDaemon>(path("log"), SOCK_DGRAM);
  SysLog l;
  l.Init("korvidhelper", false, util::UniqueFd(), opts({path("log")}));

  // The open connection keeps working after its path is gone.
  daemon->Unlink();
  l.Infof("one");
  EXPECT_EQ(daemon->Recv(), datagram(38, "INFO: one"));

  // Sync closed it: the next entry must reconnect, and the path is gone.
  l.Sync();
  l.Infof("two");
  EXPECT_TRUE(daemon->Empty());
  // The failed reconnect becomes one line on standard error: the full timestamp with nanoseconds,
  // offset and zone name, then "write error:" and the cause.
  EXPECT_EQ(contents(err_), "2026-12-05 04:30:49.123456789 +0000 UTC write error: Unix syslog delivery error\n");

  // A new daemon at the same path lets the next entry connect, so a failure after Sync is not
  // permanent.
  daemon.reset();
  daemon = std::make_unique<FakeDaemon>(path("log"), SOCK_DGRAM);
  l.Infof("three");
  EXPECT_EQ(daemon->Recv(), datagram(38, "INFO: three"));
}

TEST_F(SysLogTest, FailedSendReconnectsOnceAndResends) {
  auto daemon = std::make_unique<FakeDaemon>(path("log"), SOCK_DGRAM);
  SysLog l;
  l.Init("korvidhelper", false, util::UniqueFd(), opts({path("log")}));

  // The daemon restarts: the old connection's peer is gone.
  daemon.reset();
  daemon = std::make_unique<FakeDaemon>(path("log"), SOCK_DGRAM);
  // The send over the stale connection fails, and the logger reconnects and resends once. The
  // entry therefore arrives, and standard error stays empty.
  l.Infof("after restart");
  EXPECT_EQ(daemon->Recv(), datagram(38, "INFO: after restart"));
  EXPECT_EQ(contents(err_), "");
}

TEST_F(SysLogTest, DatagramOnAnyPathIsPreferredToStream) {
  const FakeDaemon stream(path("stream"), SOCK_STREAM);
  const FakeDaemon dgram(path("dgram"), SOCK_DGRAM);
  SysLog l;
  // The stream socket is listed before the datagram one, yet the datagram one receives the entry:
  // datagram is tried on every path before stream is tried on any.
  l.Init("korvidhelper", false, util::UniqueFd(), opts({path("missing"), path("stream"), path("dgram")}));
  l.Infof("hello");
  EXPECT_EQ(dgram.Recv(), datagram(38, "INFO: hello"));
}

TEST_F(SysLogTest, StreamSocketIsTheFallback) {
  const FakeDaemon stream(path("stream"), SOCK_STREAM);
  SysLog l;
  l.Init("korvidhelper", false, util::UniqueFd(), opts({path("missing"), path("stream")}));
  l.Infof("first");
  // This entry already ends with a line feed, so none is added. On a stream the entries arrive
  // back to back, and their line feeds keep them apart.
  l.Warnf("second\n");
  // Sync closes the client end. The connection waits in the listen backlog with its data, so
  // AcceptAndRead then gets both entries followed by end of file.
  l.Sync();
  EXPECT_EQ(stream.AcceptAndRead(), datagram(38, "INFO: first") + datagram(36, "WARN: second"));
  EXPECT_EQ(contents(out_), "");
}

TEST_F(SysLogTest, FailedOutputDoesNotKeepTheEntryFromTheOthers) {
  const FakeDaemon daemon(path("log"), SOCK_DGRAM);
  const int readOnly = ::open(path("ro").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(readOnly, 0);
  SysLog l;
  // The descriptor is open read-only, so every write to the file fails with EBADF.
  l.Init("korvidhelper", false, dupFd(readOnly), opts({path("log")}));

  l.Warnf("disk trouble");
  EXPECT_EQ(daemon.Recv(), datagram(36, "WARN: disk trouble"));
  // The file's failure is reported on standard error in the timestamped form, while syslog still
  // got the entry.
  EXPECT_EQ(contents(err_),
            "2026-12-05 04:30:49.123456789 +0000 UTC write error: write log file: Bad file descriptor\n");
  ::close(readOnly);
}

TEST_F(SysLogTest, FullSyslogQueueCostsBoundedTime) {
  const FakeDaemon daemon(path("log"), SOCK_DGRAM);  // never read
  Options o = opts({path("log")});
  // The short send timeout bounds each blocking send once the queue is full.
  o.syslogSendTimeout = 50ms;
  SysLog l;
  l.Init("korvidhelper", false, util::UniqueFd(), std::move(o));

  const std::string big(2000, 'x');
  int sent = 0;
  // Sends 2000-byte entries until the daemon's queue, which is never read, fills and a send fails;
  // that failure shows up on standard error. The loop gives up after 5000 entries.
  for (; sent < 5000 && contents(err_).empty(); ++sent) {
    l.Infof("{}", big);
  }
  ASSERT_FALSE(contents(err_).empty()) << "queue never filled after " << sent << " entries";

  // Once the queue is full, one more entry must cost about the send timeout rather than hang. The
  // timed-out send is reported with EAGAIN's message.
  const auto start = std::chrono::steady_clock::now();
  l.Infof("{}", big);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s);
  EXPECT_NE(contents(err_).find(" write error: write " + path("log") + ": Resource temporarily unavailable\n"),
            std::string::npos)
      << contents(err_);
}

// Entries above ERROR cannot come through the facade; the core closes the
// connection after them so that a dying process leaves nothing buffered.
TEST_F(SysLogTest, EntryAboveErrorClosesTheConnection) {
  const FakeDaemon daemon(path("log"), SOCK_DGRAM);
  // The writer is built with its paths, tag and a 1000 ms send timeout, and is connected before
  // the core takes ownership. `w` stays valid because the core keeps the writer alive for the rest
  // of the test.
  auto writer = std::make_unique<SyslogWriter>(std::vector<std::string>{path("log")}, "korvidhelper", 1000ms);
  ASSERT_TRUE(writer->Connect().ok());
  SyslogWriter* w = writer.get();
  SyslogCore core(std::move(writer));
  // Under TZ=UTC, ToLocalTime gives the same fields as the fixed clock.
  const LocalTime t = ToLocalTime(fixedTime());

  ASSERT_TRUE(core.Write(Level::kError, "bad", t).ok());
  EXPECT_TRUE(w->Connected());
  EXPECT_EQ(daemon.Recv(), datagram(35, "ERROR: bad"));

  // DPANIC and FATAL both map to 34, severity 2. Each entry is sent, then the connection is
  // closed.
  ASSERT_TRUE(core.Write(Level::kDPanic, "worse", t).ok());
  EXPECT_FALSE(w->Connected());
  EXPECT_EQ(daemon.Recv(), datagram(34, "DPANIC: worse"));

  // After that close, the fatal entry reconnects and is still delivered.
  ASSERT_TRUE(core.Write(Level::kFatal, "worst", t).ok());
  EXPECT_EQ(daemon.Recv(), datagram(34, "FATAL: worst"));
}

TEST(OpenLogFileTest, RunsSharingTheFileEachAppendWholeLines) {
  testutil::TempDir dir;
  const std::string path = dir / "shared.log";
  // Two runs open the same file, as concurrent logins do; each truncates at
  // its start, then both write. Without appending, the second run's lines
  // would land over the first's at the same offsets.
  auto first = OpenLogFile(path);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = OpenLogFile(path);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // FD_CLOEXEC means the descriptor is closed in any program this process executes.
  const int flags = ::fcntl(first->get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);

  SysLog a;
  SysLog b;
  // No syslog paths and a null standard output, so the file is the only output in use.
  Options quiet;
  quiet.syslogPaths = {};
  quiet.out = nullptr;
  a.Init("korvidhelper", false, std::move(*first), quiet);
  b.Init("korvidhelper", false, std::move(*second), quiet);
  // The first entry is the longer one. If the second run wrote at its own offset instead of
  // appending, its shorter line would land over the start of this one.
  a.Infof("first run, a rather longer line than the other one");
  b.Infof("second");
  a.Infof("first again");
  a.CloseFile();
  b.CloseFile();

  const std::string content = testutil::TempDir::Read(path);
  std::vector<std::string> messages;
  size_t start = 0;
  // Every line must be a whole JSON entry. Only the M parts are compared, because the timestamps
  // come from the real clock.
  while (start < content.size()) {
    const size_t nl = content.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << content;
    const std::string line = content.substr(start, nl - start);
    ASSERT_TRUE(line.starts_with("{\"L\":\"INFO\"") && line.ends_with("\"}")) << line;
    messages.push_back(line.substr(line.find("\"M\":")));
    start = nl + 1;
  }
  // Entries appear in write order across both runs, with nothing overwritten or interleaved.
  EXPECT_EQ(messages, (std::vector<std::string>{"\"M\":\"first run, a rather longer line than the other one\"}",
                                                "\"M\":\"second\"}", "\"M\":\"first again\"}"}));

  // A missing parent directory is not created. The error is "open <path>" followed by the system's
  // message.
  const auto missing = OpenLogFile(dir / "no-dir/x.log");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "no-dir/x.log") + ": No such file or directory");
}

}  // namespace
}  // namespace korvid::log
