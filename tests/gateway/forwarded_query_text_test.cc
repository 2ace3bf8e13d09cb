// The forwarded query read in pieces of any size is exactly the one built as text.
#include "src/gateway/forwarded_query_text.h"

#include <gtest/gtest.h>

#include <string>

#include "src/http/request_params.h"

namespace scopegate {
namespace {

TEST(ForwardedQueryTextTest, ReadsInPiecesAsTheBuiltText) {
  const std::string scoped = "up{project_id=\"p 1\"} or x";
  const std::string hostile(300, '\xff');
  const http::ParamMap cases[] = {
      {},
      {{"query", {"ignored"}}},
      {{"all_projects", {"1"}}, {"a b", {"", "c&d", hostile}}, {"time", {"300"}}, {"~", {"=/?"}}},
  };
  for (const http::ParamMap& params : cases) {
    const std::string built = http::ForwardedQuery(params, scoped);
    const auto text = ForwardedQueryText::Forwarded(params, scoped);
    EXPECT_EQ(text->Text(), built);
    for (std::size_t piece : {3u, 4u, 5u, 7u, 64u * 1024u}) {
      SCOPED_TRACE(built.substr(0, 40) + ", pieces of " + std::to_string(piece));
      auto reader = text->NewReader();
      std::string read, buffer(piece, '\0');
      while (std::size_t n = reader->Read(buffer.data(), piece)) read.append(buffer, 0, n);
      EXPECT_EQ(read, built);
      EXPECT_EQ(reader->Read(buffer.data(), piece), 0u);  // and stays at its end
    }
  }
}

}  // namespace
}  // namespace scopegate
