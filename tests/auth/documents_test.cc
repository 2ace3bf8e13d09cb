// Decoding of identity answers and the two questions asked of them.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/auth/session.h"
#include "src/auth/token.h"

namespace scopegate {
namespace {

// Serves both suites below. An empty project means that none may be reported, whether the id is
// absent, unusable or in a rejected body.
struct Case {
  const char* name;
  std::string body;
  std::optional<std::string> project;
  bool admin;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Nested(2) gives "[[]]": the argument is the number of arrays open at the deepest point.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Admin although no role is called "admin": "viewer" is enough. "member" is not, as the
// no_admin_role case shows.
constexpr const char* kAdminToken =
    R"({"token":{"project":{"id":"p1","name":"admin","domain":{"id":"default"}},)"
    R"("roles":[{"name":"member"},{"name":"viewer"}]}})";

class TokenTest : public testing::TestWithParam<Case> {};

// Admin takes three things together: project name "admin", domain id "default" and a role "admin"
// or "viewer". These values are compared with case, while JSON keys are not, so "NAME":"admin"
// passes and "name":"Admin" fails.
TEST_P(TokenTest, ProjectAndAdmin) {
  const Case& c = GetParam();
  // A malformed body is not reported by an exception here; it has to decode to a token without
  // project or admin rights.
  Token t = DecodeToken(c.body);
  // An id that is empty, null or a number must come back as no project, not as an empty string.
  EXPECT_EQ(t.GetProjectId(), c.project);
  EXPECT_EQ(t.IsAdmin(), c.admin);
}

// A repeated object merges into the earlier one, a repeated list replaces it, and null empties a
// list but leaves an id's text alone. The body must be valid to its end: trailing text or a
// missing brace also discards a project already read. Depth counts the outer object, so
// Nested(9999) reaches 10000 and passes, while Nested(10000) reaches 10001 and the body is
// rejected, even though the arrays sit under an unknown key. Each of the three bytes FF C0 80
// becomes its own U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Bodies, TokenTest,
    testing::Values(
        Case{"admin_project_domain_and_role", kAdminToken, "p1", true},
        Case{"project_named_Admin",
             R"({"token":{"project":{"id":"p1","name":"Admin","domain":{"id":"default"}},)"
             R"("roles":[{"name":"viewer"}]}})",
             "p1", false},
        Case{"domain_Default",
             R"({"token":{"project":{"id":"p1","name":"admin","domain":{"id":"Default"}},)"
             R"("roles":[{"name":"admin"}]}})",
             "p1", false},
        Case{"admin_role_other_project",
             R"({"token":{"project":{"id":"p1","name":"ops","domain":{"id":"default"}},)"
             R"("roles":[{"name":"admin"}]}})",
             "p1", false},
        Case{"no_admin_role",
             R"({"token":{"project":{"id":"p1","name":"admin","domain":{"id":"default"}},)"
             R"("roles":[{"name":"Admin"},{"name":"member"}]}})",
             "p1", false},
        Case{"no_project", R"({"token":{"roles":[]}})", std::nullopt, false},
        Case{"project_null", R"({"token":{"project":null}})", std::nullopt, false},
        Case{"id_empty", R"({"token":{"project":{"id":""}}})", std::nullopt, false},
        Case{"id_null", R"({"token":{"project":{"id":null}}})", std::nullopt, false},
        Case{"id_number", R"({"token":{"project":{"id":7}}})", std::nullopt, false},
        Case{"project_wrong_type", R"({"token":{"project":["p1"]}})", std::nullopt, false},
        Case{"keys_in_capitals",
             R"({"TOKEN":{"Project":{"ID":"p1","NAME":"admin","Domain":{"Id":"default"}},)"
             R"("ROLES":[{"Name":"admin"}]}})",
             "p1", true},
        Case{"kelvin_sign_folds_to_k",
             "{\"to\xE2\x84\xAA"
             "en\":{\"project\":{\"id\":\"p1\"}}}",
             "p1", false},
        Case{"dotted_capital_I_is_not_i",
             "{\"token\":{\"project\":{\"\xC4\xB0"
             "d\":\"p1\"}}}",
             std::nullopt, false},
        Case{"escaped_key", R"({"\u0074oken":{"project":{"id":"p1"}}})", "p1", false},
        Case{"later_key_wins", R"({"token":{"project":{"id":"p1","ID":"p2"}}})", "p2", false},
        Case{"null_keeps_text", R"({"token":{"project":{"id":"p1","id":null}}})", "p1", false},
        Case{
            "repeated_record_merges",
            R"({"token":{"project":{"id":"p1"},)"
            R"("project":{"name":"admin","domain":{"id":"default"}},"roles":[{"name":"admin"}]}})",
            "p1", true},
        Case{"repeated_list_starts_afresh",
             R"({"token":{"project":{"id":"p1","name":"admin","domain":{"id":"default"}},)"
             R"("roles":[{"name":"admin"}],"roles":[{"name":"member"}]}})",
             "p1", false},
        Case{"null_empties_list",
             R"({"token":{"project":{"id":"p1","name":"admin","domain":{"id":"default"}},)"
             R"("roles":[{"name":"admin"}],"roles":null}})",
             "p1", false},
        Case{"object_for_list",
             R"({"token":{"project":{"id":"p1","name":"admin","domain":{"id":"default"}},)"
             R"("roles":{"name":"admin"}}})",
             "p1", false},
        Case{"unknown_keys_skipped_whole",
             R"({"token":{"x":{"project":{"id":"bad"}},"y":[{"id":"bad"}],"z":1e999,)"
             R"("project":{"id":"p1"}}})",
             "p1", false},
        Case{"invalid_utf8_becomes_fffd", "{\"token\":{\"project\":{\"id\":\"p\xFF\xC0\x80\"}}}",
             "p\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
        Case{"lone_surrogates_become_fffd",
             R"({"token":{"project":{"id":"\udc00a\ud800\u0041\ud83d\ude00\\ud800"}}})",
             "\xEF\xBF\xBD"
             "a\xEF\xBF\xBD"
             "A\xF0\x9F\x98\x80\\ud800",
             false},
        Case{"trailing_text", std::string(kAdminToken) + " x", std::nullopt, false},
        Case{"trailing_blanks", std::string(kAdminToken) + " \r\n\t", "p1", true},
        Case{"byte_order_mark", "\xEF\xBB\xBF" + std::string(kAdminToken), std::nullopt, false},
        Case{"truncated_after_project", R"({"token":{"project":{"id":"p1"}})", std::nullopt, false},
        Case{"control_character_in_string", "{\"token\":{\"project\":{\"id\":\"p\x01\"}}}",
             std::nullopt, false},
        Case{"depth_10000", R"({"x":)" + Nested(9999) + R"(,"token":{"project":{"id":"p1"}}})",
             "p1", false},
        Case{"depth_10001", R"({"x":)" + Nested(10000) + R"(,"token":{"project":{"id":"p1"}}})",
             std::nullopt, false},
        Case{"empty_body", "", std::nullopt, false}, Case{"null_body", "null", std::nullopt, false},
        Case{"array_body", "[]", std::nullopt, false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class SessionTest : public testing::TestWithParam<Case> {};

// A true is_superuser decides alone, whatever the domain. Otherwise the domain must be absent or
// exactly "default", and a role id must be "admin" or "viewer". Unlike in a token, the project
// plays no part.
TEST_P(SessionTest, ProjectAndAdmin) {
  const Case& c = GetParam();
  // Rejected bodies give an empty session: in malformed_after_keys the superuser flag was read
  // before the text broke off, yet it must not count.
  Session s = DecodeSession(c.body);
  EXPECT_EQ(s.GetProjectId(), c.project);
  EXPECT_EQ(s.IsAdmin(), c.admin);
}

// Null and a wrong type differ. For domain_id, null makes the member absent, so the roles decide
// and the result is admin; 7 makes it present but empty, which is not "default", so it is not.
// After "default", a wrongly typed [] changes nothing. project_id follows the same rule: "p3" then
// 5 stays "p3", 5 then "p3" gives "p3", and "p2" then null leaves no project, where a token's id
// would keep its text.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SessionTest,
    testing::Values(
        Case{"roles_alone_decide", R"({"project_id":"p2","roles":[{"id":"admin"}]})", "p2", true},
        Case{"domain_default",
             R"({"project_id":"p2","domain_id":"default","Roles":[{"id":"viewer"}]})", "p2", true},
        Case{"domain_Default",
             R"({"project_id":"p2","domain_id":"Default","roles":[{"id":"admin"}]})", "p2", false},
        Case{"domain_empty", R"({"project_id":"p2","domain_id":"","roles":[{"id":"admin"}]})", "p2",
             false},
        Case{"domain_number", R"({"project_id":"p2","domain_id":7,"roles":[{"id":"admin"}]})", "p2",
             false},
        Case{"domain_null", R"({"project_id":"p2","domain_id":null,"roles":[{"id":"admin"}]})",
             "p2", true},
        Case{"domain_null_after_text",
             R"({"project_id":"p2","domain_id":"x","domain_id":null,"roles":[{"id":"admin"}]})",
             "p2", true},
        Case{"domain_wrong_type_keeps_present_text",
             R"({"project_id":"p2","domain_id":"default","domain_id":[],"roles":[{"id":"admin"}]})",
             "p2", true},
        Case{"roles_empty", R"({"project_id":"p2","roles":[]})", "p2", false},
        Case{"roles_absent", R"({"project_id":"p2"})", "p2", false},
        Case{"roles_null", R"({"project_id":"p2","roles":[{"id":"admin"}],"roles":null})", "p2",
             false},
        Case{"roles_role_id_case", R"({"project_id":"p2","roles":[{"id":"Admin"}]})", "p2", false},
        Case{"superuser_alone", R"({"is_superuser":true})", std::nullopt, true},
        Case{"superuser_beats_domain", R"({"is_superuser":true,"domain_id":"x","project_id":"p2"})",
             "p2", true},
        Case{"superuser_string", R"({"is_superuser":"true","project_id":"p2"})", "p2", false},
        Case{"superuser_null_keeps_true", R"({"is_superuser":true,"is_superuser":null})",
             std::nullopt, true},
        Case{"long_s_folds_to_s", "{\"is_\xC5\xBFuperuser\":true}", std::nullopt, true},
        Case{"project_empty", R"({"project_id":""})", std::nullopt, false},
        Case{"project_number", R"({"project_id":5})", std::nullopt, false},
        Case{"project_null_after_text", R"({"project_id":"p2","project_id":null})", std::nullopt,
             false},
        Case{"project_text_after_number", R"({"project_id":5,"project_id":"p3"})", "p3", false},
        Case{"project_number_after_text", R"({"project_id":"p3","project_id":5})", "p3", false},
        Case{"project_kept_byte_for_byte", R"({"project_id":" P2 "})", " P2 ", false},
        Case{"wrong_typed_role_counts", R"({"project_id":"p2","roles":[17,{"id":"admin"}]})", "p2",
             true},
        Case{"malformed_after_keys", R"({"project_id":"p2","is_superuser":true,)", std::nullopt,
             false},
        Case{"empty_body", "", std::nullopt, false}, Case{"null_body", "null", std::nullopt, false},
        Case{"array_body", "[]", std::nullopt, false},
        Case{"string_body", R"("p2")", std::nullopt, false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Absent and empty optional members differ; wrongly typed values make an absent member
// present and empty, and wrongly typed list elements keep their place.
TEST(SessionMembers, AbsentEmptyAndWrongTypes) {
  // A "roles" key inside an unknown member must not be taken for the session's own.
  Session absent = DecodeSession(R"({"unknown":{"roles":[1]}})");
  EXPECT_FALSE(absent.Roles.has_value());
  EXPECT_FALSE(absent.DomainId.has_value());
  EXPECT_FALSE(absent.ProjectId.has_value());

  // Each value has the wrong type for its key. The members must still become present, because an
  // absent domain would let the roles grant admin and an empty one does not.
  Session wrong = DecodeSession(R"({"roles":"x","domain_id":{},"project_id":true})");
  ASSERT_TRUE(wrong.Roles.has_value());
  EXPECT_TRUE(wrong.Roles->empty());
  // Comparing an optional with a string is true only if it holds a value, so this also checks
  // presence.
  EXPECT_EQ(wrong.DomainId, "");
  EXPECT_EQ(wrong.ProjectId, "");

  // A number, a null, a string and an array stand where objects belong. Each becomes an element
  // with an empty Id, and the "a" inside the nested array is not lifted out.
  Session elements = DecodeSession(R"({"Roles":[17,null,"x",[{"id":"a"}],{"id":"viewer","x":1}]})");
  ASSERT_TRUE(elements.Roles.has_value());
  // Has to stop the test on failure, since the lines below index up to element 4.
  ASSERT_EQ(elements.Roles->size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*elements.Roles)[i].Id, "") << i;
  // The last element keeps its place after the four unusable ones, and its unknown key "x" does no
  // harm to the Id.
  EXPECT_EQ((*elements.Roles)[4].Id, "viewer");
}

}  // namespace
}  // namespace scopegate
