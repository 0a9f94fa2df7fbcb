/*
 * Maps each log Level to its upper-case name for the output lines; any value outside the seven
 * enumerators yields UNKNOWN.
 */
#include "log/logger.h"

namespace korvid::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kDPanic: return "DPANIC";
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
  }
  return "UNKNOWN";
}

}  // namespace korvid::log
