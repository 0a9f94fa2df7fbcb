/*
 * Turns the sshd file settings into key and principal lists for one account. Each public method
 * reads a config value, expands its path templates with detail::expandPath, reads the file through
 * the SecureFileReader with the home and numeric user ID, and hands the bytes to the crypto
 * parsers. Keys are then stamped with their file's path, modification time and mode through a
 * status query on SafePathOs. Read failures are sorted by classify into missing, rejected and
 * other, and are logged instead of returned. Authorized keys and CA files that fail to parse are
 * logged and skipped, while an empty, unparsable or entry-less principals file becomes an error.
 */
#include "files/checker.h"

#include <fmt/format.h>

#include <charconv>

#include "crypto/authkeys.h"
#include "util/path.h"
#include "util/text.h"

namespace korvid::files {
namespace {

// Replaces every `token` in `s`; the inserted text is not scanned again.
std::string replaceAll(std::string_view s, std::string_view token, std::string_view with) {
  std::string out;
  size_t pos = 0;
  // Each match appends the text before it and then `with`, and the search resumes just past the
  // token in `s`. For example, "a%ub%u" with "%u" and "x" gives "axbx".
  for (size_t at; (at = s.find(token, pos)) != std::string_view::npos; pos = at + token.size()) {
    out.append(s.substr(pos, at - pos));
    out.append(with);
  }
  // Whatever follows the last match, or all of `s` when there is none, is added here.
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Only these six ASCII blanks separate fields, so "  a\tb  " splits into "a" and "b", and
  // blank-only input gives no fields.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) {
      ++i;
    }
    const size_t start = i;
    while (i < s.size() && !blank(s[i])) {
      ++i;
    }
    // Leading or trailing blanks would otherwise produce an empty field at the end of the input.
    if (i > start) {
      out.emplace_back(s.substr(start, i - start));
    }
  }
  return out;
}

// The three ways a read can fail, each with its own log line.
enum class ReadFailure { kMissing, kRejected, kOther };
// Not-found is tested first, so an error that matches both kinds is reported as missing.
ReadFailure classify(const util::Error& err) {
  if (util::Is(err, util::ErrNotExist)) {
    return ReadFailure::kMissing;
  }
  if (util::Is(err, ErrSecurityViolation)) {
    return ReadFailure::kRejected;
  }
  return ReadFailure::kOther;
}

// Matches a substring of the message text only, not an error identity.
bool contains(const util::Error& err, std::string_view text) { return err.Message().find(text) != std::string::npos; }

}  // namespace

