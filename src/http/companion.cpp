/*
 * Starts the HTTPS companion process on demand, after checking that it and every directory above
 * it are owned and protected as the trust policy requires, then trades length-prefixed frames with
 * it over a non-blocking socket pair. Exchange starts the process when none runs, sends the
 * encoded request, reads a four-byte length and then the payload, and decodes the answer; every
 * wait goes through waitFor against the caller's hard limit. A send, read, size or decode failure,
 * or an overrun, kills and reaps the process, so the next Exchange starts a fresh one and never
 * reads the tail of an earlier answer. pid_ is -1 whenever no process runs.
 */
#include "http/companion.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "http/trust.h"

#ifndef KORVID_COMPANION_NAME
#define KORVID_COMPANION_NAME "korvidhelper-https"
#endif
#ifndef KORVID_COMPANION_RELAXED_DIRS
#define KORVID_COMPANION_RELAXED_DIRS 0
#endif

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace korvid::http {

// Callers test these roots with util::Is; transportError below hangs its message under
// ErrTransport.
const util::Error ErrTransport = util::Error::Sentinel("https transport failure");
const util::Error ErrTimeout = util::Error::Sentinel("timeout");

namespace {

using Clock = Transport::Clock;

util::Error transportError(std::string message) { return util::Error::Wrapped(std::move(message), ErrTransport); }

class RealTrustFs final : public TrustFs {
 public:
  util::Result<FileStatus> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return util::Error::FromErrno(errno, "stat", path);
    }
    return FileStatus{st.st_uid, st.st_mode};
  }
};

std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    return fmt::format("exited with status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return fmt::format("killed by signal {}", WTERMSIG(status));
  }
  return "stopped";
}

// Remaining milliseconds for poll, clamped to 0..INT_MAX: a limit 1.5 s ahead gives 1500, and a
// passed limit gives 0, so poll checks once and returns instead of blocking forever on a negative
// timeout.
int msUntil(Clock::time_point limit) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for `events` on `fd` until `limit`; false when the limit passed.
bool waitFor(int fd, short events, Clock::time_point limit) {
  // Each retry after EINTR recomputes the remaining time from the same limit, so interruptions
  // never stretch the wait.
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, msUntil(limit));
    if (r > 0) {
      return true;
    }
    if (r == 0) {
      return false;
    }
    if (errno != EINTR) {
      return true;  // let the following read or write report the error
    }
  }
}

}  // namespace

// With the build default the macro is 0, so RelaxedDirs is false; the empty Path makes start
// derive the executable from /proc/self/exe.
CompanionOptions DefaultCompanionOptions() { return CompanionOptions{"", KORVID_COMPANION_RELAXED_DIRS != 0}; }

CompanionTransport::CompanionTransport(CompanionOptions options) : options_(std::move(options)) {}

// Closing the socket lets the companion leave on end of input; stop kills it only after the grace
// period.
CompanionTransport::~CompanionTransport() { stop(false); }

util::Status CompanionTransport::start() {
  struct stat self {};
  // The owner of the running program becomes the BinaryOwner that the relaxed policy accepts
  // besides root.
  if (::stat("/proc/self/exe", &self) != 0) {
    return transportError(util::Error::FromErrno(errno, "stat", "/proc/self/exe").Message());
  }
  std::string path = options_.Path;
  if (path.empty()) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
      return transportError(util::Error::FromErrno(errno, "readlink", "/proc/self/exe").Message());
    }
    std::string exe(buf, static_cast<size_t>(n));
    // If the link held no slash, rfind gives npos and npos + 1 is 0, so path is the bare name and
    // the check below rejects it.
    path = exe.substr(0, exe.rfind('/') + 1) + KORVID_COMPANION_NAME;
  }
  const TrustPolicy policy{self.st_uid, options_.RelaxedDirs};
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return transportError(fmt::format("https companion {}: not an absolute path", path));
  }
  RealTrustFs fs;
  // A path like "/k" has its slash at 0, so the directory checked is "/" itself.
  if (auto st = CheckCompanionDirs(fs, slash == 0 ? "/" : path.substr(0, slash), policy); !st) {
    return transportError(st.error().Message());
  }
  // The file that was checked is the file that runs: exec goes through this
  // descriptor, so a rename in between changes nothing.
  util::UniqueFd exe(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // O_NOFOLLOW makes open fail when the last component is a symbolic link.
  if (!exe) {
    return transportError(util::Error::FromErrno(errno, "https companion: open", path).Message());
  }
  struct stat st {};
  if (::fstat(exe.get(), &st) != 0) {
    return transportError(util::Error::FromErrno(errno, "https companion: fstat", path).Message());
  }
  // fstat on the open descriptor ties the regular-file, owner and mode checks to the exact file
  // exec will run.
  if (auto ok = CheckCompanionFile(path, FileStatus{st.st_uid, st.st_mode}, policy); !ok) {
    return transportError(ok.error().Message());
  }

  // A socket pair rather than two pipes: writing to a companion that died
  // must fail with EPIPE, not raise SIGPIPE in the main program.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return transportError(util::Error::FromErrno(errno, "https companion: socketpair").Message());
  }
  util::UniqueFd mine(pair[0]);
  util::UniqueFd theirs(pair[1]);
  // Keep the child's end clear of 0..2 so that moving it there cannot
  // clobber it when the parent runs with a standard stream closed.
  if (theirs.get() < 3) {
    // dup2 of a descriptor onto its own number does nothing, so an end left at 0 or 1 would keep
    // its SOCK_CLOEXEC flag and be closed by exec; above 2, both dup2 calls make copies without
    // the flag.
    theirs.reset(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 3));
    if (!theirs) {
      return transportError(util::Error::FromErrno(errno, "https companion: dup").Message());
    }
  }
  // Taken before vfork so the child can tell whether it has already been reparented.
  const pid_t parent = ::getpid();
  char arg0[] = KORVID_COMPANION_NAME;
  char* argv[] = {arg0, nullptr};
  // The companion gets only its name and an empty environment.
  char* envp[] = {nullptr};
  const int childFd = theirs.get();
  const int exeFd = exe.get();

  const pid_t pid = ::vfork();
  if (pid < 0) {
    return transportError(util::Error::FromErrno(errno, "https companion: vfork").Message());
  }
  if (pid == 0) {
    // Only system calls here: the child shares the parent's memory until
    // exec.
    if (::dup2(childFd, 0) < 0 || ::dup2(childFd, 1) < 0) {
      ::_exit(126);
    }
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // close_range marks descriptors 3 and up close-on-exec instead of closing them, so exeFd stays
    // usable for execveat. The death signal is set first and the parent checked after: a parent
    // that died before prctl would never send it. Setup failures exit 126, a returning execveat
    // 127, which stop later reports as "exited with status 127".
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      ::_exit(126);
    }
    ::syscall(SYS_execveat, exeFd, "", argv, envp, AT_EMPTY_PATH);
    ::_exit(127);
  }
  pid_ = pid;
  // Non-blocking, so a read or send after a spurious poll wake-up returns EAGAIN, which the loops
  // retry, instead of blocking past the limit.
  const int flags = ::fcntl(mine.get(), F_GETFL);
  ::fcntl(mine.get(), F_SETFL, flags | O_NONBLOCK);
  sock_ = std::move(mine);
  return util::Ok();
}

