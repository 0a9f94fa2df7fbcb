// How the YAML file becomes flat, lower-cased, dotted keys.
//
// Plain scalars are typed the way the YAML 1.1 type repertoire (and Go's
// strconv with base 0) reads them, which is what configuration files
// written for this program expect: true/True/TRUE, 0x1F, 0o17, 0b101, a
// leading 0 as octal (030 is 24, unlike the YAML 1.2 core schema), 1_000,
// 1.5e3, .inf. Quoted and block scalars are always text. A null value counts
// as not written, so the key's default shows through.
//
// The same flat key can be written twice: nested ("a: {b: 1}") and dotted
// ("a.b: 2"). The spelling with more dots at the outermost level where the
// two differ wins, as a longest-prefix-first look-up into the nested
// mappings would decide. Merge keys ("<<: *defaults") are resolved before
// flattening.
//
// Aliases let a small file describe a huge or even cyclic tree, so both the
// nesting depth and the number of keys visited are bounded. A quoted scalar
// left open at the end of the file is an error here, although yaml-cpp lets
// it pass.

#include "config/yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "util/text.h"

namespace korvid::config {

namespace {

using util::Error;
using util::Status;

constexpr int kMaxDepth = 32;
constexpr size_t kMaxKeys = 10000;

// ---- Scalars ----

// The digit's value, or -1 when `c` is not a digit of `base`.
int digitValue(char c, int base) {
  int d = base;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  }
  return d < base ? d : -1;
}

// An integer with optional sign and a 0x / 0o / 0b / leading-0 (octal)
// prefix, as integer literals are written: its sign and magnitude, nullopt
// when it is not one or the magnitude overflows 64 bits.
struct Integer {
  bool negative;
  uint64_t magnitude;
};
std::optional<Integer> parsePrefixedInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) {
    return std::nullopt;
  }
  uint64_t mag = 0;
  for (const char c : s) {
    const int d = digitValue(c, base);
    if (d < 0) {
      return std::nullopt;
    }
    const auto digit = static_cast<uint64_t>(d);
    if (mag > (std::numeric_limits<uint64_t>::max() - digit) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    mag = mag * static_cast<uint64_t>(base) + digit;
  }
  return Integer{neg, mag};
}

// The integer as a value: signed when it fits, else a positive one above the
// signed range keeps its digits; nullopt for a negative one below the range.
std::optional<Value> integerValue(Integer i) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!i.negative) {
    if (i.magnitude <= kMax) {
      return Value::Int(static_cast<int64_t>(i.magnitude));
    }
    return Value{Value::Data(Value::BigUnsigned{i.magnitude})};
  }
  if (i.magnitude <= kMax) {
    return Value::Int(-static_cast<int64_t>(i.magnitude));
  }
  if (i.magnitude == kMax + 1) {
    return Value::Int(std::numeric_limits<int64_t>::min());
  }
  return std::nullopt;
}

bool allDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool looksLikeFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  const size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      exp.remove_prefix(1);
    }
    if (exp.empty() || !allDigits(exp)) {
      return false;
    }
  }
  const size_t dot = mant.find('.');
  if (dot == std::string_view::npos) {
    return !mant.empty() && allDigits(mant);
  }
  const std::string_view whole = mant.substr(0, dot);
  const std::string_view frac = mant.substr(dot + 1);
  if (!allDigits(whole) || !allDigits(frac)) {
    return false;
  }
  return whole.empty() ? !frac.empty() : true;
}

// Types a plain scalar; nullopt for a null.
std::optional<Value> resolvePlain(const std::string& s) {
  static const std::array<std::string_view, 3> kTrue = {"true", "True", "TRUE"};
  static const std::array<std::string_view, 3> kFalse = {"false", "False", "FALSE"};
  static const std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};
  static const std::array<std::string_view, 3> kNaN = {".nan", ".NaN", ".NAN"};
  static const std::array<std::string_view, 6> kPosInf = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static const std::array<std::string_view, 3> kNegInf = {"-.inf", "-.Inf", "-.INF"};
  const auto in = [&s](const auto& table) {
    for (const std::string_view t : table) {
      if (s == t) {
        return true;
      }
    }
    return false;
  };
  if (in(kNull)) {
    return std::nullopt;
  }
  if (in(kTrue)) {
    return Value::Bool(true);
  }
  if (in(kFalse)) {
    return Value::Bool(false);
  }
  if (in(kNaN)) {
    return Value::Float(std::numeric_limits<double>::quiet_NaN());
  }
  if (in(kPosInf)) {
    return Value::Float(std::numeric_limits<double>::infinity());
  }
  if (in(kNegInf)) {
    return Value::Float(-std::numeric_limits<double>::infinity());
  }
  if (std::string_view("+-.0123456789").find(s[0]) == std::string_view::npos) {
    return Value::String(s);
  }
  std::string plain;
  for (const char c : s) {
    if (c != '_') {
      plain += c;
    }
  }
  if (const auto i = parsePrefixedInt(plain)) {
    if (auto v = integerValue(*i)) {
      return v;
    }
  }
  if (looksLikeFloat(plain)) {
    const std::string_view num = plain[0] == '+' ? std::string_view(plain).substr(1) : std::string_view(plain);
    double f = 0;
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), f);
    if (ec == std::errc() && end == num.data() + num.size()) {
      return Value::Float(f);
    }
  }
  return Value::String(s);
}

