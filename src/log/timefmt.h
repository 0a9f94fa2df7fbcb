#pragma once

// The time renderings of the log outputs. All use local time, so the process
// must have called tzset() once (SysLog::Init does).

#include <chrono>
#include <ctime>
#include <string>

namespace korvid::log {

// One entry time broken down once and shared by every output.
struct LocalTime {
  std::tm tm{};
  long nanos = 0;  // fraction of the second, 0..999999999
};

// Breaks `t` down in the local time zone.
LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

// "2006-01-02 15:04:05": the time of the standard-error and file outputs.
std::string FormatLogTime(const LocalTime& t);

// "Jan _2 15:04:05": the syslog time stamp (day padded with a blank, English
// month names whatever the locale).
std::string FormatSyslogStamp(const LocalTime& t);

// "2006-01-02 15:04:05.000000000 -0700 MST": the time of write-error reports.
std::string FormatPreciseTime(const LocalTime& t);

}  // namespace korvid::log
