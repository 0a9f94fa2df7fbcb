#pragma once

// Where the program's own state files live and how they are created. Every
// state file path is built here, so a development run and a production run
// differ in one place only.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace korvid::files {

// The state directory of an installed host.
inline constexpr std::string_view kStateDir = "/var/opt/orvendal/keyfleet/";
// The state directory in development mode, relative to the working directory.
inline constexpr std::string_view kDevStateDir = "../_bin";
// Permission bits of every state file.
inline constexpr mode_t kStateFileMode = 0600;
// Permission bits of every directory created for state files.
inline constexpr mode_t kStateDirMode = 0700;

// A state file: its full path and the permission bits it is created with
// (also the most that the permission-testing reader accepts).
struct FileInfo {
  std::string Name{};
  mode_t Mode = kStateFileMode;
  // Whether a rewrite is flushed to stable storage before and after the
  // rename. Files whose loss costs something (the grant, the agent ID) keep
  // it; a cache entry whose loss is only a miss may clear it.
  bool Durable = true;

  bool operator==(const FileInfo&) const = default;
};

// The FileInfo of `name` (relative to the state directory of the current
// mode): the cleaned join of directory and name, mode 0600, durable.
FileInfo BuildFileInfo(std::string_view name);

// `dir` and `name` joined with one "/" and cleaned (util::CleanPath); empty
// parts are skipped.
std::string JoinPath(std::string_view dir, std::string_view name);

// Everything before the last "/", cleaned ("." when there is none).
std::string DirName(std::string_view path);
// The part after the last "/" (trailing slashes ignored).
std::string_view BaseName(std::string_view path);

}  // namespace korvid::files
