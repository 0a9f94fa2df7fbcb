/*
 * Checks that ModeString renders a mode as one file-type letter, then u, g and t for setuid,
 * setgid and sticky when set, then the nine rwx letters. Device files carry two type letters, 'D'
 * and then 'c' for character devices, and an unrecognised type gives '?'.
 */
#include "core/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace korvid::core {
namespace {

TEST(ModeStringTest, TypeAndSpecialLettersThenPermissionTriplets) {
  struct Case {
    mode_t mode;
    const char* want;
  };
  const Case cases[] = {
      {S_IFREG | 0600, "-rw-------"},
      {0600, "-rw-------"},  // permission bits alone: a plain file
      {S_IFREG | 0, "----------"},
      {S_IFREG | 0421, "-r---w---x"},
      {S_IFREG | 0777, "-rwxrwxrwx"},
      {S_IFDIR | 0700, "drwx------"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFREG | S_ISGID | 0750, "grwxr-x---"},
      {S_IFDIR | S_ISUID | S_ISGID | S_ISVTX | 0775, "dugtrwxrwxr-x"},
      {S_IFCHR | S_ISVTX | 0600, "Dctrw-------"},
      {S_IFSOCK | S_ISGID | 0, "Sg---------"},
      {0030000 | 0644, "?rw-r--r--"},  // a file type Linux does not define
  };
  for (const auto& c : cases) {
    // The mode is printed in octal so a failing row is readable.
    EXPECT_EQ(ModeString(c.mode), c.want) << "mode 0" << std::oct << c.mode;
  }
}

}  // namespace
}  // namespace korvid::core
