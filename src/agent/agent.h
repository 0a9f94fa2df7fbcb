#pragma once

// The host's agent ID: a random UUID created on first use and kept in the
// state directory. The server knows the host by it and the secret store
// derives its key from it, so it must not change once made: concurrent
// first runs create it exclusively and all adopt the one that won.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "files/fileinfo.h"
#include "files/rwriter.h"
#include "util/error.h"

namespace korvid::agent {

// What the agent needs from a reader-writer: whole-file reads and the
// exclusive create.
using FileReadWriter = files::CreatingFileReadWriter;

class Agent {
 public:
  // Fills its argument with cryptographically strong random bytes.
  using RandomSource = std::function<util::Status(std::span<uint8_t>)>;

  // `random` defaults to getrandom(2).
  explicit Agent(FileReadWriter& readWriter, RandomSource random = {});

  // The agent ID, read afresh from ".korvidid" (white space around it
  // ignored); created when the file is missing. Errors: the read or write
  // failure unwrapped, "invalid agent ID file format" when the trimmed
  // content is not 36 bytes long.
  util::Result<std::string> GetAgentId();

 private:
  util::Result<std::string> writeNewId();
  util::Result<std::string> readId(const files::FileInfo& fi);
  util::Result<std::string> getNewAgentId();
  static files::FileInfo buildFileInfo();

  FileReadWriter& readWriter_;
  RandomSource random_;
};

// The canonical text of a version-4 UUID made from 16 random bytes (the
// version and variant bits are set here).
std::string FormatUuidV4(std::array<uint8_t, 16> bytes);

}  // namespace korvid::agent
