// LabelList: the label names of a grouping ("by", "without") or of a matching clause ("on",
// "ignoring", "group_left", "group_right"), in written order. The names are kept in one
// text, each followed by a comma (which no label name holds), so that a list of a million
// names costs about its text, not a string object per name.
//
// Thread safety: const methods may run on any number of threads at once.
#ifndef SCOPEGATE_EXPR_LABEL_LIST_H_
#define SCOPEGATE_EXPR_LABEL_LIST_H_

#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

namespace scopegate::expr {

class LabelList {
 public:
  // Walks the names in written order.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return text_.substr(pos_, comma_ - pos_); }
    Iterator& operator++() {
      pos_ = comma_ + 1;
      comma_ = text_.find(',', pos_);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return pos_ == other.pos_; }
    bool operator!=(const Iterator& other) const { return pos_ != other.pos_; }

   private:
    friend class LabelList;
    Iterator(std::string_view text, std::size_t pos) : text_(text), pos_(pos), comma_(text.find(',', pos)) {}
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t comma_ = 0;  // ends the name at pos_
  };

  bool empty() const { return text_.empty(); }
  Iterator begin() const { return Iterator(text(), 0); }
  Iterator end() const { return Iterator(text(), text_.size()); }

  // Appends `name`. Requires a label name: not empty, no comma.
  void push_back(std::string_view name) {
    if (text_.empty()) text_.reserve(32);  // most lists are short: one allocation
    text_.insert(text_.end(), name.begin(), name.end());
    text_.push_back(',');
  }

  bool contains(std::string_view name) const;

 private:
  std::string_view text() const { return std::string_view(text_.data(), text_.size()); }

  std::vector<char> text_;  // moved by its pointer, as binary operators' clauses often are
};

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_LABEL_LIST_H_
