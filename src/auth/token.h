// Token: the Keystone token document, the answer to a token validation, which arrives in
// its envelope ValidatedToken ({"token": {...}}). It names the project the token is scoped
// to and the roles the holder has there. Absent and empty members are the same here.
//
// Thread safety: a plain value; const methods may be called from any thread.
#ifndef SCOPEGATE_AUTH_TOKEN_H_
#define SCOPEGATE_AUTH_TOKEN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/auth/scope.h"

namespace scopegate {

struct TokenDomain {
  std::string Id;  // "id"
};

struct TokenProject {
  TokenDomain Domain;  // "domain"
  std::string Id;      // "id"
  std::string Name;    // "name"
};

struct TokenRole {
  std::string Name;  // "name"
};

class Token : public Scope {
 public:
  // The project's id; nothing when it is empty.
  std::optional<std::string> GetProjectId() const override;

  // True exactly when the project is named "admin", its domain is "default" and one of the
  // roles is named "admin" or "viewer"; all compared byte for byte.
  bool IsAdmin() const override;

  TokenProject Project;          // "project"
  std::vector<TokenRole> Roles;  // "roles"
};

struct ValidatedToken {
  ::scopegate::Token Token;  // "token"
};

// Decodes a Keystone answer body as a ValidatedToken and gives its Token. Never fails: a
// body that is not well-formed JSON gives an empty Token, a defective one a partly filled
// Token (see src/auth/json_record.h for the rules).
Token DecodeToken(std::string_view body);

}  // namespace scopegate

#endif  // SCOPEGATE_AUTH_TOKEN_H_
