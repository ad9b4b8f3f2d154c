#include "connector/console/progress_stream.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/dictionary/progress_tracker.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector::console {
namespace {

using Clock = std::chrono::steady_clock;
using dictionary::ProgressQueuePtr;
using dictionary::ProgressUpdate;

// Writing stops while more than this of a stream's earlier events waits for its client.
constexpr std::size_t kMaxUnsentBytes = 16 << 10;
// How soon a stream held back for a slow client is looked at again.
constexpr auto kSlowClientRecheck = std::chrono::milliseconds(50);

constexpr std::string_view kHeartbeat = ": heartbeat\n\n";

std::string eventOf(const ProgressUpdate& u) {
  std::string out = "data: ";
  out += dictionary::ToJson(u);
  out += "\n\n";
  return out;
}

struct ProgressStream {
  ProgressStream(std::string id, std::shared_ptr<ResponseWriter> w) : dictionary_id(std::move(id)), writer(std::move(w)) {}

  const std::string dictionary_id;
  const std::shared_ptr<ResponseWriter> writer;
  ProgressQueuePtr queue;  // set once, before the stream joins the pump

  // Guarded by the pump's mutex.
  bool joined = false;     // the pump serves it (the first event is out)
  bool scheduled = false;  // in the pump's ready list
  bool ended = false;
  Clock::time_point next_heartbeat{};
  Clock::time_point recheck_at = Clock::time_point::max();
};

using StreamPtr = std::shared_ptr<ProgressStream>;

// The one thread that writes every open stream's events and heartbeats.
class StreamPump {
 public:
  /// Serves `s` from now on; anything already queued goes out at once.
  void Join(const StreamPtr& s) {
    {
      std::lock_guard lock(mu_);
      EnsureThreadLocked();
      s->joined = true;
      s->next_heartbeat = Clock::now() + timings().progress_heartbeat_interval;
      open_.insert(s);
      ScheduleLocked(s);
    }
    cv_.notify_one();
  }

  /// The stream's queue received an update, or its client went away: look at it soon. Never
  /// blocks beyond the pump's short lock (called from publishers and I/O threads).
  void Wake(const StreamPtr& s) {
    {
      std::lock_guard lock(mu_);
      if (!s->joined || s->ended) return;  // before joining, the join itself drains the queue
      ScheduleLocked(s);
    }
    cv_.notify_one();
  }

  std::size_t Open() {
    std::lock_guard lock(mu_);
    return open_.size();
  }

 private:
  void EnsureThreadLocked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { Run(); }).detach();  // lives as long as the process
  }

  void ScheduleLocked(const StreamPtr& s) {
    if (s->scheduled) return;
    s->scheduled = true;
    ready_.push_back(s);
  }

  void Run() {
    std::vector<StreamPtr> batch;
    for (;;) {
      batch.clear();
      {
        std::unique_lock lock(mu_);
        for (;;) {
          if (!ready_.empty()) break;
          const Clock::time_point due = EarliestLocked();
          if (due <= Clock::now()) break;
          if (due == Clock::time_point::max()) {
            cv_.wait(lock);
          } else {
            cv_.wait_until(lock, due);
          }
        }
        const Clock::time_point now = Clock::now();
        for (auto& s : ready_) {
          s->scheduled = false;
          batch.push_back(std::move(s));
        }
        ready_.clear();
        for (const StreamPtr& s : open_) {
          if (s->next_heartbeat <= now || s->recheck_at <= now) batch.push_back(s);
        }
      }
      for (const StreamPtr& s : batch) Serve(s);
    }
  }

  Clock::time_point EarliestLocked() const {
    Clock::time_point due = Clock::time_point::max();
    for (const StreamPtr& s : open_) due = std::min({due, s->next_heartbeat, s->recheck_at});
    return due;
  }

  // Writes what the stream's queue holds (while its client keeps up) and a heartbeat when due.
  void Serve(const StreamPtr& s) {
    bool heartbeat = false;
    {
      std::lock_guard lock(mu_);
      if (s->ended) return;
      s->recheck_at = Clock::time_point::max();
      const Clock::time_point now = Clock::now();
      if (s->next_heartbeat <= now) {
        heartbeat = true;
        s->next_heartbeat = now + timings().progress_heartbeat_interval;
      }
    }
    ResponseWriter& w = *s->writer;
    if (w.ClientGone()) return End(s, false);
    if (heartbeat && !w.WriteChunk(kHeartbeat)) return End(s, false);
    while (s->queue->Size() > 0) {
      if (w.Unsent() > kMaxUnsentBytes) {
        std::lock_guard lock(mu_);
        s->recheck_at = Clock::now() + kSlowClientRecheck;
        return;
      }
      std::optional<ProgressUpdate> u = s->queue->TryTake();
      if (!u) break;
      if (!w.WriteChunk(eventOf(*u))) return End(s, false);
      if (u->IsFinal()) return End(s, true);
    }
  }

  void End(const StreamPtr& s, bool finish) {
    {
      std::lock_guard lock(mu_);
      if (s->ended) return;
      s->ended = true;
      open_.erase(s);
    }
    if (finish) s->writer->Finish();
    dictionary::progressTracker().Unsubscribe(s->dictionary_id, s->queue);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                  // guarded by mu_
  std::deque<StreamPtr> ready_;           // guarded by mu_
  std::unordered_set<StreamPtr> open_;    // guarded by mu_
};

StreamPump& pump() {
  static StreamPump* p = new StreamPump();  // lives as long as the process, like its thread
  return *p;
}

HeaderList streamHeaders() {
  return {{"Content-Type", "text/event-stream"},
          {"Cache-Control", "no-cache"},
          {"Connection", "keep-alive"},
          {"Access-Control-Allow-Origin", "*"}};
}

}  // namespace

void progressStreamHandler(const HttpRequest& req, std::shared_ptr<ResponseWriter> writer) {
  const std::string id = req.Var("id");
  core::DictionaryPtr dict = core::getDictionary(id);
  if (!dict) {
    HttpResponse r = HttpResponse::Text(404, "Dicionário não encontrado");
    r.Set("Cache-Control", "no-cache");
    r.Set("Access-Control-Allow-Origin", "*");
    writer->Send(std::move(r));
    return;
  }

  auto stream = std::make_shared<ProgressStream>(id, writer);
  std::weak_ptr<ProgressStream> weak = stream;
  // Subscribing before reading the state: an update published in between is not lost.
  stream->queue = dictionary::progressTracker().Subscribe(id, [weak] {
    if (auto s = weak.lock()) pump().Wake(s);
  });

  ProgressUpdate first;
  {
    std::shared_lock lock(core::inMemoryConfig.mu);
    first.DictionaryID = dict->ID;
    first.TotalTables = dict->TotalTables;
    first.ProcessedTables = dict->ProcessedTables;
    first.CurrentTable = dict->CurrentTable;
    first.ProgressPercent = dict->ProgressPercent;
    first.Status = dict->Status;
  }
  first.Timestamp = core::Timestamp::Now();

  writer->WriteHeaders(200, streamHeaders());
  const bool written = writer->WriteChunk(eventOf(first));
  if (!written || first.IsFinal()) {
    writer->Finish();
    dictionary::progressTracker().Unsubscribe(id, stream->queue);
    return;
  }
  writer->OnClientGone([weak] {
    if (auto s = weak.lock()) pump().Wake(s);
  });
  pump().Join(stream);
}

std::size_t openProgressStreams() { return pump().Open(); }

}  // namespace connector::console
