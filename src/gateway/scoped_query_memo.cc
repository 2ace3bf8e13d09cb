/*
 * Remembers scoped query texts in a fixed table of slots, one table per thread, so no lock is
 * needed. Find and Keep both choose the slot through SlotOf and must go on doing so, or kept
 * entries would not be found. A collision costs only the older entry.
 */
#include "src/gateway/scoped_query_memo.h"

#include <functional>

namespace scopegate {

ScopedQueryMemo& ScopedQueryMemo::ForThisThread() {
  thread_local ScopedQueryMemo memo;
  return memo;
}

std::size_t ScopedQueryMemo::SlotOf(std::string_view project, expr::Dialect dialect,
                                    std::string_view text) {
  const std::hash<std::string_view> hash;
  std::size_t h = hash(text);
  h ^= hash(project) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<std::size_t>(dialect);
  return h % kSlots;
}

const std::string* ScopedQueryMemo::Find(std::string_view project, expr::Dialect dialect,
                                         std::string_view text) const {
  const Slot& slot = slots_[SlotOf(project, dialect, text)];
  // `used` tells a fresh slot from a kept one: its default fields would otherwise match an empty
  // text for the empty project.
  if (!slot.used || slot.dialect != dialect || slot.text != text || slot.project != project) {
    return nullptr;
  }
  return &slot.scoped;
}

void ScopedQueryMemo::Keep(std::string_view project, expr::Dialect dialect,
                           std::string_view text, std::string_view scoped) {
  // Returning here leaves the slot's earlier entry as it was.
  if (text.size() > kMaxTextBytes || scoped.size() > kMaxScopedBytes) return;
  Slot& slot = slots_[SlotOf(project, dialect, text)];
  slot.used = true;
  slot.dialect = dialect;
  slot.project.assign(project);
  slot.text.assign(text);
  slot.scoped.assign(scoped);
}

}  // namespace scopegate
