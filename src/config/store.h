#pragma once

// The process-wide configuration store: defaults, the values of one YAML
// file and the command-line flags bound to keys, looked up in that order of
// precedence (flag, file, default). Keys are matched without regard to
// letter case; a dotted key names nested mappings. Values keep the type they
// were written as and are converted when read (config/value.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "config/yaml.h"
#include "util/error.h"

namespace korvid::config {

class Store {
 public:
  // Base name of the configuration file, without extension ("config").
  void SetConfigName(std::string name);
  // The content type; only "yaml" (or "yml") is understood, and the file is
  // parsed as YAML whatever its extension.
  void SetConfigType(std::string type);
  // Adds a directory to search, expanded by util::ExpandPath against the
  // environment and the working directory. An empty text adds nothing, nor
  // does a directory already in the list.
  void AddConfigPath(std::string_view dir);

  // Installs the default of `key`.
  void SetDefault(std::string_view key, Value value);
  // Records the value of a bound flag that was given on the command line;
  // it takes precedence over the file and the default.
  void SetFlag(std::string_view key, Value value);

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

  // Typed reads: flag, then file, then default, converted as Value does; a
  // missing key gives the zero value of the kind.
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
  ValueMap defaults_;
  ValueMap file_;
  ValueMap flags_;
};

}  // namespace korvid::config
