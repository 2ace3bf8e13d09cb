// The idle pool on its own, with times given step by step: which connection is reused,
// which are closed, and when, by use or by a sweep; and the bound that pools share. The far ends are accepted sockets of a loopback listener, so
// a close shows there as end of stream.
#include "src/http/client/connection_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace scopegate::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = ConnectionPool::Clock;
using std::chrono::seconds;
constexpr auto kPeer = ConnectionPool::Probe::kPeer;

constexpr char kOrigin[] = "http://127.0.0.1:1";

class ConnectionPoolTest : public ::testing::Test {
 protected:
  // A new connection; its far end is far_ends_[n] for the n-th one made.
  std::unique_ptr<ClientConnection> Connect() {
    tcp::socket near(io_);
    near.connect(listener_.local_endpoint());
    far_ends_.push_back(listener_.accept());
    auto c = std::make_unique<ClientConnection>(std::move(near));
    made_.push_back(c.get());
    return c;
  }

  // Whether the near end of the n-th connection has been closed.
  bool Closed(std::size_t n) {
    char byte;
    ssize_t got = ::recv(far_ends_[n].native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0;
  }

  asio::io_context io_;
  tcp::acceptor listener_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<tcp::socket> far_ends_;
  std::vector<ClientConnection*> made_;  // for identity checks only
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(ConnectionPoolTest, SteadyUseKeepsTheRecentNeedAndClosesTheBurstsSurplus) {
  ConnectionPool pool({256, seconds(90)});
  std::vector<std::unique_ptr<ClientConnection>> burst;
  for (int i = 0; i < 5; ++i) burst.push_back(Connect());
  for (auto& c : burst) pool.Put(kOrigin, std::move(c), t0_);
  EXPECT_EQ(pool.Idle(kOrigin), 5u);

  // One request at a time for 100 s: always the most recently returned connection.
  for (int s = 30; s <= 100; s += 10) {
    auto c = pool.Take(kOrigin, t0_ + seconds(s), kPeer);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c.get(), made_[4]) << "at " << s << " s";
    pool.Put(kOrigin, std::move(c), t0_ + seconds(s));
  }
  // The four the burst left unused were closed once 90 s had passed.
  EXPECT_EQ(pool.Idle(kOrigin), 1u);
  for (std::size_t n = 0; n < 4; ++n) EXPECT_TRUE(Closed(n)) << n;
  EXPECT_FALSE(Closed(4));

  // After 90 s without any request the last one goes too.
  EXPECT_EQ(pool.Take(kOrigin, t0_ + seconds(190), kPeer), nullptr);
  EXPECT_TRUE(Closed(4));
}

TEST_F(ConnectionPoolTest, CasesOfTakeAndPut) {
  struct Case {
    const char* name;
    std::size_t max_idle;
    int put;                          // connections returned at t0
    std::vector<std::size_t> dead;    // of those, the ones whose server end closes
    Clock::duration take_after;       // when one is taken
    int taken;                        // the one expected (index), or -1 for none
    std::vector<std::size_t> closed;  // live connections closed by the pool afterwards
    ConnectionPool::Probe probe = kPeer;
  };
  const Case cases[] = {
      {"latest returned first", 8, 3, {}, seconds(1), 2, {}},
      {"beyond the bound closed at once", 2, 4, {}, seconds(1), 1, {2, 3}},
      {"dead ones skipped", 8, 3, {2, 1}, seconds(1), 0, {}},
      {"all dead", 8, 2, {0, 1}, seconds(1), -1, {}},
      {"dead one taken when not probed", 8, 3, {2}, seconds(1), 2, {},
       ConnectionPool::Probe::kNone},
      {"just under the idle limit", 8, 2, {}, seconds(89), 1, {}},
      {"at the idle limit", 8, 2, {}, seconds(90), -1, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    far_ends_.clear();
    made_.clear();
    ConnectionPool pool({c.max_idle, seconds(90)});
    for (int i = 0; i < c.put; ++i) pool.Put(kOrigin, Connect(), t0_);
    for (std::size_t n : c.dead) far_ends_[n].close();
    // Let the closes arrive before the pool peeks.
    for (std::size_t n : c.dead) {
      char byte;
      while (::recv(made_[n]->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) {
      }
    }
    auto taken = pool.Take(kOrigin, t0_ + c.take_after, c.probe);
    if (c.taken < 0) {
      EXPECT_EQ(taken, nullptr);
    } else {
      EXPECT_EQ(taken.get(), made_[static_cast<std::size_t>(c.taken)]);
    }
    for (std::size_t n = 0; n < far_ends_.size(); ++n) {
      bool dead = std::find(c.dead.begin(), c.dead.end(), n) != c.dead.end();
      if (dead) continue;  // its far end is gone; nothing to observe there
      bool expect = std::find(c.closed.begin(), c.closed.end(), n) != c.closed.end();
      EXPECT_EQ(Closed(n), expect) << "connection " << n;
    }
  }
}

TEST_F(ConnectionPoolTest, ASweepClosesWhatExpiredOnEveryOriginWithoutAnyUse) {
  ConnectionPool pool({8, seconds(90)});
  EXPECT_EQ(pool.Sweep(t0_), std::nullopt);
  pool.Put("http://a:80", Connect(), t0_);
  pool.Put("http://b:80", Connect(), t0_ + seconds(30));
  pool.Put("http://b:80", Connect(), t0_ + seconds(60));

  EXPECT_EQ(pool.Sweep(t0_ + seconds(89)), t0_ + seconds(90));
  EXPECT_FALSE(Closed(0));
  EXPECT_EQ(pool.Sweep(t0_ + seconds(90)), t0_ + seconds(120));
  EXPECT_TRUE(Closed(0));
  EXPECT_EQ(pool.Idle("http://a:80"), 0u);
  EXPECT_EQ(pool.Sweep(t0_ + seconds(150)), std::nullopt);
  EXPECT_TRUE(Closed(1));
  EXPECT_TRUE(Closed(2));
}

// Pools that share a budget keep more than it only for a moment: while they are over, a pool
// that keeps another connection, or sweeps, closes its own connections idle for a second or
// longer, oldest first. Fresh ones stay, so a load whose connections are idle only between
// an answer and the next request never loses one however many pools share the budget.
TEST_F(ConnectionPoolTest, PoolsSharingABudgetCloseTheirSurplus) {
  auto budget = std::make_shared<IdleBudget>(3);
  ConnectionPool one({8, seconds(90), budget}), two({8, seconds(90), budget});
  one.Put(kOrigin, Connect(), t0_);
  one.Put(kOrigin, Connect(), t0_);
  two.Put(kOrigin, Connect(), t0_);
  two.Put(kOrigin, Connect(), t0_);  // over the budget, but none has been idle a second
  EXPECT_EQ(budget->used(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(Closed(i)) << i;

  // A second later `two` keeps one more: its own aged ones go until the budget holds.
  const auto t1 = t0_ + ConnectionPool::kSurplusIdle;
  two.Put(kOrigin, Connect(), t1);
  EXPECT_EQ(budget->used(), 3u);
  EXPECT_TRUE(Closed(2));
  EXPECT_TRUE(Closed(3));
  EXPECT_FALSE(Closed(4));
  EXPECT_FALSE(Closed(0));  // `one`'s are left to `one`
  EXPECT_FALSE(Closed(1));

  // Over again: `one` closes its oldest aged one; a sweep closes the surplus too, and only
  // while the budget is over.
  one.Put(kOrigin, Connect(), t1);
  EXPECT_EQ(budget->used(), 3u);
  EXPECT_TRUE(Closed(0));
  EXPECT_FALSE(Closed(1));
  two.Put(kOrigin, Connect(), t1);  // over again, with nothing of `two`'s aged
  EXPECT_EQ(budget->used(), 4u);
  one.Sweep(t1);
  EXPECT_EQ(budget->used(), 3u);
  EXPECT_TRUE(Closed(1));
  one.Sweep(t1 + seconds(5));  // not over: nothing goes
  EXPECT_EQ(budget->used(), 3u);

  // Places come back as connections are taken, expire, or go with their pool.
  auto taken = one.Take(kOrigin, t1, kPeer);
  EXPECT_EQ(budget->used(), 2u);
  two.Sweep(t1 + seconds(95));
  EXPECT_EQ(budget->used(), 0u);
  {
    ConnectionPool three({8, seconds(90), budget});
    three.Put(kOrigin, std::move(taken), t1);
    EXPECT_EQ(budget->used(), 1u);
  }
  EXPECT_EQ(budget->used(), 0u);
}

TEST_F(ConnectionPoolTest, AThreadSweepsThePoolsOfItsIoContext) {
  ConnectionPool& pool = ConnectionPool::For(io_, 1, {8, seconds(90)});
  ConnectionPool& other = ConnectionPool::For(io_, 2, {8, seconds(90)});
  pool.Put(kOrigin, Connect(), t0_);
  other.Put(kOrigin, Connect(), t0_ + seconds(10));
  ConnectionPool::SweepThisThread(t0_ + seconds(95));
  EXPECT_TRUE(Closed(0));
  EXPECT_FALSE(Closed(1));
  ConnectionPool::SweepThisThread(t0_ + seconds(100));
  EXPECT_TRUE(Closed(1));
}

TEST_F(ConnectionPoolTest, OriginsAreKeptApart) {
  ConnectionPool pool({1, seconds(90)});
  pool.Put("http://a:80", Connect(), t0_);
  pool.Put("http://b:80", Connect(), t0_);
  EXPECT_EQ(pool.Idle("http://a:80"), 1u);
  EXPECT_EQ(pool.Take("http://b:80", t0_, kPeer).get(), made_[1]);
  EXPECT_EQ(pool.Take("http://b:80", t0_, kPeer), nullptr);
  EXPECT_EQ(pool.Take("http://a:80", t0_, kPeer).get(), made_[0]);
}

}  // namespace
}  // namespace scopegate::http
