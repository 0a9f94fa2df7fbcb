#pragma once

// The process-wide configuration store: defaults, the values of one YAML
// file and the command-line flags bound to keys. Keys are matched without
// regard to letter case; a dotted key names nested mappings. A value is
// converted to the kind the reader asks for when it was written as another
// kind.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvid::config {

// One configuration value together with the kind it was written as, so that
// readers can convert it the way the configuration rules say.
struct Value {
  enum class Kind { kNull, kString, kBool, kInt, kFloat, kOther };
  Kind kind = Kind::kNull;
  std::string text;  // the scalar exactly as written (kString keeps its text)

  static Value String(std::string s) { return {Kind::kString, std::move(s)}; }
  static Value Bool(bool b) { return {Kind::kBool, b ? "true" : "false"}; }
  static Value Int(int64_t i) { return {Kind::kInt, std::to_string(i)}; }
};

class Store {
 public:
  // Base name of the configuration file, without extension ("config").
  void SetConfigName(std::string name);
  // The content type; only "yaml" is understood, whatever the extension.
  void SetConfigType(std::string type);
  // Adds a directory to search. A leading "$HOME" and $NAME / ${NAME}
  // references are expanded from the environment and a relative path is made
  // absolute and cleaned. An empty text adds nothing.
  void AddConfigPath(std::string_view dir);

  // Installs the default of `key`.
  void SetDefault(std::string_view key, Value value);
  // Records the value of a bound flag that was given on the command line;
  // it takes precedence over the file and the default.
  void SetFlag(std::string_view key, std::string value);

  // Finds the file (base name plus the first existing extension, in the
  // loader's order, else the bare base name) in the search directories and
  // reads it as YAML. Errors: "Config File \"config\" Not Found in
  // \"[dirs]\"", the operating system's read error, or "While parsing
  // config: <parser message>" (then no value of the file is kept).
  util::Status ReadInConfig();
  // Path of the file that ReadInConfig read, or empty.
  const std::string& ConfigFileUsed() const { return used_; }

  // Typed reads: flag, then file, then default; a missing key gives the
  // zero value of the kind. Conversions between kinds as documented in the
  // README's configuration section.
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

}  // namespace korvid::config
