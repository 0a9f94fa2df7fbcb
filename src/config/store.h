#pragma once

// The process-wide configuration store: defaults, the values of one YAML
// file and the command-line flags bound to keys. Keys are matched without
// regard to letter case; a dotted key names nested mappings. A value is
// converted to the kind the reader asks for when it was written as another
// kind.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvid::config {

// One configuration value together with the kind it was written as, so that
// readers can convert it the way the configuration rules say.
struct Value {
  // kOther: a mapping or a sequence, which reads as the zero value of any kind.
  enum class Kind { kNull, kString, kBool, kInt, kFloat, kOther };
  Kind kind = Kind::kNull;
  // The value's text form, which a text key reads: a string as written,
  // "true"/"false", an integer in decimal, a float in plain decimal notation
  // ("+Inf", "-Inf", "NaN" for the special values).
  std::string text;

  static Value String(std::string s) { return {Kind::kString, std::move(s)}; }
  static Value Bool(bool b) { return {Kind::kBool, b ? "true" : "false"}; }
  static Value Int(int64_t i) { return {Kind::kInt, std::to_string(i)}; }
};

class Store {
 public:
  // Base name of the configuration file, without extension ("config").
  void SetConfigName(std::string name);
  // The content type; only "yaml" (or "yml") is understood, and the file is
  // parsed as YAML whatever its extension.
  void SetConfigType(std::string type);
  // Adds a directory to search. A leading "$HOME" and $NAME / ${NAME}
  // references are expanded from the environment and a relative path is made
  // absolute and cleaned. An empty text adds nothing, nor does a directory
  // already in the list.
  void AddConfigPath(std::string_view dir);

  // Installs the default of `key`.
  void SetDefault(std::string_view key, Value value);
  // Records the value of a bound flag that was given on the command line,
  // as its text ("true"/"false" for a boolean flag); it takes precedence
  // over the file and the default.
  void SetFlag(std::string_view key, std::string value);

  // Finds the file (base name plus the first existing extension, in the
  // loader's order, else the bare base name) in the search directories and
  // reads it as YAML. Errors: "Config File \"config\" Not Found in
  // \"[dirs]\"", the operating system's read error, or "While parsing
  // config: <parser message>" (then no value of the file is kept).
  util::Status ReadInConfig();
  // Replaces the file's values with those of the YAML text `content`. On a
  // parse error ("While parsing config: ...") the previous values stay.
  util::Status ReadConfig(std::string_view content);
  // Path of the file that ReadInConfig read successfully, or empty.
  const std::string& ConfigFileUsed() const { return used_; }

  // Typed reads: flag, then file, then default; a missing key gives the
  // zero value of the kind. A value of another kind is converted:
  // - GetString: a number or boolean as its text; a mapping or list as "".
  // - GetBool: "1", "t", "T", "TRUE", "true", "True" are true, any other
  //   text false; a number is true when it is not zero.
  // - GetInt: text holding a whole (decimal) number reads as that number, a
  //   float is truncated towards zero; anything else reads as 0.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;

  // The search directories after expansion, in order.
  const std::vector<std::string>& ConfigPaths() const { return paths_; }

 private:
  const Value* find(std::string_view key) const;

  std::string name_ = "config";
  std::string type_ = "yaml";
  std::vector<std::string> paths_;
  std::string used_;
  // All maps are keyed by the lower-cased, dotted key.
  std::map<std::string, Value, std::less<>> defaults_;
  std::map<std::string, Value, std::less<>> file_;
  std::map<std::string, Value, std::less<>> flags_;
};

// Gives the value of an environment variable, empty when it is unset.
using GetenvFunc = std::function<std::string(const std::string&)>;

// The directory AddConfigPath adds for `dir`: a leading "$HOME" (alone or
// followed by "/") replaced by HOME, then $NAME, ${NAME} and the one-letter
// shell specials ($1, $$, ...) expanded through `getenv` (a "$" with no name
// after it stays), then, if relative, joined to `cwd`, then cleaned with
// CleanPath. Empty when `dir` is empty, or when it is relative and `cwd` is
// empty (the working directory is unknown).
std::string ExpandConfigPath(std::string_view dir, const GetenvFunc& getenv, std::string_view cwd);

// Lexical clean-up of a slash-separated path: repeated slashes collapse, "."
// elements go, ".." removes the element before it (and is dropped right after
// the root), a trailing slash goes; the empty path becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace korvid::config
