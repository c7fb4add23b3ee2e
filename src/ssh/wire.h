#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vorn::ssh {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Appends SSH wire types (RFC 4251 section 5) to a byte vector.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::uint8_t messageType) { U8(messageType); }

  Writer& U8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& Bool(bool v) { return U8(v ? 1 : 0); }
  Writer& U32(std::uint32_t v);
  Writer& String(ByteView v);
  Writer& String(std::string_view v) { return String(AsBytes(v)); }
  Writer& Raw(ByteView v);
  // A big-endian unsigned magnitude written as an mpint.
  Writer& Mpint(ByteView magnitude);
  Writer& NameList(const std::vector<std::string>& names);

  const Bytes& Data() const { return out_; }
  Bytes Take() { return std::move(out_); }
  ByteView View() const { return out_; }

 private:
  Bytes out_;
};

// Reads SSH wire types with a bounds check on every field. The first failure
// latches: later reads return empty values and `Ok()` stays false.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::uint8_t U8();
  bool Bool() { return U8() != 0; }
  std::uint32_t U32();
  ByteView String();
  std::string_view Text() { return AsText(String()); }
  // Splits a comma-separated name-list; an empty list gives no names.
  std::vector<std::string> NameList();
  ByteView Rest();
  ByteView Take(std::size_t n);

  bool Ok() const { return ok_; }
  bool Empty() const { return pos_ == data_.size(); }
  std::size_t Remaining() const { return data_.size() - pos_; }
  // A descriptive error for a failed parse of `what`.
  util::Error Failure(std::string_view what) const;

 private:
  ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Standard and URL-less base64 as used by authorized-keys lines.
util::Result<Bytes> DecodeBase64(std::string_view text);

}  // namespace vorn::ssh
