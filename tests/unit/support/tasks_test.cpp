#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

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

}  // namespace
}  // namespace connector
