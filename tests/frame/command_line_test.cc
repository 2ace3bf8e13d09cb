/*
 * Calls ReadCommandLine with tables of argument lists and compares what comes back: the status,
 * the bytes written to the output and error descriptors, and the settings left in the Config. An
 * empty status means that start-up continues, 0 that a switch has printed its text, and 1 a
 * failure. Run gives each call fresh in-memory files and a default Config, so that one row can't
 * influence the next; what calls do share is the COLUMNS variable and the fixture's directory of
 * argument files. The expected texts are exact to the byte and stand in several forms, so a
 * changed flag, default or help text has to be carried through all of them.
 */
#include "src/frame/command_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace scopegate {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The usage text at 80 columns, byte for byte; the long left columns end in two spaces.
const std::string kUsage80 =
    "usage: scopegate [<flags>]\n"
    "\n"
    "The Scopegate\n"
    "\n"
    "Flags:\n"
    "  --help                 Show context-sensitive help (also try --help-long and\n"
    "                         --help-man).\n"
    "  --listen-address=\"0.0.0.0:3101\"  \n"
    "                         Address to listen on.\n"
    "  --keystone-address=\"127.0.0.1:5000\"  \n"
    "                         Keystone address\n"
    "  --keystone-auth-url=\"/v3/auth/tokens\"  \n"
    "                         Keystone authentication URL\n"
    "  --backend-auth-url=\"https://127.0.0.1:8888/api/v2/accounts/whoami/\"  \n"
    "                         Backend authentication URL\n"
    "  --prometheus-address=\"127.0.0.1:9090\"  \n"
    "                         Prometheus address\n"
    "  --cache-max-size=1000  The maximum size of tokens cache\n"
    "  --cache-item-ttl=120   Default cache TTL\n"
    "  --log-level=info       Only log messages with the given severity or above.\n"
    "                         One of: [debug, info, warn, error]\n"
    "\n";

// The same usage at 40 columns. Help texts start at column 25, which leaves 15 characters:
// "--help-long and" just fits, "Keystone address" with 16 is folded, and "context-sensitive" with
// 17 stands unbroken on a line of its own. The left column is never folded, even where a flag with
// its default is longer than 40.
const std::string kUsage40 =
    "usage: scopegate [<flags>]\n"
    "\n"
    "The Scopegate\n"
    "\n"
    "Flags:\n"
    "  --help                 Show\n"
    "                         context-sensitive\n"
    "                         help (also try\n"
    "                         --help-long and\n"
    "                         --help-man).\n"
    "  --listen-address=\"0.0.0.0:3101\"  \n"
    "                         Address to\n"
    "                         listen on.\n"
    "  --keystone-address=\"127.0.0.1:5000\"  \n"
    "                         Keystone\n"
    "                         address\n"
    "  --keystone-auth-url=\"/v3/auth/tokens\"  \n"
    "                         Keystone\n"
    "                         authentication\n"
    "                         URL\n"
    "  --backend-auth-url=\"https://127.0.0.1:8888/api/v2/accounts/whoami/\"  \n"
    "                         Backend\n"
    "                         authentication\n"
    "                         URL\n"
    "  --prometheus-address=\"127.0.0.1:9090\"  \n"
    "                         Prometheus\n"
    "                         address\n"
    "  --cache-max-size=1000  The maximum\n"
    "                         size of tokens\n"
    "                         cache\n"
    "  --cache-item-ttl=120   Default cache\n"
    "                         TTL\n"
    "  --log-level=info       Only log\n"
    "                         messages with\n"
    "                         the given\n"
    "                         severity or\n"
    "                         above. One of:\n"
    "                         [debug, info,\n"
    "                         warn, error]\n"
    "\n";

// The manual page is independent of the width: each help text stays on one line, as for
// --log-level, which the 80-column usage folds. Flags carry no padding after the default, and no
// blank line follows the last one.
const std::string kManPage =
    ".TH scopegate 1  \"\"\n"
    ".SH \"NAME\"\n"
    "scopegate\n"
    ".SH \"SYNOPSIS\"\n"
    ".TP\n"
    "\\fBscopegate [<flags>]\\fR\n"
    "\n"
    ".SH \"DESCRIPTION\"\n"
    "The Scopegate\n"
    ".SH \"OPTIONS\"\n"
    ".TP\n"
    "\\fB--help\\fR\n"
    "Show context-sensitive help (also try --help-long and --help-man).\n"
    ".TP\n"
    "\\fB--listen-address=\"0.0.0.0:3101\"\\fR\n"
    "Address to listen on.\n"
    ".TP\n"
    "\\fB--keystone-address=\"127.0.0.1:5000\"\\fR\n"
    "Keystone address\n"
    ".TP\n"
    "\\fB--keystone-auth-url=\"/v3/auth/tokens\"\\fR\n"
    "Keystone authentication URL\n"
    ".TP\n"
    "\\fB--backend-auth-url=\"https://127.0.0.1:8888/api/v2/accounts/whoami/\"\\fR\n"
    "Backend authentication URL\n"
    ".TP\n"
    "\\fB--prometheus-address=\"127.0.0.1:9090\"\\fR\n"
    "Prometheus address\n"
    ".TP\n"
    "\\fB--cache-max-size=1000\\fR\n"
    "The maximum size of tokens cache\n"
    ".TP\n"
    "\\fB--cache-item-ttl=120\\fR\n"
    "Default cache TTL\n"
    ".TP\n"
    "\\fB--log-level=info\\fR\n"
    "Only log messages with the given severity or above. One of: [debug, info, warn, error]\n";

