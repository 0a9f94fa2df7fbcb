#pragma once

// Account look-ups in the passwd file. The release binary is static and has
// no NSS modules to load, so the file is read directly.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvid::userid {

inline constexpr const char* kPasswdFile = "/etc/passwd";

// One passwd entry.
struct Account {
  std::string Name{};
  std::string Uid{};
  std::string Gid{};
  // The whole GECOS field.
  std::string Gecos{};
  std::string Home{};
  std::string Shell{};

  // The display name: the GECOS field up to its first comma.
  std::string DisplayName() const { return Gecos.substr(0, Gecos.find(',')); }
};

// The entry named exactly `name`; "unknown user NAME" when there is none.
util::Result<Account> LookupName(std::string_view name, const std::string& passwdFile = kPasswdFile);
// The first entry with user ID `uid`; "unknown userid N" when there is none.
util::Result<Account> LookupUid(uid_t uid, const std::string& passwdFile = kPasswdFile);

using LookupFunc = std::function<util::Result<Account>(std::string_view)>;

// The numeric user ID (text, unchanged) of `userName`, looked up exactly as
// passed; only the emptiness test trims.
util::Result<std::string> Resolve(std::string_view userName, const LookupFunc& lookup);
// The same through the passwd file.
util::Result<std::string> Resolve(std::string_view userName);

}  // namespace korvid::userid