std::string CompanionTransport::stop(bool kill) {
  // Closing first is the end of input the companion waits for; without it the graceful wait below
  // would always run out and kill.
  sock_.reset();
  if (pid_ < 0) {
    return "not running";
  }
  int status = 0;
  if (kill) {
    ::kill(pid_, SIGKILL);
  } else {
    // It leaves on end of input; give it a moment, then end it.
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD or another hard failure also ends the wait; status then stays 0 and reads "exited
      // with status 0".
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        pid_ = -1;
        return describeStatus(status);
      }
      // Polls every 2 ms for up to 500 ms, then kills and falls through to the blocking reap.
      if (Clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Blocking reap, retried on EINTR, so no zombie is left behind.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return describeStatus(status);
}

// timedOut tells the caller the limit ran out, as opposed to end of stream or a read error, which
// carry their own messages.
util::Result<std::string> CompanionTransport::readExactly(size_t n, Clock::time_point limit, bool& timedOut) {
  std::string out;
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    if (!waitFor(sock_.get(), POLLIN, limit)) {
      timedOut = true;
      return util::Error("time limit");
    }
    // EAGAIN after a wake-up just loops back to poll.
    const ssize_t r = ::read(sock_.get(), out.data() + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return util::Error("end of stream");
    } else if (errno != EINTR && errno != EAGAIN) {
      return util::Error::FromErrno(errno, "read");
    }
  }
  return out;
}

util::Result<wire::Response> CompanionTransport::Exchange(const wire::Request& rq, Clock::time_point hardLimit,
                                                          const util::Error& limitError) {
  // No process yet, or the last one was stopped after a failure; errors from start already carry
  // ErrTransport.
  if (pid_ < 0) {
    if (auto st = start(); !st) {
      return st.error();
    }
  }
  // Kills the companion, whose late answer would otherwise be read as the next one, and wraps
  // limitError so util::Is matches whichever root the caller passed.
  auto overran = [&] {
    stop(true);
    return util::Error::Wrapped(fmt::format("https companion did not answer in time: {}", limitError.Message()),
                                limitError);
  };
  // The frame carries the request's headers and body, so it is wiped on every path out of the send
  // loop.
  std::string frame = wire::EncodeRequest(rq);
  size_t sent = 0;
  while (sent < frame.size()) {
    if (!waitFor(sock_.get(), POLLOUT, hardLimit)) {
      wire::Wipe(frame);
      return overran();
    }
    // MSG_NOSIGNAL on top of the socket pair: a dead peer yields EPIPE here rather than a signal.
    const ssize_t w = ::send(sock_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (w >= 0) {
      sent += static_cast<size_t>(w);
    } else if (errno != EINTR && errno != EAGAIN) {
      wire::Wipe(frame);
      const std::string how = stop(true);
      return transportError(fmt::format("https companion failed ({})", how));
    }
  }
  wire::Wipe(frame);

  bool timedOut = false;
  auto prefix = readExactly(4, hardLimit, timedOut);
  // Starts as an error so that a failed prefix read also leaves payload failed for the check
  // below.
  util::Result<std::string> payload = util::Error("unread");
  if (prefix) {
    const uint32_t len = wire::PayloadLength(reinterpret_cast<const unsigned char*>(prefix->data()));
    // An answer above the cap cannot be skipped without reading it, so the companion is killed
    // instead.
    if (len > wire::kMaxResponsePayload) {
      stop(true);
      return transportError(fmt::format("https companion sent an oversized answer ({} bytes)", len));
    }
    payload = readExactly(len, hardLimit, timedOut);
  }
  // An overrun during either read takes precedence over the other failure messages.
  if (timedOut) {
    return overran();
  }
  if (!prefix || !payload) {
    const std::string how = stop(true);
    return transportError(fmt::format("https companion failed ({})", how));
  }
  auto rs = wire::DecodeResponse(*payload);
  if (!rs) {
    stop(true);
    return transportError(fmt::format("https companion sent garbage: {}", rs.error().Message()));
  }
  // The companion stays running for the next request; rs may still report a network failure of its
  // own.
  return rs;
}

}  // namespace korvid::http
