// The (run loop, mode) pairs that an event source is scheduled in: streams, host resolutions
// and connections keep one, post their deliveries through it from any thread, and check at
// delivery time that the run serving them is still one they are scheduled in.
//
// Not thread-safe by itself: the owner guards it with its own lock. Run loops are held weakly,
// so a schedule never keeps a loop whose thread has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class RunLoop;

class RunLoopSchedule {
 public:
  // Adds (loop, mode); false when it was there already.
  bool add(RunLoop& loop, const std::string& mode);
  void remove(const RunLoop& loop, const std::string& mode);
  bool empty() const;
  // Whether a run of `loop` in `mode` serves this schedule (work scheduled in kCommonModes is
  // served in each common mode).
  bool includes(const RunLoop& loop, const std::string& mode) const;
  // Whether the run under way on `loop` (its currentMode()) serves this schedule.
  bool servedNowBy(const RunLoop& loop) const;
  // Queues `deliver` once on every run loop of the schedule, listed for all the modes it is
  // scheduled in there, so it runs once per loop, in the first of them that runs. `deliver`
  // gets the loop it runs on. False when the schedule has no live loop.
  bool post(const std::function<void(const std::shared_ptr<RunLoop>&)>& deliver) const;

 private:
  struct Entry {
    std::weak_ptr<RunLoop> loop;
    std::string mode;
  };
  std::vector<Entry> entries_;
};

}  // namespace platform