// Types a scalar node by its tag: "?" plain, "!" quoted or block, else an
// explicit tag.
std::optional<Value> resolveScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    return Value::String(text);
  }
  if (tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
      tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
    return resolvePlain(text);
  }
  return Value::String(text);
}

// ---- Flattening ----

struct Entry {
  Value value;
  // Dots in the key written at each level; the larger rank wins a clash.
  std::vector<size_t> rank;
};
using FlatMap = std::map<std::string, Entry, std::less<>>;

Error parseError(std::string_view detail) { return Error(fmt::format("While parsing config: {}", detail)); }

void put(FlatMap& out, std::string key, Value value, const std::vector<size_t>& rank) {
  auto it = out.find(key);
  if (it == out.end()) {
    out.emplace(std::move(key), Entry{std::move(value), rank});
  } else if (rank >= it->second.rank) {
    it->second = Entry{std::move(value), rank};
  }
}

// A merge key is "<<" written plain; a quoted "<<" is an ordinary key.
bool isMergeKey(const YAML::Node& k) { return k.IsScalar() && k.Tag() == "?" && k.Scalar() == "<<"; }

using Entries = std::vector<std::pair<YAML::Node, YAML::Node>>;

// The mappings a merge key's value names: one mapping or a list of them.
Status mergeSources(const YAML::Node& v, std::vector<YAML::Node>& out) {
  if (v.IsMap()) {
    out.push_back(v);
    return util::Ok();
  }
  if (v.IsSequence()) {
    for (const YAML::Node& e : v) {
      if (!e.IsMap()) {
        return parseError(
            fmt::format("line {}: a merge key's list holds something other than a mapping", e.Mark().line + 1));
      }
      out.push_back(e);
    }
    return util::Ok();
  }
  return parseError(
      fmt::format("line {}: a merge key's value is not a mapping or a list of mappings", v.Mark().line + 1));
}

// The entries of `map` with its merge keys resolved as YAML defines them:
// the keys written in the mapping itself, then the keys of each merged
// mapping in the order listed that are not there yet (letter case ignored,
// as everywhere in the file). `count` bounds the work, since aliases can
// name the same mapping many times.
util::Result<Entries> entriesOf(const YAML::Node& map, int depth, size_t& count) {
  if (depth > kMaxDepth) {
    return parseError(fmt::format("mappings nested deeper than {} levels", kMaxDepth));
  }
  Entries out;
  std::set<std::string, std::less<>> have;
  std::vector<YAML::Node> sources;
  std::map<std::string, int, std::less<>> seen;
  for (const auto& kv : map) {
    if (++count > kMaxKeys) {
      return parseError(fmt::format("more than {} keys", kMaxKeys));
    }
    const YAML::Node& k = kv.first;
    if (isMergeKey(k)) {
      if (Status st = mergeSources(kv.second, sources); !st) {
        return st.error();
      }
      continue;
    }
    if (!k.IsScalar()) {
      continue;
    }
    const std::string& raw = k.Scalar();
    const int line = k.Mark().line + 1;
    if (const auto [it, fresh] = seen.emplace(raw, line); !fresh) {
      return parseError(
          fmt::format("line {}: mapping key {} already defined at line {}", line, util::Quote(raw), it->second));
    }
    have.insert(util::ToLower(raw));
    out.emplace_back(k, kv.second);
  }
  for (const YAML::Node& src : sources) {
    util::Result<Entries> merged = entriesOf(src, depth + 1, count);
    if (!merged) {
      return merged.error();
    }
    for (auto& [k, v] : *merged) {
      if (have.insert(util::ToLower(k.Scalar())).second) {
        out.emplace_back(std::move(k), std::move(v));
      }
    }
  }
  return out;
}