// Completion output has a newline between the names and none after the last. --help-long,
// --help-man and the extension flags such as --enable-feature are absent. The tests expect the
// whole list even for a partial word such as "--lis", so the names are not filtered by prefix.
const std::string kAllFlags =
    "--help\n--listen-address\n--keystone-address\n--keystone-auth-url\n--backend-auth-url\n"
    "--prometheus-address\n--cache-max-size\n--cache-item-ttl\n--log-level";

// A parse failure gives its message twice, the second time after the application name, and no
// usage. The name "scopegate" is fixed here, so this suits just the runs under that program name;
// ApplicationName builds its texts itself.
std::string ParseFailure(const std::string& message) {
  return "Error parsing commandline arguments: " + message + "\nscopegate: error: " + message + "\n";
}

// A value failure gives its message once and then the usage. It holds for a width of 80, that is
// with COLUMNS unset or equal to 80 and no terminal behind the descriptors.
std::string ValueFailure(const std::string& message) {
  return "Error parsing commandline arguments: " + message + "\n" + kUsage80;
}

// Takes the size from the end of the file and reads from offset 0 with pread, so the position left
// by the writer doesn't matter. An empty file gives an empty string. The descriptor must be
// seekable, which is why the terminal test collects its output in another way.
std::string ReadAll(int fd) {
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

// All that one call of ReadCommandLine leaves behind.
struct Outcome {
  // Empty when start-up would continue, otherwise the exit code.
  std::optional<int> status;
  std::string out;
  std::string err;
  // Compared just in the tests where the status is empty; after a failure or a printed text its
  // content is left unchecked.
  Config cfg;
};

// Gives each test an environment without COLUMNS and an empty directory for argument files.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A width inherited from the calling shell would fold the usage differently and break the
    // comparisons with kUsage80.
    unsetenv("COLUMNS");
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process use the same path one after the other, which works because TearDown removes it.
    dir_ = fs::temp_directory_path() / ("frame_cli_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The width tests set COLUMNS. Clearing it here also covers a test that an ASSERT ended early.
    unsetenv("COLUMNS");
    // Deleting a file needs rights on its directory, not on the file, so this also removes the one
    // whose permissions a test has taken away.
    fs::remove_all(dir_);
  }

  // Static, so that the tests' lambdas can call it without capturing the fixture. The default
  // program path ends in the name that the expected texts contain.
  static Outcome Run(const Args& args, std::string_view program = "/usr/bin/scopegate") {
    Outcome o;
    o.cfg = DefaultConfig();
    // In-memory files keep the two streams apart, so a text on the wrong one is noticed. They are
    // not terminals, so without COLUMNS the usage gets its fallback width of 80.
    const int out = memfd_create("out", 0);
    const int err = memfd_create("err", 0);
    o.status = ReadCommandLine(program, args, o.cfg, out, err);
    o.out = ReadAll(out);
    o.err = ReadAll(err);
    // Closed after reading, because the content of such a file is gone with its last descriptor.
    close(out);
    close(err);
    return o;
  }

  // Writes an argument file and returns its path.
  std::string File(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // complete before the path is used. An existing file of that name is overwritten.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // Also used to build paths of files that don't exist yet or are meant to stay missing.
  fs::path dir_;
};

// One row of a table: the arguments and the exact result expected for them.
struct Case {
  Args args;
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs each row and compares status and both streams. The call comes in as a function because Run
// is a protected member of the fixture, out of reach for a free function.
void Check(const std::vector<Case>& cases, const std::function<Outcome(const Args&)>& run) {
  for (const Case& c : cases) {
    std::string name;
    // Brackets make the borders between arguments and empty arguments visible in a failure
    // message: "--listen-address" followed by "" appears as [--listen-address][].
    for (const std::string& a : c.args) name += "[" + a + "]";
    const Outcome o = run(c.args);
    // EXPECT instead of ASSERT, so that a failing row doesn't hide the ones after it.
    EXPECT_EQ(o.status, c.status) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
}

// Covers both kinds of failure, the switches that print, and which of them wins when several meet.
// --help writes to the error stream, while --help-long, --help-man and completion write to the
// output stream.
TEST_F(CommandLineTest, Outcomes) {
  // The empty status: nothing was printed and start-up goes on.
  const std::optional<int> kContinue;
  // The order of stages explains the mixed rows. --help-man acts while arguments are being parsed:
  // before --bogus it prints the page, after it the failure comes first. --help waits until
  // parsing is complete, so it wins over --log-level=bogus on either side but loses to --bogus.
  // Values are looked at last. Completion with a word after it comes before all of these, even
  // behind an earlier --help-man.
  const std::vector<Case> cases = {
      {{}, kContinue, "", ""},
      {{"--"}, kContinue, "", ""},
      {{"--no-completion-bash"}, kContinue, "", ""},
      // Parse-stage failures.
      {{"--bogus"}, 1, "", ParseFailure("unknown long flag '--bogus'")},
      {{"--bogus=1"}, 1, "", ParseFailure("unknown long flag '--bogus'")},
      {{"--list"}, 1, "", ParseFailure("unknown long flag '--list'")},
      {{"--Help"}, 1, "", ParseFailure("unknown long flag '--Help'")},
      {{"--=x"}, 1, "", ParseFailure("unknown long flag '--'")},
      {{"---help"}, 1, "", ParseFailure("unknown long flag '---help'")},
      {{"--no-log-level"}, 1, "", ParseFailure("unknown long flag '--no-log-level'")},
      {{"--no-no-help"}, 1, "", ParseFailure("unknown long flag '--no-no-help'")},
      {{"-h"}, 1, "", ParseFailure("unknown short flag '-h'")},
      {{"-listen-address"}, 1, "", ParseFailure("unknown short flag '-l'")},
      {{"-"}, 1, "", ParseFailure("unknown short flag '-'")},
      {{"-\xc3\xa9x"}, 1, "", ParseFailure("unknown short flag '-\xc3\xa9'")},
      {{"serve"}, 1, "", ParseFailure("unexpected serve")},
      {{""}, 1, "", ParseFailure("unexpected ")},
      {{"--", "x"}, 1, "", ParseFailure("unexpected x")},
      {{"--", "--help"}, 1, "", ParseFailure("unexpected --help")},
      {{"--", "@nofile"}, 1, "", ParseFailure("unexpected @nofile")},
      {{"--help=true"}, 1, "", ParseFailure("unexpected true")},
      {{"--help="}, 1, "", ParseFailure("unexpected ")},
      {{"--help=@nofile"}, 1, "", ParseFailure("unexpected @nofile")},
      {{"--cache-item-ttl", "-5"}, 1, "", ParseFailure("expected argument for flag '--cache-item-ttl'")},
      {{"--listen-address"}, 1, "", ParseFailure("expected argument for flag '--listen-address'")},
      {{"--listen-address", "--"}, 1, "", ParseFailure("expected argument for flag '--listen-address'")},
      {{"--listen-address", "-"}, 1, "", ParseFailure("expected argument for flag '--listen-address'")},
      {{"@"}, 1, "", ParseFailure("expected @ file to expand arguments from")},
      {{"--listen-address", "@"}, 1, "", ParseFailure("expected @ file to expand arguments from")},
      // Value-stage failures.
      {{"--cache-max-size=ten"}, 1, "",
       ValueFailure("strconv.ParseFloat: parsing \"ten\": invalid syntax")},
      {{"--cache-item-ttl", "1e400"}, 1, "",
       ValueFailure("strconv.ParseFloat: parsing \"1e400\": value out of range")},
      {{"--cache-max-size= 1"}, 1, "",
       ValueFailure("strconv.ParseFloat: parsing \" 1\": invalid syntax")},
      {{"--cache-max-size=\x01"}, 1, "",
       ValueFailure("strconv.ParseFloat: parsing \"\\x01\": invalid syntax")},
      {{"--listen-address=:8080", "--listen-address=:9090"}, 1, "",
       ValueFailure("flag 'listen-address' cannot be repeated")},
      {{"--cache-max-size=1", "--cache-max-size=bad"}, 1, "",
       ValueFailure("flag 'cache-max-size' cannot be repeated")},
      {{"--log-level=INFO"}, 1, "", ValueFailure("unrecognized log level: INFO")},
      {{"--log-level="}, 1, "", ValueFailure("unrecognized log level: ")},
      {{"--log-level", "verbose"}, 1, "", ValueFailure("unrecognized log level: verbose")},
      {{"--enable-feature=bogus"}, 1, "", ValueFailure("unknown feature: bogus")},
      {{"--project-max-queued-queries=-1"}, 1, "",
       ValueFailure("flag 'project-max-queued-queries' must not be negative: -1")},
      {{"--query-queue-timeout=x"}, 1, "",
       ValueFailure("strconv.ParseFloat: parsing \"x\": invalid syntax")},
      {{"--enable-feature", "metadata-api,Extended-PromQL"}, 1, "",
       ValueFailure("unknown feature: Extended-PromQL")},
      {{"--enable-feature=metadata-api, graceful-shutdown"}, 1, "",
       ValueFailure("unknown feature:  graceful-shutdown")},
      {{"--enable-feature=metadata-api", "--enable-feature=extended-promql"}, 1, "",
       ValueFailure("flag 'enable-feature' cannot be repeated")},
      {{"--enable-feature"}, 1, "", ParseFailure("expected argument for flag '--enable-feature'")},
      // The extensions' flags are hidden: they change no output of the switches.
      {{"--completion-bash", "--en"}, 0, kAllFlags, ""},
      {{"--enable-feature=x", "--help"}, 0, "", kUsage80},
      {{"--completion-bash", "--completion-bash", "--cache-max-size=1"}, 0, kAllFlags, ""},
      // Only the first value-stage failure counts.
      {{"--log-level=x", "--cache-max-size=y"}, 1, "", ValueFailure("unrecognized log level: x")},
      // Precedence of outcomes.
      {{"--help"}, 0, "", kUsage80},
      {{"--no-help"}, 0, "", kUsage80},
      {{"--help", "--help"}, 0, "", kUsage80},
      {{"--help", "--log-level=bogus"}, 0, "", kUsage80},
      {{"--log-level=bogus", "--help"}, 0, "", kUsage80},
      {{"--help", "--bogus"}, 1, "", ParseFailure("unknown long flag '--bogus'")},
      {{"--log-level=bogus", "--bogus"}, 1, "", ParseFailure("unknown long flag '--bogus'")},
      {{"--help-long"}, 0, kUsage80, ""},
      {{"--help-man"}, 0, kManPage, ""},
      {{"--no-help-man"}, 0, kManPage, ""},
      {{"--help-man", "--bogus"}, 0, kManPage, ""},
      {{"--bogus", "--help-man"}, 1, "", ParseFailure("unknown long flag '--bogus'")},
      {{"--help-man", "--log-level=bogus", "--help"}, 0, kManPage, ""},
      {{"--help-man", "--help-long"}, 0, kManPage, ""},
      {{"--help-long", "--help-man"}, 0, kUsage80, ""},
      {{"--help-man", "--help-man"}, 0, kManPage, ""},
      // Completion acts on its value, before everything else.
      {{"--completion-bash", "--he"}, 0, kAllFlags, ""},
      {{"--completion-bash", "--help-man", "--he"}, 0, kAllFlags, ""},
      {{"--help-man", "--completion-bash", "--he"}, 0, kAllFlags, ""},
      {{"--completion-bash", "--cache-max-size=x", "--he"}, 0, kAllFlags, ""},
      {{"--completion-bash", "--no-completion-bash"}, 0, kAllFlags, ""},
      {{"--cache-max-size=x", "--completion-bash"}, 1, "",
       ValueFailure("strconv.ParseFloat: parsing \"x\": invalid syntax")},
      {{"--cache-max-size=x", "--completion-bash", "--help-man"}, 0, kManPage, ""},
      {{"--no-completion-bash", "--help"}, 0, "", kUsage80},
  };
  // The lambda is needed to apply Run's default program path, since a plain function pointer
  // carries no default arguments.
  Check(cases, [](const Args& a) { return Run(a); });
}

// An unfinished word starting with "--" brings the full list, and "--log-level=d" counts as such a
// word. A complete flag name, or a word in the place of its value, brings nothing. In each case
// the status is 0, also when there is nothing to offer.
TEST_F(CommandLineTest, CompletionCandidates) {
  const std::vector<Case> cases = {
      {{"--completion-bash"}, 0, "", ""},
      {{"--completion-bash", ""}, 0, "", ""},
      {{"--completion-bash", "x"}, 0, "", ""},
      {{"--completion-bash", "--"}, 0, kAllFlags, ""},
      {{"--completion-bash", "--lis"}, 0, kAllFlags, ""},
      {{"--completion-bash", "--log-level=d"}, 0, kAllFlags, ""},
      // A complete flag name: nothing more to offer, values have no hints.
      {{"--completion-bash", "--listen-address"}, 0, "", ""},
      {{"--completion-bash", "--help-man"}, 0, "", ""},
      {{"--completion-bash", "--listen-address", ""}, 0, "", ""},
      {{"--completion-bash", "--listen-address", ":80"}, 0, "", ""},
      {{"--completion-bash", "--lis", ""}, 0, kAllFlags, ""},
      {{"--completion-bash", "--log-level=debug", "--c"}, 0, kAllFlags, ""},
  };
  Check(cases, [](const Args& a) { return Run(a); });
}

// Checks accepted arguments field by field. Each row states just its difference from the defaults,
// so the comparison also shows that the other settings stayed untouched.
TEST_F(CommandLineTest, SettingsReachTheConfig) {
  struct SettingCase {
    Args args;
    // Turns a default Config into the expected one. It must return void, because ASSERT_EQ is used
    // inside some of these functions.
    std::function<void(Config&)> want;
  };
  // Numbers are cut towards zero: 12.9 gives 12, -12.9 gives -12 and -0.5 gives 0. Exponents and
  // hexadecimal floats count too, 0x1p4 being 1 * 2^4 = 16. A value starting with "-" is accepted
  // after "=", whereas Outcomes expects "--cache-item-ttl" "-5" as two arguments to fail. Likewise
  // "=@file" keeps its text and opens no file. In a feature list, empty and repeated names are
  // accepted.
  const std::vector<SettingCase> cases = {
      {{}, [](Config&) {}},
      {{"--listen-address="}, [](Config& c) { c.ListenAddress = ""; }},
      {{"--listen-address", ":8080"}, [](Config& c) { c.ListenAddress = ":8080"; }},
      {{"--listen-address=a=b"}, [](Config& c) { c.ListenAddress = "a=b"; }},
      {{"--keystone-address=-x"}, [](Config& c) { c.KeystoneAddress = "-x"; }},
      {{"--keystone-auth-url", ""}, [](Config& c) { c.KeystoneAuthUrl = ""; }},
      {{"--backend-auth-url=@file"}, [](Config& c) { c.BackendAuthUrl = "@file"; }},
      {{"--prometheus-address", "p:1", "--"}, [](Config& c) { c.PrometheusAddress = "p:1"; }},
      {{"--cache-item-ttl=1e2"}, [](Config& c) { c.CacheItemTTL = 100; }},
      {{"--cache-max-size=12.9"}, [](Config& c) { c.CacheMaxSize = 12; }},
      {{"--cache-max-size=-12.9"}, [](Config& c) { c.CacheMaxSize = -12; }},
      {{"--cache-item-ttl=-5"}, [](Config& c) { c.CacheItemTTL = -5; }},
      {{"--cache-item-ttl=-0.5"}, [](Config& c) { c.CacheItemTTL = 0; }},
      {{"--cache-max-size=0x1p4"}, [](Config& c) { c.CacheMaxSize = 16; }},
      {{"--cache-max-size=1_000"}, [](Config& c) { c.CacheMaxSize = 1000; }},
      {{"--cache-max-size=0"}, [](Config& c) { c.CacheMaxSize = 0; }},
      // Beyond the int64 range the value saturates; NaN gives 0.
      {{"--cache-max-size=1e19"}, [](Config& c) { c.CacheMaxSize = INT64_MAX; }},
      {{"--cache-max-size=-Inf"}, [](Config& c) { c.CacheMaxSize = INT64_MIN; }},
      {{"--cache-max-size=9223372036854775807"}, [](Config& c) { c.CacheMaxSize = INT64_MAX; }},
      {{"--cache-max-size=-9223372036854775808"}, [](Config& c) { c.CacheMaxSize = INT64_MIN; }},
      {{"--cache-item-ttl=NaN"}, [](Config& c) { c.CacheItemTTL = 0; }},
      {{"--log-level=debug"}, [](Config& c) { ASSERT_EQ(c.LogLevel.Set("debug"), std::nullopt); }},
      {{"--log-level", "error"}, [](Config& c) { ASSERT_EQ(c.LogLevel.Set("error"), std::nullopt); }},
      {{"--no-completion-bash", "--cache-max-size=7"}, [](Config& c) { c.CacheMaxSize = 7; }},
      {{"--enable-feature="}, [](Config&) {}},
      {{"--enable-feature", "metadata-api"}, [](Config& c) { c.Features.MetadataApi = true; }},
      {{"--enable-feature=rules-api,federate"},
       [](Config& c) { c.Features.RulesApi = c.Features.Federate = true; }},
      {{"--enable-feature=extended-promql,,graceful-shutdown,extended-promql"},
       [](Config& c) { c.Features.ExtendedPromql = c.Features.GracefulShutdown = true; }},
      {{"--internal-listen-address=127.0.0.1:9101"},
       [](Config& c) { c.InternalListenAddress = "127.0.0.1:9101"; }},
      {{"--enable-feature=project-fairness", "--max-concurrent-queries=8",
        "--project-max-concurrent-queries", "2", "--project-max-queued-queries=0",
        "--query-queue-timeout=30"},
       [](Config& c) {
         c.Features.ProjectFairness = true;
         c.MaxConcurrentQueries = 8;
         c.ProjectMaxConcurrentQueries = 2;
         // Zero is a valid queue length; Outcomes expects -1 to be refused.
         c.ProjectMaxQueuedQueries = 0;
         c.QueryQueueTimeout = 30;
       }},
  };
  for (const SettingCase& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += "[" + a + "]";
    Outcome o = Run(c.args);
    // Without this status the settings say nothing, so the test stops here and shows the error
    // text.
    ASSERT_EQ(o.status, std::nullopt) << name << o.err;
    Config want = DefaultConfig();
    // The flag's default level, set in the expectation before the row's function so that the
    // function can replace it. Set returns nullopt when it accepts the name.
    ASSERT_EQ(want.LogLevel.Set("info"), std::nullopt);
    // An ASSERT that fails inside this function leaves that function alone; the comparisons below
    // still run.
    c.want(want);
    // A new setting needs its own comparison in this list. Otherwise a row that changes it would
    // pass whatever the parser stored.
    EXPECT_EQ(o.cfg.ListenAddress, want.ListenAddress) << name;
    EXPECT_EQ(o.cfg.KeystoneAddress, want.KeystoneAddress) << name;
    EXPECT_EQ(o.cfg.KeystoneAuthUrl, want.KeystoneAuthUrl) << name;
    EXPECT_EQ(o.cfg.BackendAuthUrl, want.BackendAuthUrl) << name;
    EXPECT_EQ(o.cfg.PrometheusAddress, want.PrometheusAddress) << name;
    EXPECT_EQ(o.cfg.CacheMaxSize, want.CacheMaxSize) << name;
    EXPECT_EQ(o.cfg.CacheItemTTL, want.CacheItemTTL) << name;
    EXPECT_EQ(o.cfg.LogLevel.String(), want.LogLevel.String()) << name;
    EXPECT_EQ(o.cfg.InternalListenAddress, want.InternalListenAddress) << name;
    EXPECT_EQ(o.cfg.Features.ExtendedPromql, want.Features.ExtendedPromql) << name;
    EXPECT_EQ(o.cfg.Features.MetadataApi, want.Features.MetadataApi) << name;
    EXPECT_EQ(o.cfg.Features.GracefulShutdown, want.Features.GracefulShutdown) << name;
    EXPECT_EQ(o.cfg.Features.ProjectFairness, want.Features.ProjectFairness) << name;
    EXPECT_EQ(o.cfg.MaxConcurrentQueries, want.MaxConcurrentQueries) << name;
    EXPECT_EQ(o.cfg.ProjectMaxConcurrentQueries, want.ProjectMaxConcurrentQueries) << name;
    EXPECT_EQ(o.cfg.ProjectMaxQueuedQueries, want.ProjectMaxQueuedQueries) << name;
    EXPECT_EQ(o.cfg.QueryQueueTimeout, want.QueryQueueTimeout) << name;
    EXPECT_EQ(o.cfg.Features.RulesApi, want.Features.RulesApi) << name;
    EXPECT_EQ(o.cfg.Features.Federate, want.Features.Federate) << name;
    // Compares what the level lets through as well as its name, so a level that is named correctly
    // but filters wrongly is noticed.
    EXPECT_EQ(o.cfg.LogLevel.Allows(Level::kDebug), want.LogLevel.Allows(Level::kDebug)) << name;
  }
}

// Absent flags get their defaults even when the Config started out empty.
TEST_F(CommandLineTest, DefaultsAreWrittenThroughTheFlags) {
  // Run would fill in DefaultConfig first and so hide a default that the flags fail to write;
  // hence the direct call with a plain Config.
  Config cfg;
  const int fd = memfd_create("out", 0);
  // One descriptor serves both streams, because the output is not looked at.
  EXPECT_EQ(ReadCommandLine("scopegate", {"--cache-max-size=5"}, cfg, fd, fd), std::nullopt);
  close(fd);
  // These values have to match the defaults printed in kUsage80.
  EXPECT_EQ(cfg.ListenAddress, "0.0.0.0:3101");
  EXPECT_EQ(cfg.BackendAuthUrl, "https://127.0.0.1:8888/api/v2/accounts/whoami/");
  EXPECT_EQ(cfg.CacheMaxSize, 5);
  EXPECT_EQ(cfg.CacheItemTTL, 120);
  EXPECT_EQ(cfg.LogLevel.String(), "info");
}

// The application name is the last component of the program path. Trailing slashes don't count, so
// "bin/sg//" gives "sg"; an empty path gives "." and one of slashes alone gives "/".
TEST_F(CommandLineTest, ApplicationName) {
  struct NameCase {
    std::string program;
    std::string app;
  };
  for (const NameCase& c : {NameCase{"/usr/bin/scopegate", "scopegate"}, NameCase{"sg", "sg"},
                            NameCase{"bin/sg//", "sg"}, NameCase{"", "."}, NameCase{"///", "/"}}) {
    // A stray argument is a short way to a parse failure, whose second line contains the name.
    Outcome o = Run({"x"}, c.program);
    EXPECT_EQ(o.err, "Error parsing commandline arguments: unexpected x\n" + c.app +
                         ": error: unexpected x\n")
        << c.program;
    // Just the first line of the usage contains the name, so the rest is not compared.
    EXPECT_TRUE(Run({"--help"}, c.program).err.starts_with("usage: " + c.app + " [<flags>]\n"));
  }
}

// An argument "@path" is replaced by the lines of that file, one argument for each line. With
// "--listen-address" and "@value" the first line, ":9090", becomes the flag's value and the
// second, "--log-level=error", is read as a further flag.
TEST_F(CommandLineTest, ArgumentFiles) {
  const std::string pair = File("pair", "--listen-address\n:8080\n");
  // A comment between a flag and its value is skipped, so the value is ":8080" and not "#:1". The
  // last line counts although it has no newline.
  const std::string commented = File("commented", "# note\n--listen-address\n#:1\n:8080");
  // The carriage return must not become part of the argument; otherwise neither the flag nor the
  // address would match.
  const std::string crlf = File("crlf", "--listen-address\r\n:8080\r\n");
  const std::string nested = File("nested", "@" + pair + "\n--log-level=debug\n");
  const std::string value = File("value", ":9090\n--log-level=error\n");
  // An empty line is not skipped: it is an empty argument and fails as unexpected, although --help
  // stands before it.
  const std::string empty_line = File("empty_line", "--help\n\n");
  const std::string comments_only = File("comments_only", "# a\n#b\n");
  // A line starting with "-" can't serve as the value of the flag before it, just as on the
  // command line.
  const std::string dash_first = File("dash_first", "-x\n");
  // The path is put together by hand because the file has to name itself before File returns.
  const std::string self = File("self", "@" + (dir_ / "self").string() + "\n");
  // A cycle over two files, which a check for a file naming itself would miss; the limit on depth
  // ends both.
  const std::string ping = File("ping", "@" + (dir_ / "pong").string() + "\n");
  File("pong", "@" + (dir_ / "ping").string() + "\n");
  // After "--" an "@" argument is plain text, also when both come from a file.
  const std::string after_dashes = File("after_dashes", "--\n@" + pair + "\n");
  // One byte over the longest line allowed; max_line below, with 65535 bytes, is still accepted.
  const std::string long_line = File("long_line", std::string(65536, 'a') + "\n");
  // The limit also holds for a last line without newline. The expected message is about the length
  // and not about the stray "x" before it, so the file is read to its end before its lines are
  // parsed.
  const std::string long_last = File("long_last", "x\n" + std::string(65536, 'a'));
  const std::string max_line = File("max_line", "--listen-address\n" + std::string(65535, 'a') + "\n");
  std::string many;
  // 70000 lines of 10 bytes are 700000 bytes, far below the limit of 16777216, so it is the limit
  // of 65536 lines that is reached. --no-help may be repeated, so the repetition itself is no
  // failure.
  for (int i = 0; i < 70000; ++i) many += "--no-help\n";
  const std::string too_many = File("too_many", many);
  const std::string quoted = File("we\"ird\tname", "x\n");

  // Never created, so opening it fails.
  const std::string missing = (dir_ / "missing").string();
  const std::string kContinue;
  struct FileCase {
    Args args;
    std::optional<int> status;
    std::string err;
    std::string listen;  // checked when the status is nullopt
    std::string level;
  };
  // The row with a zero byte needs explicit lengths, 4 for the argument and 66 for the message,
  // because a string built from a plain literal would end at that byte. If the wording changes,
  // the 66 must be counted again.
  const std::vector<FileCase> cases = {
      {{"@" + pair}, std::nullopt, "", ":8080", "info"},
      {{"@" + commented}, std::nullopt, "", ":8080", "info"},
      {{"@" + crlf}, std::nullopt, "", ":8080", "info"},
      {{"@" + nested}, std::nullopt, "", ":8080", "debug"},
      {{"--listen-address", "@" + value}, std::nullopt, "", ":9090", "error"},
      {{"--listen-address", "@" + comments_only, ":1"}, std::nullopt, "", ":1", "info"},
      {{"@" + comments_only}, std::nullopt, "", "0.0.0.0:3101", "info"},
      {{"@" + max_line}, std::nullopt, "", std::string(65535, 'a'), "info"},
      {{"--listen-address=@" + value}, std::nullopt, "", "@" + value, "info"},
      {{"@" + empty_line}, 1, ParseFailure("unexpected "), "", ""},
      {{"--listen-address", "@" + comments_only}, 1,
       ParseFailure("expected argument for flag '--listen-address'"), "", ""},
      {{"--listen-address", "@" + dash_first}, 1,
       ParseFailure("expected argument for flag '--listen-address'"), "", ""},
      {{"@" + after_dashes}, 1, ParseFailure("unexpected @" + pair), "", ""},
      {{"@" + missing}, 1,
       ParseFailure("failed to open arguments file \"" + missing + "\": open " + missing +
                    ": no such file or directory"),
       "", ""},
      {{"@" + dir_.string()}, 1,
       ParseFailure("failed to read arguments from \"" + dir_.string() + "\": read " +
                    dir_.string() + ": is a directory"),
       "", ""},
      {{"@" + long_line}, 1,
       ParseFailure("failed to read arguments from \"" + long_line + "\": bufio.Scanner: token too long"),
       "", ""},
      {{"@" + long_last}, 1,
       ParseFailure("failed to read arguments from \"" + long_last + "\": bufio.Scanner: token too long"),
       "", ""},
      {{"@/dev/zero"}, 1,
       ParseFailure("failed to read arguments from \"/dev/zero\": bufio.Scanner: token too long"), "", ""},
      {{"@" + self}, 1,
       ParseFailure("failed to read arguments from \"" + self + "\": argument files nested more than 16 deep"),
       "", ""},
      {{"@" + ping}, 1,
       ParseFailure("failed to read arguments from \"" + ping + "\": argument files nested more than 16 deep"),
       "", ""},
      {{"@" + too_many}, 1,
       ParseFailure("failed to read arguments from \"" + too_many +
                    "\": argument files hold more than 16777216 bytes or 65536 lines in all"),
       "", ""},
      {{"@" + quoted}, 1, ParseFailure("unexpected x"), "", ""},
      {{std::string("@a\0b", 4)}, 1,
       ParseFailure(std::string("failed to open arguments file \"a\\x00b\": open a\0b: invalid argument", 66)), "", ""},
      // A failure stops reading: later files are never opened.
      {{"--bogus", "@" + missing}, 1, ParseFailure("unknown long flag '--bogus'"), "", ""},
      {{"@" + missing, "--help-man"}, 1,
       ParseFailure("failed to open arguments file \"" + missing + "\": open " + missing +
                    ": no such file or directory"),
       "", ""},
  };
  for (const FileCase& c : cases) {
    const Outcome o = Run(c.args);
    // The first argument names the row, so each row needs at least one.
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    // The columns for address and level are left empty in failing rows and must not be compared
    // there.
    if (!o.status) {
      EXPECT_EQ(o.cfg.ListenAddress, c.listen) << c.args[0];
      EXPECT_EQ(o.cfg.LogLevel.String(), c.level) << c.args[0];
    }
  }
  // The path in a message is quoted with escapes.
  EXPECT_EQ(Run({"@" + missing + "\"\t"}).err,
            ParseFailure("failed to open arguments file \"" + missing + "\\\"\\t\": open " + missing +
                         "\"\t: no such file or directory"));
}

TEST_F(CommandLineTest, UnreadableArgumentFile) {
  // Permission bits don't stop root: the file would be read and --help would act instead of the
  // expected failure.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string locked = File("locked", "--help\n");
  // Done after File has written the content, since the file can't be opened for writing
  // afterwards.
  fs::permissions(locked, fs::perms::none);
  EXPECT_EQ(Run({"@" + locked}).err,
            ParseFailure("failed to open arguments file \"" + locked + "\": open " + locked +
                         ": permission denied"));
}

TEST_F(CommandLineTest, UsageWidthFromColumns) {
  // Joins the continuation line that starts with `word` to the line before it.
  auto join = [](std::string usage, const std::string& word) {
    // 25 spaces are the indent of the help column. The word must begin a continuation line of the
    // text passed in; if it is not found, replace throws.
    const std::string continuation = "\n" + std::string(25, ' ') + word;
    usage.replace(usage.find(continuation), continuation.size(), " " + word);
    return usage;
  };
  // The 80-column usage folds two help texts, before "--help-man" and before "One of:". Joining
  // both gives the usage with each help text on one line.
  const std::string unwrapped = join(join(kUsage80, "--help-man"), "One");
  struct WidthCase {
    const char* columns;
    std::string usage;
  };
  // Help budget 25 - 21 - 4 = 0, which means 80.
  std::string usage25 = unwrapped;
  // With 80 characters for the help itself, the text of --log-level reaches 79 at "warn," and
  // would need 86 with " error]", so just this last word moves down. The help of --help has 66
  // characters and stays on one line.
  usage25.replace(usage25.find(" error]"), 7, "\n" + std::string(25, ' ') + "error]");
  // A sign or leading zeros are accepted; blanks, trailing letters and an empty value are not, and
  // then the width falls back to 80. A negative width turns folding off. The two ends of the int64
  // range are included because subtracting the left column from the smallest value would overflow.
  const WidthCase cases[] = {
      {"80", kUsage80},   {"+80", kUsage80}, {"080", kUsage80},
      {"abc", kUsage80},  {"", kUsage80},    {" 80", kUsage80},  {"80x", kUsage80},
      {"99999999999999999999", kUsage80},  // not an int64: the terminal or 80 apply
      {"40", kUsage40},   {"25", usage25},
      {"-1", unwrapped},  {"-9223372036854775808", unwrapped},
      {"9223372036854775807", unwrapped},
  };
  for (const WidthCase& c : cases) {
    // The last argument makes setenv replace the value from the previous row.
    setenv("COLUMNS", c.columns, 1);
    // The three ways to a usage text must agree on the width: --help and a value failure on the
    // error stream, --help-long on the output stream.
    EXPECT_EQ(Run({"--help"}).err, c.usage) << "COLUMNS=" << c.columns;
    EXPECT_EQ(Run({"--help-long"}).out, c.usage) << "COLUMNS=" << c.columns;
    // Spelled out because ValueFailure always appends the 80-column usage.
    EXPECT_EQ(Run({"--log-level=x"}).err, "Error parsing commandline arguments: unrecognized log level: x\n" + c.usage)
        << "COLUMNS=" << c.columns;
  }
  // The description is wrapped to the whole width.
  setenv("COLUMNS", "5", 1);
  // Words are not split: "Scopegate" is longer than 5 and gets its own line. The synopsis line
  // stays whole.
  EXPECT_TRUE(Run({"--help"}).err.starts_with("usage: scopegate [<flags>]\n\nThe\nScopegate\n\nFlags:\n"));
}

// Without COLUMNS the width is the terminal's, measured on the stream written to.
TEST_F(CommandLineTest, UsageWidthFromTerminal) {
  // A pseudo-terminal: the program writes to one end and the test reads from the other. O_NOCTTY
  // keeps it from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  // The terminal end can be opened only after grantpt and unlockpt.
  ASSERT_EQ(unlockpt(master), 0);
  const int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  termios raw;
  ASSERT_EQ(tcgetattr(tty, &raw), 0);
  // Raw mode turns off output processing, which would otherwise send "\r\n" for each "\n" and
  // spoil the comparison byte for byte.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(tty, TCSANOW, &raw), 0);

  // Runs one command line with the terminal as either the error or the output stream and returns
  // what arrived there.
  auto usage_on_tty = [&](unsigned short columns, const Args& args, bool tty_is_err) {
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = 24;
    // The size set on the master side is the one the program reads from its terminal.
    EXPECT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
    Config cfg = DefaultConfig();
    const int file = memfd_create("file", 0);
    // The output descriptor comes before the error descriptor. The other stream is a plain
    // in-memory file, so a width measured on the wrong stream would give 80 instead of 40. Nothing
    // reads the terminal during the call, so the text must fit into its buffer.
    ReadCommandLine("scopegate", args, cfg, tty_is_err ? file : tty, tty_is_err ? tty : file);
    close(file);
    // Everything written is waiting on the master side; read until it stays quiet.
    std::string got;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    // The terminal end stays open for the next call, so no end of file arrives; 200 ms without
    // data count as the end.
    while (poll(&p, 1, 200) == 1) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      // One read may return just a part of the text, so the parts are collected.
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  EXPECT_EQ(usage_on_tty(40, {"--help"}, true), kUsage40);
  // --help-long writes to the output stream, so here the terminal has to be on that side.
  EXPECT_EQ(usage_on_tty(40, {"--help-long"}, false), kUsage40);
  EXPECT_EQ(usage_on_tty(0, {"--help"}, true), kUsage80);  // a terminal that reports no width
  // Stays set for the rest of the test, so checks of the terminal's own width belong above this
  // line.
  setenv("COLUMNS", "80", 1);
  EXPECT_EQ(usage_on_tty(40, {"--help"}, true), kUsage80);  // COLUMNS wins
  close(tty);
  close(master);
}

}  // namespace
}  // namespace scopegate
