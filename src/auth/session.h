// Session: the session backend's document, the answer to a who-am-I request. Three of its
// members are optional, and there absent and empty mean different things.
//
// Thread safety: a plain value; const methods may be called from any thread.
#ifndef SCOPEGATE_AUTH_SESSION_H_
#define SCOPEGATE_AUTH_SESSION_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/auth/scope.h"

namespace scopegate {

struct SessionRole {
  std::string Id;  // "id"
};

class Session : public Scope {
 public:
  // ProjectId; nothing when it is absent or empty.
  std::optional<std::string> GetProjectId() const override;

  // A superuser is an administrator. Otherwise a session whose DomainId is present and not
  // "default" is not; the rest are when one of their Roles has the id "admin" or "viewer".
  bool IsAdmin() const override;

  bool IsSuperuser = false;                       // "is_superuser"
  std::optional<std::vector<SessionRole>> Roles;  // "Roles"
  std::optional<std::string> DomainId;            // "domain_id"
  std::optional<std::string> ProjectId;           // "project_id"
};

// Decodes a session backend answer body. Never fails: a body that is not well-formed JSON
// gives an empty Session, a defective one a partly filled Session (see
// src/auth/json_record.h for the rules).
Session DecodeSession(std::string_view body);

}  // namespace scopegate

#endif  // SCOPEGATE_AUTH_SESSION_H_
