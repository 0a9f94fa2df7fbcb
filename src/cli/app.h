#pragma once

// The entry point's logic: the command tree, start-up and shutdown. main()
// only calls Main().

#include <cstdio>
#include <functional>
#include <string>

#include "cli/wiring.h"
#include "log/syslog.h"

namespace korvid::cli {

// Runs the command tree on the arguments (argv[0] is ignored) and returns
// the exit status: 1 when the tree reports an error, else 0. An exception
// that escapes is handled as RunGuarded does.
int Run(int argc, const char* const* argv, const Environment& env);

// Calls `body` and returns its status. An exception escaping it is the last
// resort of a root process: it is logged at error level through `sysLog`
// (built without debug output and without the standard-output warning when
// start-up had not built it yet, so standard output stays untouched) and
// the status is 1.
int RunGuarded(log::SysLog& sysLog, const Environment& env, const std::function<int()>& body);

// The process entry point: looks up the host name, then Run() with the real
// environment.
int Main(int argc, const char* const* argv);

// This host's name; on failure the empty text, with "failed to resolve
// hostname: ..." written to `err` (the logger does not exist yet).
std::string getHostname(std::FILE* err);

}  // namespace korvid::cli
