// Fuzzes ReadCommandLine with arbitrary argument lists. The input is split at NUL bytes
// into arguments; an argument "@<digit>" names one of a few prepared argument files (plain
// flags, a file naming itself, two files naming each other, an over-long line). The first
// byte picks the COLUMNS value. Every input must end in one of the defined outcomes, with
// the output that outcome writes.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/frame/command_line.h"
#include "src/frame/config.h"

namespace {

// The process id keeps fuzzing processes that run side by side out of each other's files.
const std::string kDir = "/tmp/scopegate_cmdline_fuzz_" + std::to_string(getpid());

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

void Prepare() {
  mkdir(kDir.c_str(), 0700);
  // Registered after kDir is constructed, so the handler runs before kDir is destroyed. abort()
  // skips it, which leaves the files behind after a violation.
  std::atexit([] { std::filesystem::remove_all(kDir); });
  auto write = [](const std::string& name, const std::string& content) {
    std::ofstream(kDir + "/" + name, std::ios::binary) << content;
  };
  write("0", "--listen-address\n:8080\n# note\n--log-level=debug\r\n");
  write("1", "@" + kDir + "/1\n");
  write("2", "--help\n@" + kDir + "/3\n");
  write("3", "@" + kDir + "/2\n");
  write("4", std::string(70000, 'x'));
  write("5", "\n");
  write("6", "--cache-max-size\n");
}

// Takes the size from the end offset and reads from 0 with pread, which leaves the offset at the
// end until the next input rewinds it.
std::string Contents(int fd) {
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
  return out;
}

const char* const kColumns[] = {nullptr, "80", "40", "25", "0", "-3", "1", "abc",
                                "99999999999999999999", "-9223372036854775808"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* columns = kColumns[data[0] % (sizeof kColumns / sizeof kColumns[0])];
  if (columns) {
    // The environment outlives an input, so each run either sets COLUMNS or clears what an earlier
    // one left.
    setenv("COLUMNS", columns, 1);
  } else {
    unsetenv("COLUMNS");
  }
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  // The last argument needs no NUL after it. Following the first byte, the bytes a, NUL, NUL, b
  // give "a", "" and "b"; a trailing NUL gives an empty last argument, and a one-byte input gives
  // no arguments at all.
  if (size > 1) args.push_back(current);
  for (std::string& a : args) {
    // Digits 7 to 9 name files that Prepare never writes, so a missing argument file is covered
    // too.
    if (a.size() == 2 && a[0] == '@' && a[1] >= '0' && a[1] <= '9') a = "@" + kDir + "/" + a[1];
  }

  static const int out = memfd_create("out", 0);
  static const int err = memfd_create("err", 0);
  for (int fd : {out, err}) {
    // Truncation alone keeps the old offset, and the next write would then leave a gap of NUL
    // bytes before its text.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
  }
  scopegate::Config cfg = scopegate::DefaultConfig();
  const std::optional<int> status = scopegate::ReadCommandLine("scopegate", args, cfg, out, err);
  const std::string o = Contents(out);
  const std::string e = Contents(err);

  if (!status) {
    Check(o.empty() && e.empty(), "start-up continues silently");
    Check(!cfg.LogLevel.String().empty(), "the log level is set");
  } else if (*status == 1) {
    Check(o.empty(), "failures write nothing to standard output");
    Check(e.starts_with("Error parsing commandline arguments: "), "failure line first");
    // The leading newline in both patterns requires the text to begin a line after the first.
    Check(e.find("\nscopegate: error: ") != std::string::npos ||
              e.find("\nusage: scopegate [<flags>]\n") != std::string::npos,
          "second error line or usage text");
  } else {
    Check(*status == 0, "exit status 0 or 1");
    Check(e.empty() || (o.empty() && e.starts_with("usage: scopegate [<flags>]\n")),
          "help on standard error, other outputs on standard output");
  }
  return 0;
}
