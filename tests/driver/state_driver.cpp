// A command-line driver over the state components for the end-to-end tests
// (cross-checks against an independent AES-GCM, full and read-only file
// systems) and the cache benchmark. State lives where BuildFileInfo puts it,
// so callers set mode=dev and a working directory of their own.
//
//   state_driver encrypt AGENT_ID < plaintext      -> Base64 text
//   state_driver decrypt AGENT_ID < text           -> plaintext
//   state_driver save ACCESS REFRESH EXPIRES_IN EXPIRES REFRESH_UNTIL
//   state_driver read                              -> the five fields and the plain flag
//   state_driver rotate ACCESS                     -> rewrite under the lock
//   state_driver agent                             -> the agent ID
//   state_driver cache-save USER FP TYPE TTL DENY OUTPUT
//   state_driver cache-get USER FP TYPE [N]        -> output, or "miss" (N lookups)
//   state_driver write-atomic PATH DURABLE CONTENT [N]
//
// Exit status 0 on success, 1 with the error on standard error otherwise.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "cache/cache.h"
#include "files/rwriter.h"
#include "files/statefile.h"
#include "storage/encryption.h"
#include "storage/storage.h"

namespace {

using namespace korvid;

class EmptyConfig final : public cache::Config {
 public:
  std::string AuthorizedKeysFile() const override { return ""; }
  std::string AuthorizedPrincipalsFile() const override { return ""; }
  std::string TrustedUserCAkeys() const override { return ""; }
};

class AgentProvider final : public storage::AgentIDProvider {
 public:
  explicit AgentProvider(agent::Agent& a) : agent_(a) {}
  util::Result<std::string> GetAgentId() override { return agent_.GetAgentId(); }

 private:
  agent::Agent& agent_;
};

std::string readStdin() {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void put(std::string_view s) { (void)!::write(1, s.data(), s.size()); }

int fail(const util::Error& e) {
  std::fprintf(stderr, "%s\n", e.Message().c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr, "usage: state_driver COMMAND ARGS (see the source)\n");
  return 2;
}

int64_t toInt(const char* s) { return std::strtoll(s, nullptr, 10); }

int run(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  const std::string_view cmd = argv[1];
  files::fileReadWriter plain;
  files::SecureFileReadWriter secure(plain);
  files::LockedFileReadWriter locked(secure);
  agent::Agent agent(plain);
  AgentProvider provider(agent);
  storage::Storage store(locked, provider);
  EmptyConfig cfg;
  cache::Cache cache(secure, cfg);

  if (cmd == "encrypt" && argc == 3) {
    auto text = storage::EncryptToken(readStdin(), argv[2]);
    if (!text) {
      return fail(text.error());
    }
    put(*text);
    return 0;
  }
  if (cmd == "decrypt" && argc == 3) {
    auto plainText = storage::DecryptToken(readStdin(), argv[2]);
    if (!plainText) {
      return fail(plainText.error());
    }
    put(plainText->view());
    return 0;
  }
  if (cmd == "save" && argc == 7) {
    const core::Secret s{argv[2], argv[3], toInt(argv[4]), toInt(argv[5]), toInt(argv[6])};
    auto st = store.Save(s);
    return st ? 0 : fail(st.error());
  }
  if (cmd == "read" && argc == 2) {
    auto got = store.ReadWithFormat();
    if (!got) {
      return fail(got.error());
    }
    const auto& s = got->Secret;
    put(s.AccessToken + "\n" + s.RefreshToken + "\n" + std::to_string(s.ExpiresIn) + "\n" + std::to_string(s.Expires) +
        "\n" + std::to_string(s.RefreshUntil) + "\n" + (got->IsPlain ? "plain" : "encrypted") + "\n");
    return 0;
  }
  if (cmd == "rotate" && argc == 3) {
    auto guard = store.TryLock();
    if (!guard) {
      return fail(guard.error());
    }
    auto got = (*guard)->ReadSecretLocked();
    if (!got) {
      (void)(*guard)->Unlock();
      return fail(got.error());
    }
    got->Secret.AccessToken = argv[2];
    auto st = (*guard)->WriteSecretLocked(got->Secret);
    (void)(*guard)->Unlock();
    return st ? 0 : fail(st.error());
  }
  if (cmd == "agent" && argc == 2) {
    auto id = agent.GetAgentId();
    if (!id) {
      return fail(id.error());
    }
    put(*id + "\n");
    return 0;
  }
  if (cmd == "cache-save" && argc == 8) {
    auto st = cache.Save(argv[2], argv[3], argv[4], core::AuthResult{std::string_view(argv[6]) == "1", argv[7]},
                         toInt(argv[5]));
    return st ? 0 : fail(st.error());
  }
  if (cmd == "cache-get" && (argc == 5 || argc == 6)) {
    const int64_t n = argc == 6 ? toInt(argv[5]) : 1;
    for (int64_t i = 1; i <= n; ++i) {
      auto got = cache.Get(argv[2], argv[3], argv[4]);
      if (!got) {
        if (util::Is(got.error(), cache::ErrCacheMiss)) {
          put("miss\n");
          return 0;
        }
        return fail(got.error());
      }
      if (i == n) {
        put(got->Output);
      }
    }
    return 0;
  }
  if (cmd == "write-atomic" && (argc == 5 || argc == 6)) {
    const int64_t n = argc == 6 ? toInt(argv[5]) : 1;
    for (int64_t i = 0; i < n; ++i) {
      if (auto st = files::WriteAtomic(argv[2], 0600, argv[4], std::string_view(argv[3]) == "1"); !st) {
        return fail(st.error());
      }
    }
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
