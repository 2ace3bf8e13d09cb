/*
 * Runs the logger against real file descriptors and checks the bytes that arrive: record layout,
 * quoting of values, level filtering and whole records under concurrency. Most tests log to a
 * memory file and read it back afterwards; the concurrent one writes to a pipe that a reader
 * thread drains. The level comes from a Config, and the descriptor stays the test's own to close.
 */
#include "src/frame/logger.h"

#include <sys/mman.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/frame/logfmt.h"

namespace scopegate {
namespace {

// A memory file standing in for standard error.
class Output {
 public:
  Output() : fd_(memfd_create("log", 0)) {}
  ~Output() { close(fd_); }
  int fd() const { return fd_; }
  // Seeking to the end gives the size and leaves the file offset there, so a later write still
  // appends. pread then reads from the start without moving that offset.
  std::string Read() const {
    std::string out(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  // Owned by this object. Tests declare the Output before the logger, so the logger is destroyed
  // while the descriptor is still open.
  int fd_;
};

Config WithLevel(const char* level) {
  Config cfg = DefaultConfig();
  EXPECT_EQ(cfg.LogLevel.Set(level), std::nullopt);
  return cfg;
}

// Zeroes the nanoseconds and keeps 19 characters, such as "2024-05-01T12:00:00", without the
// closing Z. That is the form of the first group in the record's regex.
std::string SecondOf(const timespec& t) {
  std::string out;
  logfmt::AppendTimestamp(out, timespec{t.tv_sec, 0});
  return out.substr(0, 19);
}

TEST(LoggerTest, RecordLayout) {
  Output out;
  auto log = NewLogger(WithLevel("info"), out.fd());
  timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  // The call and __LINE__ must stay on one source line, since the caller number in the record is
  // compared with it.
  log->Info("msg", "Validate token"); const int line = __LINE__;
  clock_gettime(CLOCK_REALTIME, &after);

  const std::string got = out.Read();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      got, m,
      std::regex(R"(level=info ts=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d{0,8}[1-9])?Z )"
                 R"(caller=logger_test\.cc:(\d+) msg="Validate token"\n)")))
      << got;
  // The clock may pass into the next second between the two readings, so either one may match.
  EXPECT_TRUE(m[1] == SecondOf(before) || m[1] == SecondOf(after)) << got;
  EXPECT_EQ(m[3], std::to_string(line));
}

std::vector<std::string> Pairs(const std::string& record) {
  // The part after "caller=...:N ".
  size_t caller = record.find(" caller=");
  // Keeps the level and the logged pair and drops the time and caller, which vary. Searching from
  // caller + 1 skips the space before "caller=" and finds the one after the line number.
  return {record.substr(0, record.find(' ')), record.substr(record.find(' ', caller + 1) + 1)};
}

TEST(LoggerTest, LevelsValuesAndFilter) {
  Output out;
  auto log = NewLogger(WithLevel("info"), out.fd());
  log->Debug("msg", "dropped");
  log->Info("msg", "null");
  log->InfoBytes("msg", "null");
  log->Error("err", "dial tcp: connection refused");
  log->Info("msg", "");

  std::vector<std::vector<std::string>> got;
  std::string all = out.Read();
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    // Stops the test if the last record has no newline. Going on would set start to npos + 1,
    // which wraps to 0, and the loop would begin again.
    ASSERT_NE(end, std::string::npos);
    got.push_back(Pairs(all.substr(start, end - start)));
    start = end + 1;
  }
  const std::vector<std::vector<std::string>> want = {
      {"level=info", R"(msg="null")"},
      {"level=info", "msg=null"},
      {"level=error", R"(err="dial tcp: connection refused")"},
      {"level=info", "msg="},
  };
  EXPECT_EQ(got, want);
}

TEST(LoggerTest, LevelSettingsFilterRecords) {
  struct Case {
    const char* level;
    size_t records;  // of one debug, one info and one error record
  };
  // No warn record is written, so "warn" and "error" both let just the error record through.
  for (const Case& c : {Case{"debug", 3}, Case{"info", 2}, Case{"warn", 1}, Case{"error", 1}}) {
    Output out;
    auto log = NewLogger(WithLevel(c.level), out.fd());
    log->Debug("msg", "d");
    log->Info("msg", "i");
    log->Error("err", "e");
    std::string all = out.Read();
    EXPECT_EQ(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')), c.records) << c.level;
  }
}

TEST(LoggerTest, UnsetLevelDropsEverything) {
  Output out;
  auto log = NewLogger(DefaultConfig(), out.fd());
  log->Error("err", "e");
  EXPECT_EQ(out.Read(), "");
}

// Records longer than the pipe's atomic-write size from many threads must still arrive
// whole, one per line.
TEST(LoggerTest, ConcurrentRecordsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  // Drains the pipe while the writers run; without it they would block once the pipe is full. The
  // loop ends when read returns 0, after the write end is closed.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });

  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  {
    auto log = NewLogger(WithLevel("info"), fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it. log can be a reference because the
      // threads are joined before it goes out of scope.
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kRecords; ++i) {
          // Well over the pipe's atomic-write size, one letter per thread.
          std::string v = std::to_string(t) + ":" + std::to_string(i) + ":" +
                          std::string(12000 + i, static_cast<char>('a' + t)) + ":end";
          log->Info("msg", v);
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  // Closing the write end lets the reader see the end of the data; joining first would wait
  // forever. received is safe to read from this thread after the join.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  // The record number expected next from each thread.
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  const std::regex head(R"(level=info ts=\S+ caller=logger_test\.cc:\d+ msg=(\d+):(\d+):)");
  for (size_t start = 0; start < received.size(); ++lines) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = received.substr(start, end - start);
    start = end + 1;
    // The long value is compared directly; only the short head goes through the regex.
    size_t value = line.find("msg=");
    ASSERT_NE(value, std::string::npos) << line.substr(0, 200);
    // Finds the first character after the second colon of the value: in "msg=3:17:ddd" that is the
    // first d. Starting at "msg=" skips the colons in the time and caller.
    size_t body = line.find(':', line.find(':', value) + 1) + 1;
    std::smatch m;
    std::string prefix = line.substr(0, body);
    ASSERT_TRUE(std::regex_match(prefix, m, head)) << line.substr(0, 200);
    int t = std::stoi(m[1]);
    int i = std::stoi(m[2]);
    ASSERT_LT(t, kThreads);
    // Threads may mix in any order, but one thread's numbers must run 0, 1, 2 and so on, so a
    // lost, repeated or swapped record fails here.
    EXPECT_EQ(i, next[t]++) << "records of one thread keep their order";
    EXPECT_EQ(line.substr(body), std::string(12000 + i, static_cast<char>('a' + t)) + ":end");
  }
  // 8 threads with 300 records make 2400 lines. This catches records missing from the end, which
  // the order check cannot notice.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace scopegate
