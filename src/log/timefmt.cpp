/*
 * Breaks a system-clock instant down into local time once, then renders it in three fixed layouts
 * from that same LocalTime, so every output of one entry shows the same second.
 */
#include "log/timefmt.h"

#include <fmt/format.h>

namespace korvid::log {

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  // floor rather than truncation keeps nanos within 0..999999999 before the epoch: -0.25 s floors
  // to -1 s with nanos 750000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  LocalTime out;
  out.nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, &out.tm);
  return out;
}

std::string FormatLogTime(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday,
                     t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
}

std::string FormatSyslogStamp(const LocalTime& t) {
  const int mon = t.tm.tm_mon;
  const char* month = mon >= 0 && mon < 12 ? kMonths[mon] : "???";
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}", month, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
}

std::string FormatPreciseTime(const LocalTime& t) {
  // tm_gmtoff is seconds east of UTC. For -25200, absOff is 25200, 25200/3600 = 7 and
  // (25200%3600)/60 = 0, which gives "-0700".
  const long off = t.tm.tm_gmtoff;
  const long absOff = off < 0 ? -off : off;
  // A null zone name gives an empty string after the final blank.
  return fmt::format("{}.{:09} {}{:02}{:02} {}", FormatLogTime(t), t.nanos, off < 0 ? '-' : '+', absOff / 3600,
                     (absOff % 3600) / 60, t.tm.tm_zone != nullptr ? t.tm.tm_zone : "");
}

}  // namespace korvid::log
