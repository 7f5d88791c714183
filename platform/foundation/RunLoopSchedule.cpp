// Schedules of event sources on run loops.
#include "platform/foundation/RunLoopSchedule.h"

#include <algorithm>

#include "platform/foundation/RunLoop.h"

namespace platform {

// Entries of loops that are gone are dropped first, so the list does not grow as threads come and
// go.
bool RunLoopSchedule::add(RunLoop& loop, const std::string& mode) {
  std::erase_if(entries_, [](const Entry& e) { return e.loop.expired(); });
  for (const auto& e : entries_) {
    if (e.loop.lock().get() == &loop && e.mode == mode) return false;
  }
  // shared_from_this() needs a loop owned by a shared_ptr and throws std::bad_weak_ptr otherwise.
  entries_.push_back(Entry{loop.shared_from_this(), mode});
  return true;
}

void RunLoopSchedule::remove(const RunLoop& loop, const std::string& mode) {
  std::erase_if(entries_, [&](const Entry& e) {
    auto l = e.loop.lock();
    return !l || (l.get() == &loop && e.mode == mode);
  });
}

bool RunLoopSchedule::empty() const {
  return std::none_of(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.loop.expired(); });
}

bool RunLoopSchedule::includes(const RunLoop& loop, const std::string& mode) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.loop.lock().get() == &loop && RunLoop::modeMatches(e.mode, mode);
  });
}

bool RunLoopSchedule::servedNowBy(const RunLoop& loop) const { return includes(loop, loop.currentMode()); }

// Groups the entries by loop first. With (L1, A), (L1, B) and (L2, A), L1 gets one block listed
// for A and B, and L2 one for A; a block per entry would deliver twice on L1.
bool RunLoopSchedule::post(const std::function<void(const std::shared_ptr<RunLoop>&)>& deliver) const {
  std::vector<std::pair<std::shared_ptr<RunLoop>, std::vector<std::string>>> targets;
  for (const auto& e : entries_) {
    auto loop = e.loop.lock();
    if (!loop) continue;
    auto it = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.first == loop; });
    if (it == targets.end()) {
      targets.push_back({loop, {e.mode}});
    } else {
      it->second.push_back(e.mode);
    }
  }
  for (auto& [loop, modes] : targets) {
    // The block sits in the loop's own queue, so a strong pointer in it would make the loop keep
    // itself alive until the block ran.
    std::weak_ptr<RunLoop> weakLoop = loop;
    loop->perform([weakLoop, deliver] {
      if (auto l = weakLoop.lock()) deliver(l);
    }, std::move(modes));
  }
  return !targets.empty();
}

}  // namespace platform
