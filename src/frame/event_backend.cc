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

}  // namespace scopegate

// Every ring of the event loop is set up here: the build routes Asio's calls of
// io_uring_queue_init to this function (the linker's --wrap). Asio asks for no flags; the
// rings are set up cooperative, so that a completion that arrives while a worker runs does
// not interrupt it (an inter-processor interrupt and a pass through the kernel each time, about
// a seventh of a busy worker's time) but waits for the worker's next entry into the kernel,
// which its loop makes between batches anyway; and with the flag that lets the loop's
// non-blocking look at the completion queue see that such completions are pending. Kernels
// before 5.19 refuse both flags; there the rings are set up as Asio asked.
extern "C" int __real_io_uring_queue_init(unsigned entries, io_uring* ring, unsigned flags);
extern "C" int __wrap_io_uring_queue_init(unsigned entries, io_uring* ring, unsigned flags) {
  io_uring_params params{};
  params.flags = flags | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
  int result = io_uring_queue_init_params(entries, ring, &params);
  return result == -EINVAL ? __real_io_uring_queue_init(entries, ring, flags) : result;
}

// Every submission of the event loop comes here too (the linker's --wrap of io_uring_submit).
// An entry's user data is what its completion is delivered to: Asio's queue of operations on
// one socket. Asio 1.81 prepares some entries without setting it (the cancellations that a
// socket's cancel or close and a cancellation slot's signal submit, and the removal of its
// wait's time limit), and liburing hands out an entry as the ring's last use of that slot left
// it. Such an entry thus carried the user data of whichever operation had used its slot a
// whole ring (16,384 entries) before, and its completion (0, or ENOENT when the cancelled
// operation had just finished) reached that operation's socket: an accept failed with ENOENT,
// or a receive the kernel still held was taken as finished, its buffer freed and reused, and
// the kernel's later write into it corrupted the heap. Here, once the kernel has consumed the
// entries (it copies each as it reads it), their user data is cleared; so an entry taken from
// the ring carries the user data its preparer set or none, and the completion of none is
// ignored, as Asio means it to be (later Asio clears the user data of every entry it takes).
extern "C" int __real_io_uring_submit(io_uring* ring);
extern "C" int __wrap_io_uring_submit(io_uring* ring) {
  io_uring_sq& sq = ring->sq;
  const unsigned consumed_from = io_uring_smp_load_acquire(sq.khead);
  const int result = __real_io_uring_submit(ring);
  const unsigned consumed_to = io_uring_smp_load_acquire(sq.khead);
  for (unsigned i = consumed_from; i != consumed_to; ++i) {
    sq.sqes[sq.array[i & sq.ring_mask]].user_data = 0;
  }
  return result;
}

namespace scopegate {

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
