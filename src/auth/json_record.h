// JSON records: the lenient decoding of an identity answer body into a fixed record type.
//
// A body must be exactly one JSON value (RFC 8259, nesting at most 10,000 deep). Each object
// key is matched to a member of the record, first exactly and then under Unicode simple case
// folding; unknown keys are skipped with their values; a value of the wrong JSON type is
// skipped; null empties a list and makes an optional member absent; repeated keys are decoded
// in text order. Bytes that are not valid UTF-8 and unpaired surrogate escapes become U+FFFD.
//
// A record type describes itself with a Schema: a constant table of Members, each naming
// its JSON key, its kind and where it lives in the record (see the makers below).
//
// Thread safety: schemas are immutable; Decode touches only the record it is given.
#ifndef SCOPEGATE_AUTH_JSON_RECORD_H_
#define SCOPEGATE_AUTH_JSON_RECORD_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace scopegate::json_record {

enum class Kind : uint8_t {
  kText,          // std::string; null leaves it as it was
  kOptionalText,  // std::optional<std::string>; null makes it absent
  kBool,          // bool; null leaves it as it was
  kRecord,        // a nested record described by Member::schema; null leaves it as it was
  kList,          // std::vector<R>, R described by Member::schema; null empties it
  kOptionalList,  // std::optional<std::vector<R>>; null makes it absent
};

struct Schema;

struct Member {
  std::string_view key;
  Kind kind;
  void* (*locate)(void* record);  // the member inside a record of the owning schema
  const Schema* schema;           // kRecord, kList and kOptionalList: the record type
};

// What a list of the schema's record type R needs, type-erased.
struct ListOps {
  void (*clear)(void* list);                   // std::vector<R>
  void* (*append)(void* list);                 // appends a fresh R and gives it
  bool (*present)(const void* optional_list);  // std::optional<std::vector<R>>
  void (*reset)(void* optional_list);
  void* (*make_fresh)(void* optional_list);  // present and empty; gives the vector
};

struct Schema {
  std::span<const Member> members;
  ListOps list;  // needed only when the record type is a list element
};

// Decodes `body` into `record`, which `schema` describes. Returns whether the body was
// well-formed; when it was not, `record` may hold part of the body and is to be discarded,
// so callers decode into a fresh record that they keep only on success.
bool Decode(std::string_view body, const Schema& schema, void* record);

namespace internal {

template <class>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
void* Locate(void* record) {
  using C = typename MemberPointer<decltype(M)>::Class;
  return &(static_cast<C*>(record)->*M);
}

template <class R>
struct Lists {
  using List = std::vector<R>;
  using OptionalList = std::optional<List>;
  static void Clear(void* l) { static_cast<List*>(l)->clear(); }
  static void* Append(void* l) { return &static_cast<List*>(l)->emplace_back(); }
  static bool Present(const void* o) { return static_cast<const OptionalList*>(o)->has_value(); }
  static void Reset(void* o) { static_cast<OptionalList*>(o)->reset(); }
  static void* MakeFresh(void* o) { return &static_cast<OptionalList*>(o)->emplace(); }
};

template <auto M, class T>
constexpr void Expect() {
  static_assert(std::is_same_v<typename MemberPointer<decltype(M)>::Type, T>,
                "member type does not fit its kind");
}

}  // namespace internal

// The list operations of record type R, for its Schema.
template <class R>
constexpr ListOps ListOpsOf() {
  using L = internal::Lists<R>;
  return {&L::Clear, &L::Append, &L::Present, &L::Reset, &L::MakeFresh};
}

// Members, one maker per kind; M is a pointer to the data member (&Session::ProjectId).
template <auto M>
constexpr Member Text(std::string_view key) {
  internal::Expect<M, std::string>();
  return {key, Kind::kText, &internal::Locate<M>, nullptr};
}
template <auto M>
constexpr Member OptionalText(std::string_view key) {
  internal::Expect<M, std::optional<std::string>>();
  return {key, Kind::kOptionalText, &internal::Locate<M>, nullptr};
}
template <auto M>
constexpr Member Bool(std::string_view key) {
  internal::Expect<M, bool>();
  return {key, Kind::kBool, &internal::Locate<M>, nullptr};
}
template <auto M>
constexpr Member Record(std::string_view key, const Schema& schema) {
  return {key, Kind::kRecord, &internal::Locate<M>, &schema};
}
template <auto M>
constexpr Member List(std::string_view key, const Schema& element) {
  return {key, Kind::kList, &internal::Locate<M>, &element};
}
template <auto M>
constexpr Member OptionalList(std::string_view key, const Schema& element) {
  return {key, Kind::kOptionalList, &internal::Locate<M>, &element};
}

}  // namespace scopegate::json_record

#endif  // SCOPEGATE_AUTH_JSON_RECORD_H_
