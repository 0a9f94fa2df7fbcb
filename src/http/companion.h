#pragma once

// The HTTPS companion as seen from the main program: a separate,
// libcurl-linked executable next to this one, started on the first request
// of a run and kept for the later ones, so that the TLS stack is loaded only
// by runs that talk to the server. See ARCHITECTURE.md for the protocol.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "http/wire.h"
#include "util/error.h"
#include "util/fd.h"

namespace korvid::http {

// Root of every failure of the exchange machinery itself: the companion
// refused, not started, crashed or garbled, a connection, TLS or proxy
// failure. Tested with util::Is.
extern const util::Error ErrTransport;
// Root of libcurl's own time-outs and of the companion overrunning the
// request's time limit.
extern const util::Error ErrTimeout;

// Performs one exchange; a seam so that the client's logic is tested
// without a process.
class Transport {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Transport() = default;
  // Sends `rq` and returns the companion's answer, which may itself report
  // a network failure. `hardLimit`: the moment past which the exchange is
  // abandoned; `limitError` is the root of the error returned then.
  virtual util::Result<wire::Response> Exchange(const wire::Request& rq, Clock::time_point hardLimit,
                                                const util::Error& limitError) = 0;
};

struct CompanionOptions {
  // The executable; empty means the build-time name in the directory of
  // the running program (/proc/self/exe).
  std::string Path{};
  // Test builds: see TrustPolicy::RelaxedDirs.
  bool RelaxedDirs = false;
};

// The build's defaults (the relaxed walk only where the build enabled it).
CompanionOptions DefaultCompanionOptions();

class CompanionTransport final : public Transport {
 public:
  explicit CompanionTransport(CompanionOptions options);
  ~CompanionTransport() override;
  CompanionTransport(const CompanionTransport&) = delete;
  CompanionTransport& operator=(const CompanionTransport&) = delete;

  util::Result<wire::Response> Exchange(const wire::Request& rq, Clock::time_point hardLimit,
                                        const util::Error& limitError) override;

 private:
  util::Status start();
  // Closes the connection and reaps the process; `kill` ends it at once.
  std::string stop(bool kill);
  util::Result<std::string> readExactly(size_t n, Clock::time_point limit, bool& timedOut);

  CompanionOptions options_;
  pid_t pid_ = -1;
  util::UniqueFd sock_;
};

}  // namespace korvid::http
