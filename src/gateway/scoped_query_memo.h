// ScopedQueryMemo: the scoped texts of the queries one thread confined last. A query that
// comes again (each panel of a dashboard, refreshed every few seconds by every viewer) is
// then answered from memory instead of being parsed, confined and printed anew. An entry is
// found only by the whole of what its scoped text depends on: the project, the dialect and
// the query's text, each compared byte for byte. Only scoped texts are kept: a query that
// does not parse is read again each time, for its own failure.
//
// Direct-mapped: a query's slot is chosen by its hash, and a query that lands on a taken
// slot replaces what was there, so a lookup is one hash and one comparison, and keeping
// costs no allocation once a slot's strings have grown. Queries longer than kMaxTextBytes,
// or whose scoped text is longer than kMaxScopedBytes, are not kept: the memo holds at
// most kSlots * (kMaxTextBytes + kMaxScopedBytes) bytes of text and its project ids.
//
// Thread safety: none. Each thread uses its own memo, ForThisThread.
#ifndef SCOPEGATE_GATEWAY_SCOPED_QUERY_MEMO_H_
#define SCOPEGATE_GATEWAY_SCOPED_QUERY_MEMO_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "expr/dialect.h"

namespace scopegate {

class ScopedQueryMemo {
 public:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kMaxTextBytes = 1024;
  static constexpr std::size_t kMaxScopedBytes = 2048;

  ScopedQueryMemo() = default;
  ScopedQueryMemo(const ScopedQueryMemo&) = delete;
  ScopedQueryMemo& operator=(const ScopedQueryMemo&) = delete;

  // The calling thread's memo, made on first use and gone with the thread.
  static ScopedQueryMemo& ForThisThread();

  // The scoped text kept for `text` read in `dialect` and confined to `project`, or null.
  // The pointer is good until the next Keep on this memo.
  const std::string* Find(std::string_view project, expr::Dialect dialect,
                          std::string_view text) const;

  // Keeps `scoped` as the scoped text of `text` read in `dialect` and confined to
  // `project`, in place of what its slot held; does nothing for a text or a scoped text
  // over its bound.
  void Keep(std::string_view project, expr::Dialect dialect, std::string_view text,
            std::string_view scoped);

 private:
  struct Slot {
    bool used = false;
    expr::Dialect dialect = expr::Dialect::Classic;
    std::string project;
    std::string text;
    std::string scoped;
  };

  static std::size_t SlotOf(std::string_view project, expr::Dialect dialect,
                            std::string_view text);

  std::array<Slot, kSlots> slots_;
};

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_SCOPED_QUERY_MEMO_H_
