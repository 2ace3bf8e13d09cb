// The admission order on its own, with times given step by step: turns between projects,
// first in first out within one, the limits per project and in total, a full queue, the
// queue timeout and a waiter leaving.
#include "src/gateway/admission_queue.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace scopegate {
namespace {

using Clock = AdmissionQueue::Clock;
using Arrival = AdmissionQueue::Arrival;
using std::chrono::seconds;

// One step of a scenario: a request arrives, a running one of a project ends, a waiting
// one leaves, or time passes; with what must come of it.
struct Step {
  // Selects which fields the runner reads; the comments beside the fields name the kinds that use
  // them.
  enum Kind { kArrive, kEnd, kLeave, kExpire } kind;
  std::string project;      // kArrive, kEnd
  AdmissionQueue::Id id;    // kArrive, kLeave
  int at_seconds = 0;       // kArrive, kExpire
  Arrival arrival = Arrival::kStarted;    // kArrive
  // Compared in order as well as content; an empty list means that nothing may start or expire.
  std::vector<AdmissionQueue::Id> ids{};  // kEnd: started; kExpire: expired
  // The expected result of Leave: false when the id is not waiting, because it has left already or
  // is running.
  bool left = true;                       // kLeave
};

// Fills Step by position, like the helpers below, so reordering its members breaks them. Times
// count in seconds from the start of the scenario.
Step Arrive(std::string p, AdmissionQueue::Id id, Arrival a, int at = 0) {
  return {Step::kArrive, std::move(p), id, at, a};
}
// The queue is told just the project whose request ended, not which request it was.
Step End(std::string p, std::vector<AdmissionQueue::Id> started) {
  return {Step::kEnd, std::move(p), 0, 0, Arrival::kStarted, std::move(started)};
}
Step Leave(AdmissionQueue::Id id, bool left) {
  return {Step::kLeave, "", id, 0, Arrival::kStarted, {}, left};
}
Step Expire(int at, std::vector<AdmissionQueue::Id> expired) {
  return {Step::kExpire, "", 0, at, Arrival::kStarted, std::move(expired)};
}

TEST(AdmissionQueueTest, Scenarios) {
  struct Scenario {
    const char* name;
    AdmissionQueue::Limits limits;
    std::vector<Step> steps;
  };
  // In order: requests running in total, running per project, waiting per project, and how long
  // one may wait.
  const AdmissionQueue::Limits one_at_a_time{1, 1, 100, seconds(120)};
  // In the first scenario 2 starts first because noisy was waiting before quiet. Noisy then goes
  // behind quiet, so 10 runs before 3. Quiet has nothing left and drops out of the round, and 11
  // brings it back behind noisy, after 4.
  const Scenario scenarios[] = {
      {"a quiet project waits one turn of the noisy one, not its backlog",
       one_at_a_time,
       {Arrive("noisy", 1, Arrival::kStarted), Arrive("noisy", 2, Arrival::kQueued),
        Arrive("noisy", 3, Arrival::kQueued), Arrive("noisy", 4, Arrival::kQueued),
        Arrive("quiet", 10, Arrival::kQueued), End("noisy", {2}), End("noisy", {10}),
        End("quiet", {3}), Arrive("quiet", 11, Arrival::kQueued), End("noisy", {4}),
        End("noisy", {11}), End("quiet", {})}},
      {"turns go round the waiting projects in the order they came, first in first out "
       "within each",
       one_at_a_time,
       {Arrive("a", 1, Arrival::kStarted), Arrive("a", 2, Arrival::kQueued),
        Arrive("b", 3, Arrival::kQueued), Arrive("c", 4, Arrival::kQueued),
        Arrive("b", 5, Arrival::kQueued), End("a", {2}), End("a", {3}), End("b", {4}),
        End("c", {5}), End("b", {})}},
      {"a project at its own limit waits while others use the free slots",
       {3, 1, 100, seconds(120)},
       {Arrive("a", 1, Arrival::kStarted), Arrive("a", 2, Arrival::kQueued),
        Arrive("b", 3, Arrival::kStarted), Arrive("c", 4, Arrival::kStarted),
        Arrive("d", 5, Arrival::kQueued), End("b", {5}), End("a", {2})}},
      {"the total limit holds across projects",
       {2, 2, 100, seconds(120)},
       {Arrive("a", 1, Arrival::kStarted), Arrive("b", 2, Arrival::kStarted),
        Arrive("a", 3, Arrival::kQueued), Arrive("c", 4, Arrival::kQueued), End("b", {3}),
        End("a", {4})}},
      {"a full queue refuses, and takes requests again once it moves",
       {1, 1, 2, seconds(120)},
       {Arrive("a", 1, Arrival::kStarted), Arrive("a", 2, Arrival::kQueued),
        Arrive("a", 3, Arrival::kQueued), Arrive("a", 4, Arrival::kRefused),
        Arrive("b", 5, Arrival::kQueued), End("a", {2}), Arrive("a", 6, Arrival::kQueued),
        Arrive("a", 7, Arrival::kRefused), End("a", {5}), End("b", {3})}},
      {"with no queue, a request over the limit is refused at once",
       {1, 1, 0, seconds(120)},
       {Arrive("a", 1, Arrival::kStarted), Arrive("a", 2, Arrival::kRefused),
        Arrive("b", 3, Arrival::kRefused), End("a", {}), Arrive("b", 4, Arrival::kStarted)}},
      {"waiters time out oldest first, at the timeout and not before",
       {1, 1, 100, seconds(120)},
       {Arrive("a", 1, Arrival::kStarted), Arrive("a", 2, Arrival::kQueued, 0),
        Arrive("b", 3, Arrival::kQueued, 10), Arrive("a", 4, Arrival::kQueued, 20),
        Expire(119, {}), Expire(130, {2, 3}), End("a", {4}), Expire(1000, {})}},
      {"a waiter that leaves never starts, and leaves once",
       one_at_a_time,
       {Arrive("a", 1, Arrival::kStarted), Arrive("b", 2, Arrival::kQueued),
        Arrive("c", 3, Arrival::kQueued), Leave(2, true), Leave(2, false), Leave(1, false),
        End("a", {3}), End("c", {})}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    AdmissionQueue queue(s.limits);
    // The real clock supplies just a base. The queue takes the time as an argument, so timeouts
    // are tested without sleeping.
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.kind) {
        // The waiting limit counts per project: with a limit of 2, a's third waiter is refused
        // while b's first is still queued. Once 2 starts, a has room for 6 again, but not for 7.
        case Step::kArrive:
          EXPECT_EQ(queue.Arrive(step.id, step.project, t0 + seconds(step.at_seconds)),
                    step.arrival);
          break;
        // A freed slot goes to the next project that may run. With limits of 3 in total and 1 per
        // project, ending b's request starts 5 from d, passing over 2, because a still has one
        // running.
        case Step::kEnd:
          EXPECT_EQ(queue.End(step.project), step.ids);
          break;
        case Step::kLeave:
          EXPECT_EQ(queue.Leave(step.id), step.left);
          break;
        // A waiter expires once its full timeout has passed. With 120 seconds, 2 and 3, queued at
        // 0 and 10, are due at 120 and 130, so 119 gives none and 130 gives both. 4 has started by
        // second 1000, and a running request does not expire.
        case Step::kExpire:
          EXPECT_EQ(queue.Expire(t0 + seconds(step.at_seconds)), step.ids);
          break;
      }
    }
    EXPECT_LE(queue.in_flight(), s.limits.max_in_flight);
  }
}

