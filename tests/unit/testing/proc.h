#pragma once

// Helpers for tests that fork real processes: a child runs a function and
// leaves with its result as exit status, without running the parent's
// destructors or test machinery.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace korvid::testutil {

// Forks; the child runs `fn` and _exits with its value. Returns the pid
// (-1 on failure).
inline pid_t ForkChild(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(fn());
  }
  return pid;
}

// Waits for `pid`; the exit status, 128+signal when killed, -1 on error.
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// A one-byte pipe signal between processes.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool Send(char c = 'x') const { return ::write(fds_[1], &c, 1) == 1; }
  // Blocks until a byte arrives; false at end of file.
  bool Receive(char* c = nullptr) const {
    char b = 0;
    const bool ok = ::read(fds_[0], &b, 1) == 1;
    if (c != nullptr) {
      *c = b;
    }
    return ok;
  }
  int ReadFd() const { return fds_[0]; }
  int WriteFd() const { return fds_[1]; }
  void CloseRead() {
    if (fds_[0] >= 0) {
      ::close(fds_[0]);
      fds_[0] = -1;
    }
  }
  void CloseWrite() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }

 private:
  int fds_[2];
};

}  // namespace korvid::testutil
