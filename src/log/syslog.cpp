#include "log/syslog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "log/syslog_writer.h"
#include "log/timefmt.h"
#include "util/text.h"

namespace korvid::log {

namespace {

bool atLeast(Level level, Level threshold) { return static_cast<int>(level) >= static_cast<int>(threshold); }

std::string_view levelColour(Level level) {
  switch (level) {
    case Level::kDebug: return "\033[35m";
    case Level::kInfo: return "\033[34m";
    case Level::kWarn: return "\033[33m";
    default: return "\033[31m";
  }
}

// Writes all of `data` to `fd`. The log file is opened with O_APPEND and a
// line goes out in one write(2), which the kernel appends to a regular file
// as one piece, so the lines of concurrent runs sharing the file stay whole.
// A short write (disk full) is continued, and only then can a line split.
util::Status writeFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return util::Error::FromErrno(errno, "write", "log file");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return util::Ok();
}

util::Status writeStream(std::FILE* f, std::string_view data) {
  errno = 0;
  const size_t n = std::fwrite(data.data(), 1, data.size(), f);
  if (n != data.size() || std::fflush(f) != 0) {
    const int err = errno != 0 ? errno : EIO;
    std::clearerr(f);
    return util::Error::FromErrno(err, "write", "standard error");
  }
  return util::Ok();
}

}  // namespace

// Up to three outputs: syslog and the log file take entries from the
// threshold up, standard error takes everything in debug mode only.
class Outputs {
 public:
  Outputs(std::string_view appName, bool debug, util::UniqueFd file, Options opts)
      : opts_(std::move(opts)),
        threshold_(debug ? Level::kDebug : Level::kInfo),
        stderrOn_(debug),
        file_(std::move(file)) {
    if (!opts_.now) {
      opts_.now = [] { return std::chrono::system_clock::now(); };
    }
    auto writer = std::make_unique<SyslogWriter>(opts_.syslogPaths, std::string(appName), opts_.syslogSendTimeout);
    if (util::Status st = writer->Connect(); st.ok()) {
      syslog_ = std::make_unique<SyslogCore>(std::move(writer));
    } else if (opts_.out != nullptr) {
      fmt::print(opts_.out, "[WARNING] Failed to connect to syslog. Logging only to stderr: {}\n", st.error());
      std::fflush(opts_.out);
    }
  }

  // Lowest level that any live output takes; none when no output is live.
  std::optional<Level> MinLevel() const {
    if (stderrOn_) {
      return Level::kDebug;
    }
    if (syslog_ != nullptr || file_.valid()) {
      return threshold_;
    }
    return std::nullopt;
  }

  void Write(Level level, std::string_view message) {
    const LocalTime t = ToLocalTime(opts_.now());
    std::string failures;
    const auto note = [&failures](const util::Status& st) {
      if (!st.ok()) {
        if (!failures.empty()) {
          failures += "; ";
        }
        failures += st.error().Message();
      }
    };

    if (syslog_ != nullptr && atLeast(level, threshold_)) {
      note(syslog_->Write(level, message, t));
    }
    if (stderrOn_ && opts_.err != nullptr) {
      note(writeStream(opts_.err, fmt::format("{}\t{}{}\033[0m\t{}\n", FormatLogTime(t), levelColour(level),
                                              LevelName(level), message)));
    }
    if (file_.valid() && atLeast(level, threshold_)) {
      std::string line = "{\"L\":";
      util::AppendJsonString(line, LevelName(level), util::JsonEscape::kPlain);
      line += ",\"T\":";
      util::AppendJsonString(line, FormatLogTime(t), util::JsonEscape::kPlain);
      line += ",\"M\":";
      util::AppendJsonString(line, message, util::JsonEscape::kPlain);
      line += "}\n";
      note(writeFd(file_.get(), line));
    }

    if (!failures.empty() && opts_.err != nullptr) {
      fmt::print(opts_.err, "{} write error: {}\n", FormatPreciseTime(t), failures);
      std::fflush(opts_.err);
    }
  }

  void CloseFile() { file_.reset(); }

  // The file is written with write(2) and has nothing buffered; it is not
  // fsynced, which would cost a disk flush on every login for a debugging aid.
  void Sync() {
    if (syslog_ != nullptr) {
      syslog_->Sync();
    }
    if (stderrOn_ && opts_.err != nullptr) {
      std::fflush(opts_.err);
    }
  }

 private:
  Options opts_;
  Level threshold_;
  std::unique_ptr<SyslogCore> syslog_;  // null when no daemon answered at start
  bool stderrOn_;
  util::UniqueFd file_;
};

SysLog::SysLog() = default;
SysLog::~SysLog() = default;

util::Result<util::UniqueFd> OpenLogFile(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) {
    return util::Error::FromErrno(errno, "open", path);
  }
  return fd;
}

void SysLog::Init(std::string_view appName, bool debug, util::UniqueFd file, Options opts) {
  SetMinLevel(kNothing);
  outputs_.reset();
  ::tzset();
  outputs_ = std::make_unique<Outputs>(appName, debug, std::move(file), std::move(opts));
  const std::optional<Level> min = outputs_->MinLevel();
  SetMinLevel(min.has_value() ? static_cast<int>(*min) : kNothing);
}

void SysLog::Sync() {
  if (outputs_ != nullptr) {
    outputs_->Sync();
  }
}

void SysLog::CloseFile() {
  if (outputs_ != nullptr) {
    outputs_->CloseFile();
  }
}

void SysLog::Write(Level level, std::string_view message) {
  if (outputs_ != nullptr) {
    outputs_->Write(level, message);
  }
}

}  // namespace korvid::log
