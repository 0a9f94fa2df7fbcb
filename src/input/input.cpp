#include "input/input.h"

#include <unistd.h>

#include <cerrno>

#include "crypto/authkeys.h"
#include "util/text.h"

namespace korvid::input {

bool FdStdin::IsTerminal() { return ::isatty(fd_) == 1; }

util::Result<std::string> FdStdin::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return util::Error::FromErrno(errno, "read", "standard input");
    }
    if (n == 0) {
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

util::Result<std::vector<core::KeyEntry>> Input::GetAuthKeys() {
  if (in_.IsTerminal()) {
    log_.Debugf("Standard input is a terminal, skipping input keys");
    return std::vector<core::KeyEntry>{};
  }
  auto data = in_.ReadAll();
  if (!data) {
    return util::Error::Wrapped("failed to read from input " + data.error().Message(), data.error());
  }
  const std::string_view text = util::TrimSpace(*data);
  if (text.empty()) {
    log_.Debugf("No input provided");
    return std::vector<core::KeyEntry>{};
  }
  auto keys = crypto::GetAllKeysWithLogger(text, &log_);
  if (!keys) {
    if (keys.error().Message().find("no valid key found") != std::string::npos) {
      return util::Error("input does not contain a valid public key");
    }
    return util::Error::Wrapped("failed to parse keys from input " + keys.error().Message(), keys.error());
  }
  for (auto& k : *keys) {
    k.IsInputKey = true;
  }
  log_.Debugf("{} keys found in standard input", keys->size());
  return keys;
}

}  // namespace korvid::input
