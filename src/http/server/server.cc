/*
 * Runs an HTTP server on a fixed set of worker threads, one io_context to a thread. Listen opens
 * the socket and builds the per-worker state; Run gives each worker a duplicate of the socket and
 * an AcceptLoop, then becomes worker 0 itself. An accepted socket goes through Hand, which picks
 * the worker, to ServeOn on that worker's thread. Serving ends through Impl::End, called by Stop,
 * a lasting accept error, the last drained worker or the grace timer. While serving, other threads
 * reach a worker's acceptor and connections by posting to its context.
 */
#include "src/http/server/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/http/server/connection.h"
#include "src/http/server/drain.h"
#include "src/http/server/listener.h"

namespace scopegate::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Makes co_await give the error code as a value in a tuple instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Accept failures that pass with time (Go's "temporary" errors): the loop pauses and retries.
bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EAGAIN: case EINTR:
    case ECONNABORTED: case ECONNRESET: case ETIMEDOUT: case EPROTO: case EPERM:
      // Error numbers mean an errno only in the system category; asio's own already_open, for one,
      // has the same value as Linux's EPERM.
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

std::string FormatPause(std::chrono::milliseconds d) {
  return d.count() >= 1000 ? std::to_string(d.count() / 1000) + "s"
                           : std::to_string(d.count()) + "ms";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Server

struct Server::Impl {
  Listener listener;
  unsigned threads = 1;
  Router router;
  std::vector<Handler> handlers;
  std::vector<std::unique_ptr<Drain>> drains;  // before contexts: outlive their connections
  std::vector<std::unique_ptr<ConnectionSite>> sites;  // one a worker, likewise
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // after contexts: destroyed first

  std::mutex mu;
  std::optional<Failure> failure;  // the first reason serving ended
  std::atomic<unsigned> drained{0};  // workers whose connections have all gone after a stop
  std::atomic<bool> serving{false};  // Run is serving; drains report only while it is
  std::atomic<bool> accepting{false};  // serving, and neither ended nor shutting down
  std::atomic<std::int64_t> open_connections{0};
  std::atomic<unsigned> accepted{0};  // connections accepted so far, by all workers
  tcp protocol = tcp::v4();  // the listener's
  std::chrono::milliseconds chore_period{0};
  std::function<void()> chore;

  // May run on several threads at once: the lock lets the first reason win, and io_context::stop
  // may be called from any thread. Stopping abandons pending work; it does not wait for requests
  // to finish.
  void End(Failure f) {
    accepting = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!failure) failure = std::move(f);
    }
    for (auto& c : contexts) c->stop();
  }

  // Waits first, so the first chore runs one period after the start, and the next period counts
  // from the chore's end. The chore shares the thread with the worker's connections, so a slow one
  // delays them.
  asio::awaitable<void> ChoreLoop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(chore_period);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return;
      chore();
    }
  }

  // Serves `socket`, accepted by some worker, on `worker`. Requires to be called on
  // `worker`'s thread.
  void ServeOn(unsigned worker, tcp::socket socket) {
    // Checked here because a socket posted by Hand can arrive after the drain began; it is then
    // closed by its destructor.
    if (!sites[worker]->drain.stopping()) ServeConnection(std::move(socket), *sites[worker]);
  }

  // Whichever worker accepts a connection, the workers take them in turn, so that each
  // serves as many as the others: the kernel hands a new connection to any worker waiting in
  // accept, which after a burst of connections can leave most of them with one worker, and
  // their clients with the longer waits.
  void Hand(tcp::socket socket, unsigned acceptor_worker) {
    // With 3 threads, counts 0, 1, 2, 3 go to workers 0, 1, 2, 0. Relaxed order suffices, as only
    // distinct counts are needed.
    unsigned worker = accepted.fetch_add(1, std::memory_order_relaxed) % threads;
    if (worker == acceptor_worker) return ServeOn(worker, std::move(socket));
    boost::system::error_code ec;
    // An asio socket is tied to its io_context, so the descriptor is released and wrapped again
    // for the other worker's context. Between release and assign nothing owns it, hence the
    // explicit close on failure.
    int fd = socket.release(ec);
    if (ec) return;
    tcp::socket moved(*contexts[worker]);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    asio::post(*contexts[worker], [this, worker, moved = std::move(moved)]() mutable {
      ServeOn(worker, std::move(moved));
    });
  }

  asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, unsigned worker) {
    Drain& drain = sites[worker]->drain;
    using std::chrono::milliseconds;
    milliseconds pause{0};
    asio::steady_timer timer(acceptor.get_executor());
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // Tested before ec: Shutdown closes the acceptor, and the error that gives the pending
      // accept must not reach End as a failure.
      if (drain.stopping()) co_return;
      if (ec) {
        std::string why = "accept " + listener.label + ": accept4: " + ec.message();
        if (!IsTemporaryAcceptError(ec)) {
          End(Failure{why});
          co_return;
        }
        // Runs 5, 10, 20 and so on to 640, then stays at 1000 ms; a successful accept resets it to
        // 0.
        pause = pause.count() == 0 ? milliseconds(5) : std::min(pause * 2, milliseconds(1000));
        std::string line = "http: Accept error: " + why + "; retrying in " + FormatPause(pause) + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        timer.expires_after(pause);
        co_await timer.async_wait(kTuple);
        continue;
      }
      pause = milliseconds(0);
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      Hand(std::move(socket), worker);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Shutdown sets fd to -1 once it has closed it, which prevents a second close here.
  if (impl_->listener.fd >= 0) ::close(impl_->listener.fd);
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Router router,
                                               std::vector<Handler> handlers,
                                               unsigned threads) {
  auto listener = OpenListener(address);
  if (!listener.ok()) return listener.failure();
  auto impl = std::make_unique<Impl>();
  impl->listener = std::move(*listener);
  impl->router = std::move(router);
  impl->handlers = std::move(handlers);
  // At least one worker is needed: Hand divides by threads, and Run uses contexts[0].
  impl->threads = std::max(1u, threads);
  for (unsigned i = 0; i < impl->threads; ++i) {
    impl->drains.push_back(std::make_unique<Drain>());
    impl->sites.push_back(std::make_unique<ConnectionSite>(ConnectionSite{
        impl->router, impl->handlers, *impl->drains.back(), impl->open_connections}));
    // The hint 1 says that one thread runs the context; posting from other threads stays allowed.
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

unsigned short Server::port() const { return impl_->listener.port; }

Failure Server::Run() {
  Impl& s = *impl_;
  for (unsigned i = 0; i < s.threads; ++i) {
    // Each acceptor owns and closes its descriptor, so each needs a duplicate of its own.
    int fd = ::fcntl(s.listener.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Failure{"accept " + s.listener.label + ": dup: " + std::strerror(errno)};
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Same value on each pass, and written before the worker threads start, so Hand can read it
    // without a lock.
    s.protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    s.acceptors.push_back(std::make_unique<tcp::acceptor>(*s.contexts[i], s.protocol, fd));
    asio::co_spawn(*s.contexts[i], s.AcceptLoop(*s.acceptors[i], i), asio::detached);
    if (s.chore) asio::co_spawn(*s.contexts[i], s.ChoreLoop(), asio::detached);
  }
  s.serving = true;
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < s.threads; ++i) {
    workers.emplace_back([&s, i] { s.contexts[i]->run(); });
  }
  s.accepting = true;
  s.contexts[0]->run();
  s.accepting = false;
  // The other contexts must be stopped before the join, which would otherwise wait on workers
  // still serving.
  for (auto& c : s.contexts) c->stop();
  for (auto& w : workers) w.join();
  s.serving = false;
  std::lock_guard<std::mutex> lock(s.mu);
  return s.failure.value_or(Failure{"server stopped"});
}

// A stopped io_context stays stopped until restarted, which nothing here does, so a Stop before
// Run makes Run return at once.
void Server::Stop() { impl_->End(Failure{"server stopped"}); }

void Server::SetWorkerChore(std::chrono::milliseconds period, std::function<void()> chore) {
  impl_->chore_period = period;
  impl_->chore = std::move(chore);
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  s.accepting = false;
  for (unsigned i = 0; i < s.threads; ++i) {
    // Posted so that each acceptor and drain is handled on its own worker's thread, never
    // alongside its AcceptLoop.
    asio::post(*s.contexts[i], [&s, i, grace] {
      if (i == 0) {
        ::close(s.listener.fd);  // every worker accepts on a duplicate, closed below
        s.listener.fd = -1;
        // The callback's copy of the pointer keeps the timer alive. Its pending wait also keeps
        // worker 0's run() from returning while other workers still have connections.
        auto timer = std::make_shared<asio::steady_timer>(*s.contexts[0], grace);
        timer->async_wait([&s, timer](boost::system::error_code ec) {
          if (!ec) s.End(Failure{"server stopped"});
        });
      }
      boost::system::error_code ignored;
      s.acceptors[i]->close(ignored);
      s.drains[i]->Stop([&s] {
        // The atomic increment gives each caller a different count, so with 4 workers only the one
        // that gets 4 calls End.
        if (s.serving && ++s.drained == s.threads) s.End(Failure{"server stopped"});
      });
    });
  }
}

bool Server::accepting() const { return impl_->accepting; }

std::int64_t Server::open_connections() const { return impl_->open_connections; }

}  // namespace scopegate::http
