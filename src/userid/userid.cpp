/*
 * Looks up accounts by reading the passwd file whole, capped at 64 MiB, and scanning it line by
 * line. Each line is split into seven colon-separated fields, and the first entry the caller's
 * predicate accepts is returned. Resolve builds on this to turn a user name into its numeric ID
 * text through a replaceable lookup.
 */
#include "userid/userid.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "util/file.h"
#include "util/text.h"

namespace korvid::userid {
namespace {

// Far beyond any real passwd file; a runaway one cannot exhaust memory.
constexpr size_t kMaxPasswdFile = 64 * 1024 * 1024;

// name:password:uid:gid:gecos:home:shell; anything else is not an entry.
std::optional<Account> parseLine(std::string_view line) {
  std::string_view f[7];
  // Only the first six colons split the line, so the shell field keeps any later colons. A line
  // with fewer than six colons, such as a blank line, is skipped.
  for (int i = 0; i < 6; ++i) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    f[i] = line.substr(0, colon);
    line.remove_prefix(colon + 1);
  }
  f[6] = line;
  if (f[0].empty() || f[0][0] == '+' || f[0][0] == '-') {
    return std::nullopt;  // NIS compatibility entries name no local account
  }
  // Field 1, the password, is not kept.
  return Account{std::string(f[0]), std::string(f[2]), std::string(f[3]),
                 std::string(f[4]), std::string(f[5]), std::string(f[6])};
}

template <typename Match>
util::Result<Account> find(const std::string& passwdFile, Match&& match, const std::string& notFound) {
  auto content = util::ReadWholeFile(passwdFile, kMaxPasswdFile);
  if (!content) {
    return content.error();
  }
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A last line with no newline is taken whole and ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // The first matching line wins, so of two entries with the same name or ID, the earlier one is
    // returned.
    if (auto acct = parseLine(line); acct && match(*acct)) {
      return *acct;
    }
  }
  return util::Error(notFound);
}

}  // namespace

util::Result<Account> LookupName(std::string_view name, const std::string& passwdFile) {
  return find(
      passwdFile, [&](const Account& a) { return a.Name == name; }, fmt::format("unknown user {}", name));
}

util::Result<Account> LookupUid(uid_t uid, const std::string& passwdFile) {
  // IDs are compared as text, so uid 0 matches a field of "0" but not "00".
  const std::string want = std::to_string(uid);
  return find(
      passwdFile, [&](const Account& a) { return a.Uid == want; }, fmt::format("unknown userid {}", uid));
}

util::Result<std::string> Resolve(std::string_view userName, const LookupFunc& lookup) {
  if (util::TrimSpace(userName).empty()) {
    return util::Error("cannot look up the user id: no username was provided");
  }
  auto acct = lookup(userName);
  if (!acct) {
    // The lookup error stays as the cause, so Is() still finds, for example, ErrNotExist from a
    // missing passwd file.
    return util::Error::Wrapped(
        fmt::format("failed to look up the user id of user {}: {}", util::Quote(userName), acct.error().Message()),
        acct.error());
  }
  // An entry such as "bob:x::0::/:" parses with an empty UID field, which is refused here.
  if (acct->Uid.empty()) {
    return util::Error(fmt::format("the operating system returned no user id for user {}", util::Quote(userName)));
  }
  return acct->Uid;
}

util::Result<std::string> Resolve(std::string_view userName) {
  return Resolve(userName, [](std::string_view name) { return LookupName(name); });
}

}  // namespace korvid::userid
