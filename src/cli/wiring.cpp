#include "cli/wiring.h"

#include <fmt/format.h>

#include "cli/identity.h"

namespace korvid::cli {

// The logger's warnings and debug lines go to the run's own streams.
Wiring::Wiring(const Environment& given)
    : env(given),
      terminal(given.out),
      stdinReader(given.inFd),
      httpClient(http::NewHttpClient(configView, sysLog, fmt::format("{}/{}", kCliName, kVersion))),
      httpSeam(*httpClient),
      trelvanApi(sysLog, configView, httpSeam) {
  env.logOptions.out = given.out;
  env.logOptions.err = given.err;
}

}  // namespace korvid::cli
