// The least any program can do with a large authorized_keys file: read it
// whole and write one copy of it to standard output. bench/authorize runs it
// beside the 1,000-key test run, because on these machines every fresh page
// costs a fault, and the file and the text printed for it are the pages that
// no implementation can avoid.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    return 1;
  }
  std::string in(static_cast<size_t>(st.st_size), '\0');
  size_t used = 0;
  while (used < in.size()) {
    const ssize_t n = ::read(fd, in.data() + used, in.size() - used);
    if (n <= 0) {
      return 1;
    }
    used += static_cast<size_t>(n);
  }
  const std::string out = in;
  return ::write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
}
