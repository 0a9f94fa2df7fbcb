#include "input/input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "crypto/authkeys.h"
#include "util/text.h"

namespace korvid::input {

namespace {
constexpr size_t kChunk = 4096;
}  // namespace

bool FdStdin::IsTerminal() { return ::isatty(fd_) == 1; }

util::Result<std::string> FdStdin::ReadAll() {
  // Straight into the result: a large buffer on the stack would be probed
  // page by page (stack-clash protection), a fault per page on every login,
  // even when sshd gives nothing on standard input.
  std::string out;
  size_t used = 0;
  for (;;) {
    if (out.size() - used < kChunk) {
      out.resize(std::max(out.size() * 2, kChunk));
    }
    const ssize_t n = ::read(fd_, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return util::Error::FromErrno(errno, "read", "standard input");
    }
    if (n == 0) {
      out.resize(used);
      return out;
    }
    used += static_cast<size_t>(n);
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
