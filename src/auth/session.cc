/*
 * Turns a session answer body into a Session and answers the two Scope questions from its fields,
 * with constant tables tying JSON keys to members.
 */
#include "src/auth/session.h"

#include "src/auth/json_record.h"

namespace scopegate {

namespace {

namespace jr = json_record;

constexpr jr::Member kRoleMembers[] = {jr::Text<&SessionRole::Id>("id")};
constexpr jr::Schema kRole = {kRoleMembers, jr::ListOpsOf<SessionRole>()};

constexpr jr::Member kSessionMembers[] = {
    jr::Bool<&Session::IsSuperuser>("is_superuser"),
    jr::OptionalList<&Session::Roles>("Roles", kRole),
    jr::OptionalText<&Session::DomainId>("domain_id"),
    jr::OptionalText<&Session::ProjectId>("project_id"),
};
constexpr jr::Schema kSession = {kSessionMembers, {}};

}  // namespace

std::optional<std::string> Session::GetProjectId() const {
  if (!ProjectId || ProjectId->empty()) return std::nullopt;
  return ProjectId;
}

bool Session::IsAdmin() const {
  if (IsSuperuser) return true;
  // An absent domain falls through to the roles, but a present empty one differs from "default"
  // and gives false.
  if (DomainId && *DomainId != "default") return false;
  if (!Roles) return false;
  for (const SessionRole& role : *Roles) {
    if (role.Id == "admin" || role.Id == "viewer") return true;
  }
  return false;
}

Session DecodeSession(std::string_view body) {
  Session session;
  // Fields filled before a syntax error, such as IsSuperuser, must not survive, hence the new
  // Session.
  if (!jr::Decode(body, kSession, &session)) return Session();
  return session;
}

}  // namespace scopegate
