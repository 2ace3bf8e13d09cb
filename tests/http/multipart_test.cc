/*
 * Checks the parsing of media types and the decoding of multipart form bodies, mostly with tables
 * of inputs and expected results. Most bodies are put together from Field and File parts with the
 * fixed boundary B and closed by kEnd, then decoded through Fields into a map from each name to
 * its values in order. The cases cover accepted variants, bodies refused as a whole, and the exact
 * limits on part count and memory.
 */
#include "src/http/multipart.h"

#include <string>

#include <gtest/gtest.h>

namespace scopegate::http {
namespace {

// Faults have two grades. A bad parameter list keeps the type, clears params and sets params_valid
// to false: `a=1 b=2` loses even a=1. A bad type, or one name with two different values, empties
// the type as well. In the extended forms %71 is q and %65 is e, so `qu` and `%65ry` join to
// `query`; the latin1 value is dropped without making the list invalid.
TEST(MediaTypeTest, Parses) {
  struct Case {
    const char* value;
    const char* type;
    bool params_valid;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", true, {{"boundary", "abc"}}},
      {" Application/X-WWW-Form-URLEncoded ; Charset=UTF-8", "application/x-www-form-urlencoded",
       true, {{"charset", "UTF-8"}}},
      {"multipart/form-data;boundary=\"a b;c\\\"d\"", "multipart/form-data", true,
       {{"boundary", "a b;c\"d"}}},
      // A backslash before a non-special byte is literal (Windows paths).
      {"form-data; name=f; filename=\"C:\\dir\\a.txt\"", "form-data", true,
       {{"name", "f"}, {"filename", "C:\\dir\\a.txt"}}},
      {"text/plain;", "text/plain", true, {}},
      {"text/plain; ; ", "text/plain", false, {}},
      {"text/plain; a=1 b=2", "text/plain", false, {}},
      {"text/plain; a=\"open", "text/plain", false, {}},
      {"text/plain; a=1; A=1", "text/plain", true, {{"a", "1"}}},
      {"text/plain; a=1; A=2", "", false, {}},  // a repeated name voids the whole value
      {"text/", "", false, {}},
      {"text/plain/x", "", false, {}},
      {"", "", false, {}},
      {"te xt/plain", "", false, {}},
      // RFC 2231: extended values and continuations.
      {"form-data; name*=utf-8''%71uery", "form-data", true, {{"name", "query"}}},
      {"form-data; name*=latin1''x", "form-data", true, {}},
      {"form-data; name*0=qu; name*1*=%65ry", "form-data", true, {{"name", "query"}}},
      {"form-data; name=a; name*=UTF-8'en'b", "form-data", true, {{"name", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MediaType mt = ParseMediaType(c.value);
    EXPECT_EQ(mt.type, c.type);
    EXPECT_EQ(mt.params_valid, c.params_valid);
    EXPECT_EQ(mt.params, c.params);
  }
}

// `extra_header` must consist of whole lines with their CRLF, since the blank line that ends the
// header comes next. The last CRLF belongs to the following delimiter and not to the value, so a
// body needs another part or kEnd after it.
std::string Field(std::string_view name, std::string_view value,
                  std::string_view extra_header = "") {
  std::string s = "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n";
  s += extra_header;
  s += "\r\n";
  s += value;
  s += "\r\n";
  return s;
}

// The filename parameter is what makes this part a file and keeps it out of the decoded map.
std::string File(std::string_view name, std::string_view filename, std::string_view data) {
  return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"" + std::string(filename) + "\"\r\nContent-Type: text/plain\r\n\r\n" +
         std::string(data) + "\r\n";
}

constexpr std::string_view kEnd = "--B--\r\n";

// Decoded names and values outlive the maps that refer to them for as long as the tests run.
ParamTexts texts;

Result<ParamMap> Fields(std::string_view body, std::string_view boundary = "B") {
  return DecodeMultipartFields(body, boundary, texts);
}

TEST(MultipartTest, FieldsCountAndFilesDoNot) {
  const std::string body = "preamble line\r\n" + Field("query", "b") +
                           File("query", "q.txt", "not a parameter") + Field("time", "5") +
                           Field("query", "c\r\nd--B") + Field("empty", "") + std::string(kEnd) +
                           "epilogue";
  // The file named `query` adds nothing. The `--B` inside the second value stands in the middle of
  // a line, so it does not delimit, and an empty field still yields one empty value.
  auto fields = Fields(body);
  ASSERT_TRUE(fields.ok()) << fields.error();
  EXPECT_EQ(*fields, (ParamMap{{"empty", {""}}, {"query", {"b", "c\r\nd--B"}}, {"time", {"5"}}}));
}

// In the quoted-printable case =7B becomes {, the = at the line end joins two lines, =3D becomes =
// and the lower-case =7d becomes }. A disposition with a missing semicolon has invalid parameters,
// so its part is skipped and the body still decodes. A line such as --Bx is data, as neither a
// blank, a line end nor -- follows the boundary.
TEST(MultipartTest, DecodesAcceptedVariants) {
  struct Case {
    const char* name;
    std::string body;
    ParamMap want;
  } cases[] = {
      {"bare LF line ends",
       "--B\nContent-Disposition: form-data; name=query\n\nup\n--B--\n", {{"query", {"up"}}}},
      {"blanks after delimiters, no final line end",
       "--B \t\r\nContent-Disposition: form-data; name=query\r\n\r\nup\r\n--B-- ",
       {{"query", {"up"}}}},
      {"no parts at all", "--B--", {}},
      {"delimiter right after the header block",
       "--B\r\nContent-Disposition: form-data; name=query\r\n\r\n--B--\r\n", {{"query", {""}}}},
      {"header names in any case, folded header lines",
       "--B\r\ncontent-disposition: form-data;\r\n name=\"query\"\r\n\r\nup\r\n--B--\r\n",
       {{"query", {"up"}}}},
      {"a boundary inside data is not a delimiter unless it ends there",
       Field("query", "x\r\n--Bx\r\n--B-y") + std::string(kEnd), {{"query", {"x\r\n--Bx\r\n--B-y"}}}},
      {"quoted-printable fields are decoded",
       Field("query", "up=7B=\r\nj=3D\"x\"=7d", "Content-Transfer-Encoding: Quoted-Printable\r\n") +
           std::string(kEnd),
       {{"query", {"up{j=\"x\"}"}}}},
      {"parts without a form-data name are skipped",
       "--B\r\nContent-Disposition: attachment; name=a\r\n\r\n1\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"b\" filename=\"x\"\r\n\r\n2\r\n"
       "--B\r\nContent-Type: text/plain\r\n\r\n3\r\n" +
           Field("c", "4") + std::string(kEnd),
       {{"c", {"4"}}}},
      {"RFC 2231 names", "--B\r\nContent-Disposition: form-data; name*=utf-8''%71uery\r\n\r\nup\r\n--B--",
       {{"query", {"up"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = Fields(c.body);
    // The map may be read only on success, so ASSERT ends the test at the first body refused.
    ASSERT_TRUE(fields.ok()) << fields.error();
    EXPECT_EQ(*fields, c.want);
  }
}

// One broken part refuses the whole body, even after a good field. Bare LF line ends pass when the
// whole body uses them, but not after a part with CRLF. File data is decoded too, so bad
// quoted-printable in a file counts although its contents are dropped.
TEST(MultipartTest, RejectsBrokenBodies) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"no closing delimiter", Field("query", "up")},
      {"part never ends", "--B\r\nContent-Disposition: form-data; name=q\r\n\r\nup"},
      {"header never ends", "--B\r\nContent-Disposition: form-data; name=q\r\n"},
      {"header line without colon",
       "--B\r\nContent-Disposition form-data\r\n\r\nup\r\n--B--\r\n"},
      {"header block starting with a blank",
       "--B\r\n Content-Disposition: form-data; name=q\r\n\r\nup\r\n--B--\r\n"},
      {"control byte in a header value",
       "--B\r\nContent-Disposition: form-data; name=q\x01\r\n\r\nup\r\n--B--\r\n"},
      {"delimiter line with trailing junk", Field("query", "up") + "--B junk\r\n" + std::string(kEnd)},
      {"junk right after an empty part",
       "--B\r\nContent-Disposition: form-data; name=q\r\n\r\n--B junk\r\n--B--\r\n"},
      {"header line with an empty name",
       "--B\r\nContent-Disposition: form-data; name=q\r\n: x\r\n\r\nup\r\n--B--\r\n"},
      {"other boundary", "--C\r\nContent-Disposition: form-data; name=q\r\n\r\nup\r\n--C--\r\n"},
      {"CRLF body with a bare LF delimiter later",
       Field("a", "1") + "--B\nContent-Disposition: form-data; name=q\n\nup\n--B--\n"},
      {"preamble line longer than 4 KiB", std::string(5000, 'p') + "\r\n" + Field("q", "up") +
                                              std::string(kEnd)},
      {"bad quoted-printable",
       Field("query", "a=\x01", "Content-Transfer-Encoding: quoted-printable\r\n") + std::string(kEnd)},
      {"bad quoted-printable in a file",
       "--B\r\nContent-Disposition: form-data; name=f; filename=x\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n=\r\r\n--B--\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Fields(c.body).ok()) << c.name;
  }
  EXPECT_FALSE(Fields("--\r\n--\r\n", "").ok());
}

TEST(MultipartTest, LimitsOfGoReadForm) {
  // 1000 parts are fine; one more fails the whole body.
  for (int parts : {1000, 1001}) {
    std::string body;
    for (int i = 0; i < parts; ++i) body += Field("p", "v");
    body += kEnd;
    // One comparison covers both sides: 1000 parts must pass and 1001 must fail.
    EXPECT_EQ(Fields(body).ok(), parts == 1000) << parts;
  }
  // Field values share 42 MiB with their names, 200 bytes per entry and what reading the
  // next part's header block needs (400 bytes, and per field its name, 200 and its value):
  // here 1+200 for "v", then 400 + 19+200+23 for the header of "query", which fits exactly.
  const std::int64_t budget = (32 << 20) + (10 << 20);
  // 201 for the entry of `v` and 642 for the next header make 843. With budget - 843 bytes of
  // value exactly 642 remain, and one byte more leaves 641, too few. The need of the first header,
  // 638 bytes, is not in the sum, so header space is checked against what is left and not used up.
  for (std::int64_t value_size : {budget - 843, budget - 842}) {
    const std::string body =
        Field("v", std::string(value_size, 'x')) + Field("query", "") + std::string(kEnd);
    EXPECT_EQ(Fields(body).ok(), value_size == budget - 843) << value_size;
  }
  // File contents do not count against it: they would be spilled to disk.
  const std::string huge(budget + 1, 'x');
  // The value alone is one byte over the budget; the same data as a file passes below.
  EXPECT_FALSE(Fields(Field("v", huge) + std::string(kEnd)).ok());
  const std::string with_file_body =
      File("v", "v.bin", huge) + Field("query", "up") + std::string(kEnd);
  auto with_file = Fields(with_file_body);
  ASSERT_TRUE(with_file.ok()) << with_file.error();
  EXPECT_EQ(*with_file, (ParamMap{{"query", {"up"}}}));
}

}  // namespace
}  // namespace scopegate::http
