/*
 * Builds state-file paths. BuildFileInfo picks the directory through IsDev on each call and joins
 * the name with JoinPath.
 */
#include "files/fileinfo.h"

#include "files/env.h"
#include "util/path.h"

namespace korvid::files {

using util::CleanPath;

// JoinPath("", "") gives "", and an empty side leaves just the other side cleaned.
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) {
    return name.empty() ? std::string() : CleanPath(name);
  }
  if (name.empty()) {
    return CleanPath(dir);
  }
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // The slash is kept so that "/x" cleans to "/" instead of an empty string.
  return CleanPath(path.substr(0, slash + 1));
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const size_t slash = path.rfind('/');
  // "/" stays "/", and "a/b//" gives "b".
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

FileInfo BuildFileInfo(std::string_view name) {
  return FileInfo{JoinPath(IsDev() ? kDevStateDir : kStateDir, name), kStateFileMode, true};
}

}  // namespace korvid::files
