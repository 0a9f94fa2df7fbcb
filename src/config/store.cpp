// How the YAML file becomes flat, lower-cased, dotted keys.
//
// Plain scalars are typed the way a YAML 1.2 core-schema decoder types them
// (true/True/TRUE, 0x1F, 0o17, 0777, 1_000, 1.5e3, .inf, ...); quoted and
// block scalars are always text. A null value counts as not written, so the
// key's default shows through.
//
// The same flat key can be written twice: nested ("a: {b: 1}") and dotted
// ("a.b: 2"). The spelling with more dots at the outermost level where the
// two differ wins, as a longest-prefix-first look-up into the nested
// mappings would decide.
//
// Aliases let a small file describe a huge or even cyclic tree, so both the
// nesting depth and the number of keys are bounded. A quoted scalar left open
// at the end of the file is an error here, although yaml-cpp lets it pass.

#include "config/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "util/text.h"

namespace korvid::config {

namespace {

using util::Error;
using util::Status;

constexpr std::array<std::string_view, 12> kExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini",
};

constexpr size_t kMaxFileBytes = 16u << 20;
constexpr int kMaxDepth = 32;
constexpr size_t kMaxKeys = 10000;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool isFileNotDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

util::Result<std::string> readWholeFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in place of the file must not stall a login.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return Error::FromErrno(errno, "open", path);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        break;
      }
      return Error::FromErrno(errno, "read", path);
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxFileBytes) {
      return Error::FromErrno(EFBIG, "read", path);
    }
  }
  return out;
}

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
    return Value{Value::Kind::kInt, std::to_string(i.magnitude)};
  }
  if (i.magnitude <= kMax) {
    return Value::Int(-static_cast<int64_t>(i.magnitude));
  }
  if (i.magnitude == kMax + 1) {
    return Value::Int(std::numeric_limits<int64_t>::min());
  }
  return std::nullopt;
}

// A decimal whole number with an optional sign and nothing else.
std::optional<int64_t> parseDecimalInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') {
      return std::nullopt;
    }
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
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

std::string floatText(double f) {
  if (std::isnan(f)) {
    return "NaN";
  }
  if (std::isinf(f)) {
    return f > 0 ? "+Inf" : "-Inf";
  }
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) {
    return fmt::format("{}", f);
  }
  return std::string(buf, end);
}

Value floatValue(double f) { return Value{Value::Kind::kFloat, floatText(f)}; }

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
    return floatValue(std::numeric_limits<double>::quiet_NaN());
  }
  if (in(kPosInf)) {
    return floatValue(std::numeric_limits<double>::infinity());
  }
  if (in(kNegInf)) {
    return floatValue(-std::numeric_limits<double>::infinity());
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
      return floatValue(f);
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

Status flatten(const YAML::Node& map, const std::string& prefix, std::vector<size_t>& rank, int depth, size_t& count,
               FlatMap& out) {
  if (depth > kMaxDepth) {
    return parseError(fmt::format("mappings nested deeper than {} levels", kMaxDepth));
  }
  std::map<std::string, int, std::less<>> seen;
  for (const auto& kv : map) {
    const YAML::Node& k = kv.first;
    const YAML::Node& v = kv.second;
    if (!k.IsScalar()) {
      continue;
    }
    const std::string& raw = k.Scalar();
    const int line = k.Mark().line + 1;
    if (const auto [it, fresh] = seen.emplace(raw, line); !fresh) {
      return parseError(
          fmt::format("line {}: mapping key {} already defined at line {}", line, util::Quote(raw), it->second));
    }
    if (++count > kMaxKeys) {
      return parseError(fmt::format("more than {} keys", kMaxKeys));
    }
    const std::string lower = util::ToLower(raw);
    const std::string key = prefix.empty() ? lower : prefix + "." + lower;
    rank.push_back(static_cast<size_t>(std::count(lower.begin(), lower.end(), '.')));
    Status st;
    if (v.IsMap()) {
      put(out, key, Value{Value::Kind::kOther, ""}, rank);
      st = flatten(v, key, rank, depth + 1, count, out);
    } else if (v.IsSequence()) {
      put(out, key, Value{Value::Kind::kOther, ""}, rank);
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

util::Result<std::map<std::string, Value, std::less<>>> parseYaml(std::string_view content) {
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
      return std::map<std::string, Value, std::less<>>{};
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
  std::map<std::string, Value, std::less<>> values;
  for (auto& [key, entry] : flat) {
    values.emplace(key, std::move(entry.value));
  }
  return values;
}

std::string realGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::string workingDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

bool isShellSpecial(char c) { return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos; }

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a "$" at the start of `s` and how many bytes it
// spans; an empty name with a non-zero width is bad syntax, eaten whole.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') {
      return {s.substr(1, 1), 3};
    }
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) {
          return {{}, 2};
        }
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};
  }
  if (isShellSpecial(s[0])) {
    return {s.substr(0, 1), 1};
  }
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) {
    ++i;
  }
  return {s.substr(0, i), i};
}