Status flatten(const YAML::Node& map, const std::string& prefix, std::vector<size_t>& rank, int depth, size_t& count,
               FlatMap& out) {
  util::Result<Entries> entries = entriesOf(map, depth, count);
  if (!entries) {
    return entries.error();
  }
  for (const auto& [k, v] : *entries) {
    const std::string lower = util::ToLower(k.Scalar());
    const std::string key = prefix.empty() ? lower : prefix + "." + lower;
    rank.push_back(static_cast<size_t>(std::count(lower.begin(), lower.end(), '.')));
    Status st;
    if (v.IsMap()) {
      put(out, key, Value{Value::Data(Value::Composite{})}, rank);
      st = flatten(v, key, rank, depth + 1, count, out);
    } else if (v.IsSequence()) {
      put(out, key, Value{Value::Data(Value::Composite{})}, rank);
    } else if (v.IsScalar()) {
      if (auto val = resolveScalar(v)) {
        put(out, key, std::move(*val), rank);
      }
    }
    rank.pop_back();
    if (!st) {
      return st;
    }
  }
  return util::Ok();
}

// yaml-cpp accepts a quoted scalar that is still open when the input ends
// after a line break, taking the rest of the file as its text. This pass
// finds the opening quote of every quoted scalar and requires its closing
// one. Positions are byte offsets, valid for UTF-8 input only.
class UnclosedQuoteFinder : public YAML::EventHandler {
 public:
  explicit UnclosedQuoteFinder(std::string_view src) : src_(src) {}

  // Where the first unclosed quoted scalar starts, if any.
  const std::optional<YAML::Mark>& unclosed() const { return unclosed_; }

  void OnScalar(const YAML::Mark& mark, const std::string& /*tag*/, YAML::anchor_t /*anchor*/,
                const std::string& /*value*/) override {
    if (unclosed_ || mark.pos < 0) {
      return;
    }
    size_t i = skipProperties(static_cast<size_t>(mark.pos));
    if (i >= src_.size() || (src_[i] != '\'' && src_[i] != '"')) {
      return;
    }
    if (!closed(i)) {
      unclosed_ = mark;
    }
  }
  void OnDocumentStart(const YAML::Mark& /*mark*/) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& /*mark*/, YAML::anchor_t /*anchor*/) override {}
  void OnAlias(const YAML::Mark& /*mark*/, YAML::anchor_t /*anchor*/) override {}
  void OnSequenceStart(const YAML::Mark& /*mark*/, const std::string& /*tag*/, YAML::anchor_t /*anchor*/,
                       YAML::EmitterStyle::value /*style*/) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& /*mark*/, const std::string& /*tag*/, YAML::anchor_t /*anchor*/,
                  YAML::EmitterStyle::value /*style*/) override {}
  void OnMapEnd() override {}

 private:
  // A node's mark is at its first property (tag, anchor) when it has any.
  size_t skipProperties(size_t i) const {
    while (i < src_.size() && (src_[i] == '!' || src_[i] == '&')) {
      while (i < src_.size() && src_[i] != ' ' && src_[i] != '\t' && src_[i] != '\n' && src_[i] != '\r') {
        ++i;
      }
      while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\n' || src_[i] == '\r')) {
        ++i;
      }
    }
    return i;
  }

  bool closed(size_t open) const {
    const char q = src_[open];
    for (size_t i = open + 1; i < src_.size(); ++i) {
      if (q == '"' && src_[i] == '\\') {
        ++i;
      } else if (src_[i] == q) {
        if (q == '\'' && i + 1 < src_.size() && src_[i + 1] == '\'') {
          ++i;
        } else {
          return true;
        }
      }
    }
    return false;
  }

  std::string_view src_;
  std::optional<YAML::Mark> unclosed_;
};

bool isUtf8Input(std::string_view content) {
  return content.find('\0') == std::string_view::npos && !content.starts_with("\xFE\xFF") &&
         !content.starts_with("\xFF\xFE");
}

}  // namespace

util::Result<ValueMap> ParseYaml(std::string_view content) {
  FlatMap flat;
  if (content.starts_with("\xEF\xBB\xBF")) {
    content.remove_prefix(3);
  }
  try {
    const std::string text(content);
    if (isUtf8Input(content)) {
      std::istringstream in(text);
      YAML::Parser parser(in);
      UnclosedQuoteFinder finder(content);
      parser.HandleNextDocument(finder);
      if (const auto& m = finder.unclosed()) {
        return parseError(fmt::format("line {}, column {}: quoted text not closed before the end of the file",
                                      m->line + 1, m->column + 1));
      }
    }
    const YAML::Node root = YAML::Load(text);
    if (root.IsNull()) {
      return ValueMap{};
    }
    if (!root.IsMap()) {
      return parseError(fmt::format("line {}: the top level is not a mapping of keys", root.Mark().line + 1));
    }
    std::vector<size_t> rank;
    size_t count = 0;
    if (Status st = flatten(root, "", rank, 1, count, flat); !st) {
      return st.error();
    }
  } catch (const YAML::Exception& e) {
    return parseError(e.what());
  } catch (const std::exception& e) {
    return parseError(e.what());
  }
  ValueMap values;
  for (auto& [key, entry] : flat) {
    values.emplace(key, std::move(entry.value));
  }
  return values;
}

}  // namespace korvid::config
