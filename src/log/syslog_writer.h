#pragma once

// The client for the local syslog daemon, and the core that turns log entries
// into its messages. Local Unix sockets only, never the network.
//
// Connecting tries a datagram socket on each path in turn, then a stream
// socket on each; the first that connects is kept until Close. A message is
// "<prio>Mmm _d hh:mm:ss tag[pid]: text\n" on either kind (on a stream the
// line feed frames it). Every socket has a send time-out, also applied to a
// stream connect, so a wedged or full daemon costs a bounded few time-outs
// per entry (send, reconnect, resend) instead of hanging the login.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "log/timefmt.h"
#include "util/error.h"
#include "util/fd.h"

namespace korvid::log {

// The failure text when no socket path accepts a connection.
inline constexpr std::string_view kSyslogDeliveryError = "Unix syslog delivery error";

class SyslogWriter {
 public:
  // Does not connect; call Connect. `tag` names the program in each message.
  SyslogWriter(std::vector<std::string> paths, std::string tag, std::chrono::milliseconds sendTimeout);
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Drops any connection and connects to the first socket that accepts, in
  // the order described above; fails with kSyslogDeliveryError.
  util::Status Connect();

  // Sends `text` with priority auth*8 + `severity`, stamped with `t`, adding
  // a line feed unless `text` ends with one. When not connected or the send
  // fails, reconnects once and sends again; the result is that of the last try.
  util::Status Send(int severity, std::string_view text, const LocalTime& t);

  // Closes the connection; the next Send reconnects.
  void Close();

  // True while a connection is open.
  bool Connected() const { return fd_.valid(); }

 private:
  util::Status sendAll(std::string_view msg);

  std::vector<std::string> paths_;
  std::string tag_;
  std::chrono::milliseconds sendTimeout_;
  util::UniqueFd fd_;
  std::string path_;  // the connected path, for error texts
};

// The syslog severity of a level: DEBUG 7, INFO 6, WARN 4, ERROR 3, above
// ERROR 2, anything else 6.
int SyslogSeverity(Level level);

// Writes log entries to syslog as "LEVEL: message" without colour.
class SyslogCore {
 public:
  // Takes a writer; whether it is connected yet does not matter.
  explicit SyslogCore(std::unique_ptr<SyslogWriter> out);

  // Sends one entry. After sending an entry above ERROR it closes the
  // connection, as Sync does.
  util::Status Write(Level level, std::string_view message, const LocalTime& t);

  // Closes the connection; the next entry reconnects.
  void Sync();

 private:
  std::unique_ptr<SyslogWriter> out_;
};

}  // namespace korvid::log
