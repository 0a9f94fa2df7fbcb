#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // Read straight into the result, sized from fstat plus one byte to see
  // the end; an 8 KiB buffer on the stack is probed page by page under
  // stack-clash protection, faults on every run for a small file.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // The file grew after the fstat.
      if (out.size() > maxBytes) {
        return Error::FromErrno(EFBIG, "read", path);
      }
      out.resize(std::min(out.size() * 2, maxBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::FromErrno(errno, "read", path);
    }
    if (n == 0) {
      if (used > maxBytes) {
        return Error::FromErrno(EFBIG, "read", path);
      }
      out.resize(used);
      return out;
    }
    used += static_cast<size_t>(n);
  }
}

}  // namespace korvid::util
