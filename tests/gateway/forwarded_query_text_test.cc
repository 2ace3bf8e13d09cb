// The forwarded query read in pieces of any size is exactly the one built as text, with the
// scoped query's placeholder bytes expanded.
#include "src/gateway/forwarded_query_text.h"

#include <gtest/gtest.h>

#include <string>

#include "expr/print.h"
#include "src/gateway/forwarded_params.h"
#include "src/http/request_params.h"

namespace scopegate {
namespace {

TEST(ForwardedQueryTextTest, ReadsInPiecesAsTheBuiltText) {
  const std::string hostile(300, '\xff');
  const http::ParamMap cases[] = {
      {},
      {{"query", {"ignored"}}},
      {{"all_projects", {"1"}}, {"a b", {"", "c&d", hostile}}, {"time", {"300"}}, {"~", {"=/?"}}},
  };
  // The scoped query as printed, and the matcher its placeholder bytes stand for: bytes 0xff in
  // the other parameters are their own.
  struct Scoped {
    std::string text, placeholder;
  };
  const Scoped scoped_queries[] = {
      {"up{project_id=\"p 1\"} or x", ""},
      {"\xffup{\xff} or x{\xff,a=\"b\"}\xff\xff", "project_id=\"p 1\""},
  };
  for (const Scoped& scoped : scoped_queries) {
    for (const http::ParamMap& params : cases) {
      const std::string built =
          ForwardedQuery(params, expr::ExpandPlaceholders(scoped.text, scoped.placeholder));
      const auto text = ForwardedQueryText::Forwarded(params, scoped.text, scoped.placeholder);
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
}

// Kept parameters are copies: the forwarded text is the same after the texts they came from
// are overwritten.
TEST(ForwardedQueryTextTest, KeptParametersOutliveTheirSource) {
  std::string source = "all_projects=1&query=up&time=300&a+b=&a+b=c%26d&long=" +
                       std::string(1000, 'v') + "&%7E=%3D";
  http::ParamMap params;
  http::DecodeParams(source, params);
  const std::string built = ForwardedQuery(params, "up{p=\"1\"}");
  ForwardedQueryText::Kept kept(params);
  source.assign(source.size(), '#');
  ForwardedQueryText::Kept moved = std::move(kept);
  const auto text = ForwardedQueryText::Forwarded(std::move(moved), "up{p=\"1\"}", "");
  EXPECT_EQ(text->Text(), built);
}

}  // namespace
}  // namespace scopegate