namespace detail {

// Example with u "svc" and h "/home/svc": ".ssh/%u_keys" becomes ".ssh/svc_keys", which is
// relative and stays inside its start, so the result is "/home/svc/.ssh/svc_keys".
std::string expandPath(std::string_view path, std::string_view uId, std::string_view u, std::string_view h) {
  std::string p = replaceAll(path, "%u", u);
  p = replaceAll(p, "%h", h);
  p = replaceAll(p, "%U", uId);
  // Empty and absolute results are returned without cleaning.
  if (p.empty() || p[0] == '/') {
    return p;
  }
  const std::string cleaned = util::CleanPath(p);
  // A template such as "../x" would leave the start directory, so it is returned uncleaned and
  // unjoined.
  if (cleaned == ".." || cleaned.starts_with("../")) {
    return p;
  }
  // Without a home there is nothing to join to, so the cleaned relative path is returned.
  if (h.empty()) {
    return cleaned;
  }
  // The uncleaned `p` is joined to `h` and the whole path is cleaned once.
  return util::CleanPath(fmt::format("{}/{}", h, p));
}

util::Result<int64_t> parseUserId(std::string_view text) {
  std::string_view digits = text;
  // A single leading "+" is allowed and stripped. from_chars would reject it, but it still accepts
  // a leading "-".
  const bool plus = !digits.empty() && digits[0] == '+';
  if (plus) {
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // This is checked before the generic test, so a number too large for int64 gets its own message
  // instead of "invalid syntax".
  if (ec == std::errc::result_out_of_range) {
    return util::Error(fmt::format("parsing {}: value out of range", util::Quote(text)));
  }
  // "+-7" fails the sign test, "12a" fails the end test, and "" or "+" fails the empty or ec test.
  // "+42" gives 42 and "-7" gives -7.
  if (digits.empty() || (plus && digits[0] == '-') || ec != std::errc() || end != digits.data() + digits.size()) {
    return util::Error(fmt::format("parsing {}: invalid syntax", util::Quote(text)));
  }
  return v;
}

util::Result<std::vector<core::KeyEntry>> extractAuthorizedKeys(std::string_view fileBytes, const std::string& path,
                                                                log::Logger& log, SafePathOs& os) {
  // Whitespace-only content counts as empty and is reported with the path.
  const std::string_view content = util::TrimSpace(fileBytes);
  if (content.empty()) {
    return util::Error(fmt::format("the file is empty: {}", path));
  }
  auto keys = crypto::GetAllKeysWithLogger(content, &log);
  if (!keys) {
    // The parser's "no valid key found" message is recognised by its text and replaced with a
    // per-file message. Any other failure is wrapped so its cause stays reachable.
    if (contains(keys.error(), "no valid key found")) {
      return util::Error(fmt::format("the file {} does not contain a valid public key", path));
    }
    return util::Error::Wrapped(fmt::format("failed to parse keys from file {}: {}", path, keys.error().Message()),
                                keys.error());
  }
  // The status query runs only after a successful parse. Its failure is returned unchanged.
  auto st = os.Stat(path);
  if (!st) {
    return st.error();
  }
  // The time is in milliseconds: tv_sec 5 and tv_nsec 250000000 give 5*1000 + 250 = 5250.
  const core::FileInfo origin{
      path,
      static_cast<int64_t>(st->st_mtim.tv_sec) * 1000 + static_cast<int64_t>(st->st_mtim.tv_nsec) / 1000000,
      core::ModeString(st->st_mode),
  };
  for (auto& k : *keys) {
    k.FileInfo = origin;
  }
  return keys;
}

}  // namespace detail

util::Result<std::vector<core::KeyEntry>> AuthorizeFileChecker::GetAuthKeys(const std::string& userId,
                                                                            const std::string& user,
                                                                            const std::string& home) {
  // An empty setting falls back to the two default files.
  std::string value = cfg_.AuthorizedKeysFile();
  if (value.empty()) {
    log_.Debugf("AuthorizedKeysFile value is not set, using default");
    value = std::string(kDefaultAuthorizedKeysFile);
  }
  const std::vector<std::string> templates = splitFields(value);
  // The user ID is parsed before the "none" scan, so a bad ID is an error even when the setting is
  // "none".
  auto uid = detail::parseUserId(userId);
  if (!uid) {
    return util::Error(fmt::format("failed to convert user id {}: {}", userId, uid.error().Message()));
  }
  // "none" anywhere in the list disables every template, including those listed before it.
  for (const auto& t : templates) {
    if (t == "none") {
      log_.Debugf("AuthorizedKeysFile value is set to none, not using user keys");
      return std::vector<core::KeyEntry>{};
    }
  }
  std::vector<core::KeyEntry> all;
  for (const auto& t : templates) {
    log_.Debugf("Expanding AuthorizedKeysFile value \"{}\"", t);
    const std::string path = detail::expandPath(t, userId, user, home);
    log_.Debugf("Expanded AuthorizedKeysFile value: \"{}\"", path);
    log_.Debugf("Reading file: {}", path);
    // Every template is read with the same home and numeric user ID. A failure skips only that
    // file.
    auto content = sfr_.ReadFile({path, home, *uid, false});
    if (!content) {
      switch (classify(content.error())) {
        case ReadFailure::kMissing: log_.Warnf("AuthorizedKeysFile file does not exist: {}", path); break;
        case ReadFailure::kRejected:
          log_.Warnf("AuthorizedKeysFile {} rejected: insecure ownership or permissions ({})", path,
                     content.error().Message());
          break;
        case ReadFailure::kOther:
          log_.Errorf("Failed to read AuthorizedKeysFile {}: {}", path, content.error().Message());
          break;
      }
      // The file is skipped after logging. If every file fails, the result is an empty list with
      // no error.
      continue;
    }
    auto keys = detail::extractAuthorizedKeys(*content, path, log_, os_);
    if (!keys) {
      log_.Errorf("Failed to parse keys from AuthorizedKeysFile file {}: {}", path, keys.error().Message());
      continue;
    }
    log_.Debugf("{} keys found in {}", keys->size(), path);
    // The first file's vector is moved in whole. Later files are appended with move iterators,
    // which keeps template order and then line order.
    if (all.empty()) {
      all = std::move(*keys);
    } else {
      all.insert(all.end(), std::make_move_iterator(keys->begin()), std::make_move_iterator(keys->end()));
    }
  }
  return all;
}

util::Result<std::vector<core::KeyEntry>> AuthorizeFileChecker::GetTrustedUserCAkeys() {
  const std::string value = cfg_.TrustedUserCAkeys();
  // "none" and an empty value both mean no CA file.
  if (value.empty() || value == "none") {
    log_.Debugf("TrustedUserCAkeys value is not set, not using CA keys");
    return std::vector<core::KeyEntry>{};
  }
  log_.Debugf("Reading file: {}", value);
  // The CA path is used without template expansion, and it is read with no home and user ID 0.
  auto content = sfr_.ReadFile({value, "", 0, true});
  if (!content) {
    switch (classify(content.error())) {
      case ReadFailure::kMissing: log_.Warnf("TrustedUserCAkeys file does not exist: {}", value); break;
      case ReadFailure::kRejected:
        log_.Warnf("TrustedUserCAkeys {} rejected: insecure ownership or permissions ({})", value,
                   content.error().Message());
        break;
      case ReadFailure::kOther:
        log_.Errorf("Failed to read TrustedUserCAkeys {}: {}", value, content.error().Message());
        break;
    }
    // Every read or parse failure here ends in an empty list, never an error.
    return std::vector<core::KeyEntry>{};
  }
  auto keys = detail::extractAuthorizedKeys(*content, value, log_, os_);
  if (!keys) {
    log_.Warnf("Failed to parse TrustedUserCAkeys file {}: {}", value, keys.error().Message());
    return std::vector<core::KeyEntry>{};
  }
  log_.Debugf("{} CA keys found in {}", keys->size(), value);
  // The flag is set only after a successful parse, so each returned key is marked.
  for (auto& k : *keys) {
    k.IsCAKey = true;
  }
  return keys;
}

util::Result<std::vector<core::PrincipalEntry>> AuthorizeFileChecker::GetAuthorizedPrincipals(const std::string& userId,
                                                                                              const std::string& user,
                                                                                              const std::string& home) {
  const std::string value = cfg_.AuthorizedPrincipalsFile();
  // An empty value and "none" both mean no principals file, with no error.
  if (value.empty() || value == "none") {
    log_.Debugf("AuthorizedPrincipalsFile value is not set, not using a principals file");
    return std::vector<core::PrincipalEntry>{};
  }
  log_.Debugf("Expanding AuthorizedPrincipalsFile value \"{}\"", value);
  const std::string path = detail::expandPath(value, userId, user, home);
  log_.Debugf("Expanded AuthorizedPrincipalsFile value: \"{}\"", path);
  log_.Debugf("Reading AuthorizedPrincipalsFile file: {}", path);
  // Here the user ID is parsed after expansion, but still before any read.
  auto uid = detail::parseUserId(userId);
  if (!uid) {
    return util::Error(fmt::format("failed to convert user id {}: {}", userId, uid.error().Message()));
  }
  auto content = sfr_.ReadFile({path, home, *uid, false});
  if (!content) {
    switch (classify(content.error())) {
      case ReadFailure::kMissing: log_.Warnf("AuthorizedPrincipalsFile file does not exist: {}", path); break;
      case ReadFailure::kRejected:
        log_.Warnf("AuthorizedPrincipalsFile {} rejected: insecure ownership or permissions ({})", path,
                   content.error().Message());
        break;
      case ReadFailure::kOther:
        log_.Errorf("Failed to read AuthorizedPrincipalsFile file {}: {}", path, content.error().Message());
        break;
    }
    // A read failure gives an empty list, unlike the content errors below.
    return std::vector<core::PrincipalEntry>{};
  }
  // An existing file with whitespace-only content is an error, whereas a missing file is not.
  const std::string_view trimmed = util::TrimSpace(*content);
  if (trimmed.empty()) {
    return util::Error(fmt::format("the file is empty: {}", path));
  }
  auto entries = crypto::ParseAuthorizedPrincipals(trimmed);
  if (!entries) {
    return util::Error::Wrapped(fmt::format("failed to parse file {}: {}", path, entries.error().Message()),
                                entries.error());
  }
  // A file that parses but yields no entries is also reported as an error.
  if (entries->empty()) {
    return util::Error(fmt::format("no principals found in the specified file: {}", path));
  }
  log_.Debugf("{} principals found in {}", entries->size(), path);
  return entries;
}

}  // namespace korvid::files
