/*
 * Encodes integers, length-prefixed strings, mpints and name lists as SSH bytes, reads most of
 * them back, and decodes base64. Writer appends to one vector and returns itself so calls chain.
 * Reader advances pos_ over memory it does not own; its first short read clears ok_, so a caller
 * can read several fields and test Ok() once.
 */
#include "ssh/wire.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vorn::ssh {

Writer& Writer::U32(std::uint32_t v) {
  std::uint8_t b[4];
  PutU32(b, v);
  out_.insert(out_.end(), b, b + 4);
  return *this;
}

Writer& Writer::String(ByteView v) {
  U32(static_cast<std::uint32_t>(v.size()));
  return Raw(v);
}

Writer& Writer::Raw(ByteView v) {
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

// An mpint is signed, so a zero byte goes before a set top bit: 80 is written as length 2 and 00
// 80, while 00 7f shrinks to length 1 and 7f. Zero has length 0.
Writer& Writer::Mpint(ByteView magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  ByteView m = magnitude.subspan(skip);
  const bool pad = !m.empty() && (m[0] & 0x80) != 0;
  U32(static_cast<std::uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  return Raw(m);
}

Writer& Writer::NameList(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty()) joined += ',';
    joined += n;
  }
  return String(std::string_view(joined));
}

std::uint8_t Reader::U8() {
  if (!ok_ || Remaining() < 1) {
    ok_ = false;
    return 0;
  }
  return data_[pos_++];
}

std::uint32_t Reader::U32() {
  if (!ok_ || Remaining() < 4) {
    ok_ = false;
    return 0;
  }
  std::uint32_t v = GetU32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

ByteView Reader::String() {
  std::uint32_t n = U32();
  return Take(n);
}

ByteView Reader::Take(std::size_t n) {
  if (!ok_ || Remaining() < n) {
    ok_ = false;
    return {};
  }
  // The view shares the input's memory and is valid only as long as that is.
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

ByteView Reader::Rest() {
  if (!ok_) return {};
  ByteView v = data_.subspan(pos_);
  pos_ = data_.size();
  return v;
}

std::vector<std::string> Reader::NameList() {
  std::string_view text = Text();
  std::vector<std::string> names;
  if (!ok_ || text.empty()) return names;
  std::size_t start = 0;
  // Empty entries are kept: "a,,b" gives three names.
  while (true) {
    std::size_t comma = text.find(',', start);
    names.emplace_back(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

util::Error Reader::Failure(std::string_view what) const {
  return util::Error("ssh: malformed " + std::string(what));
}

util::Result<Bytes> DecodeBase64(std::string_view text) {
  // The size cap also keeps the cast to int in range.
  if (text.empty() || text.size() % 4 != 0 || text.size() > (1u << 20)) {
    return util::Fail("invalid base64 length");
  }
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return util::Fail("invalid base64 text");
  // EVP_DecodeBlock keeps the zero bytes that padding stands for.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // For "TWE=" the decoder reports 3 bytes and pad is 1, leaving the 2 real ones.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace vorn::ssh
