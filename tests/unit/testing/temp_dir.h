#pragma once

// A private directory under the system's temporary directory for tests that
// need real files; removed with everything in it when the object goes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace korvid::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvid-test-XXXXXX").string();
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

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }

  // The full path of `name` inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `content` to `name` inside the directory; returns the full path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::string full = *this / name;
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    EXPECT_TRUE(out.good()) << "cannot write " << full;
    return full;
  }

  // Creates the directory `name` inside this one; returns the full path.
  std::string Mkdir(std::string_view name) const {
    const std::string full = *this / name;
    std::filesystem::create_directories(full);
    return full;
  }

  // The whole content of a file, or "" when it cannot be read.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

}  // namespace korvid::testutil
