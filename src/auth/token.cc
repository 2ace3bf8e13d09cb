/*
 * Decodes a validated token's envelope and answers the two Scope questions from the Token inside.
 * The constant tables run from the innermost record outwards, since a table refers to the schemas
 * of the records nested in it. Members the body leaves out stay empty, so a missing project gives
 * neither an id nor an administrator.
 */
#include "src/auth/token.h"

#include "src/auth/json_record.h"

namespace scopegate {

namespace {

namespace jr = json_record;

constexpr jr::Member kDomainMembers[] = {jr::Text<&TokenDomain::Id>("id")};
constexpr jr::Schema kDomain = {kDomainMembers, {}};

constexpr jr::Member kProjectMembers[] = {
    jr::Record<&TokenProject::Domain>("domain", kDomain),
    jr::Text<&TokenProject::Id>("id"),
    jr::Text<&TokenProject::Name>("name"),
};
constexpr jr::Schema kProject = {kProjectMembers, {}};

constexpr jr::Member kRoleMembers[] = {jr::Text<&TokenRole::Name>("name")};
constexpr jr::Schema kRole = {kRoleMembers, jr::ListOpsOf<TokenRole>()};

constexpr jr::Member kTokenMembers[] = {
    jr::Record<&Token::Project>("project", kProject),
    jr::List<&Token::Roles>("roles", kRole),
};
constexpr jr::Schema kToken = {kTokenMembers, {}};

constexpr jr::Member kValidatedTokenMembers[] = {
    jr::Record<&ValidatedToken::Token>("token", kToken),
};
constexpr jr::Schema kValidatedToken = {kValidatedTokenMembers, {}};

}  // namespace

std::optional<std::string> Token::GetProjectId() const {
  if (Project.Id.empty()) return std::nullopt;
  return Project.Id;
}

bool Token::IsAdmin() const {
  // Roles count only within this one project: "admin" held in a project named "demo" gives false.
  if (Project.Name != "admin" || Project.Domain.Id != "default") return false;
  for (const TokenRole& role : Roles) {
    if (role.Name == "admin" || role.Name == "viewer") return true;
  }
  return false;
}

Token DecodeToken(std::string_view body) {
  ValidatedToken answer;
  if (!jr::Decode(body, kValidatedToken, &answer)) return Token();
  // Token is a member of a local, so without the move it would be copied.
  return std::move(answer.Token);
}

}  // namespace scopegate
