// Token cache semantics against a clock the test moves by hand.
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/auth/token_cache.h"

namespace scopegate {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

class TokenCacheTest : public testing::Test {
 protected:
  TokenCache::Clock Clock() {
    return [this] { return now_; };
  }
  bool Has(TokenCache& c, const std::string& key) { return c.Lookup(key).has_value(); }

  TimePoint now_ = TimePoint(seconds(1'700'000'000));
};

TEST_F(TokenCacheTest, StoreLookupReplaceRemove) {
  TokenCache c(10, Clock());
  EXPECT_FALSE(c.Lookup("k"));
  c.Store("k", "p1", seconds(120));
  auto e = c.Lookup("k");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, "p1");
  EXPECT_EQ(e->expiry, now_ + seconds(120));
  EXPECT_FALSE(e->expired);
  c.Store("k", "", seconds(5));
  EXPECT_EQ(c.Lookup("k")->value, "");
  EXPECT_EQ(c.Lookup("k")->expiry, now_ + seconds(5));
  c.Remove("k");
  c.Remove("absent");
  EXPECT_FALSE(c.Lookup("k"));
}

TEST_F(TokenCacheTest, ExpiredOnlyAfterExpiry) {
  TokenCache c(10, Clock());
  c.Store("k", "p1", seconds(10));
  now_ += seconds(10);
  EXPECT_FALSE(c.Lookup("k")->expired);  // expiry equal to now is still live
  now_ += std::chrono::nanoseconds(1);
  auto e = c.Lookup("k");
  ASSERT_TRUE(e);  // an expired entry is still yielded; the caller removes it
  EXPECT_TRUE(e->expired);
  EXPECT_EQ(e->value, "p1");
}

TEST_F(TokenCacheTest, TtlZeroExpiresAtTheNextInstant) {
  TokenCache c(10, Clock());
  c.Store("k", "p1", seconds(0));
  now_ += std::chrono::nanoseconds(1);
  EXPECT_TRUE(c.Lookup("k")->expired);
}

TEST_F(TokenCacheTest, HugeAndNegativeTtlSaturate) {
  TokenCache c(10, Clock());
  c.Store("far", "p", seconds(std::numeric_limits<int64_t>::max()));
  c.Store("past", "p", seconds(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(c.Lookup("far")->expiry, TimePoint::max());
  EXPECT_FALSE(c.Lookup("far")->expired);
  EXPECT_LT(c.Lookup("past")->expiry, now_ - seconds(1'000'000'000));
  EXPECT_TRUE(c.Lookup("past")->expired);
}

TEST_F(TokenCacheTest, EvictsLeastRecentlyUsed) {
  TokenCache c(3, Clock());
  c.Store("a", "1", seconds(60));
  c.Store("b", "2", seconds(60));
  c.Store("c", "3", seconds(60));
  EXPECT_TRUE(Has(c, "a"));  // a is now the most recent: order b, c, a
  c.Store("d", "4", seconds(60));
  EXPECT_FALSE(Has(c, "b"));
  c.Store("c", "3'", seconds(60));  // replacing counts as a use: order a, d, c
  c.Store("e", "5", seconds(60));
  EXPECT_FALSE(Has(c, "a"));
  EXPECT_TRUE(Has(c, "d"));  // order c, e, d
  c.Store("f", "6", seconds(60));
  EXPECT_FALSE(Has(c, "c"));
  EXPECT_TRUE(Has(c, "e") && Has(c, "d") && Has(c, "f"));
}

TEST_F(TokenCacheTest, ExpiredLookupIsNoUseAndExpiredEntriesEvictInTurn) {
  TokenCache c(2, Clock());
  c.Store("old", "1", seconds(1));
  c.Store("new", "2", seconds(60));
  now_ += seconds(5);
  EXPECT_TRUE(c.Lookup("old")->expired);  // not a use: old stays least recent
  EXPECT_FALSE(c.Lookup("new")->expired);
  c.Store("x", "3", seconds(60));
  EXPECT_FALSE(Has(c, "old"));
  EXPECT_TRUE(Has(c, "new"));

  // An expired entry that was used more recently than a live one outlives it.
  TokenCache d(2, Clock());
  d.Store("short", "1", seconds(1));
  d.Store("long", "2", seconds(60));
  EXPECT_TRUE(Has(d, "short"));  // a live use, before it expires
  now_ += seconds(5);
  d.Store("x", "3", seconds(60));
  EXPECT_FALSE(Has(d, "long"));
  EXPECT_TRUE(d.Lookup("short")->expired);
}

TEST_F(TokenCacheTest, CapacityZeroOrLessKeepsNothing) {
  for (int64_t max : {0, -5}) {
    TokenCache c(max, Clock());
    c.Store("k", "p1", seconds(60));
    EXPECT_FALSE(Has(c, "k")) << max;
  }
}

TEST_F(TokenCacheTest, RemovedAndReplacedEntriesLeaveNoTrace) {
  TokenCache c(2, Clock());
  for (int i = 0; i < 100; ++i) {
    c.Store("k", "v", seconds(60));
    c.Remove("k");
  }
  c.Store("a", "1", seconds(60));
  c.Store("b", "2", seconds(60));
  EXPECT_TRUE(Has(c, "a") && Has(c, "b"));  // no ghost of k took a place
  c.Store("c", "3", seconds(60));
  EXPECT_FALSE(Has(c, "a"));
}

// Many threads hitting, storing and removing at once: no lost entries beyond the capacity,
// no crash; run under the sanitizers this also checks for data races on the hit path.
TEST(TokenCacheConcurrency, MixedOperations) {
  TokenCache c(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string key = "k" + std::to_string((i * 7 + t) % 100);
        if (i % 5 == 0) {
          c.Store(key, key, seconds(60));
        } else if (i % 97 == 0) {
          c.Remove(key);
        } else if (auto e = c.Lookup(key)) {
          ASSERT_EQ(e->value, key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  int present = 0;
  for (int i = 0; i < 100; ++i) present += c.Lookup("k" + std::to_string(i)).has_value();
  EXPECT_LE(present, 64);
  EXPECT_GT(present, 0);
}

}  // namespace
}  // namespace scopegate
