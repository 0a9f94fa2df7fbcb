#pragma once

// The leveled logger every component writes through. Components take a
// `Logger&`; the process has one SysLog (log/syslog.h) behind it and tests
// pass a recording fake. The level test is inline and comes first, so a
// disabled call formats nothing and allocates nothing.

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "util/error.h"

namespace korvid::log {

// Levels, lowest first. The three above kError exist for the syslog
// severity mapping only; the facade never emits them.
enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kDPanic = 4, kPanic = 5, kFatal = 6 };

// Upper-case name of a level: DEBUG, INFO, WARN, ERROR, DPANIC, PANIC, FATAL.
std::string_view LevelName(Level level);

class Logger {
 public:
  virtual ~Logger() = default;

  // Each writes one entry. With no arguments the format is the message as it
  // stands; otherwise the arguments are formatted into it ({fmt} syntax).
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    logf(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    logf(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    logf(Level::kWarn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    logf(Level::kError, f, std::forward<Args>(args)...);
  }

  // True when at least one output takes entries of `level`.
  bool Enabled(Level level) const { return static_cast<int>(level) >= minLevel_; }

 protected:
  // Writes a formatted entry; called only for enabled levels.
  virtual void Write(Level level, std::string_view message) = 0;
  // Lowest level that any output takes; the default disables everything.
  void SetMinLevel(int level) { minLevel_ = level; }
  static constexpr int kNothing = 1000;

 private:
  template <typename... Args>
  void logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!Enabled(level)) {
      return;
    }
    if constexpr (sizeof...(Args) == 0) {
      // The conversion works with {fmt} 9 (Debian 12), which has no get().
      const fmt::string_view text = f;
      Write(level, std::string_view(text.data(), text.size()));
    } else {
      Write(level, fmt::format(f, std::forward<Args>(args)...));
    }
  }

  int minLevel_ = kNothing;
};

}  // namespace korvid::log
