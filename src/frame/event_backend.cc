#include "src/frame/event_backend.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <liburing.h>

#include <algorithm>
#endif

namespace scopegate {

#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

namespace {

// The ring size that Asio's io_uring service asks for (its private io_uring_service::ring_size).
constexpr unsigned kRingEntries = 16384;

// The operations Asio's event loop submits for sockets, timers and its own wake-ups.
constexpr int kOperations[] = {
    IORING_OP_NOP,     IORING_OP_READV,   IORING_OP_WRITEV,  IORING_OP_POLL_ADD,
    IORING_OP_SENDMSG, IORING_OP_RECVMSG, IORING_OP_TIMEOUT, IORING_OP_TIMEOUT_REMOVE,
    IORING_OP_ACCEPT,  IORING_OP_CONNECT, IORING_OP_ASYNC_CANCEL,
};

}  // namespace

bool IoUringRefused() {
  io_uring ring;
  if (io_uring_queue_init(kRingEntries, &ring, 0) < 0) return true;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  bool refused = probe == nullptr || !std::ranges::all_of(kOperations, [probe](int op) {
    return io_uring_opcode_supported(probe, op) != 0;
  });
  if (probe != nullptr) io_uring_free_probe(probe);
  io_uring_queue_exit(&ring);
  return refused;
}

#else

bool IoUringRefused() { return false; }

#endif

std::string ExecEpollBuild(char** argv) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof self)) {
    return std::string("/proc/self/exe: ") + std::strerror(n < 0 ? errno : ENAMETOOLONG);
  }
  std::string path(self, static_cast<std::size_t>(n));
  path.replace(path.rfind('/') + 1, std::string::npos, "scopegate-epoll");
  ::execv(path.c_str(), argv);
  return path + ": " + std::strerror(errno);
}

}  // namespace scopegate
