// MatcherList: the label matchers of one selector, in the order they were added, packed into
// one text. A matcher costs its name, its value and three bytes (a few more for a name or
// value over 127 bytes) instead of a LabelMatcher of its own (40 bytes, and an allocation for
// a longer pair): a generated selector may hold a million matchers, and as LabelMatchers in
// a vector they took five times the text that wrote them.
//
// Matchers are read through MatcherViews into the packed text; adding or removing one
// invalidates every view and iterator.
//
// Thread safety: a plain value; it needs external synchronisation when one thread changes
// it while another reads it.
#ifndef SCOPEGATE_EXPR_MATCHER_LIST_H_
#define SCOPEGATE_EXPR_MATCHER_LIST_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "expr/label_matcher.h"

namespace scopegate::expr {

class MatcherList {
 public:
  // The packed text of a list stays below this size, so that a position in it fits 32 bits.
  static constexpr size_t kMaxBytes = UINT32_MAX;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = MatcherView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = MatcherView;

    const_iterator() = default;
    MatcherView operator*() const { return list_->At(offset_); }
    const_iterator& operator++() {
      offset_ = list_->Next(offset_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.offset_ == b.offset_;
    }
    // Where the matcher starts in the packed text: At(offset()) is the matcher.
    uint32_t offset() const { return offset_; }

   private:
    friend class MatcherList;
    const_iterator(const MatcherList* list, uint32_t offset) : list_(list), offset_(offset) {}
    const MatcherList* list_ = nullptr;
    uint32_t offset_ = 0;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, static_cast<uint32_t>(text_.size())); }

  // The matcher that starts at `offset`, a const_iterator's offset(). Inlined always: the
  // printer's sort of a long list reads two matchers for each of its comparisons.
  [[gnu::always_inline]] MatcherView At(uint32_t offset) const {
    const Packed p = Unpack(offset);
    const std::string_view text(text_);
    return MatcherView(static_cast<MatchKind>(p.flags & kKindBits), text.substr(p.name_at, p.name_size),
                       text.substr(p.name_at + p.name_size, p.value_size),
                       (p.flags & kMatchesEmptyBit) != 0);
  }

  // The bytes `m` would add to the packed text.
  static size_t PackedSize(MatcherView m);

  // Adds `m`, which must not view this list, at the end. Throws std::length_error when the
  // packed text would grow beyond kMaxBytes (no query the gateway accepts comes near).
  void push_back(MatcherView m);

  // Removes the matcher at `it`, keeping the others in order.
  void erase(const_iterator it);

  // Makes room for `bytes` of packed text in all, so that the list does not move while it
  // grows to that size.
  void reserve(size_t bytes) { text_.reserve(bytes); }

  // The packed text's size and the room kept for it.
  size_t bytes() const { return text_.size(); }
  size_t capacity() const { return text_.capacity(); }

 private:
  // Each matcher: one byte of kind (bits 0-1) and matchesEmpty (bit 2), the name's size and
  // the value's size as base-128 varints (low group first), then the name and the value.
  static constexpr unsigned kKindBits = 0x3;
  static constexpr unsigned kMatchesEmptyBit = 0x4;

  struct Packed {
    unsigned flags;
    size_t name_at;
    size_t name_size;
    size_t value_size;
  };

  // Reads the varint at *pos and moves *pos past it.
  size_t ReadVarint(size_t* pos) const {
    const auto first = static_cast<unsigned char>(text_[*pos]);
    if (first < 0x80) {  // most sizes
      ++*pos;
      return first;
    }
    size_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(text_[(*pos)++]);
      v |= static_cast<size_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return v;
    }
  }

  Packed Unpack(size_t offset) const {
    Packed p;
    p.flags = static_cast<unsigned char>(text_[offset]);
    size_t pos = offset + 1;
    p.name_size = ReadVarint(&pos);
    p.value_size = ReadVarint(&pos);
    p.name_at = pos;
    return p;
  }

  uint32_t Next(uint32_t offset) const {
    const Packed p = Unpack(offset);
    return static_cast<uint32_t>(p.name_at + p.name_size + p.value_size);
  }

  std::string text_;
  size_t size_ = 0;
};

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_MATCHER_LIST_H_
