/*
 * Checks how a request body is classified from its method and content type, and where a multipart
 * body keeps its bytes as it grows. The spill tests point TMPDIR at a fresh directory, feed a body
 * through Append, and count this process's open descriptors under that directory to see whether a
 * file exists. They then read the same body through RequestParams, so storage and lookup are
 * checked together. The environment variable belongs to the whole process, so the fixture puts it
 * back after each test.
 */
#include "src/http/request_body.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/http/request_params.h"

namespace scopegate::http {
namespace {

TEST(RequestBodyTest, Classifies) {
  using K = RequestBody::Kind;
  struct Case {
    const char* method;
    const char* content_type;
    K kind;
    const char* boundary;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", K::kForm, ""},
      {"POST", "Application/X-WWW-Form-URLEncoded; charset=utf-8", K::kForm, ""},
      {"POST", "application/x-www-form-urlencoded; charset", K::kForm, ""},  // bad parameters
      {"GET", "application/x-www-form-urlencoded", K::kNone, ""},
      {"PUT", "application/x-www-form-urlencoded", K::kNone, ""},
      {"post", "application/x-www-form-urlencoded", K::kNone, ""},
      {"POST", "application/x-www-form-urlencoded; a=1; a=2", K::kNone, ""},
      {"POST", "multipart/form-data; boundary=xyz", K::kMultipart, "xyz"},
      {"POST", "Multipart/Form-Data; Boundary=\"a b\"", K::kMultipart, "a b"},
      {"GET", "multipart/form-data; boundary=xyz", K::kMultipart, "xyz"},
      {"POST", "multipart/form-data", K::kNone, ""},
      {"POST", "multipart/form-data; boundary=\"\"", K::kNone, ""},
      {"POST", "multipart/form-data; boundary=x; junk", K::kNone, ""},
      {"POST", "multipart/mixed; boundary=xyz", K::kNone, ""},
      {"POST", "text/plain", K::kNone, ""},
      {"POST", "", K::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.content_type);
    EXPECT_EQ(RequestBody::Classify(c.method, c.content_type), c.kind);
    // ForRequest must agree with Classify and also carry the boundary. A refused type keeps none:
    // "multipart/form-data; boundary=x; junk" has to give kNone and "", not "x".
    RequestBody body = RequestBody::ForRequest(c.method, c.content_type);
    EXPECT_EQ(body.kind(), c.kind);
    EXPECT_EQ(body.boundary(), c.boundary);
  }
}

// Open descriptors of files under `dir`: unnamed temporary files show there as
// "dir/#inode (deleted)".
int OpenFilesUnder(const std::string& dir) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a link that cannot be read is skipped instead of throwing out of the
    // count.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The added "/" keeps a sibling such as dir + "2" from matching. The descriptor that the
    // iteration itself holds points into /proc, so it is not counted either.
    if (!ec && target.string().starts_with(dir + "/")) ++n;
  }
  return n;
}

class SpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/scopegate-spill-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer that getenv returned. The flag beside
    // it tells an unset variable from one set to an empty string, so that TearDown can restore
    // either state.
    if (old != nullptr) old_tmpdir_ = old;
    had_tmpdir_ = old != nullptr;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(dir_);
  }
  bool DirEmpty() const { return std::filesystem::is_empty(dir_); }

  std::string dir_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(SpillTest, LargeMultipartSpillsAndItsFileGoesWithTheBody) {
  const std::string head =
      "--B\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.bin\"\r\n\r\n";
  const std::string tail =
      "\r\n--B\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\nb\r\n--B--\r\n";
  // 32 MiB plus 1 MiB is 34603008 bytes, or 528 chunks of 65536. The part header and the first 512
  // chunks already exceed the memory limit, so later chunks arrive after the spill.
  const std::size_t file_size = RequestBody::kMaxMultipartMemoryBytes + (1 << 20);
  ASSERT_EQ(RequestBody::kMaxMultipartMemoryBytes, 33554432u);
  const std::string chunk(1 << 16, 'x');
  {
    RequestBody body(RequestBody::Kind::kMultipart, "B");
    ASSERT_TRUE(body.Append(head).ok());
    for (std::size_t sent = 0; sent < file_size; sent += chunk.size()) {
      ASSERT_TRUE(body.Append(chunk).ok());
      // As long as the body reports that it is in memory, no temporary file may be open.
      if (!body.spilled()) {
        EXPECT_EQ(OpenFilesUnder(dir_), 0);
      }
    }
    ASSERT_TRUE(body.Append(tail).ok());
    EXPECT_TRUE(body.spilled());
    EXPECT_EQ(OpenFilesUnder(dir_), 1);
    EXPECT_TRUE(DirEmpty());  // never had a name

    // Moving the body moves the file with it.
    RequestBody moved = std::move(body);
    // Reads from the moved-to body, which now holds the file. The parameters are declared after it
    // and so are destroyed before it.
    RequestParams params("query=a", &moved);
    EXPECT_EQ(params.First("query"), "a");
    EXPECT_EQ(params.All().at("query"), (std::vector<std::string_view>{"a", "b"}));
    // A part with a filename is an upload and does not become a parameter, even though the field
    // after it does.
    EXPECT_FALSE(params.All().contains("upload"));
    EXPECT_EQ(OpenFilesUnder(dir_), 1);

    // Released parameters take the file with them at once, and leave nothing to look up.
    params.Release();
    // The body is still in scope here, so the count can only drop because Release closed the file,
    // not because a destructor ran.
    EXPECT_EQ(OpenFilesUnder(dir_), 0);
    EXPECT_TRUE(params.All().empty());
    EXPECT_EQ(params.First("query"), "");
  }
  EXPECT_EQ(OpenFilesUnder(dir_), 0);
  EXPECT_TRUE(DirEmpty());
}

TEST_F(SpillTest, SmallMultipartStaysInMemory) {
  RequestBody body(RequestBody::Kind::kMultipart, "B");
  // The unquoted name and the missing line break after the last boundary are both accepted by
  // Append.
  ASSERT_TRUE(body.Append("--B\r\nContent-Disposition: form-data; name=q\r\n\r\nup\r\n--B--").ok());
  EXPECT_FALSE(body.spilled());
  EXPECT_EQ(OpenFilesUnder(dir_), 0);
  auto contents = body.Contents();
  ASSERT_TRUE(contents.ok());
  EXPECT_EQ(contents->size(), body.size());
}

TEST_F(SpillTest, UnusableTemporaryDirectoryFailsTheBodyNotTheRequest) {
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  RequestBody body(RequestBody::Kind::kMultipart, "B");
  // Exactly the limit still fits in memory, so the missing directory does not matter until the
  // next four bytes force a spill.
  const std::string chunk(RequestBody::kMaxMultipartMemoryBytes, 'x');
  ASSERT_TRUE(body.Append(chunk).ok());
  EXPECT_FALSE(body.Append("more").ok());
  EXPECT_TRUE(body.Append("and more").ok());  // dropped; the server may keep draining
  EXPECT_FALSE(body.Contents().ok());
  RequestParams params("query=a", &body);
  // The failed body adds nothing, while the query string still supplies its value.
  EXPECT_EQ(params.All(), (ParamMap{{"query", {"a"}}}));
}

}  // namespace
}  // namespace scopegate::http
