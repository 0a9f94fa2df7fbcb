#pragma once

// Development mode in a private temporary tree for tests of the state
// files: mode=dev and a working directory "<tmp>/work", so the state
// directory "../_bin" is "<tmp>/_bin". The working directory and the
// variable are restored afterwards, and nothing touches the host's real
// state directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"

namespace korvid::testutil {

class DevState {
 public:
  DevState() {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) {
      oldCwd_ = buf;
    }
    if (const char* m = std::getenv("mode"); m != nullptr) {
      oldMode_ = m;
      hadMode_ = true;
    }
    work_ = tmp_.Mkdir("work");
    EXPECT_EQ(::chdir(work_.c_str()), 0);
    ::setenv("mode", "dev", 1);
  }
  DevState(const DevState&) = delete;
  DevState& operator=(const DevState&) = delete;
  ~DevState() {
    if (!oldCwd_.empty()) {
      (void)::chdir(oldCwd_.c_str());
    }
    if (hadMode_) {
      ::setenv("mode", oldMode_.c_str(), 1);
    } else {
      ::unsetenv("mode");
    }
  }

  // The temporary tree's root.
  const TempDir& root() const { return tmp_; }
  // Absolute path of the state directory (may not exist yet).
  std::string stateDir() const { return tmp_ / "_bin"; }
  // Absolute path of `name` in the state directory.
  std::string operator/(const std::string& name) const { return stateDir() + "/" + name; }
  // Creates the state directory.
  void MakeStateDir() const { tmp_.Mkdir("_bin"); }

 private:
  TempDir tmp_;
  std::string work_;
  std::string oldCwd_;
  std::string oldMode_;
  bool hadMode_ = false;
};

}  // namespace korvid::testutil
