/*
 * Turns authorized_keys text and authorized principals text into entry lists, one line at a time
 * through the line splitter in authkeys.h. Key lines share one KeyLineParser for the whole input.
 * Principal lines are cut at their last unquoted blank, and splitOptions splits the options part.
 */
#include "crypto/authkeys.h"

#include <algorithm>

#include "crypto/keys.h"
#include "util/text.h"

namespace korvid::crypto {

util::Result<std::vector<core::KeyEntry>> GetAllKeysWithLogger(std::string_view in, log::Logger* log) {
  std::vector<core::KeyEntry> keys;
  if (in.empty()) {
    return keys;
  }
  // Room for every line that could hold a key (the shortest key line is
  // about 80 bytes), so the list is not moved while it grows.
  const size_t lines = static_cast<size_t>(std::count(in.begin(), in.end(), '\n')) + 1;
  // For 1000 bytes in 3 lines this reserves min(3, 1000 / 80 + 1 = 13) = 3 entries.
  keys.reserve(std::min(lines, in.size() / 80 + 1));
  int lineNo = 0;
  // Created once outside the callback, so its decode buffers are reused from line to line.
  KeyLineParser parser;
  const util::Status read = detail::forEachLine(in, [&](std::string_view raw) {
    // Counted before the blank check, so a warning names the line's position in the input, with
    // blank lines counted.
    ++lineNo;
    const std::string_view line = util::TrimSpace(raw);
    if (line.empty()) {
      return;
    }
    auto parsed = parser.Parse(line);
    if (!parsed) {
      if (log != nullptr) {
        log->Warnf("Skipping invalid line {} in authorized_keys: '{}'", lineNo, parsed.error().Message());
      }
      return;
    }
    core::KeyEntry& k = keys.emplace_back();
    k.Options = std::move(parsed->Options);
    k.PublicKey = std::move(parsed->PublicKey);
    k.Comment = std::move(parsed->Comment);
    // Index counts valid keys only: when the second line is invalid, the third line's key gets
    // Index 1.
    k.Index = static_cast<int>(keys.size() - 1);
  });
  // A line that is too long discards every key already collected.
  if (!read) {
    return util::Wrap(read.error(), "error reading authorized_keys content");
  }
  if (keys.empty()) {
    return util::Error("no valid key found");
  }
  return keys;
}

util::Result<std::vector<core::PrincipalEntry>> ParseAuthorizedPrincipals(std::string_view data) {
  std::vector<core::PrincipalEntry> out;
  const util::Status read = detail::forEachLine(data, [&](std::string_view raw) {
    const std::string_view line = util::TrimSpace(raw);
    if (line.empty() || line[0] == '#') {
      return;
    }
    bool quoted = false;
    // Only a space counts here, not a tab. For `from="a b" alice`, the blank inside the quotes is
    // ignored and the name becomes alice.
    size_t lastSpace = std::string_view::npos;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else if (line[i] == ' ' && !quoted) {
        lastSpace = i;
      }
    }
    core::PrincipalEntry e;
    if (lastSpace == std::string_view::npos) {
      e.Name = std::string(line);
    } else {
      e.Name = std::string(util::TrimSpace(line.substr(lastSpace + 1)));
      const std::string_view opts = util::TrimSpace(line.substr(0, lastSpace));
      if (!opts.empty()) {
        e.Options = detail::splitOptions(opts);
      }
    }
    if (!e.Name.empty()) {
      out.push_back(std::move(e));
    }
  });
  if (!read) {
    return read.error();
  }
  return out;
}

namespace detail {

std::vector<std::string> splitOptions(std::string_view s) {
  std::vector<std::string> out;
  bool quoted = false;
  size_t start = 0;
  const auto finish = [&](size_t end) {
    const std::string_view piece = util::TrimSpace(s.substr(start, end - start));
    if (!piece.empty()) {
      out.emplace_back(piece);
    }
    // On the final call end is s.size(), so start moves one past the end, but it is never read
    // again.
    start = end + 1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == ',' && !quoted) {
      finish(i);
    }
  }
  finish(s.size());
  return out;
}

}  // namespace detail
}  // namespace korvid::crypto
