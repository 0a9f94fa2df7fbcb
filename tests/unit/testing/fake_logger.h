#pragma once

// A Logger that keeps every entry, for tests that assert exact log lines.

#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace korvid::testutil {

class RecordingLogger final : public log::Logger {
 public:
  struct Entry {
    log::Level level;
    std::string message;
    bool operator==(const Entry&) const = default;
  };

  // `minLevel`: the lowest level recorded (debug by default, as in debug mode).
  explicit RecordingLogger(log::Level minLevel = log::Level::kDebug) { SetMinLevel(static_cast<int>(minLevel)); }

  const std::vector<Entry>& entries() const { return entries_; }
  // The messages alone, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) {
      out.push_back(e.message);
    }
    return out;
  }
  // The messages of one level, in order.
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : entries_) {
      if (e.level == level) {
        out.push_back(e.message);
      }
    }
    return out;
  }
  void clear() { entries_.clear(); }

 protected:
  void Write(log::Level level, std::string_view message) override { entries_.push_back({level, std::string(message)}); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace korvid::testutil
