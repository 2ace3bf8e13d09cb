// Fuzzes the two identity document decoders. Whatever the body, decoding must not crash,
// a named project is never empty text, and both questions can be asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/auth/session.h"
#include "src/auth/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  scopegate::Token token = scopegate::DecodeToken(body);
  scopegate::Session session = scopegate::DecodeSession(body);
  auto token_project = token.GetProjectId();
  auto session_project = session.GetProjectId();
  if ((token_project && token_project->empty()) || (session_project && session_project->empty())) {
    abort();
  }
  (void)token.IsAdmin();
  (void)session.IsAdmin();
  return 0;
}
