/*
 * Builds and removes the packed records that Unpack in the header reads, so the layout must stay
 * the same on both sides.
 */
#include "expr/matcher_list.h"

#include <stdexcept>

namespace scopegate::expr {

namespace {

// Must count exactly the bytes PutVarint writes: one up to 127, two from 128.
size_t VarintSize(size_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Writes `v` as a varint at `out`; gives the byte after it.
char* PutVarint(char* out, size_t v) {
  for (; v >= 0x80; v >>= 7) *out++ = static_cast<char>((v & 0x7f) | 0x80);
  *out++ = static_cast<char>(v);
  return out;
}

}  // namespace

size_t MatcherList::PackedSize(MatcherView m) {
  return 1 + VarintSize(m.name().size()) + VarintSize(m.value().size()) + m.name().size() +
         m.value().size();
}

void MatcherList::push_back(MatcherView m) {
  // Tested before anything is appended, so this throw leaves the list unchanged. Subtracting the
  // present size avoids an overflowing sum.
  if (PackedSize(m) > kMaxBytes - text_.size()) throw std::length_error("MatcherList::push_back");
  char head[1 + 2 * 10];  // a 64-bit size takes at most 10 bytes
  head[0] = static_cast<char>(static_cast<unsigned>(m.kind()) |
                              (m.matchesEmpty() ? kMatchesEmptyBit : 0));
  char* end = PutVarint(PutVarint(head + 1, m.name().size()), m.value().size());
  text_.append(head, static_cast<size_t>(end - head));
  text_.append(m.name());
  text_.append(m.value());
  ++size_;
}

void MatcherList::erase(const_iterator it) {
  // Later matchers move down, so their offsets change.
  text_.erase(it.offset(), Next(it.offset()) - it.offset());
  --size_;
}

}  // namespace scopegate::expr
