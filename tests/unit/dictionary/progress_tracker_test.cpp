// The progress tracker: queues of ten that never make a publisher wait, subscription order,
// unsubscribing, and UpdateProgress on stored dictionaries.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/dictionary/progress_tracker.hpp"
#include "connector/support/log.hpp"
#include "tests/support/test_env.hpp"

namespace connector::dictionary {
namespace {

using testing::LogCapture;

// Drives the process-wide tracker through `progressTracker()` and reads back what each
// subscriber's queue holds. A test subscribes under an id, publishes steps, takes updates from the
// queue with `TryTake` until it is empty, and unsubscribes. The last tests enter through
// `UpdateProgress` instead, which looks up a stored dictionary, changes it and publishes the
// result. The tracker is shared between tests, so each one uses ids of its own and gives its
// queues back.
core::Timestamp At(std::int64_t unix_seconds) { return core::Timestamp::FromUnix(unix_seconds); }

// Publishes one step out of a fixed total of 30 with a fixed time, so the step number alone
// identifies an update. The percentage uses integer division: step 1 gives 100 / 30 = 3.
void PublishStep(const std::string& id, std::int64_t processed) {
  progressTracker().Publish(id, 30, processed, "step " + std::to_string(processed), processed * 100 / 30, "analyzing",
                            At(1'700'000'000));
}

class Tracker : public ::testing::Test {
 protected:
  // Resets the stored configuration before each test, so a dictionary saved by one test is not
  // found by another.
  void SetUp() override {
    log::SetStderrEnabled(false);
    core::resetConfigForTests();
  }
};

TEST_F(Tracker, PercentIsTruncatedAndZeroWithoutTotal) {
  struct Case {
    std::int64_t total, processed, want;
  };
  // Integer division drops the fraction: 20 of 23 is 2000 / 23 = 86.9, reported as 86. A zero or
  // negative total gives 0 rather than a division by zero or a negative percentage.
  for (const Case& c : {Case{30, 7, 23}, Case{10, 10, 100}, Case{23, 10, 43}, Case{23, 20, 86}, Case{0, 5, 0},
                        Case{-3, 2, 0}, Case{3, 0, 0}}) {
    EXPECT_EQ(progressPercent(c.total, c.processed), c.want) << c.total << " " << c.processed;
  }
}

TEST_F(Tracker, UpdateJsonKeepsFieldOrder) {
  ProgressUpdate u{"d<1>", 23, 10, "Processadas 10/23 tabelas", 43, "analyzing", At(0)};
  EXPECT_EQ(ToJson(u),
            R"({"dictionary_id":"d\u003c1\u003e","total_tables":23,"processed_tables":10,)"
            R"("current_table":"Processadas 10/23 tabelas","progress_percent":43,"status":"analyzing",)"
            R"("timestamp":"1970-01-01T00:00:00Z"})");
  EXPECT_FALSE(u.IsFinal());
  u.Status = "completed";
  EXPECT_TRUE(u.IsFinal());
  u.Status = "error";
  EXPECT_TRUE(u.IsFinal());
}

TEST_F(Tracker, EveryWatcherGetsEveryUpdateInOrder) {
  auto a = progressTracker().Subscribe("two-watchers");
  auto b = progressTracker().Subscribe("two-watchers");
  auto other = progressTracker().Subscribe("someone-else");
  for (int i = 1; i <= 3; ++i) PublishStep("two-watchers", i);
  // The loop copies the handles, not the queues, so taking from `q` empties the queue that `a` or
  // `b` refers to.
  for (auto& q : {a, b}) {
    for (int i = 1; i <= 3; ++i) {
      auto u = q->TryTake();
      ASSERT_TRUE(u);
      EXPECT_EQ(u->ProcessedTables, i);
      EXPECT_EQ(u->DictionaryID, "two-watchers");
    }
    EXPECT_FALSE(q->TryTake());
  }
  EXPECT_EQ(other->Size(), 0u);
  progressTracker().Unsubscribe("two-watchers", a);
  progressTracker().Unsubscribe("two-watchers", b);
  progressTracker().Unsubscribe("someone-else", other);
}

TEST_F(Tracker, AFullQueueMissesUpdatesOthersStillGetThem) {
  LogCapture logs;
  auto slow = progressTracker().Subscribe("full");
  auto fast = progressTracker().Subscribe("full");
  // `fast` is emptied after every publish and never holds more than one update, while `slow` is
  // left to fill at the tenth. Updates 11 and 12 find it full, hence the two log lines below.
  for (int i = 1; i <= 12; ++i) {
    PublishStep("full", i);
    ASSERT_EQ(fast->TryTake()->ProcessedTables, i);
  }
  EXPECT_EQ(slow->Size(), ProgressQueue::kCapacity);
  EXPECT_EQ(logs.Matching("⚠️  Progress channel full, skipping update").size(), 2u);
  // The reader takes one: the next update finds room again; the 11th and 12th are gone.
  EXPECT_EQ(slow->TryTake()->ProcessedTables, 1);
  PublishStep("full", 13);
  std::vector<std::int64_t> seen;
  while (auto u = slow->TryTake()) seen.push_back(u->ProcessedTables);
  // Taking update 1 freed a single place, which 13 filled. The gap between 10 and 13 stays, so a
  // reader cannot rely on consecutive steps.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 13}));
  progressTracker().Unsubscribe("full", slow);
  progressTracker().Unsubscribe("full", fast);
}

// A watcher that fell ten updates behind still learns how the analysis ended: the final update
// takes the place of the newest one waiting, so its stream ends instead of waiting forever.
TEST_F(Tracker, AFullQueueStillGetsTheFinalUpdate) {
  for (const char* status : {"completed", "error"}) {
    SCOPED_TRACE(status);
    auto slow = progressTracker().Subscribe("ends");
    for (int i = 1; i <= 12; ++i) PublishStep("ends", i);
    // The queue holds 1 to 10 here, with 11 and 12 already skipped. The final update replaces 10,
    // leaving 1 to 9 and then 30.
    progressTracker().Publish("ends", 30, 30, "Análise concluída!", 100, status, At(1'700'000'000));
    std::vector<std::int64_t> seen;
    std::optional<ProgressUpdate> last;
    while (auto u = slow->TryTake()) {
      seen.push_back(u->ProcessedTables);
      last = u;
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 30}));
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->IsFinal());
    EXPECT_EQ(last->Status, status);
    // The second status reuses the same id, so the first queue has to leave before the next round
    // subscribes.
    progressTracker().Unsubscribe("ends", slow);
  }
}

TEST_F(Tracker, UnsubscribeClosesTheQueueAndForgetsTheID) {
  int notified = 0;
  // The callback runs when an update enters this queue. It captures a local by reference, so the
  // queue must be unsubscribed before the test returns.
  auto a = progressTracker().Subscribe("gone", [&] { ++notified; });
  auto b = progressTracker().Subscribe("gone");
  PublishStep("gone", 1);
  EXPECT_EQ(notified, 1);
  progressTracker().Unsubscribe("gone", a);
  EXPECT_TRUE(a->Closed());
  EXPECT_EQ(progressTracker().Subscribers("gone"), 1u);
  PublishStep("gone", 2);
  EXPECT_EQ(notified, 1);  // a closed queue takes nothing
  // Closing keeps what was already waiting: step 1 is still there, and step 2 was not added.
  EXPECT_EQ(a->Size(), 1u);
  progressTracker().Unsubscribe("gone", b);
  EXPECT_EQ(progressTracker().Subscribers("gone"), 0u);
  // Unsubscribing what is not there is harmless, and publishing without watchers only logs.
  progressTracker().Unsubscribe("gone", b);
  LogCapture logs;
  PublishStep("gone", 3);
  EXPECT_TRUE(logs.Contains("📊 Publishing progress: gone - 3/30 tables (10%)"));
}

TEST_F(Tracker, UpdateProgressRecordsTheStepAndPublishesTheRecordsStatus) {
  auto dict = std::make_shared<core::DataDictionary>();
  dict->ID = "dict-1";
  dict->DataSourceID = "ds-1";
  dict->Status = "analyzing";
  // `UpdateProgress` finds the dictionary by id among the stored ones, so it must be saved first.
  // The checks below read this same object, which shows that the stored record is updated in
  // place.
  ASSERT_TRUE(core::saveDictionaryToFile(dict).ok());
  auto q = progressTracker().Subscribe("dict-1");
  // Taken before the call, so both the record's time and the update's time must be equal to it or
  // later.
  const core::Timestamp before = core::Timestamp::Now();

  UpdateProgress("dict-1", 30, 7, "Analisando: pedidos");

  {
    // The dictionary's fields are read under the configuration's lock, held in shared mode for
    // this block and released before the queue is checked.
    std::shared_lock lock(core::inMemoryConfig.mu);
    EXPECT_EQ(dict->TotalTables, 30);
    EXPECT_EQ(dict->ProcessedTables, 7);
    EXPECT_EQ(dict->CurrentTable, "Analisando: pedidos");
    EXPECT_EQ(dict->ProgressPercent, 23);
    EXPECT_GE(dict->LastUpdated, before);
  }
  auto u = q->TryTake();
  ASSERT_TRUE(u);
  // `UpdateProgress` takes no status argument; this value comes from the stored record.
  EXPECT_EQ(u->Status, "analyzing");
  EXPECT_EQ(u->ProgressPercent, 23);
  EXPECT_EQ(u->CurrentTable, "Analisando: pedidos");
  EXPECT_GE(u->Timestamp, before);
  progressTracker().Unsubscribe("dict-1", q);
}

TEST_F(Tracker, UpdateProgressOfAnUnknownDictionaryPublishesNothing) {
  // Subscribed before the call, so an empty queue proves that nothing was published rather than
  // that nobody was listening.
  auto q = progressTracker().Subscribe("nobody");
  LogCapture logs;
  UpdateProgress("nobody", 5, 1, "x");
  EXPECT_TRUE(logs.Contains("⚠️  Dictionary not found: nobody"));
  EXPECT_FALSE(logs.Contains("📊 Publishing progress"));
  EXPECT_EQ(q->Size(), 0u);
  progressTracker().Unsubscribe("nobody", q);
}

}  // namespace
}  // namespace connector::dictionary
