#include "agent/agent.h"

#include <cerrno>

#include "files/random.h"
#include "files/statefile.h"
#include "util/text.h"

namespace korvid::agent {

namespace {
constexpr size_t kIdLength = 36;
}  // namespace

Agent::Agent(FileReadWriter& readWriter, RandomSource random)
    : readWriter_(readWriter), random_(random ? std::move(random) : RandomSource(files::CryptoRandom)) {}

files::FileInfo Agent::buildFileInfo() { return files::BuildFileInfo(".korvidid"); }

std::string FormatUuidV4(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kIdLength);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

util::Result<std::string> Agent::getNewAgentId() {
  std::array<uint8_t, 16> bytes{};
  if (auto st = random_(bytes); !st) {
    return util::Wrap(st.error(), "generate agent ID");
  }
  return FormatUuidV4(bytes);
}

util::Result<std::string> Agent::readId(const files::FileInfo& fi) {
  auto content = readWriter_.ReadFile(fi);
  if (!content) {
    return content.error();
  }
  const std::string_view id = util::TrimSpace(*content);
  if (id.size() != kIdLength) {
    return util::Error("invalid agent ID file format");
  }
  return std::string(id);
}

util::Result<std::string> Agent::writeNewId() {
  auto id = getNewAgentId();
  if (!id) {
    return id.error();
  }
  const files::FileInfo fi = buildFileInfo();
  // The ID is the first state any run writes (authorize before enrolment,
  // and enrolment itself), so a fresh host would otherwise never get past
  // it: the state directory is made here when it is missing.
  if (auto st = files::EnsureParent(fi.Name); !st) {
    return st.error();
  }
  if (auto st = readWriter_.CreateFile(fi, *id); !st) {
    if (st.error().Errno() == EEXIST) {
      // Another process created it first: every process uses that one.
      return readId(fi);
    }
    return st.error();
  }
  return id;
}

util::Result<std::string> Agent::GetAgentId() {
  auto id = readId(buildFileInfo());
  if (!id && util::Is(id.error(), util::ErrNotExist)) {
    return writeNewId();
  }
  return id;
}

}  // namespace korvid::agent
