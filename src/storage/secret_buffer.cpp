/*
 * Wipes memory with explicit_bzero, which the compiler may not remove as a dead store, and builds
 * SecretBuffer copies from bytes or text. Shrink clears the cut-off tail before lowering the
 * recorded size.
 */
#include "storage/secret_buffer.h"

#include <string.h>

#include <algorithm>

namespace korvid::storage {

void secureZero(std::span<uint8_t> bytes) {
  if (!bytes.empty()) {
    ::explicit_bzero(bytes.data(), bytes.size());
  }
}

void secureZero(std::span<char> bytes) {
  if (!bytes.empty()) {
    ::explicit_bzero(bytes.data(), bytes.size());
  }
}

SecretBuffer SecretBuffer::CopyOf(std::span<const uint8_t> bytes) {
  SecretBuffer b(bytes.size());
  std::copy(bytes.begin(), bytes.end(), b.data());
  return b;
}

SecretBuffer SecretBuffer::CopyOf(std::string_view text) {
  return CopyOf(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Shrink can only lower the size: with size 64, Shrink(32) wipes bytes 32..63, and any n of 64 or
// more does nothing.
void SecretBuffer::Shrink(size_t n) {
  if (n < size_) {
    secureZero(span().subspan(n));
    size_ = n;
  }
}

}  // namespace korvid::storage
