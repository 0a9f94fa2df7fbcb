/*
 * Sends auth-facility log lines to the local syslog daemon over a Unix socket that is held in fd_
 * until Close. SyslogCore::Write prefixes the level name, maps the level through SyslogSeverity
 * and calls SyslogWriter::Send. Send builds the framed line and writes it on the open socket, or
 * calls Connect once and writes it again. Connect runs dialUnix for each socket type, and dialUnix
 * creates sockets through unixSocket. path_ is set together with fd_ and is used only in error
 * texts.
 */
#include "log/syslog_writer.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korvid::log {

namespace {

// The priority is facility*8+severity, so an INFO entry gets 4*8+6 = 38.
constexpr int kFacilityAuth = 4;
constexpr int kSeverityCrit = 2;
constexpr int kSeverityInfo = 6;

// A socket of `type` with the send time-out (which also bounds a stream
// connect on Linux), or an empty descriptor.
util::UniqueFd unixSocket(int type, std::chrono::milliseconds sendTimeout) {
  util::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) {
    return {};
  }
  const auto ms = sendTimeout.count();
  timeval tv{};
  // A time-out of 1500 ms gives tv_sec 1 and tv_usec (1500 % 1000) * 1000 = 500000.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  // A socket whose time-out cannot be set is refused, so no socket without a bound on blocking is
  // ever returned.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return {};
  }
  return fd;
}

// The first of `paths` that a socket of `type` connects to, with that
// socket. A missing path leaves the socket untouched, so it tries the next
// one; any other failure costs a fresh socket. Hosts without a syslog
// daemon walk every path on every run, a system call each.
std::pair<util::UniqueFd, std::string> dialUnix(int type, const std::vector<std::string>& paths,
                                                std::chrono::milliseconds sendTimeout) {
  util::UniqueFd fd;
  for (const std::string& path : paths) {
    sockaddr_un addr{};
    // Empty paths are skipped, and so are paths too long to leave a terminating zero in the
    // zero-filled sun_path.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
      continue;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The socket is created only once a usable path exists. If it cannot be created, the whole
    // search ends with an empty result.
    if (!fd && !(fd = unixSocket(type, sendTimeout))) {
      return {};
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      return {std::move(fd), path};
    }
    // errno is read straight after connect, before any other call can change it.
    if (errno != ENOENT) {
      fd.reset();
    }
  }
  return {};
}

}  // namespace

SyslogWriter::SyslogWriter(std::vector<std::string> paths, std::string tag, std::chrono::milliseconds sendTimeout)
    : paths_(std::move(paths)), tag_(std::move(tag)), sendTimeout_(sendTimeout) {}

SyslogWriter::~SyslogWriter() { Close(); }

util::Status SyslogWriter::Connect() {
  // Closing first means a failed Connect leaves Connected() false instead of keeping a stale
  // socket.
  Close();
  // Each type walks the whole list, so with paths A and B the order is datagram A, datagram B,
  // stream A, stream B.
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    if (auto [fd, path] = dialUnix(type, paths_, sendTimeout_); fd) {
      fd_ = std::move(fd);
      path_ = std::move(path);
      return util::Ok();
    }
  }
  return util::Error(std::string(kSyslogDeliveryError));
}

void SyslogWriter::Close() { fd_.reset(); }

util::Status SyslogWriter::sendAll(std::string_view msg) {
  while (!msg.empty()) {
    // MSG_NOSIGNAL makes a write to a closed stream fail with EPIPE instead of raising SIGPIPE. A
    // short write on a stream loops on the rest, and an expired time-out comes back as an error.
    const ssize_t n = ::send(fd_.get(), msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return util::Error::FromErrno(errno, "write", path_);
    }
    msg.remove_prefix(static_cast<size_t>(n));
  }
  return util::Ok();
}

util::Status SyslogWriter::Send(int severity, std::string_view text, const LocalTime& t) {
  std::string msg =
      fmt::format("<{}>{} {}[{}]: {}", kFacilityAuth * 8 + severity, FormatSyslogStamp(t), tag_, ::getpid(), text);
  // Empty text also gets the line feed, so every message ends with exactly one.
  if (text.empty() || text.back() != '\n') {
    msg += '\n';
  }
  // A failed send on the open socket is not returned. Connect replaces the socket and the whole
  // message is sent again.
  if (fd_.valid() && sendAll(msg).ok()) {
    return util::Ok();
  }
  if (util::Status st = Connect(); !st.ok()) {
    return st;
  }
  return sendAll(msg);
}

int SyslogSeverity(Level level) {
  switch (level) {
    case Level::kDebug: return 7;
    case Level::kInfo: return 6;
    case Level::kWarn: return 4;
    case Level::kError: return 3;
    case Level::kDPanic:
    case Level::kPanic:
    case Level::kFatal: return kSeverityCrit;
  }
  // Reached only for a value outside the listed enumerators.
  return kSeverityInfo;
}

SyslogCore::SyslogCore(std::unique_ptr<SyslogWriter> out) : out_(std::move(out)) {}

util::Status SyslogCore::Write(Level level, std::string_view message, const LocalTime& t) {
  std::string text(LevelName(level));
  text += ": ";
  text += message;
  util::Status st = out_->Send(SyslogSeverity(level), text, t);
  // This relies on the numeric order of Level. A failed send skips the close, and the next Send
  // reconnects anyway.
  if (st.ok() && static_cast<int>(level) > static_cast<int>(Level::kError)) {
    Sync();
  }
  return st;
}

// Messages are written straight to the socket, so there is nothing to flush. Closing is all Sync
// does.
void SyslogCore::Sync() { out_->Close(); }

}  // namespace korvid::log
