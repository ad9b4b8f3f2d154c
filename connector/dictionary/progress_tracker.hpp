#pragma once
// Progress of running analyses, pushed to whoever watches them (the console's progress streams).
//
// A watcher subscribes to a dictionary ID and gets its own queue with room for ten updates. A
// publisher offers each update to every queue of the ID without ever waiting: a queue with no
// room misses that update (logged), the others still get it. So a slow or stalled watcher loses
// updates, never holds up an analysis; the final one ("completed", "error") takes the place of the
// newest waiting update, so a watcher never misses how the analysis ended. A queue has exactly one
// reader; it may register a notify callback, called after each update that got in, so that the
// reader needs no thread of its own waiting on the queue.
//
// Locks: the tracker's read-write lock is taken by Publish (shared) and by Subscribe/Unsubscribe
// (exclusive), never together with `inMemoryConfig.mu`; a queue's notify callback runs while the
// tracker's lock is held for reading, so it must only hand the work on (never subscribe,
// unsubscribe or block).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connector/core/timestamp.hpp"

namespace connector::dictionary {

/// One step of an analysis as the watchers see it.
struct ProgressUpdate {
  std::string DictionaryID;       // "dictionary_id"
  std::int64_t TotalTables = 0;   // "total_tables"
  std::int64_t ProcessedTables = 0;  // "processed_tables"
  std::string CurrentTable;       // "current_table": the text of the current step
  std::int64_t ProgressPercent = 0;  // "progress_percent"
  std::string Status;             // "status": analyzing, completed or error
  core::Timestamp Timestamp;      // "timestamp"

  /// True for the updates that end a stream ("completed", "error").
  bool IsFinal() const;
};

/// The compact JSON of an update (fields in the order above, no line feed).
std::string ToJson(const ProgressUpdate& u);

/// A watcher's queue: first in, first out, room for kCapacity updates. Thread-safe.
class ProgressQueue {
 public:
  static constexpr std::size_t kCapacity = 10;

  explicit ProgressQueue(std::function<void()> notify = {}) : notify_(std::move(notify)) {}

  /// Adds the update unless the queue is full or closed; never waits. A final update finding the
  /// queue full replaces the newest waiting one. After an update got in, calls the notify
  /// callback (outside the queue's lock).
  bool Offer(ProgressUpdate u);
  /// The oldest update, or none when the queue is empty.
  std::optional<ProgressUpdate> TryTake();
  /// Waits up to `timeout` for an update; none on time-out or once the queue is closed and empty.
  std::optional<ProgressUpdate> Take(std::chrono::milliseconds timeout);
  void Close();
  bool Closed() const;
  std::size_t Size() const;

 private:
  const std::function<void()> notify_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ProgressUpdate> items_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

using ProgressQueuePtr = std::shared_ptr<ProgressQueue>;

class ProgressTracker {
 public:
  /// A new queue for the dictionary, appended to its watchers. `notify` is the queue's callback.
  ProgressQueuePtr Subscribe(const std::string& dictionary_id, std::function<void()> notify = {});
  /// Closes the queue and removes it from the dictionary's watchers (the others keep their order);
  /// an ID left without watchers leaves the map.
  void Unsubscribe(const std::string& dictionary_id, const ProgressQueuePtr& queue);
  /// Offers one update made of the arguments to every queue of the ID, in subscription order.
  void Publish(const std::string& dictionary_id, std::int64_t total, std::int64_t processed,
               const std::string& current_table, std::int64_t percent, const std::string& status,
               core::Timestamp at);
  /// Watchers of one dictionary now, and IDs with watchers (tests, benchmarks).
  std::size_t Subscribers(const std::string& dictionary_id) const;
  std::size_t WatchedDictionaries() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<ProgressQueuePtr>> subscribers_;  // guarded by mu_
};

/// The process-wide tracker.
ProgressTracker& progressTracker();

/// Records one progress step of a stored dictionary and publishes it: the percent is
/// processed * 100 / total (0 when total <= 0); the record's progress fields and last update are
/// set under `mu` held for writing, the record is stored again, and the update goes out with the
/// record's status. An ID not in the store is logged and nothing else happens.
/// Never call it while holding `mu`.
void UpdateProgress(const std::string& dictionary_id, std::int64_t total, std::int64_t processed,
                    const std::string& current_table);

/// processed * 100 / total, truncated; 0 when total <= 0.
std::int64_t progressPercent(std::int64_t total, std::int64_t processed);

}  // namespace connector::dictionary
