#pragma once

// The host's OAuth grant, stored encrypted (storage/encryption.h) in
// ".korvidhelper_secret". Three ways in: an unlocked read on every login, an
// unlocked save at enrolment, and a lock guard through which one process at
// a time rewrites or removes the grant. A grant that an older installation
// stored as plain JSON is still read, and reported so that it is rotated.

#include <memory>
#include <string>
#include <string_view>

#include "core/records.h"
#include "files/fileinfo.h"
#include "files/lock.h"
#include "files/rwriter.h"
#include "storage/encryption.h"
#include "storage/secret_buffer.h"
#include "util/error.h"

namespace korvid::storage {

// Where the store reads, writes and locks.
using FileReadWiter = files::LockingFileReadWiter;

// Gives the host's agent ID.
class AgentIDProvider {
 public:
  virtual ~AgentIDProvider() = default;
  virtual util::Result<std::string> GetAgentId() = 0;
};

// A grant as read, and whether the file held it as plain JSON.
struct ReadSecret {
  core::Secret Secret{};
  bool IsPlain = false;
};

// The grant under the exclusive lock; valid until Unlock.
class LockGuard {
 public:
  virtual ~LockGuard() = default;
  // The grant, without a permission test; a missing file is the system's
  // not-found error, unwrapped.
  virtual util::Result<ReadSecret> ReadSecretLocked() = 0;
  // Removes the grant file (see files::FileLock::RemoveLocked).
  virtual util::Status RemoveLocked() = 0;
  // Releases the lock.
  virtual util::Status Unlock() = 0;
  // Replaces the grant atomically, encrypted with fresh salt and nonce.
  virtual util::Status WriteSecretLocked(const core::Secret& secret) = 0;
};

class Storage {
 public:
  // `random` defaults to getrandom(2).
  Storage(FileReadWiter& readWriter, AgentIDProvider& agentProvider, RandomSource random = {});

  // The grant and whether it was stored as plain JSON. The file is read
  // (through the permission test) before the agent ID is asked for, so a
  // host without a grant never gets an agent ID from here.
  util::Result<ReadSecret> ReadWithFormat();
  util::Result<core::Secret> Read();
  // Stores the grant encrypted (the state directory must exist).
  util::Status Save(const core::Secret& secret);
  // The exclusive lock on the grant; ErrBusy, unwrapped, when held elsewhere.
  util::Result<std::unique_ptr<LockGuard>> TryLock();

 private:
  FileReadWiter& readWriter_;
  AgentIDProvider& agentProvider_;
  RandomSource random_;
};

// The file content for `secret`: its compact JSON, encrypted.
util::Result<std::string> encodeSecret(const core::Secret& secret, std::string_view agentID,
                                       const RandomSource& random = {});
// The grant in `data`: decrypted, or else taken as plain JSON (IsPlain set).
util::Result<ReadSecret> decodeSecret(std::string_view data, std::string_view agentID);
// The compact JSON text of `secret` with the members "access_token",
// "refresh_token", "expires_in", "expires", "refresh_until".
SecretBuffer secretJson(const core::Secret& secret);
// Parses that JSON text; member names in any letter case, unknown members
// ignored, missing ones left empty.
util::Result<core::Secret> parseSecretJson(std::string_view json);
// The grant file ".korvidhelper_secret" in the state directory.
files::FileInfo buildFileInfo();

}  // namespace korvid::storage
