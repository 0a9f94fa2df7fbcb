#pragma once

// Whole-file reader-writers for state files, behind the small interfaces
// their consumers use, so that the agent identity, the cache and the secret
// store can be tested with fakes. Writes are atomic (temporary file and
// rename) and create no directory.

#include <string>
#include <string_view>

#include "files/fileinfo.h"
#include "files/lock.h"
#include "util/error.h"

namespace korvid::files {

// Reads and replaces whole state files.
class FileReadWiter {
 public:
  virtual ~FileReadWiter() = default;
  // The whole content; a missing file is the system's not-found error.
  virtual util::Result<std::string> ReadFile(const FileInfo& fi) = 0;
  // Replaces the file's content (created with fi.Mode when missing).
  virtual util::Status WriteFile(const FileInfo& fi, std::string_view data) = 0;
};

// Adds creating a file that must not exist yet (the agent ID).
class CreatingFileReadWriter : public FileReadWiter {
 public:
  // Creates the file with `data` unless it exists; when it does, the error
  // carries EEXIST and the file is untouched.
  virtual util::Status CreateFile(const FileInfo& fi, std::string_view data) = 0;
};

// Adds the exclusive, non-blocking lock (the secret store).
class LockingFileReadWiter : public FileReadWiter {
 public:
  // The exclusive lock guarding fi; ErrBusy when another process holds it.
  virtual util::Result<FileLock> TryLock(const FileInfo& fi) = 0;
};

// Plain reader-writer: no permission test, no lock.
class fileReadWriter final : public CreatingFileReadWriter {
 public:
  util::Result<std::string> ReadFile(const FileInfo& fi) override;
  util::Status WriteFile(const FileInfo& fi, std::string_view data) override;
  util::Status CreateFile(const FileInfo& fi, std::string_view data) override;
};

// Refuses to read a file whose permission bits go beyond fi.Mode
// (ErrExcessivePerms); writes through the plain reader-writer.
class SecureFileReadWriter final : public FileReadWiter {
 public:
  explicit SecureFileReadWriter(FileReadWiter& inner) : inner_(inner) {}
  util::Result<std::string> ReadFile(const FileInfo& fi) override;
  util::Status WriteFile(const FileInfo& fi, std::string_view data) override;

 private:
  FileReadWiter& inner_;
};

// Forwards reads and writes, and takes the exclusive lock.
class LockedFileReadWriter final : public LockingFileReadWiter {
 public:
  explicit LockedFileReadWriter(FileReadWiter& inner) : inner_(inner) {}
  util::Result<std::string> ReadFile(const FileInfo& fi) override { return inner_.ReadFile(fi); }
  util::Status WriteFile(const FileInfo& fi, std::string_view data) override { return inner_.WriteFile(fi, data); }
  util::Result<FileLock> TryLock(const FileInfo& fi) override { return files::TryLock(fi, false); }

 private:
  FileReadWiter& inner_;
};

}  // namespace korvid::files
