// AdmissionQueue: which requests to Prometheus may start, and in which order the others do,
// with limits per project and in total. A request that may not start waits in its project's
// queue. When a request ends, the next to start comes from the next project in turn among
// the projects that have a request waiting and are under their own limit (round-robin
// between projects, first in first out within one), so a project that sends one request
// waits at most one turn of each other project, however long their queues are. A request
// over its project's queue limit is refused at once; one that waited for the queue timeout
// leaves it. A project keeps no state once nothing of it waits or runs.
//
// Times are passed in by the caller, so that the timeouts can be followed step by step.
//
// Thread safety: none; Admission (admission.h) serialises the calls.
#ifndef SCOPEGATE_GATEWAY_ADMISSION_QUEUE_H_
#define SCOPEGATE_GATEWAY_ADMISSION_QUEUE_H_

#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace scopegate {

class AdmissionQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;  // names one request; the caller keeps them distinct

  struct Limits {
    std::size_t max_in_flight;          // requests running, all projects together
    std::size_t project_max_in_flight;  // requests running of one project
    std::size_t project_max_queued;     // requests waiting of one project
    Clock::duration queue_timeout;      // the longest a request waits
  };

  // What became of an arriving request.
  enum class Arrival { kStarted, kQueued, kRefused };

  explicit AdmissionQueue(Limits limits) : limits_(limits) {}
  AdmissionQueue(const AdmissionQueue&) = delete;
  AdmissionQueue& operator=(const AdmissionQueue&) = delete;

  // Request `id` of `project` arrives at `now`: it starts if a slot is free for it and no
  // request of its project waits; it is refused if its project's queue is full; otherwise it
  // waits. Requires `id` to be new.
  Arrival Arrive(Id id, std::string_view project, Clock::time_point now);

  // A started request of `project` ended. Gives the waiting requests that start now, in the
  // order they start.
  std::vector<Id> End(std::string_view project);

  // Waiting request `id` leaves its queue (its client went away). Gives false when it was
  // not waiting (it started, timed out or left already).
  bool Leave(Id id);

  // The waiting requests that arrived a queue timeout or more before `now`, oldest first;
  // they leave their queues.
  std::vector<Id> Expire(Clock::time_point now);

  std::size_t waiting() const { return arrivals_.size(); }
  std::size_t in_flight() const { return in_flight_; }
  std::size_t projects_waiting() const { return turns_.size(); }
  // Projects with state: waiting or running requests.
  std::size_t projects() const { return projects_.size(); }

 private:
  struct Project;
  struct Waiting {
    Id id;
    Project* project;
    Clock::time_point deadline;
  };
  using Arrivals = std::list<Waiting>;  // every waiting request, oldest first
  using Turns = std::list<Project*>;     // the projects with requests waiting, in turn order
  struct Project {
    std::string_view name;  // the key of its entry in projects_
    std::size_t in_flight = 0;
    std::list<Arrivals::iterator> queue;  // its waiting requests, oldest first
    Turns::iterator turn;                 // its place in turns_, while queue is not empty
  };
  struct Place {
    Arrivals::iterator arrival;
    std::list<Arrivals::iterator>::iterator in_queue;
  };

  // Starts waiting requests while slots are free; appends them to `started`.
  void StartWaiting(std::vector<Id>& started);
  // Removes waiting request `place`, and its project when nothing of it is left.
  void RemoveWaiting(const Place& place);
  // Forgets `p` when nothing of it waits or runs.
  void ForgetIfIdle(Project* p);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const Limits limits_;
  std::unordered_map<std::string, Project, Hash, std::equal_to<>> projects_;
  Arrivals arrivals_;
  std::unordered_map<Id, Place> places_;  // of the waiting requests
  Turns turns_;
  Turns::iterator next_turn_ = turns_.end();  // the project whose turn comes next
  std::size_t in_flight_ = 0;
};

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_ADMISSION_QUEUE_H_
