/*
 * Renders an st_mode as mode text. It sets one flag per letter from the file type and the special
 * bits, then writes the set letters in table order, followed by nine permission characters.
 */
#include "core/records.h"

#include <sys/stat.h>

#include <array>

namespace korvid::core {

std::string ModeString(mode_t mode) {
  // One flag per letter of "dalTLDpSugct?". Append-only, exclusive and
  // temporary (a, l, T) have no st_mode bit on Linux and stay clear.
  constexpr char kLetters[] = "dalTLDpSugct?";
  // The enumerators index kLetters, so their order must stay that of the letter string.
  enum : size_t {
    kDir,
    kAppend,
    kExclusive,
    kTemporary,
    kSymlink,
    kDevice,
    kPipe,
    kSocket,
    kSetuid,
    kSetgid,
    kCharDevice,
    kSticky,
    kIrregular,
    kCount
  };
  std::array<bool, kCount> set{};

  switch (mode & S_IFMT) {
    case 0:
    case S_IFREG: break;
    case S_IFDIR: set[kDir] = true; break;
    case S_IFLNK: set[kSymlink] = true; break;
    case S_IFBLK: set[kDevice] = true; break;
    // A character device sets both D and c, which gives the two letters "Dc".
    case S_IFCHR: set[kDevice] = set[kCharDevice] = true; break;
    case S_IFIFO: set[kPipe] = true; break;
    case S_IFSOCK: set[kSocket] = true; break;
    default: set[kIrregular] = true; break;
  }
  set[kSetuid] = (mode & S_ISUID) != 0;
  set[kSetgid] = (mode & S_ISGID) != 0;
  set[kSticky] = (mode & S_ISVTX) != 0;

  std::string out;
  for (size_t i = 0; i < kCount; ++i) {
    if (set[i]) {
      out += kLetters[i];
    }
  }
  if (out.empty()) {
    out += '-';
  }
  constexpr char kRwx[] = "rwxrwxrwx";
  for (size_t i = 0; i < 9; ++i) {
    // Bit 8 - i walks from 0400 (owner read) down to 0001 (others execute). S_IFDIR | 0755 thus
    // gives "drwxr-xr-x", and a set-user-ID 04755 plain file gives "urwxr-xr-x".
    out += (mode & (mode_t{1} << (8 - i))) != 0 ? kRwx[i] : '-';
  }
  return out;
}

}  // namespace korvid::core
