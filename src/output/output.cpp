/*
 * Chooses and prints the authorized_keys entries for one login. localData keeps the four lists
 * that Init stores and hands out filtered copies according to Cfg, a reference that must outlive
 * it. Output::ProcessKeys picks which of those getters to use from the certificate flag and
 * principal matching. BuildOutput and WriteOutput then turn the chosen entries into text, both
 * through appendAuthKeyEntry, with buffers sized by entrySize.
 */
#include "output/output.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.h"

namespace korvid::output {
namespace {

// The match is exact and case-sensitive, so "None" or " none" counts as a real value.
bool isNone(const std::string& value) { return value == "none"; }

// Only leading and trailing line feeds are removed. Inner ones stay in the text.
std::string_view trimLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == '\n') {
    s.remove_suffix(1);
  }
  return s;
}

// "{[opt opt] name}" for each entry, inside square brackets.
std::string formatPrincipals(const std::vector<core::PrincipalEntry>& ps) {
  std::vector<std::string> items;
  items.reserve(ps.size());
  for (const auto& p : ps) {
    // In fmt, "{{" and "}}" are literal braces around the formatted option list and the name.
    items.push_back(fmt::format("{{{} {}}}", util::FormatList(p.Options), p.Name));
  }
  return util::FormatList(items);
}

// Appends the entry's line (without line end) to `out`; the same text as
// buildAuthKeyEntry, without a string per line.
void appendAuthKeyEntry(std::string& out, const core::KeyEntry& key) {
  // Options are joined by commas with no blanks, and one blank separates them from the key only
  // when there is at least one option.
  for (size_t i = 0; i < key.Options.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    out += key.Options[i];
  }
  if (!key.Options.empty()) {
    out += ' ';
  }
  out += trimLineFeeds(key.PublicKey);
  if (!key.Comment.empty()) {
    out += ' ';
    out += trimLineFeeds(key.Comment);
  }
}

// An upper bound of the entry's line length, line end included.
size_t entrySize(const core::KeyEntry& key) {
  // Each option adds 1 for its comma or the blank after it, and each fixed +1 covers a blank or
  // the line feed. Options ["a","bc"] with a 10-byte key and a 3-byte comment give 10+1+3+1+3+2 =
  // 20, exactly "a,bc key comment\n". Trimmed line feeds only make the real line shorter.
  size_t n = key.PublicKey.size() + 1 + key.Comment.size() + 1;
  for (const auto& o : key.Options) {
    n += o.size() + 1;
  }
  return n;
}

}  // namespace

namespace detail {

std::vector<core::KeyEntry> localData::GetAuthKeys() const {
  // With AuthorizedKeysFile "none" the file keys are dropped but the input keys stay.
  const bool files = !isNone(Cfg.AuthorizedKeysFile());
  std::vector<core::KeyEntry> out;
  out.reserve((files ? FileAuthKeys.size() : 0) + InputAuthKeys.size());
  if (files) {
    out.insert(out.end(), FileAuthKeys.begin(), FileAuthKeys.end());
  }
  out.insert(out.end(), InputAuthKeys.begin(), InputAuthKeys.end());
  return out;
}

std::vector<core::KeyEntry> localData::GetStoredKeys() const {
  std::vector<core::KeyEntry> out;
  // Ignores Cfg entirely, unlike the other getters.
  out.reserve(FileAuthKeys.size() + AuthCAKeys.size() + InputAuthKeys.size());
  out.insert(out.end(), FileAuthKeys.begin(), FileAuthKeys.end());
  out.insert(out.end(), AuthCAKeys.begin(), AuthCAKeys.end());
  out.insert(out.end(), InputAuthKeys.begin(), InputAuthKeys.end());
  return out;
}

std::vector<core::KeyEntry> localData::GetAuthCAKeys(const core::PrincipalEntry* principal) const {
  if (isNone(Cfg.TrustedUserCAkeys())) {
    return {};
  }
  return convertCAKeyToAuthKey(principal, AuthCAKeys);
}

std::vector<core::KeyEntry> localData::GetAllKeys(const core::PrincipalEntry* principal) const {
  // Copies of the authorized keys come first, then the converted CA entries are moved in after
  // them.
  std::vector<core::KeyEntry> out = GetAuthKeys();
  std::vector<core::KeyEntry> ca = GetAuthCAKeys(principal);
  out.insert(out.end(), std::make_move_iterator(ca.begin()), std::make_move_iterator(ca.end()));
  return out;
}

std::vector<core::PrincipalEntry> localData::GetAuthPrincipals() const {
  if (IsAuthPrincipalsFileNone()) {
    return {};
  }
  // Returns a copy, so callers cannot change the stored list.
  return AuthPrincipals;
}

void localData::Init(std::vector<core::KeyEntry> inputAuthKeys, std::vector<core::KeyEntry> fileAuthKeys,
                     std::vector<core::KeyEntry> authCAKeys, std::vector<core::PrincipalEntry> authPrincipals) {
  InputAuthKeys = std::move(inputAuthKeys);
  FileAuthKeys = std::move(fileAuthKeys);
  AuthCAKeys = std::move(authCAKeys);
  AuthPrincipals = std::move(authPrincipals);
}

bool localData::IsAuthPrincipalsFileNone() const { return isNone(Cfg.AuthorizedPrincipalsFile()); }

std::vector<std::string> getOptionsForPrincipal(const core::PrincipalEntry* principal) {
  std::vector<std::string> out;
  // A null principal or an empty name gives no options, so a CA entry then carries only
  // cert-authority.
  if (principal == nullptr || principal->Name.empty()) {
    return out;
  }
  out.push_back(fmt::format("principals=\"{}\"", principal->Name));
  for (const auto& o : principal->Options) {
    // Principal options ["cert-authority","principals=x","no-pty"] with Name "alice" give
    // ["principals=\"alice\"","no-pty"]. cert-authority is added by the caller, and principals= is
    // replaced by the name.
    if (o != "cert-authority" && !o.starts_with("principals=")) {
      out.push_back(o);
    }
  }
  return out;
}

std::vector<core::KeyEntry> convertCAKeyToAuthKey(const core::PrincipalEntry* principal,
                                                  const std::vector<core::KeyEntry>& keys) {
  std::vector<core::KeyEntry> out;
  for (const auto& k : keys) {
    // Non-CA keys are passed over and do not end the list.
    if (!k.IsCAKey) {
      continue;
    }
    if (!k.Options.empty()) {
      break;  // a CA key with options of its own ends the list, as in sshd's own reading
    }
    // Each field is copied unchanged except Options, which start with cert-authority followed by
    // the principal's options.
    core::KeyEntry e;
    e.FileInfo = k.FileInfo;
    e.Options.push_back("cert-authority");
    for (auto& o : getOptionsForPrincipal(principal)) {
      e.Options.push_back(std::move(o));
    }
    e.PublicKey = k.PublicKey;
    e.Comment = k.Comment;
    e.IsCAKey = k.IsCAKey;
    e.Index = k.Index;
    out.push_back(std::move(e));
  }
  return out;
}

std::string buildAuthKeyEntry(const core::KeyEntry& key) {
  // Without a public key there is no line at all, not even options or a comment.
  if (key.PublicKey.empty()) {
    return {};
  }
  std::string line;
  appendAuthKeyEntry(line, key);
  return line;
}

}  // namespace detail

