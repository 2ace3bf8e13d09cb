// Start-up and stop of the real binary: its failure lines and exit status, listening, the
// accept loop's back-off when the process runs out of file descriptors, its epoll build on a
// host that refuses io_uring, and what a signal does with and without the feature
// "graceful-shutdown".
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detail/config.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "tests/gateway/stand_in_server.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using scopegate::testing::RecordedRequest;
using scopegate::testing::StandInAction;
using scopegate::testing::StandInServer;

struct Process {
  pid_t pid = -1;
  std::string stderr_path;

  std::string Stderr() const {
    std::ifstream in(stderr_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits for the process to end; gives its exit status, or -1 after `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::unlink(stderr_path.c_str());
  }
};

#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
constexpr bool kIoUringBuild = true;
#else
constexpr bool kIoUringBuild = false;
#endif

// A system call filter that fails io_uring_setup with EPERM, as container runtimes' default
// filters do, and allows every other call.
sock_filter kRefuseIoUring[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

struct StartOptions {
  std::string binary = SCOPEGATE_BINARY;
  rlim_t max_files = 0;  // 0: as inherited
  bool refuse_io_uring = false;
};

// Starts the binary with `args`, standard error to a file. The child only makes system calls
// between fork and exec: the stand-in servers' threads may hold the allocator's lock at the
// fork, so allocating there can wait for ever.
std::unique_ptr<Process> Start(const std::vector<std::string>& args,
                               const StartOptions& how = {}) {
  auto p = std::make_unique<Process>();
  char name[] = "/tmp/scopegate-startup-XXXXXX";
  int fd = ::mkstemp(name);
  p->stderr_path = name;
  std::string bin = how.binary;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  rlimit lim{how.max_files, how.max_files};
  sock_fprog filter{static_cast<unsigned short>(std::size(kRefuseIoUring)), kRefuseIoUring};
  p->pid = ::fork();
  if (p->pid == 0) {
    ::dup2(fd, STDERR_FILENO);
    if (how.max_files > 0) ::setrlimit(RLIMIT_NOFILE, &lim);
    if (how.refuse_io_uring) {
      ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter);
    }
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fd);
  return p;
}

// The file name of the program that process `pid` runs now.
std::string ProgramName(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return exe.filename().string();
}

// A TCP port on loopback below the ephemeral range that nothing listens on right now.
int FreeLowPort() {
  for (int port = 20000 + (::getpid() % 5000);; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(StartupTest, InvalidPrometheusAddressFails) {
  auto p = Start({"--prometheus-address=127.0.0.1:abc"});
  EXPECT_EQ(p->Wait(), 1);
  std::string err = p->Stderr();
  EXPECT_EQ(err.rfind("Failed to initialize scopegate: ", 0), 0u) << err;
  EXPECT_NE(err.find("127.0.0.1:abc"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The backend flags: a bad URL or header is one start-up failure line that shows no
// secret; both address flags at once fail at the value stage, with the usage text.
TEST(StartupTest, BadBackendFlagsFail) {
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  } cases[] = {
      {{"--prometheus-url=http://u:hunter2@127.0.0.1:9090"},
       "Failed to initialize scopegate: prometheus-url: a URL with user information"},
      {{"--prometheus-url=http://127.0.0.1:9090/?x=1"},
       "Failed to initialize scopegate: prometheus-url \"http://127.0.0.1:9090/?x=1\": a URL"},
      {{"--prometheus-url=http://127.0.0.1:9090", "--prometheus-fallback-url=http://127.0.0.1:9090/"},
       "Failed to initialize scopegate: prometheus-fallback-url"},
      {{"--prometheus-header=X-Token: hunter2", "--prometheus-header=Host: hunter2"},
       "Failed to initialize scopegate: prometheus-header \"Host\""},
      {{"--prometheus-address=127.0.0.1:9090", "--prometheus-url=http://127.0.0.1:9090"},
       "Error parsing commandline arguments: flags 'prometheus-address' and 'prometheus-url' "
       "cannot be used together\nusage: "},
  };
  for (const Case& c : cases) {
    auto p = Start(c.args);
    EXPECT_EQ(p->Wait(), 1) << c.first_line;
    const std::string err = p->Stderr();
    EXPECT_EQ(err.rfind(c.first_line, 0), 0u) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    if (err.starts_with("Failed")) EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(StartupTest, PortInUseFailsWithoutLogging) {
  int port = FreeLowPort();
  auto first = Start({"--listen-address=127.0.0.1:" + std::to_string(port)});
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = Connect(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << first->Stderr();
  ::close(fd);

  auto second = Start({"--listen-address=127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(second->Wait(), 1);
  std::string err = second->Stderr();
  EXPECT_EQ(err, "Failed to initialize http server: listen tcp 127.0.0.1:" + std::to_string(port) +
                     ": bind: Address already in use\n");
  EXPECT_EQ(first->Stderr(), "");  // a successful start writes nothing
}

TEST(StartupTest, InternalListenerBindFailureFailsLikeTheMainListener) {
  int taken = FreeLowPort();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(taken);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  auto p = Start({"--listen-address=127.0.0.1:0",
                  "--internal-listen-address=127.0.0.1:" + std::to_string(taken)});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->Stderr(), "Failed to initialize http server: listen tcp 127.0.0.1:" +
                             std::to_string(taken) + ": bind: Address already in use\n");
  ::close(holder);
}

TEST(StartupTest, MalformedListenAddressFails) {
  auto p = Start({"--listen-address=nonsense"});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->Stderr().rfind("Failed to initialize http server: listen tcp nonsense: ", 0), 0u)
      << p->Stderr();
}

TEST(StartupTest, AcceptBacksOffWhenOutOfDescriptors) {
  int port = FreeLowPort();
  auto p = Start({"--listen-address=127.0.0.1:" + std::to_string(port)}, {.max_files = 64});
  std::vector<int> clients;
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(port);
    if (fd >= 0) clients.push_back(fd);
    if (p->Stderr().find("retrying in") != std::string::npos) break;
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string err = p->Stderr();
  EXPECT_NE(err.find("http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                     ": accept4: Too many open files; retrying in 5ms\n"),
            std::string::npos)
      << err;
  for (int fd : clients) ::close(fd);
  // Serving goes on once descriptors are free again.
  EXPECT_EQ(p->Wait(std::chrono::milliseconds(300)), -1) << p->Stderr();
}

TEST(StartupTest, FailsWhereIoUringIsRefusedAndNoEpollBuildIsBeside) {
  if (!kIoUringBuild) GTEST_SKIP() << "built on epoll";
  char dir[] = "/tmp/scopegate-alone-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string alone = std::string(dir) + "/scopegate";
  std::filesystem::copy_file(SCOPEGATE_BINARY, alone);
  auto p = Start({"--listen-address=127.0.0.1:0"}, {.binary = alone, .refuse_io_uring = true});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->Stderr(), "Failed to initialize http server: io_uring refused, and " +
                             std::string(dir) + "/scopegate-epoll: No such file or directory\n");
  std::filesystem::remove_all(dir);
}

// A real binary in front of a stand-in Prometheus, whose answers to queries naming "slow"
// take 300 ms, and a stand-in session backend that accepts every token.
class ServingTest : public ::testing::Test {
 protected:
  void Launch(bool graceful, const StartOptions& how = {}) {
    port_ = FreeLowPort();
    std::vector<std::string> args = {
        "--listen-address=127.0.0.1:" + std::to_string(port_), "--log-level=warn",
        "--prometheus-address=" + prometheus_.address(),
        "--backend-auth-url=http://" + identity_.address() + "/api/v2/accounts/whoami/"};
    if (graceful) args.push_back("--enable-feature=graceful-shutdown");
    process_ = Start(args, how);
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = Connect(port_);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0) << process_->Stderr();
    ::close(fd);
  }

  // Opens a connection and sends one query on it.
  std::unique_ptr<tcp::socket> Ask(const std::string& query) {
    auto s = std::make_unique<tcp::socket>(io_);
    s->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    asio::write(*s, asio::buffer("GET /api/v1/query?query=" + query +
                                 " HTTP/1.1\r\nHost: x\r\nX-Auth-Token: t\r\n\r\n"));
    return s;
  }

  // Reads one answer; its status is 0 when none came.
  static bhttp::response<bhttp::string_body> Read(tcp::socket& s) {
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    boost::system::error_code ec;
    bhttp::read(s, buf, res, ec);
    if (ec) res.result(0);
    return res;
  }

  // Whether the server closed `s` (reading gives end of stream).
  static bool Closed(tcp::socket& s) {
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  StandInServer prometheus_{[](const RecordedRequest& r) {
    auto delay = std::chrono::milliseconds(r.target.find("slow") != std::string::npos ? 300 : 0);
    return StandInAction{200, {{"Content-Type", "application/json"}}, "{}", delay};
  }};
  StandInServer identity_{[](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Type", "application/json"}}, R"({"project_id":"p1"})"};
  }};
  asio::io_context io_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST_F(ServingTest, GracefulStopFinishesRequestsInFlightAndClosesIdleConnections) {
  Launch(true);
  auto idle = Ask("fast");
  EXPECT_EQ(Read(*idle).result_int(), 200u);  // now an idle keep-alive connection

  std::vector<std::unique_ptr<tcp::socket>> busy;
  for (int i = 0; i < 20; ++i) busy.push_back(Ask("slow"));
  while (prometheus_.Requests().size() < 21) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(process_->pid, SIGTERM);

  EXPECT_TRUE(Closed(*idle));
  for (auto& s : busy) {
    auto res = Read(*s);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[bhttp::field::connection], "close");
  }
  EXPECT_EQ(process_->Wait(), 0) << process_->Stderr();
  EXPECT_LT(Connect(port_), 0);
  EXPECT_EQ(process_->Stderr(), "");
}

TEST_F(ServingTest, SignalsEndTheProcessByTheirDefaultActionUnlessGraceful) {
  struct Case {
    bool graceful;
    int signal;
    int status;
  };
  const Case cases[] = {
      {false, SIGTERM, 128 + SIGTERM},
      {false, SIGINT, 128 + SIGINT},
      {true, SIGINT, 0},
  };
  for (const Case& c : cases) {
    Launch(c.graceful);
    std::size_t seen = prometheus_.Requests().size();
    auto in_flight = Ask("slow");
    while (prometheus_.Requests().size() == seen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(process_->pid, c.signal);
    auto answer = Read(*in_flight);
    EXPECT_EQ(process_->Wait(), c.status) << c.signal;
    EXPECT_EQ(answer.result_int(), c.graceful ? 200u : 0u) << c.signal;
    process_.reset();
  }
}

// Where the kernel refuses io_uring, the binary replaces itself, in the same process, with
// the epoll build beside it, which answers as the binary does; elsewhere it serves itself.
TEST_F(ServingTest, ServesThroughItsEpollBuildWhereIoUringIsRefused) {
  if (!kIoUringBuild) GTEST_SKIP() << "built on epoll";
  for (bool refused : {false, true}) {
    Launch(false, {.refuse_io_uring = refused});
    auto s = Ask("fast");
    auto res = Read(*s);
    EXPECT_EQ(res.result_int(), 200u) << refused;
    EXPECT_EQ(res.body(), "{}") << refused;
    EXPECT_EQ(ProgramName(process_->pid), refused ? "scopegate-epoll" : "scopegate");
    EXPECT_EQ(process_->Stderr(), "");
    process_.reset();
  }
}

}  // namespace
