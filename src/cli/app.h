#pragma once

// The entry point's logic: the command tree, start-up and shutdown. main()
// only calls Main().

#include <cstdio>
#include <string>
#include <string_view>

#include "log/syslog.h"

namespace korvid::cli {

inline constexpr std::string_view kCliName = "korvidhelper";
inline constexpr std::string_view kVersion = KORVID_VERSION;

// What a run talks to. The defaults are the real process streams and syslog
// sockets; tests replace them.
struct Environment {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  log::Options logOptions;
  // Default of --hostname.
  std::string hostName;
};

// Runs the command tree on the arguments (argv[0] is ignored) and returns
// the exit status: 1 when the tree reports an error, else 0.
int Run(int argc, const char* const* argv, const Environment& env);

// The process entry point: looks up the host name, then Run() with the real
// environment.
int Main(int argc, const char* const* argv);

// This host's name; on failure the empty text, with "failed to resolve
// hostname: ..." written to `err` (the logger does not exist yet).
std::string getHostname(std::FILE* err);

}  // namespace korvid::cli
