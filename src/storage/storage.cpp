/*
 * Turns the host's grant into file content and back, and gives three routes to the grant file.
 * secretJson writes the grant as JSON into a buffer that is wiped when released, encodeSecret
 * encrypts that text under the agent ID, and decodeSecret decrypts and parses it, falling back to
 * parsing the bytes as plain JSON. Storage asks its provider for the agent ID on each call and
 * reads, writes or locks the file through the shared reader-writer. A locked session is handed out
 * as a secretLock, which keeps the lock, agent ID and random source so that its reads and writes
 * use the same encoding.
 */
#include "storage/storage.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "files/state_errors.h"
#include "util/text.h"

namespace korvid::storage {

namespace {

// Reads and writes go through the held lock, not the reader-writer, and use the agent ID fixed
// when the guard was made.
class secretLock final : public LockGuard {
 public:
  secretLock(files::FileLock lock, std::string agentID, RandomSource random)
      : lock_(std::move(lock)), agentID_(std::move(agentID)), random_(std::move(random)) {}

  util::Result<ReadSecret> ReadSecretLocked() override {
    auto data = lock_.ReadLocked();
    if (!data) {
      return data.error();
    }
    return decodeSecret(*data, agentID_);
  }
  util::Status RemoveLocked() override { return lock_.RemoveLocked(); }
  util::Status Unlock() override { return lock_.Unlock(); }
  util::Status WriteSecretLocked(const core::Secret& secret) override {
    auto content = encodeSecret(secret, agentID_, random_);
    if (!content) {
      return content.error();
    }
    return lock_.WriteAtomicLocked(*content);
  }

