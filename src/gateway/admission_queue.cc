/*
 * Keeps waiting requests in two orders at once: arrivals_ by age for the timeouts, and one queue
 * per project, visited in rotation through turns_. places_ maps an id to its position in both
 * lists, so removal needs no search. Starting, leaving and expiring all go through RemoveWaiting,
 * which keeps these structures in step.
 */
#include "src/gateway/admission_queue.h"

namespace scopegate {

AdmissionQueue::Arrival AdmissionQueue::Arrive(Id id, std::string_view project,
                                               Clock::time_point now) {
  auto it = projects_.find(project);
  if (it == projects_.end()) {
    it = projects_.emplace(std::string(project), Project{}).first;
    // Map nodes do not move on a rehash, so this view of the key and pointers to the Project stay
    // valid until the entry is erased.
    it->second.name = it->first;
  }
  Project& p = it->second;
  if (p.queue.empty() && in_flight_ < limits_.max_in_flight &&
      p.in_flight < limits_.project_max_in_flight) {
    ++p.in_flight;
    ++in_flight_;
    return Arrival::kStarted;
  }
  if (p.queue.size() >= limits_.project_max_queued) {
    // The entry may have been created just above, as when project_max_queued is 0.
    ForgetIfIdle(&p);
    return Arrival::kRefused;
  }
  if (p.queue.empty()) {
    // Joins the turns just before the project whose turn is next: its own turn comes after
    // that of every project waiting already.
    p.turn = turns_.insert(next_turn_, &p);
    // next_turn_ is end() only while turns_ is empty.
    if (next_turn_ == turns_.end()) next_turn_ = turns_.begin();
  }
  // One timeout for all keeps the list sorted by deadline as long as `now` does not go backwards;
  // Expire relies on this and looks only at the front.
  auto arrival = arrivals_.insert(arrivals_.end(), Waiting{id, &p, now + limits_.queue_timeout});
  auto in_queue = p.queue.insert(p.queue.end(), arrival);
  places_.emplace(id, Place{arrival, in_queue});
  return Arrival::kQueued;
}

std::vector<AdmissionQueue::Id> AdmissionQueue::End(std::string_view project) {
  auto it = projects_.find(project);
  std::vector<Id> started;
  if (it == projects_.end() || it->second.in_flight == 0) return started;
  --it->second.in_flight;
  --in_flight_;
  StartWaiting(started);
  // `it` is still valid: StartWaiting removes requests only of projects whose in_flight it has
  // just raised.
  ForgetIfIdle(&it->second);
  return started;
}

bool AdmissionQueue::Leave(Id id) {
  auto it = places_.find(id);
  if (it == places_.end()) return false;
  Place place = it->second;
  places_.erase(it);
  RemoveWaiting(place);
  return true;
}

std::vector<AdmissionQueue::Id> AdmissionQueue::Expire(Clock::time_point now) {
  std::vector<Id> expired;
  while (!arrivals_.empty() && arrivals_.front().deadline <= now) {
    expired.push_back(arrivals_.front().id);
    Leave(arrivals_.front().id);
  }
  return expired;
}

void AdmissionQueue::StartWaiting(std::vector<Id>& started) {
  while (in_flight_ < limits_.max_in_flight && !turns_.empty()) {
    // The first project, from the one whose turn is next, that is under its own limit.
    Turns::iterator turn = next_turn_;
    Project* chosen = nullptr;
    for (std::size_t looked = 0; looked < turns_.size(); ++looked) {
      if ((*turn)->in_flight < limits_.project_max_in_flight) {
        chosen = *turn;
        break;
      }
      if (++turn == turns_.end()) turn = turns_.begin();
    }
    if (chosen == nullptr) return;
    // With turns A, B, C, B next but at its limit, C is chosen and A comes next.
    next_turn_ = std::next(turn) == turns_.end() ? turns_.begin() : std::next(turn);
    // Counted before RemoveWaiting, which would otherwise forget a project whose last waiting
    // request starts.
    ++chosen->in_flight;
    ++in_flight_;
    auto place = places_.find(chosen->queue.front()->id);
    started.push_back(place->first);
    const Place where = place->second;
    places_.erase(place);
    RemoveWaiting(where);
  }
}

void AdmissionQueue::RemoveWaiting(const Place& place) {
  Project* p = place.arrival->project;
  p->queue.erase(place.in_queue);
  arrivals_.erase(place.arrival);
  if (p->queue.empty()) {
    // Steps off the list node before it is erased, which would leave next_turn_ dangling.
    if (next_turn_ == p->turn) ++next_turn_;
    turns_.erase(p->turn);
    if (next_turn_ == turns_.end()) next_turn_ = turns_.begin();
  }
  // `p` may be gone after this call.
  ForgetIfIdle(p);
}

void AdmissionQueue::ForgetIfIdle(Project* p) {
  if (p->in_flight == 0 && p->queue.empty()) projects_.erase(projects_.find(p->name));
}

}  // namespace scopegate
