#pragma once

// A byte buffer for key material and decrypted grants: one fixed
// allocation, never copied, wiped with explicit_bzero (which the compiler
// may not drop) when it goes away.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace korvid::storage {

// Overwrites `bytes` with zeros in a way the optimiser keeps.
void secureZero(std::span<uint8_t> bytes);
void secureZero(std::span<char> bytes);

class SecretBuffer {
 public:
  SecretBuffer() = default;
  // `size` zero bytes.
  explicit SecretBuffer(size_t size) : data_(size > 0 ? new uint8_t[size]() : nullptr), size_(size) {}
  // A copy of `bytes`.
  static SecretBuffer CopyOf(std::span<const uint8_t> bytes);
  static SecretBuffer CopyOf(std::string_view text);

  SecretBuffer(SecretBuffer&& o) noexcept : data_(std::move(o.data_)), size_(o.size_) { o.size_ = 0; }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
      wipe();
      data_ = std::move(o.data_);
      size_ = o.size_;
      o.size_ = 0;
    }
    return *this;
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { wipe(); }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  // Keeps the first `n` bytes (n <= size()); the rest is wiped.
  void Shrink(size_t n);

 private:
  void wipe() {
    if (data_) {
      secureZero(span());
    }
  }
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace korvid::storage
