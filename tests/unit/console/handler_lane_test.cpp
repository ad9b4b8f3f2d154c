#include "connector/console/handler_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "connector/support/tasks.hpp"
#include "tests/support/test_env.hpp"

namespace connector::console {
namespace {

using namespace std::chrono_literals;
using connector::testing::WaitFor;

// Jobs that block until released, and a record of what ran and what was refused.
class Jobs {
 public:
  std::function<void()> Run(const std::string& name) {
    return [this, name] {
      std::unique_lock lock(mu_);
      ran_.push_back(name);
      cv_.wait(lock, [this] { return open_; });
    };
  }
  std::function<void()> Refuse(const std::string& name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      refused_.push_back(name);
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  std::vector<std::string> Refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> ran_, refused_;
};

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<HandlerLane::Clock::rep> ticks{0};
  HandlerLane::Clock::time_point Now() const { return HandlerLane::Clock::time_point(HandlerLane::Clock::duration(ticks.load())); }
  void Advance(std::chrono::milliseconds d) { ticks += HandlerLane::Clock::duration(d).count(); }
};

TEST(HandlerLane, RunsAtMostItsWorkersQueuesTheNextAndRefusesTheRest) {
  Jobs jobs;
  auto lane = HandlerLane::Make({.workers = 2, .queue = 2, .max_wait = 60s});
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_TRUE(lane->Submit(jobs.Run(name), jobs.Refuse(name)));
  ASSERT_TRUE(WaitFor([&] { return jobs.Ran().size() == 2; }));
  EXPECT_EQ(lane->Running(), 2u);
  EXPECT_EQ(lane->Queued(), 2u);
  EXPECT_FALSE(lane->Submit(jobs.Run("e"), jobs.Refuse("e")));
  EXPECT_EQ(jobs.Refused(), std::vector<std::string>{"e"});

  jobs.Open();
  ASSERT_TRUE(WaitFor([&] { return lane->Running() == 0; }));
  auto ran = jobs.Ran();
  ASSERT_EQ(ran.size(), 4u);
  // The queued jobs run after the first two, in the order they came.
  EXPECT_EQ(std::vector<std::string>(ran.begin() + 2, ran.end()), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(jobs.Refused().size(), 1u);
}

TEST(HandlerLane, JobThatWaitedTooLongIsRefusedInsteadOfRun) {
  Jobs jobs;
  FakeClock clock;
  auto lane = HandlerLane::Make({.workers = 1, .queue = 4, .max_wait = 100ms}, [&] { return clock.Now(); });
  ASSERT_TRUE(lane->Submit(jobs.Run("running"), jobs.Refuse("running")));
  ASSERT_TRUE(lane->Submit(jobs.Run("stale"), jobs.Refuse("stale")));
  clock.Advance(150ms);
  ASSERT_TRUE(lane->Submit(jobs.Run("fresh"), jobs.Refuse("fresh")));
  // The stale job is refused as soon as the lane looks at its queue again.
  EXPECT_EQ(jobs.Refused(), std::vector<std::string>{"stale"});
  jobs.Open();
  ASSERT_TRUE(WaitFor([&] { return lane->Running() == 0; }));
  EXPECT_EQ(jobs.Ran(), (std::vector<std::string>{"running", "fresh"}));
}

TEST(HandlerLane, CloseRefusesWaitingAndLaterJobs) {
  Jobs jobs;
  auto lane = HandlerLane::Make({.workers = 1, .queue = 4, .max_wait = 60s});
  ASSERT_TRUE(lane->Submit(jobs.Run("running"), jobs.Refuse("running")));
  ASSERT_TRUE(lane->Submit(jobs.Run("waiting"), jobs.Refuse("waiting")));
  lane->Close();
  EXPECT_FALSE(lane->Submit(jobs.Run("later"), jobs.Refuse("later")));
  EXPECT_EQ(jobs.Refused(), (std::vector<std::string>{"waiting", "later"}));
  jobs.Open();
  ASSERT_TRUE(WaitFor([&] { return lane->Running() == 0; }));
  EXPECT_EQ(jobs.Ran(), std::vector<std::string>{"running"});
}

TEST(HandlerLane, JobsGivenAPoolRunThereAtMostItsWidthAtOnce) {
  Jobs jobs;
  TaskPool one(1, "test lane");
  auto lane = HandlerLane::Make({.workers = 4, .queue = 4, .max_wait = 60s});
  ASSERT_TRUE(lane->Submit(jobs.Run("a"), jobs.Refuse("a"), &one));
  ASSERT_TRUE(lane->Submit(jobs.Run("b"), jobs.Refuse("b"), &one));
  ASSERT_TRUE(lane->Submit(jobs.Run("own"), jobs.Refuse("own")));
  // The lane counts both pooled jobs as running; the pool runs one, the other waits in its queue
  // while the job without a pool runs beside it.
  ASSERT_TRUE(WaitFor([&] { return jobs.Ran().size() == 2; }));
  EXPECT_EQ(lane->Running(), 3u);
  EXPECT_EQ(one.Queued(), 1u);
  auto first_two = jobs.Ran();
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<std::string>{"a", "own"}));
  jobs.Open();
  ASSERT_TRUE(WaitFor([&] { return lane->Running() == 0; }));
  EXPECT_EQ(jobs.Ran().size(), 3u);
  EXPECT_TRUE(jobs.Refused().empty());
}

TEST(HandlerLane, QueuedJobForAnotherPoolRunsThereAndOneNoThreadTakesIsRefused) {
  Jobs jobs;
  TaskPool lane_pool(1, "test lane");
  auto lane = HandlerLane::Make({.workers = 1, .queue = 4, .max_wait = 60s});
  ASSERT_TRUE(lane->Submit(jobs.Run("own"), jobs.Refuse("own")));
  ASSERT_TRUE(WaitFor([&] { return jobs.Ran().size() == 1; }));
  // Queued behind the running job, then started on its pool when that job ends.
  ASSERT_TRUE(lane->Submit(jobs.Run("pooled"), jobs.Refuse("pooled"), &lane_pool));
  EXPECT_EQ(lane->Queued(), 1u);
  jobs.Open();
  ASSERT_TRUE(WaitFor([&] { return lane->Running() == 0 && jobs.Ran().size() == 2; }));
  EXPECT_EQ(lane_pool.Threads(), 1u);

  // A pool that has no thread and cannot start one: the job is refused, not lost or counted.
  TaskPool empty(1, "test lane");
  FailThreadStartsForTests(1);
  EXPECT_FALSE(lane->Submit(jobs.Run("unstarted"), jobs.Refuse("unstarted"), &empty));
  FailThreadStartsForTests(0);
  EXPECT_EQ(jobs.Refused(), std::vector<std::string>{"unstarted"});
  EXPECT_EQ(lane->Running(), 0u);
}

}  // namespace
}  // namespace connector::console