Output::Output(const Config& cfg, log::Logger& log) : data_(std::make_unique<detail::localData>(cfg)), log_(log) {}

Output::Output(std::unique_ptr<LocalDataProvider> data, log::Logger& log) : data_(std::move(data)), log_(log) {}

std::vector<core::KeyEntry> Output::ProcessKeys(bool isCert, const std::vector<std::string>& certPrincipals) const {
  // A plain key, a certificate with no principals, or no usable CA keys all fall back to the
  // authorized keys. GetAuthCAKeys(nullptr) is called here only to test for emptiness.
  if (!isCert || certPrincipals.empty() || data_->GetAuthCAKeys(nullptr).empty()) {
    return data_->GetAuthKeys();
  }
  if (data_->IsAuthPrincipalsFileNone()) {
    // With no principals file, the CA entries carry no principals= option.
    return data_->GetAllKeys(nullptr);
  }
  const std::vector<core::PrincipalEntry> principals = data_->GetAuthPrincipals();
  if (principals.empty()) {
    log_.Warnf("No authorized principals are configured for the account, proceed with authorized_keys only.");
    return data_->GetAuthKeys();
  }
  // The check skips building both lists as strings when debug output is off.
  if (log_.Enabled(log::Level::kDebug)) {
    log_.Debugf("Certificate principals: {}", util::FormatList(certPrincipals));
    log_.Debugf("Authorized principals: {}", formatPrincipals(principals));
  }
  // The first authorized principal in stored order that equals any certificate principal wins, and
  // its options go on every CA entry.
  for (const auto& p : principals) {
    for (const auto& c : certPrincipals) {
      if (p.Name == c) {
        log_.Debugf("Certificate principal {} matches authorized principals.", p.Name);
        return data_->GetAllKeys(&p);
      }
    }
  }
  log_.Warnf("Certificate principals do not match any authorized principals.");
  // No match gives an empty list, without even the authorized_keys entries.
  return {};
}

std::string BuildOutput(const std::vector<core::KeyEntry>& keys) {
  // One buffer of the final size: a growing one would be copied, and for a
  // large account each copy is fresh pages touched on every login.
  size_t size = 0;
  for (const auto& k : keys) {
    size += entrySize(k);
  }
  std::string out;
  out.reserve(size);
  for (const auto& k : keys) {
    const size_t before = out.size();
    if (!k.PublicKey.empty()) {
      appendAuthKeyEntry(out, k);
    }
    // A public key of line feeds only gives no line.
    if (out.size() != before) {
      out += '\n';
    }
  }
  return out;
}

bool WriteOutput(const std::vector<core::KeyEntry>& keys, size_t chunk,
                 const std::function<bool(std::string_view)>& sink) {
  // No bigger than the whole text: most accounts have a few keys, and a
  // buffer of the full piece size would move the heap's top for nothing.
  size_t total = 0;
  for (const auto& k : keys) {
    total += entrySize(k);
  }
  std::string piece;
  // With a chunk of 65536 and a total of 800, only 800 bytes are reserved.
  piece.reserve(std::min(chunk, total));
  for (const auto& k : keys) {
    if (k.PublicKey.empty()) {
      continue;
    }
    const size_t before = piece.size();
    appendAuthKeyEntry(piece, k);
    if (piece.size() != before) {
      piece += '\n';
    }
    // A piece is handed over once it reaches chunk, so it can overrun by its last line. With a
    // chunk of 100 and 60-byte lines, the first piece holds 120 bytes.
    if (piece.size() >= chunk) {
      if (!sink(piece)) {
        return false;
      }
      piece.clear();
    }
  }
  // The leftover tail is passed only if non-empty, and sink's answer becomes the result.
  return piece.empty() || sink(piece);
}

}  // namespace korvid::output