std::string expandEnv(std::string_view s, const GetenvFunc& getenv) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out += s[i++];
      continue;
    }
    const auto [name, width] = shellName(s.substr(i + 1));
    if (name.empty() && width == 0) {
      out += '$';
    } else if (!name.empty()) {
      out += getenv(std::string(name));
    }
    i += 1 + width;
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const std::string_view part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t j = 0; j < parts.size(); ++j) {
    if (j > 0) {
      out += '/';
    }
    out += parts[j];
  }
  return out.empty() ? "." : out;
}

std::string ExpandConfigPath(std::string_view dir, const GetenvFunc& getenv, std::string_view cwd) {
  if (dir.empty()) {
    return {};
  }
  std::string path;
  if (dir == "$HOME" || dir.starts_with("$HOME/")) {
    path = getenv("HOME");
    path += dir.substr(5);
  } else {
    path = dir;
  }
  path = expandEnv(path, getenv);
  if (!path.starts_with('/')) {
    if (cwd.empty()) {
      return {};
    }
    path = std::string(cwd) + "/" + path;
  }
  return CleanPath(path);
}

void Store::SetConfigName(std::string name) { name_ = std::move(name); }

void Store::SetConfigType(std::string type) { type_ = std::move(type); }

void Store::AddConfigPath(std::string_view dir) {
  if (dir.empty()) {
    return;
  }
  std::string abs = ExpandConfigPath(dir, realGetenv, workingDirectory());
  if (abs.empty()) {
    return;
  }
  for (const std::string& p : paths_) {
    if (p == abs) {
      return;
    }
  }
  paths_.push_back(std::move(abs));
}

void Store::SetDefault(std::string_view key, Value value) {
  defaults_.insert_or_assign(util::ToLower(key), std::move(value));
}

void Store::SetFlag(std::string_view key, std::string value) {
  flags_.insert_or_assign(util::ToLower(key), Value::String(std::move(value)));
}

util::Status Store::ReadInConfig() {
  std::string found;
  for (const std::string& dir : paths_) {
    for (const std::string_view ext : kExtensions) {
      std::string candidate = CleanPath(fmt::format("{}/{}.{}", dir, name_, ext));
      if (isFileNotDirectory(candidate)) {
        found = std::move(candidate);
        break;
      }
    }
    if (found.empty() && !type_.empty()) {
      std::string candidate = CleanPath(fmt::format("{}/{}", dir, name_));
      if (isFileNotDirectory(candidate)) {
        found = std::move(candidate);
      }
    }
    if (!found.empty()) {
      break;
    }
  }
  if (found.empty()) {
    return Error(
        fmt::format("Config File {} Not Found in {}", util::Quote(name_), util::Quote(util::FormatList(paths_))));
  }
  if (type_ != "yaml" && type_ != "yml") {
    return Error(fmt::format("Unsupported Config Type {}", util::Quote(type_)));
  }
  auto content = readWholeFile(found);
  if (!content) {
    return content.error();
  }
  if (Status st = ReadConfig(*content); !st) {
    return st;
  }
  used_ = std::move(found);
  return util::Ok();
}

util::Status Store::ReadConfig(std::string_view content) {
  auto values = parseYaml(content);
  if (!values) {
    return values.error();
  }
  file_ = std::move(*values);
  return util::Ok();
}

const Value* Store::find(std::string_view key) const {
  const std::string lower = util::ToLower(key);
  for (const auto* layer : {&flags_, &file_, &defaults_}) {
    if (const auto it = layer->find(lower); it != layer->end()) {
      return &it->second;
    }
  }
  return nullptr;
}

std::string Store::GetString(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->kind == Value::Kind::kNull || v->kind == Value::Kind::kOther) {
    return {};
  }
  return v->text;
}

bool Store::GetBool(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) {
    return false;
  }
  switch (v->kind) {
    case Value::Kind::kBool:
    case Value::Kind::kString: {
      static const std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
      for (const std::string_view t : kTrue) {
        if (v->text == t) {
          return true;
        }
      }
      return false;
    }
    case Value::Kind::kInt:
      return v->text != "0";
    case Value::Kind::kFloat: {
      const double f = std::strtod(v->text.c_str(), nullptr);
      return !(f == 0);
    }
    case Value::Kind::kNull:
    case Value::Kind::kOther:
      return false;
  }
  return false;
}

int64_t Store::GetInt(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) {
    return 0;
  }
  switch (v->kind) {
    case Value::Kind::kInt:
    case Value::Kind::kString:
      return parseDecimalInt(v->text).value_or(0);
    case Value::Kind::kFloat: {
      const double f = std::strtod(v->text.c_str(), nullptr);
      // The range check keeps the conversion defined; NaN fails it too.
      if (!(f > -9223372036854775808.0 && f < 9223372036854775808.0)) {
        return 0;
      }
      return static_cast<int64_t>(f);
    }
    case Value::Kind::kBool:
    case Value::Kind::kNull:
    case Value::Kind::kOther:
      return 0;
  }
  return 0;
}

}  // namespace korvid::config