 private:
  files::FileLock lock_;
  std::string agentID_;
  RandomSource random_;
};

// Matches a member name as the plain form was read by older installations:
// exact first, otherwise ignoring ASCII letter case.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, by adding 32 to reach the lower-case letter; every other byte,
    // including non-ASCII ones, must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

files::FileInfo buildFileInfo() { return files::BuildFileInfo(".korvidhelper_secret"); }

SecretBuffer secretJson(const core::Secret& s) {
  std::string out;
  // Room for the worst escaping, so the text is never reallocated and no
  // unwiped copy of it is left behind.
  out.reserve(128 + 6 * (s.AccessToken.size() + s.RefreshToken.size()));
  out += "{\"access_token\":";
  util::AppendJsonString(out, s.AccessToken, util::JsonEscape::kHtmlSafe);
  out += ",\"refresh_token\":";
  util::AppendJsonString(out, s.RefreshToken, util::JsonEscape::kHtmlSafe);
  // std::to_string gives the plain decimal form, so an ExpiresIn of 3600 becomes "expires_in":3600
  // and the numbers need no escaping.
  out += ",\"expires_in\":" + std::to_string(s.ExpiresIn);
  out += ",\"expires\":" + std::to_string(s.Expires);
  out += ",\"refresh_until\":" + std::to_string(s.RefreshUntil);
  out += '}';
  // The copy into the buffer must come before the wipe below. The wipe zeroes the string's whole
  // capacity, not only its length, so no byte of the JSON stays in the freed heap block.
  SecretBuffer buf = SecretBuffer::CopyOf(out);
  secureZero(std::span<char>(out.data(), out.capacity()));
  return buf;
}

util::Result<core::Secret> parseSecretJson(std::string_view json) {
  try {
    const auto doc = nlohmann::json::parse(json);
    if (!doc.is_object()) {
      return util::Error(std::string("cannot read a grant from a JSON ") + doc.type_name());
    }
    core::Secret s;
    struct Member {
      std::string_view name;
      std::string* text;
      int64_t* number;
    };
    const Member members[] = {
        {"access_token", &s.AccessToken, nullptr},   {"refresh_token", &s.RefreshToken, nullptr},
        {"expires_in", nullptr, &s.ExpiresIn},       {"expires", nullptr, &s.Expires},
        {"refresh_until", nullptr, &s.RefreshUntil},
    };
    // Each of the five members is looked up on its own. When there is no exact name, the scan
    // keeps the last key that matches ignoring case, so if both "Expires" and "EXPIRES" are
    // present, whichever comes later in the object's iteration order is taken.
    for (const auto& m : members) {
      // An exact name wins over one that differs in letter case.
      auto it = doc.find(std::string(m.name));
      if (it == doc.end()) {
        for (auto j = doc.begin(); j != doc.end(); ++j) {
          if (sameName(j.key(), m.name)) {
            it = j;
          }
        }
      }
      // An absent or null member leaves the field at the default of core::Secret, with no error.
      if (it == doc.end() || it->is_null()) {
        continue;
      }
      if (m.text != nullptr) {
        if (!it->is_string()) {
          return util::Error(fmt::format("member \"{}\" is a {}, not a string", m.name, it->type_name()));
        }
        *m.text = it->get<std::string>();
      } else if (it->is_number_integer() && !it->is_number_unsigned()) {
        *m.number = it->get<int64_t>();
      } else if (it->is_number_unsigned() && it->get<uint64_t>() <= std::numeric_limits<int64_t>::max()) {
        *m.number = static_cast<int64_t>(it->get<uint64_t>());
      } else {
        // Non-negative JSON integers are held as unsigned, so 3600 takes the cast branch above and
        // -5 the signed branch. A value of 1.5, or 9223372036854775808 (one past the int64
        // maximum), ends here.
        return util::Error(fmt::format("member \"{}\" is not a 64-bit integer", m.name));
      }
    }
    return s;
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes the bytes it last read, which in a
    // damaged grant file are pieces of tokens; the position is enough.
    return util::Error(fmt::format("malformed JSON at byte {}", e.byte));
  } catch (const nlohmann::json::exception& e) {
    // parse_error is caught first because it is itself a json::exception; any other library
    // exception keeps its own text.
    return util::Error(e.what());
  }
}

util::Result<std::string> encodeSecret(const core::Secret& secret, std::string_view agentID,
                                       const RandomSource& random) {
  // Building the text cannot fail, so there is no "marshal secret" error.
  const SecretBuffer json = secretJson(secret);
  // The plaintext exists only in the SecretBuffer, which is wiped when this function returns; only
  // the sealed text is returned.
  auto sealed = EncryptToken(json.view(), agentID, random);
  if (!sealed) {
    return util::Wrap(sealed.error(), "encrypt token");
  }
  return sealed;
}

util::Result<ReadSecret> decodeSecret(std::string_view data, std::string_view agentID) {
  // Decryption is tried first. If it fails, its error is dropped and the same bytes are parsed as
  // plain JSON, so an encrypted file that cannot be decrypted is reported with the plain-JSON
  // parse error.
  if (auto plain = DecryptToken(data, agentID); plain) {
    auto secret = parseSecretJson(plain->view());
    // Once decryption has succeeded, a parse failure is final and the plain form is not tried.
    if (!secret) {
      return util::Wrap(secret.error(), "parse decrypted token");
    }
    return ReadSecret{std::move(*secret), false};
  }
  auto secret = parseSecretJson(data);
  if (!secret) {
    return util::Wrap(secret.error(), "invalid secret format (not encrypted or valid JSON)");
  }
  return ReadSecret{std::move(*secret), true};
}

Storage::Storage(FileReadWiter& readWriter, AgentIDProvider& agentProvider, RandomSource random)
    : readWriter_(readWriter), agentProvider_(agentProvider), random_(std::move(random)) {}

util::Result<ReadSecret> Storage::ReadWithFormat() {
  auto data = readWriter_.ReadFile(buildFileInfo());
  if (!data) {
    // Only the excessive-permission case gets advice, and the wrapped error still tests as that
    // sentinel for callers.
    if (util::Is(data.error(), files::ErrExcessivePerms)) {
      return util::Wrap(data.error(),
                        "the OAuth grant is not trusted due to excessive permissions. Authenticate to get a new grant");
    }
    return data.error();
  }
  auto agentID = agentProvider_.GetAgentId();
  if (!agentID) {
    return util::Wrap(agentID.error(), "get agent ID");
  }
  return decodeSecret(*data, *agentID);
}

util::Result<core::Secret> Storage::Read() {
  auto got = ReadWithFormat();
  if (!got) {
    return got.error();
  }
  // Drops the IsPlain flag, so callers of Read cannot tell that the grant is still stored as plain
  // JSON.
  return std::move(got->Secret);
}

util::Status Storage::Save(const core::Secret& secret) {
  // The agent ID is obtained before the file is touched, so a failure here leaves the grant file
  // as it was.
  auto agentID = agentProvider_.GetAgentId();
  if (!agentID) {
    return util::Wrap(agentID.error(), "get agent ID");
  }
  auto content = encodeSecret(secret, *agentID, random_);
  if (!content) {
    return content.error();
  }
  return readWriter_.WriteFile(buildFileInfo(), *content);
}

util::Result<std::unique_ptr<LockGuard>> Storage::TryLock() {
  // Because the agent ID is fetched before the lock is taken, a failure here never leaves the lock
  // held.
  auto agentID = agentProvider_.GetAgentId();
  if (!agentID) {
    return util::Wrap(agentID.error(), "get agent ID");
  }
  auto lock = readWriter_.TryLock(buildFileInfo());
  if (!lock) {
    return lock.error();
  }
  // The explicit conversion to the base pointer is needed because Result's constructor takes
  // exactly unique_ptr<LockGuard>; the guard gets its own copy of the random source.
  return std::unique_ptr<LockGuard>(std::make_unique<secretLock>(std::move(*lock), std::move(*agentID), random_));
}

}  // namespace korvid::storage