// Thousands of projects each sending one request leave no state behind once they are done.
TEST(AdmissionQueueTest, ProjectsWithNothingWaitingOrRunningAreForgotten) {
  // Ids 0 to 3 take the four slots and the other 4996 wait. The waiting limit of 10 is not
  // reached, because each project has a single request.
  AdmissionQueue queue({4, 1, 10, seconds(120)});
  const Clock::time_point now = Clock::now();
  for (AdmissionQueue::Id id = 0; id < 5000; ++id) {
    queue.Arrive(id, "p" + std::to_string(id), now);
  }
  EXPECT_EQ(queue.in_flight(), 4u);
  EXPECT_EQ(queue.waiting(), 4996u);
  EXPECT_EQ(queue.projects_waiting(), 4996u);
  // Ids 4 to 1999 leave, 1996 in number, so 4996 - 1996 = 3000 are left to time out at exactly 120
  // seconds.
  for (AdmissionQueue::Id id = 4; id < 2000; ++id) EXPECT_TRUE(queue.Leave(id));
  EXPECT_EQ(queue.Expire(now + seconds(120)).size(), 3000u);
  // Nothing is waiting by now, so these ends start nothing. The projects of the four running
  // requests have to end too before the count of projects can reach zero.
  for (AdmissionQueue::Id id = 0; id < 4; ++id) EXPECT_EQ(queue.End("p" + std::to_string(id)).size(), 0u);
  EXPECT_EQ(queue.projects(), 0u);
  EXPECT_EQ(queue.waiting(), 0u);
  EXPECT_EQ(queue.in_flight(), 0u);
}

}  // namespace
}  // namespace scopegate
