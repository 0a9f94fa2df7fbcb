#pragma once

// The process's logger: up to three outputs behind one facade.
//  - syslog: every entry at or above the threshold (INFO, or DEBUG in debug
//    mode), "<prio>Mmm dd hh:mm:ss tag[pid]: LEVEL: message" on the local
//    socket, facility auth;
//  - standard error: only in debug mode, "time\tLEVEL(coloured)\tmessage";
//  - the log file, when one is open: one JSON object per line, {"L","T","M"}.
// Until Init runs every call is dropped.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "util/error.h"
#include "util/fd.h"

namespace korvid::log {

// Where the outputs go. The defaults are the real ones; tests replace them.
struct Options {
  // Local syslog socket paths, tried in order with a datagram socket, then
  // in order with a stream socket.
  std::vector<std::string> syslogPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  // Longest wait for one syslog send or stream connect; a full or wedged
  // daemon costs an entry at most three of these (send, reconnect, resend).
  std::chrono::milliseconds syslogSendTimeout{1000};
  // Where the "[WARNING] Failed to connect to syslog..." line goes.
  std::FILE* out = stdout;
  // Standard error: the debug-mode console output and write errors.
  std::FILE* err = stderr;
  // The clock of entry times (local time is used for formatting).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The combined outputs behind the facade. Built once at start-up.
class Outputs;

// Opens (creating, mode 0666 before the umask) and truncates the log file.
// It is opened for appending, so that the lines of processes sharing the
// file each land whole at its end instead of overwriting one another.
util::Result<util::UniqueFd> OpenLogFile(const std::string& path);

class SysLog final : public Logger {
 public:
  SysLog();
  ~SysLog() override;
  SysLog(const SysLog&) = delete;
  SysLog& operator=(const SysLog&) = delete;

  // Builds the outputs: `appName` is the syslog tag, `debug` lowers the
  // threshold to DEBUG and enables standard error, `file` is the open log
  // file (OpenLogFile) or empty; the logger owns it from here on. Replaces
  // any earlier outputs. When no syslog socket accepts a connection, writes
  // the warning line to `opts.out` (unless it is null) and goes on without
  // syslog.
  void Init(std::string_view appName, bool debug, util::UniqueFd file, Options opts = {});

  // True once Init has run.
  bool Initialized() const { return outputs_ != nullptr; }

  // Flushes every output and closes the syslog connection; errors ignored.
  void Sync();

  // Closes the log file, if one is open; later entries skip it.
  void CloseFile();

 protected:
  void Write(Level level, std::string_view message) override;

 private:
  std::unique_ptr<Outputs> outputs_;
};

}  // namespace korvid::log
