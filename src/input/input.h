#pragma once

// authorized_keys lines that the caller hands in on standard input.

#include <string>
#include <vector>

#include "core/records.h"
#include "log/logger.h"
#include "util/error.h"

namespace korvid::input {

// Standard input as the command sees it.
class Stdin {
 public:
  virtual ~Stdin() = default;
  virtual bool IsTerminal() = 0;
  // Everything up to end of file.
  virtual util::Result<std::string> ReadAll() = 0;
};

// A descriptor the process already has (0 by default); not closed here.
class FdStdin final : public Stdin {
 public:
  explicit FdStdin(int fd = 0) : fd_(fd) {}
  bool IsTerminal() override;
  util::Result<std::string> ReadAll() override;

 private:
  int fd_;
};

class Input {
 public:
  Input(log::Logger& log, Stdin& in) : log_(log), in_(in) {}

  // The valid keys on standard input, each with IsInputKey set; nothing (and
  // no read) when standard input is a terminal; nothing when it holds only
  // white space. Input without a valid key is an error.
  util::Result<std::vector<core::KeyEntry>> GetAuthKeys();

 private:
  log::Logger& log_;
  Stdin& in_;
};

}  // namespace korvid::input
