/*
 * Carries analysis progress to the queues of those watching. UpdateProgress writes a step into the
 * stored dictionary, saves it and passes it to the tracker, which offers a copy to each queue of
 * that ID; readers drain their queue by polling or with a timed wait. Offering does not wait for
 * room, so a slow reader loses updates instead of delaying the analysis. The configuration lock is
 * released before the tracker's is taken, and queue locks are taken inside the tracker's, an order
 * that new code has to keep.
 */
#include "connector/dictionary/progress_tracker.hpp"

#include <algorithm>

#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace connector::dictionary {

bool ProgressUpdate::IsFinal() const { return Status == core::kStatusCompleted || Status == core::kStatusError; }

std::string ToJson(const ProgressUpdate& u) {
  std::string out;
  // An estimate to save reallocations, not a bound: escaping can lengthen the texts, and the
  // string then grows by itself.
  out.reserve(160 + u.DictionaryID.size() + u.CurrentTable.size());
  out += "{\"dictionary_id\":";
  json::AppendString(out, u.DictionaryID);
  out += ",\"total_tables\":";
  out += std::to_string(u.TotalTables);
  out += ",\"processed_tables\":";
  out += std::to_string(u.ProcessedTables);
  out += ",\"current_table\":";
  json::AppendString(out, u.CurrentTable);
  out += ",\"progress_percent\":";
  out += std::to_string(u.ProgressPercent);
  out += ",\"status\":";
  json::AppendString(out, u.Status);
  out += ",\"timestamp\":";
  json::AppendString(out, u.Timestamp.ToRFC3339Nano());
  out += '}';
  return out;
}

// ---- ProgressQueue -------------------------------------------------------------------------------

bool ProgressQueue::Offer(ProgressUpdate u) {
  {
    // The lock ends with this block, before the callback runs, so a callback that reads this queue
    // does not deadlock on the mutex.
    std::lock_guard lock(mu_);
    // A closed queue refuses final updates too.
    if (closed_) return false;
    if (items_.size() >= kCapacity) {
      // The update that ends the stream is never the one lost: it takes the place of the newest
      // waiting one, so a reader that fell behind still learns how the analysis ended.
      if (!u.IsFinal()) return false;
      // With ten waiting, an eleventh "analyzing" is refused, but "completed" overwrites the
      // tenth. The nine older ones stay in order and the size stays at ten.
      items_.back() = std::move(u);
    } else {
      items_.push_back(std::move(u));
    }
  }
  cv_.notify_one();
  // The callback is optional, and calling an empty std::function would throw. It is const, so it
  // can be read without the lock.
  if (notify_) notify_();
  return true;
}

// Does not look at closed_, so updates that were waiting at Close can still be taken.
std::optional<ProgressUpdate> ProgressQueue::TryTake() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  ProgressUpdate u = std::move(items_.front());
  items_.pop_front();
  return u;
}

std::optional<ProgressUpdate> ProgressQueue::Take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is checked before sleeping and after each wake-up, so an update already waiting
  // returns at once and a spurious wake-up does not end the wait.
  cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
  // Time-out and closed look the same to the caller, who can ask Closed() to tell them apart.
  if (items_.empty()) return std::nullopt;
  ProgressUpdate u = std::move(items_.front());
  items_.pop_front();
  return u;
}

void ProgressQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Wakes a reader blocked in Take so that it need not sit out its time-out. The notify callback
  // is not called for a close.
  cv_.notify_all();
}

bool ProgressQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t ProgressQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// ---- ProgressTracker -----------------------------------------------------------------------------

ProgressQueuePtr ProgressTracker::Subscribe(const std::string& dictionary_id, std::function<void()> notify) {
  auto queue = std::make_shared<ProgressQueue>(std::move(notify));
  {
    std::unique_lock lock(mu_);
    // The first watcher of an ID creates its list here. Earlier updates are not replayed; the
    // queue starts empty.
    subscribers_[dictionary_id].push_back(queue);
  }
  LOGF("📡 Client subscribed for dictionary progress: {}", dictionary_id);
  return queue;
}

void ProgressTracker::Unsubscribe(const std::string& dictionary_id, const ProgressQueuePtr& queue) {
  {
    std::unique_lock lock(mu_);
    auto it = subscribers_.find(dictionary_id);
    if (it != subscribers_.end()) {
      auto& list = it->second;
      // Compares pointers, so exactly this queue is found. A second call for the same queue finds
      // nothing and changes nothing.
      auto found = std::find(list.begin(), list.end(), queue);
      if (found != list.end()) {
        (*found)->Close();
        list.erase(found);
      }
      // Without this, WatchedDictionaries would go on counting IDs nobody watches.
      if (list.empty()) subscribers_.erase(it);
    }
  }
  LOGF("📡 Client unsubscribed from dictionary: {}", dictionary_id);
}

void ProgressTracker::Publish(const std::string& dictionary_id, std::int64_t total, std::int64_t processed,
                              const std::string& current_table, std::int64_t percent, const std::string& status,
                              core::Timestamp at) {
  // Shared, so several analyses can publish at once, while the watcher lists cannot change under
  // the loop below.
  std::shared_lock lock(mu_);
  LOGF("📊 Publishing progress: {} - {}/{} tables ({}%)", dictionary_id, processed, total, percent);
  auto it = subscribers_.find(dictionary_id);
  if (it == subscribers_.end()) return;
  const ProgressUpdate update{dictionary_id, total, processed, current_table, percent, status, at};
  for (const ProgressQueuePtr& queue : it->second) {
    if (!queue->Offer(update)) LOGF("⚠️  Progress channel full, skipping update");
  }
}

std::size_t ProgressTracker::Subscribers(const std::string& dictionary_id) const {
  std::shared_lock lock(mu_);
  auto it = subscribers_.find(dictionary_id);
  return it == subscribers_.end() ? 0 : it->second.size();
}

std::size_t ProgressTracker::WatchedDictionaries() const {
  std::shared_lock lock(mu_);
  return subscribers_.size();
}

ProgressTracker& progressTracker() {
  // Deliberately not destroyed, so threads still running at exit can keep using it.
  static ProgressTracker* tracker = new ProgressTracker();  // lives as long as the process
  return *tracker;
}

// ---- UpdateProgress ------------------------------------------------------------------------------

std::int64_t progressPercent(std::int64_t total, std::int64_t processed) {
  // Multiplies first, because integer division would lose the fraction: 3 of 7 gives 300 / 7 = 42,
  // while 3 / 7 is already 0. The test also prevents a division by zero.
  return total > 0 ? processed * 100 / total : 0;
}

void UpdateProgress(const std::string& dictionary_id, std::int64_t total, std::int64_t processed,
                    const std::string& current_table) {
  core::DictionaryPtr dict = core::getDictionary(dictionary_id);
  if (!dict) {
    LOGF("⚠️  Dictionary not found: {}", dictionary_id);
    return;
  }
  const std::int64_t percent = progressPercent(total, processed);
  std::string status;
  {
    // The progress fields change together under the exclusive lock, so readers holding it shared
    // do not see half a step.
    std::unique_lock lock(core::inMemoryConfig.mu);
    dict->TotalTables = total;
    dict->ProcessedTables = processed;
    dict->CurrentTable = current_table;
    dict->ProgressPercent = percent;
    dict->LastUpdated = core::Timestamp::Now();
    // Copied while locked, because the update goes out after the lock is released.
    status = dict->Status;
  }
  (void)core::saveDictionaryToFile(dict);
  progressTracker().Publish(dictionary_id, total, processed, current_table, percent, status, core::Timestamp::Now());
}

}  // namespace connector::dictionary
