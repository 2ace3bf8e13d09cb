// Scope: what an identity document tells about the holder of a credential, the project
// the holder belongs to and whether the holder is an administrator. Both questions are
// pure functions of the decoded document.
//
// Thread safety: implementations are immutable once decoded; both operations only read
// and may be called from any thread, any number of times.
#ifndef SCOPEGATE_AUTH_SCOPE_H_
#define SCOPEGATE_AUTH_SCOPE_H_

#include <optional>
#include <string>

namespace scopegate {

class Scope {
 public:
  virtual ~Scope() = default;

  // The holder's project id, byte for byte as the document gives it; nothing when the
  // document names no project (never an empty text).
  virtual std::optional<std::string> GetProjectId() const = 0;

  // Whether the holder counts as an administrator, who may ask for all projects.
  virtual bool IsAdmin() const = 0;
};

}  // namespace scopegate

#endif  // SCOPEGATE_AUTH_SCOPE_H_
