/*
 * Holds three layers of values (flags over file over defaults), all keyed by lower-cased name.
 * AddConfigPath builds the search list. ReadInConfig picks one file from that list and hands its
 * text to ReadConfig, which replaces the file layer with ParseYaml's flattened keys. The typed
 * getters then look a key up in each layer in turn.
 */
#include "config/store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>

#include "util/file.h"
#include "util/path.h"
#include "util/text.h"

namespace korvid::config {

namespace {

// Probed in this order in each directory, so config.json shadows config.yaml beside it; whatever
// the extension, the content is parsed as YAML.
constexpr std::array<std::string_view, 12> kExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini",
};

// Far above any real configuration; keeps a mistaken path (a log, an image)
// from being read into memory whole.
constexpr size_t kMaxFileBytes = 16u << 20;

bool isFileNotDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts; a missing path or a directory
  // gives false.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

void Store::SetConfigName(std::string name) { name_ = std::move(name); }

void Store::SetConfigType(std::string type) { type_ = std::move(type); }

void Store::AddConfigPath(std::string_view dir) {
  if (dir.empty()) {
    return;
  }
  std::string abs = util::ExpandPath(dir, util::Getenv, util::WorkingDirectory());
  if (abs.empty()) {
    return;
  }
  // Duplicates are compared after expansion, so spellings that ExpandPath maps to the same text
  // are kept once.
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

void Store::SetFlag(std::string_view key, Value value) {
  flags_.insert_or_assign(util::ToLower(key), std::move(value));
}

util::Status Store::ReadInConfig() {
  std::string found;
  // Directories are the outer loop: with /a and /b searched, /a/config.yml wins over
  // /b/config.json.
  for (const std::string& dir : paths_) {
    for (const std::string_view ext : kExtensions) {
      std::string candidate = util::CleanPath(fmt::format("{}/{}.{}", dir, name_, ext));
      if (isFileNotDirectory(candidate)) {
        found = std::move(candidate);
        break;
      }
    }
    if (found.empty() && !type_.empty()) {
      std::string candidate = util::CleanPath(fmt::format("{}/{}", dir, name_));
      if (isFileNotDirectory(candidate)) {
        found = std::move(candidate);
      }
    }
    if (!found.empty()) {
      break;
    }
  }
  if (found.empty()) {
    return util::Error(
        fmt::format("Config File {} Not Found in {}", util::Quote(name_), util::Quote(util::FormatList(paths_))));
  }
  // The type is checked only after a file is found, so a missing file reports Not Found even when
  // the type is unsupported.
  if (type_ != "yaml" && type_ != "yml") {
    return util::Error(fmt::format("Unsupported Config Type {}", util::Quote(type_)));
  }
  auto content = util::ReadWholeFile(found, kMaxFileBytes);
  if (!content) {
    return content.error();
  }
  if (util::Status st = ReadConfig(*content); !st) {
    return st;
  }
  // Set only on success; a read or parse failure leaves the previously used path in place.
  used_ = std::move(found);
  return util::Ok();
}

util::Status Store::ReadConfig(std::string_view content) {
  auto values = ParseYaml(content);
  if (!values) {
    return values.error();
  }
  // The whole layer is replaced, not merged: keys of an earlier file vanish.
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
  return v == nullptr ? std::string() : v->AsString();
}

bool Store::GetBool(std::string_view key) const {
  const Value* v = find(key);
  return v != nullptr && v->AsBool();
}

int64_t Store::GetInt(std::string_view key) const {
  const Value* v = find(key);
  return v == nullptr ? 0 : v->AsInt();
}

}  // namespace korvid::config
