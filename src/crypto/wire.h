#pragma once

// A cursor over the bytes of an SSH wire encoding (RFC 4251 section 5). Every
// read checks the remaining length first and, on a short buffer, gives
// nothing and leaves the cursor where it was, so a malformed blob can never
// make a caller read past its end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvid::crypto {

class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  // Bytes not yet read.
  size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // The unread bytes, without consuming them.
  std::string_view rest() const { return data_; }

  std::optional<uint32_t> U32() {
    if (data_.size() < 4) {
      return std::nullopt;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      v = (v << 8) | static_cast<uint8_t>(data_[i]);
    }
    data_.remove_prefix(4);
    return v;
  }

  std::optional<uint64_t> U64() {
    if (data_.size() < 8) {
      return std::nullopt;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
      v = (v << 8) | static_cast<uint8_t>(data_[i]);
    }
    data_.remove_prefix(8);
    return v;
  }

  // A uint32 length followed by that many bytes.
  std::optional<std::string_view> String() {
    WireReader probe = *this;
    const auto len = probe.U32();
    if (!len || *len > probe.data_.size()) {
      return std::nullopt;
    }
    std::string_view s = probe.data_.substr(0, *len);
    data_ = probe.data_.substr(*len);
    return s;
  }

  // A string that must not contain a NUL byte (names, principals, key IDs).
  std::optional<std::string_view> CString() {
    WireReader probe = *this;
    const auto s = probe.String();
    if (!s || s->find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    *this = probe;
    return s;
  }

  // A non-negative multiple-precision integer of at most `maxBytes` bytes
  // (including a leading zero byte); gives its magnitude bytes.
  std::optional<std::string_view> Mpint(size_t maxBytes = kMaxMpintBytes) {
    WireReader probe = *this;
    const auto s = probe.String();
    if (!s || s->size() > maxBytes || (!s->empty() && (static_cast<uint8_t>((*s)[0]) & 0x80) != 0)) {
      return std::nullopt;
    }
    *this = probe;
    return s;
  }

  // 16384-bit integers plus the sign byte: the largest that sshd accepts.
  static constexpr size_t kMaxMpintBytes = 16384 / 8 + 1;

 private:
  std::string_view data_;
};

}  // namespace korvid::crypto
