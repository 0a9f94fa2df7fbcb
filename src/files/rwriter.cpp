/*
 * Maps FileInfo onto the state-file primitives: the plain reader-writer reads unchecked and writes
 * atomically or exclusively with fi.Mode and fi.Durable, while the secure one reads with fi.Mode
 * as the largest allowed mode and forwards writes to its wrapped reader-writer.
 */
#include "files/rwriter.h"

#include "files/statefile.h"

namespace korvid::files {

util::Result<std::string> fileReadWriter::ReadFile(const FileInfo& fi) { return ReadStateFile(fi.Name); }

util::Status fileReadWriter::WriteFile(const FileInfo& fi, std::string_view data) {
  return WriteAtomic(fi.Name, fi.Mode, data, fi.Durable);
}

util::Status fileReadWriter::CreateFile(const FileInfo& fi, std::string_view data) {
  return CreateExclusive(fi.Name, fi.Mode, data, fi.Durable);
}

util::Result<std::string> SecureFileReadWriter::ReadFile(const FileInfo& fi) { return ReadStateFile(fi.Name, fi.Mode); }

util::Status SecureFileReadWriter::WriteFile(const FileInfo& fi, std::string_view data) {
  return inner_.WriteFile(fi, data);
}

}  // namespace korvid::files
