#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/test_env.hpp"

namespace connector {
namespace {

TEST(Tasks, BlockingTasksNeverWaitForEachOther) {
  // Every task waits until all of them run: this finishes only if each got a thread of its own.
  constexpr int kTasks = 40;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    StartTask([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kTasks; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished == kTasks; }));
  EXPECT_GE(TaskThreadCount(), static_cast<std::size_t>(kTasks));
}

TEST(Tasks, AnEscapingExceptionIsLoggedAndTheWorkerLivesOn) {
  testing::LogCapture logs;
  StartTask([] { throw std::runtime_error("boom"); }, "exploding task");
  ASSERT_TRUE(logs.WaitFor("❌ unexpected failure in exploding task: boom"));
  std::atomic<bool> ran{false};
  StartTask([&] { ran = true; });
  EXPECT_TRUE(testing::WaitFor([&] { return ran.load(); }));
}

TEST(Tasks, IdleThreadsEnd) {
  Timings t = Timings::ForTests();
  t.task_idle_exit = Millis(50);
  SetTimings(t);
  // Eight tasks that run at once occupy eight threads; once done, those threads wait the short
  // idle time (threads idle since earlier tests may still wait their longer one) and end.
  constexpr int kTasks = 8;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  for (int i = 0; i < kTasks; ++i) {
    StartTask([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  std::size_t busy_peak = 0;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == kTasks; }));
    busy_peak = TaskThreadCount();
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testing::WaitFor([&] { return TaskThreadCount() + kTasks <= busy_peak; }, std::chrono::seconds(5)))
      << TaskThreadCount() << " of " << busy_peak;
  SetTimings(Timings());
}

// Tasks handed to idle threads while those threads reach their idle limit: every task runs once,
// whichever side wins the race, and the threads end once the work stops.
TEST(TaskPool, TasksHandedToThreadsAtTheirIdleLimitAllRunOnce) {
  Timings t = Timings::ForTests();
  t.task_idle_exit = Millis(1);
  SetTimings(t);
  TaskPool pool(4, "test pool");
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 400;
  std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int id = p * kPerProducer + i;
        ASSERT_TRUE(pool.Start([&runs, id] { ++runs[id]; }).ok());
        // Now and then until a thread has ended at its idle limit, so that the next tasks meet
        // threads about to end.
        if (i % 16 == 0) (void)testing::WaitFor([&] { return pool.Threads() < 4u; }, std::chrono::seconds(1));
      }
    });
  }
  for (auto& th : producers) th.join();
  EXPECT_TRUE(testing::WaitFor([&] {
    for (auto& r : runs)
      if (r.load() == 0) return false;
    return true;
  }));
  for (std::size_t id = 0; id < runs.size(); ++id) EXPECT_EQ(runs[id].load(), 1) << "task " << id;
  EXPECT_LE(pool.Threads(), 4u);
  EXPECT_TRUE(testing::WaitFor([&] { return pool.Threads() == 0u; }, std::chrono::seconds(5)));
  SetTimings(Timings());
}

// A pool never runs more tasks at once than its threads; the others wait their turn.
TEST(TaskPool, RunsAtMostItsThreadsAtOnceInOrder) {
  TaskPool pool(3, "test pool");
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  std::vector<int> order;
  bool release = false;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(pool.Start([&, i] {
      std::unique_lock lock(mu);
      order.push_back(i);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
      ++done;
      cv.notify_all();
    }).ok());
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 3; }));
    EXPECT_EQ(pool.Queued(), 27u);
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == 30; }));
  EXPECT_EQ(peak, 3);
  EXPECT_LE(pool.Threads(), 3u);
  // The first tasks queued are the first to run.
  std::sort(order.begin(), order.begin() + 3);
  EXPECT_EQ(order[0] + order[1] + order[2], 0 + 1 + 2);
}

// Under a process limit no new thread starts: a task goes to a thread the pool already has, and
// fails to start, with nothing left behind, only when the pool has none.
TEST(TaskPool, AThreadThatCannotStartFailsOnlyAnEmptyPool) {
  TaskPool pool(4, "test pool");
  FailThreadStartsForTests(1);
  std::atomic<int> ran{0};
  auto r = pool.Start([&] { ++ran; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Errc::kUnavailable));
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_EQ(pool.Queued(), 0u);

  // A pool with a thread: the task waits for it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(pool.Start([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ++ran;
  }).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return pool.Threads() == 1u; }));
  FailThreadStartsForTests(1);
  ASSERT_TRUE(pool.Start([&] { ++ran; }).ok());
  EXPECT_EQ(pool.Threads(), 1u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testing::WaitFor([&] { return ran.load() == 2; }));
  FailThreadStartsForTests(0);
}

// A lane runs at most its threads at once; a task that waited its limit in the queue moves to the
// overflow pool and runs there while the lane is still held up. A lane's task learns once when it
// was queued; a task of an ordinary pool never does.
TEST(TaskPool, ALaneMovesATaskQueuedPastItsLimitToTheOverflowPool) {
  using TaskClock = std::chrono::steady_clock;
  TaskPool overflow(4, "overflow pool");
  std::atomic<int> limit_ms{60'000};
  TaskPool lane(1, "lane", overflow, [&] { return std::chrono::milliseconds(limit_ms.load()); });
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, blocker_running = false, quick_ran = false;
  TaskClock::time_point blocker_queued{}, quick_queued{}, quick_second{};

  const auto before_blocker = TaskClock::now();
  ASSERT_TRUE(lane.Start([&] {
    const auto queued = TakeTaskQueuedAt();
    std::unique_lock lock(mu);
    blocker_queued = queued;
    blocker_running = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }).ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return blocker_running; }));
  }
  EXPECT_GE(blocker_queued, before_blocker);
  EXPECT_LE(blocker_queued, TaskClock::now());

  limit_ms = 50;  // the sweeper reads the limit when it looks at a waiting task
  const auto before_quick = TaskClock::now();
  ASSERT_TRUE(lane.Start([&] {
    const auto queued = TakeTaskQueuedAt();
    const auto second = TakeTaskQueuedAt();
    std::lock_guard lock(mu);
    quick_queued = queued;
    quick_second = second;
    quick_ran = true;
    cv.notify_all();
  }).ok());
  const auto after_quick = TaskClock::now();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return quick_ran; }))
        << "the task stayed behind the lane's busy thread";
    release = true;  // in any case, so that both tasks end before the test does
  }
  cv.notify_all();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return quick_ran; }));
    EXPECT_GE(quick_queued, before_quick);
    EXPECT_LE(quick_queued, after_quick);
    EXPECT_EQ(quick_second, TaskClock::time_point::max());
  }
  EXPECT_EQ(lane.Threads(), 1u);
  EXPECT_TRUE(testing::WaitFor([&] { return lane.Queued() == 0u; }));

  // Ordinary pools and threads have no queue time to give.
  std::atomic<bool> plain_ok{false};
  ASSERT_TRUE(overflow.Start([&] { plain_ok = TakeTaskQueuedAt() == TaskClock::time_point::max(); }).ok());
  EXPECT_TRUE(testing::WaitFor([&] { return plain_ok.load(); }));
  EXPECT_EQ(TakeTaskQueuedAt(), TaskClock::time_point::max());
}

}  // namespace
}  // namespace connector
