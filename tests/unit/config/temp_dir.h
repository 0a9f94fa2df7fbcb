#pragma once

// A private directory under /tmp for tests that need real files; removed
// with everything in it when the object goes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace korvid::config::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/korvid-config-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }

  const std::string& path() const { return path_; }

  // Writes `content` to `name` inside the directory; returns the full path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::string full = path_ + "/" + std::string(name);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    EXPECT_TRUE(out.good()) << "cannot write " << full;
    return full;
  }

  // Creates the directory `name` inside this one; returns the full path.
  std::string Mkdir(std::string_view name) const {
    const std::string full = path_ + "/" + std::string(name);
    std::filesystem::create_directories(full);
    return full;
  }

 private:
  std::string path_;
};

}  // namespace korvid::config::testing
