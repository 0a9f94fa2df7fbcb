#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"

namespace korvid::util {

Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    return Error::FromErrno(errno, "open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Error::FromErrno(errno, "stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("read {}: not a regular file", path));
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return Error::FromErrno(EFBIG, "read", path);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::FromErrno(errno, "read", path);
    }
    if (n == 0) {
      return out;
    }
    // The file may grow after the fstat.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return Error::FromErrno(EFBIG, "read", path);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace korvid::util
