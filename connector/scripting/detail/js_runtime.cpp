// The JavaScript worker pool: worker threads with one JSContext each, the watchdog that interrupts
// busy workers, the per-run memory check and the run itself.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <js/BuildId.h>
#include <js/ContextOptions.h>
#include <js/GCVector.h>
#include <js/GlobalObject.h>
#include <js/RealmOptions.h>
#include <js/Warnings.h>

#include "connector/scripting/detail/js_engine.hpp"
#include "connector/support/log.hpp"
#include "connector/support/process_memory.hpp"

namespace connector::scripting::detail {

namespace {

JsEngineSettings& settingsStore() {
  static JsEngineSettings* s = new JsEngineSettings();
  return *s;
}

thread_local JsRun* t_run = nullptr;

// Set when the process ends: every run stops at its next interrupt.
std::atomic<bool> g_stopping{false};

void ShutDownAtExit();

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// SpiderMonkey is started once per process, before any context.
void InitSpiderMonkeyOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!JS_Init()) {
      LOGF("❌ JavaScript engine could not start (JS_Init failed)");
      std::abort();
    }
    // The parsed self-hosted code is shared between contexts in SpiderMonkey's own encoding,
    // which is stamped with a build id.
    JS::SetProcessBuildIdOp([](JS::BuildIdCharVector* id) {
      static constexpr char kId[] = "connector-mozjs-102";
      return id->append(kId, sizeof kId - 1);
    });
    // SpiderMonkey's own process-wide state must be torn down before its static objects are
    // destroyed at exit, and that needs every context gone first.
    std::atexit(ShutDownAtExit);
  });
}

// The self-hosted code, parsed by the first context and decoded from this copy by the others.
struct SelfHostedCode {
  std::mutex mu;
  bool first_done = false;              // guarded by mu
  std::vector<std::uint8_t> bytes;      // written once, before first_done
};

SelfHostedCode& selfHosted() {
  static SelfHostedCode* s = new SelfHostedCode();
  return *s;
}

bool KeepSelfHosted(JSContext*, JS::SelfHostedCache cache) {
  selfHosted().bytes.assign(cache.begin(), cache.end());
  return true;
}

// Promise jobs of the run in progress. The engine drains them after the script and drops what is
// left when a run ends, so no job of one run ever runs in another.
class RunJobQueue final : public JS::JobQueue {
 public:
  explicit RunJobQueue(JSContext* cx) : jobs_(cx) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (!jobs_.append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }
  void runJobs(JSContext* cx) override { (void)Drain(cx); }
  bool empty() const override { return next_ >= jobs_.length(); }

  /// Runs the queued jobs and those they queue, in order. False when the run was stopped.
  bool Drain(JSContext* cx) {
    JS::RootedObject job(cx);
    JS::RootedValue rval(cx);
    while (next_ < jobs_.length()) {
      job = jobs_[next_++];
      if (next_ >= 1024 && next_ * 2 >= jobs_.length()) {
        jobs_.erase(jobs_.begin(), jobs_.begin() + next_);
        next_ = 0;
      }
      JSAutoRealm ar(cx, job);
      if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &rval)) {
        if (!JS_IsExceptionPending(cx)) return false;
        JS_ClearPendingException(cx);  // a job's own failure does not end the run
      }
    }
    Clear();
    return true;
  }
  void Clear() {
    jobs_.clear();
    next_ = 0;
  }

 private:
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override {
    JS_ReportOutOfMemory(cx);  // only the debugger saves queues; no debugger runs here
    return nullptr;
  }

  JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> jobs_;
  std::size_t next_ = 0;
};

class Pool;

// When a worker's shared zone is collected next (see Worker::Collection).
enum class Collection { kNotDue, kWhenSpare, kNow };

class Worker {
 public:
  explicit Worker(Pool& pool) : pool_(pool) {}
  void Main();
  JSContext* cx() const { return cx_; }
  Pool& pool() const { return pool_; }
  bool busy = false;               // guarded by the pool's mutex
  Clock::time_point busy_since;    // guarded by the pool's mutex

  bool CheckMemory(JSContext* cx, JsRun& run);
  /// Whether the realms of finished runs are due for collection. A due collection waits for a
  /// moment when another worker is ready (it takes a few milliseconds, mostly waiting for the
  /// engine's helper threads, and runs meanwhile would queue for this worker), but not past twice
  /// the interval: a zone full of dead realms makes every later global and collection dearer.
  Collection CollectionDue() const;
  /// Collects the shared zone (the realms of the runs since the last collection).
  void Collect();

 private:
  bool Start();
  bool PrepareRealm();
  void RunJob(JsJob& job);
  Result<ScriptResult> RunScript(JsJob& job, JsRun& run);
  Result<ScriptResult> Failure(const JsJob& job, JsRun& run);
  std::int64_t ZoneBytes(JSContext* cx);

  Pool& pool_;
  JSContext* cx_ = nullptr;
  std::unique_ptr<RunJobQueue> jobs_;
  std::unique_ptr<JS::PersistentRootedObject> global_;      // the realm of the next run
  std::unique_ptr<JS::PersistentRootedObject> marks_;       // array -> host list kind, per run
  std::unique_ptr<JS::PersistentRootedObject> zone_info_;   // memory figures of the shared zone
  // A small global that stays: the realms of all runs are made in its zone, which is collected
  // every few runs (a zone per run would cost a collection of its own each time).
  std::unique_ptr<JS::PersistentRootedObject> zone_anchor_;
  std::uint64_t runs_since_gc_ = 0;
  bool collect_now_ = false;  // the last run grew the process much or hit the memory limit
};

bool InterruptCallback(JSContext* cx) {
  JsRun* run = t_run;
  if (!run) return true;
  if (run->stop != StopReason::kNone) return false;
  if (g_stopping.load(std::memory_order_relaxed)) {
    run->stop = StopReason::kShutdown;
    return false;
  }
  if (Clock::now() >= run->slot->deadline() || run->slot->Abandoned()) {
    run->stop = StopReason::kDeadline;
    return false;
  }
  auto* worker = static_cast<Worker*>(JS_GetContextPrivate(cx));
  return worker->CheckMemory(cx, *run);
}

class Pool {
 public:
  void Submit(JsJob job) {
    InitSpiderMonkeyOnce();
    std::unique_lock lock(mu_);
    if (shutting_down_) {
      lock.unlock();
      job.slot->Deliver(Error::Make(Errc::kCancelled, "erro ao executar script JavaScript: o agente está encerrando"));
      return;
    }
    queue_.push_back(std::move(job));
    if (idle_ < queue_.size()) ++waited_;  // this run waits for a worker to get ready
    if (idle_ > 0) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    // Workers preparing their next global take the queue first (in well under a millisecond,
    // against some ten for a new context); start another only beyond them and those starting.
    // Workers collecting garbage are not counted: a collection takes milliseconds.
    if (queue_.size() > preparing_ + starting_ && threads_ < JsSettings().max_workers) SpawnLocked();
  }

  void WarmUp() {
    InitSpiderMonkeyOnce();
    std::lock_guard lock(mu_);
    while (!shutting_down_ && threads_ < JsSettings().warm_workers) SpawnLocked();
  }

  /// A worker with its global prepared waits here for a job (and collects its zone when that is
  /// due and another worker is ready); false when it should end.
  bool Take(Worker* w, JsJob* out) {
    std::unique_lock lock(mu_);
    --preparing_;
    for (;;) {
      if (shutting_down_) return false;
      const Collection due = w->CollectionDue();
      if (due == Collection::kNow || (due == Collection::kWhenSpare && queue_.empty() && idle_ > 0)) {
        CollectUnlocked(w, lock);
        continue;
      }
      if (!queue_.empty()) {
        *out = std::move(queue_.front());
        queue_.pop_front();
        w->busy = true;
        w->busy_since = Clock::now();
        ++runs_;
        // Keep one worker ready beside the busy ones while the pool may grow: when none waits
        // and none is about to (all the others run scripts or collect garbage), the next run
        // would wait for one, so another starts (two at a time at most: a pool under a steady
        // load reaches its size in a few dozen milliseconds rather than after many waits).
        if (idle_ == 0 && preparing_ == 0 && starting_ < 2 && queue_.empty() &&
            threads_ < JsSettings().max_workers)
          SpawnLocked();
        if (++busy_ == 1) {
          lock.unlock();
          watchdog_cv_.notify_one();
        }
        return true;
      }
      ++idle_;
      if (due == Collection::kWhenSpare) {
        // No other worker is ready: stay ready a moment; when no run comes, the pool is quiet
        // enough to collect now (unless another worker collects: one stays ready meanwhile).
        const bool woke = cv_.wait_for(lock, JsSettings().collection_delay,
                                       [this] { return !queue_.empty() || shutting_down_; });
        --idle_;
        if (!woke && collecting_ == 0) CollectUnlocked(w, lock);
        continue;
      }
      const bool woke =
          cv_.wait_for(lock, timings().script_worker_idle_exit, [this] { return !queue_.empty() || shutting_down_; });
      --idle_;
      if (!woke && workers_.size() > JsSettings().warm_workers) return false;
    }
  }

  /// The worker finished its run and prepares its next global.
  void Done(Worker* w) {
    std::lock_guard lock(mu_);
    w->busy = false;
    --busy_;
    ++preparing_;
  }

  /// The worker has its context and prepares its first global.
  void Joined(Worker* w) {
    std::lock_guard lock(mu_);
    --starting_;
    ++preparing_;
    workers_.push_back(w);
    if (!watchdog_started_) {
      watchdog_started_ = true;
      std::thread([this] { Watchdog(); }).detach();
    }
  }

  /// The worker ends; `started` is false when it never got a context.
  void Left(Worker* w, bool started) {
    std::unique_lock lock(mu_);
    if (!started) --starting_;
    std::erase(workers_, w);
  }

  /// Ends every worker (a busy one at its run's next interrupt) and waits for their contexts to
  /// go, at most `wait`. True when none is left.
  bool Shutdown(Millis wait) {
    std::unique_lock lock(mu_);
    shutting_down_ = true;
    g_stopping = true;
    for (Worker* w : workers_)
      if (w->busy) JS_RequestInterruptCallback(w->cx());
    cv_.notify_all();
    const bool done = left_cv_.wait_for(lock, wait, [this] { return threads_ == 0; });
    for (JsJob& job : queue_)
      job.slot->Deliver(Error::Make(Errc::kCancelled, "erro ao executar script JavaScript: o agente está encerrando"));
    queue_.clear();
    return done;
  }

  JavaScriptPoolStats Stats() {
    std::lock_guard lock(mu_);
    JavaScriptPoolStats stats;
    stats.workers = threads_;
    stats.idle = idle_;
    stats.busy = busy_;
    stats.collecting = collecting_;
    stats.runs = runs_;
    stats.waited = waited_;
    stats.collections = collections_;
    return stats;
  }

  /// A worker thread has destroyed its context and ends.
  void Gone() {
    std::lock_guard lock(mu_);
    --threads_;
    left_cv_.notify_all();
  }

  void ParkIfShuttingDown() {
    std::unique_lock lock(mu_);
    if (!shutting_down_) return;
    for (;;) park_cv_.wait(lock);
  }

 private:
  // The worker collects its zone; the pool's mutex is released meanwhile.
  void CollectUnlocked(Worker* w, std::unique_lock<std::mutex>& lock) {
    ++collecting_;
    lock.unlock();
    w->Collect();
    lock.lock();
    --collecting_;
    ++collections_;
  }

  void SpawnLocked() {
    ++starting_;
    ++threads_;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, JsSettings().thread_stack_bytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* worker = static_cast<Worker*>(p);
          Pool& pool = worker->pool();
          worker->Main();
          delete worker;
          pool.Gone();
          // At exit the thread stays parked until the process ends, so what libraries keep per
          // thread (OpenSSL's error state, curl's handles) is still reachable then.
          pool.ParkIfShuttingDown();
          return nullptr;
        },
        new Worker(*this));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      --starting_;
      --threads_;
      LOGF("❌ JavaScript engine: could not start a worker thread (error {})", rc);
    }
  }

  // Each tick, asks every worker busy for at least a tick for an interrupt; its callback checks
  // the run's deadline and memory. Short runs are never interrupted.
  void Watchdog() {
    std::unique_lock lock(mu_);
    for (;;) {
      watchdog_cv_.wait(lock, [this] { return busy_ > 0; });
      watchdog_cv_.wait_for(lock, JsSettings().watchdog_tick);
      const auto due = Clock::now() - JsSettings().watchdog_tick;
      for (Worker* w : workers_)
        if (w->busy && w->busy_since <= due) JS_RequestInterruptCallback(w->cx());
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;           // idle workers wait for jobs
  std::condition_variable watchdog_cv_;  // the watchdog waits for busy workers
  std::condition_variable left_cv_;      // shutdown waits for workers to end
  std::condition_variable park_cv_;      // never signalled: workers wait here at exit
  std::deque<JsJob> queue_;              // guarded by mu_
  std::vector<Worker*> workers_;         // running workers (their contexts live); guarded by mu_
  // Guarded by mu_. threads_ counts worker threads from their start until their context is gone;
  // the others what the running workers do: creating their context, preparing their next global,
  // waiting for a run with it prepared, running a script, collecting their zone.
  std::size_t threads_ = 0, starting_ = 0, preparing_ = 0, idle_ = 0, busy_ = 0, collecting_ = 0;
  std::uint64_t runs_ = 0;                          // guarded by mu_
  std::uint64_t waited_ = 0;                        // guarded by mu_
  std::uint64_t collections_ = 0;                   // guarded by mu_
  bool watchdog_started_ = false;                   // guarded by mu_
  bool shutting_down_ = false;                      // guarded by mu_
};

Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

void ShutDownAtExit() {
  if (pool().Shutdown(Millis(3'000))) {
    JS_ShutDown();
    return;
  }
  // A worker is stuck outside the engine (a database or HTTP call): its context cannot be
  // destroyed, and SpiderMonkey's state cannot be torn down under it. End without the remaining
  // exit handlers rather than crash in them.
  LOGF("⚠️ JavaScript engine: a script is still busy at exit; ending at once");
  log::Flush();
  std::_Exit(EXIT_SUCCESS);
}

// ---- worker

bool Worker::Start() {
  auto& code = selfHosted();
  std::unique_lock first(code.mu);
  if (code.first_done) first.unlock();  // later contexts start in parallel from the cached code
  cx_ = JS_NewContext(JsSettings().context_heap_limit);
  if (!cx_) return false;
  jobs_ = std::make_unique<RunJobQueue>(cx_);
  JS::SetJobQueue(cx_, jobs_.get());
  const bool ok = code.first_done
                      ? JS::InitSelfHostedCode(cx_, JS::SelfHostedCache(code.bytes.data(), code.bytes.size()))
                      : JS::InitSelfHostedCode(cx_, nullptr, KeepSelfHosted);
  if (!ok) return false;
  if (first.owns_lock()) code.first_done = true;
  JS_SetNativeStackQuota(cx_, JsSettings().script_stack_bytes);
  JS::ContextOptionsRef(cx_).setWasm(false).setAsmJS(false);
  JS::SetWarningReporter(cx_, [](JSContext*, JSErrorReport*) {});
  JS_AddInterruptCallback(cx_, InterruptCallback);
  JS_SetContextPrivate(cx_, this);
  global_ = std::make_unique<JS::PersistentRootedObject>(cx_);
  marks_ = std::make_unique<JS::PersistentRootedObject>(cx_);
  zone_info_ = std::make_unique<JS::PersistentRootedObject>(cx_);
  zone_anchor_ = std::make_unique<JS::PersistentRootedObject>(cx_);
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentAndZone();
  *zone_anchor_ = JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options);
  return *zone_anchor_ != nullptr;
}

void Worker::Main() {
  bool started = false;
  try {
    started = Start();
  } catch (const std::exception& e) {
    LOGF("❌ JavaScript engine: worker failed to start: {}", e.what());
  }
  if (!started) {
    LOGF("❌ JavaScript engine: could not create a JavaScript context");
    pool_.Left(this, false);
    global_.reset();
    marks_.reset();
    zone_info_.reset();
    zone_anchor_.reset();
    jobs_.reset();
    if (cx_) JS_DestroyContext(cx_);
    return;
  }
  pool_.Joined(this);
  for (;;) {
    if (!*global_) PrepareRealm();
    JsJob job;
    if (!pool_.Take(this, &job)) break;
    RunJob(job);
  }
  pool_.Left(this, true);
  global_.reset();
  marks_.reset();
  zone_info_.reset();
  zone_anchor_.reset();
  jobs_.reset();
  JS_DestroyContext(cx_);
}

bool Worker::PrepareRealm() {
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentInExistingZone(*zone_anchor_);
  JS::RootedObject global(cx_, JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) {
    JS_ClearPendingException(cx_);
    return false;
  }
  JSAutoRealm ar(cx_, global);
  if (!DefineScriptGlobals(cx_, global)) {
    JS_ClearPendingException(cx_);
    return false;
  }
  *global_ = global;
  return true;
}

std::int64_t Worker::ZoneBytes(JSContext* cx) {
  // The figures object lives in the anchor's realm and reads the zone of the realm it is used in:
  // the zone every run shares.
  JS::RootedObject anchor(cx, *zone_anchor_);
  JSAutoRealm ar(cx, anchor);
  if (!*zone_info_) {
    JS::RootedObject info(cx, js::gc::NewMemoryInfoObject(cx));
    JS::RootedValue zone(cx);
    if (!info || !JS_GetProperty(cx, info, "zone", &zone) || !zone.isObject()) return -1;
    *zone_info_ = &zone.toObject();
  }
  JS::RootedObject zone(cx, *zone_info_);
  JS::RootedValue gc(cx), malloced(cx);
  if (!JS_GetProperty(cx, zone, "gcBytes", &gc) || !JS_GetProperty(cx, zone, "mallocBytes", &malloced)) return -1;
  return static_cast<std::int64_t>(gc.toNumber() + malloced.toNumber());
}

bool Worker::CheckMemory(JSContext* cx, JsRun& run) {
  // Young objects keep their element storage outside the zone's count until they are collected:
  // when the process has grown much since the last look, collect the run's zone first.
  const std::int64_t rss = ResidentBytes();
  if (rss - run.last_rss > static_cast<std::int64_t>(JsSettings().rss_growth_for_gc)) {
    JS::PrepareZoneForGC(cx, js::GetContextZone(cx));
    JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
    run.last_rss = ResidentBytes();
    run.zone_baseline = 0;  // what earlier runs left in the zone is gone now
  } else if (rss < run.last_rss) {
    run.last_rss = rss;
  }
  const std::int64_t total = ZoneBytes(cx);
  std::int64_t used = 0;
  if (total >= 0) {
    used = std::max<std::int64_t>(0, total - run.zone_baseline);
  } else {
    // The zone's figures are read through property getters, which fail where the script has used
    // up its stack (an interrupt inside the catch of "too much recursion"): there the process's
    // growth since the run began stands for the run's memory.
    JS_ClearPendingException(cx);
    used = ResidentBytes() - run.start_rss;
  }
  if (used > static_cast<std::int64_t>(JsSettings().run_memory_limit)) {
    run.stop = StopReason::kMemory;
    return false;
  }
  return true;
}

void Worker::RunJob(JsJob& job) {
  if (job.slot->Abandoned()) {  // the caller stopped waiting before the run began
    pool_.Done(this);
    return;
  }
  JsRun run;
  run.params = &job.params;
  run.slot = job.slot.get();
  run.start_rss = run.last_rss = ResidentBytes();
  // What earlier runs left in the shared zone (until its next collection) is not this run's.
  run.zone_baseline = std::max<std::int64_t>(0, ZoneBytes(cx_));
  if (JS_IsExceptionPending(cx_)) JS_ClearPendingException(cx_);
  Result<ScriptResult> outcome = Error::Make(Errc::kInternal, "");
  {
    ScopedRunDepth depth(job.slot->depth());
    t_run = &run;
    try {
      outcome = RunScript(job, run);
    } catch (const std::exception& e) {
      run.stop = StopReason::kFault;
      run.fault = e.what();
      outcome = Failure(job, run);
    }
    t_run = nullptr;
  }
  job.slot->Deliver(std::move(outcome));
  pool_.Done(this);
  // Nothing of this run reaches the next one: its realm, marks and leftover jobs go.
  jobs_->Clear();
  *marks_ = nullptr;
  *global_ = nullptr;
  if (JS_IsExceptionPending(cx_)) JS_ClearPendingException(cx_);
  // The zone is collected every few runs, and before the next run after one that grew the process
  // much, so what one run leaves behind never counts against the next much.
  ++runs_since_gc_;
  if (run.stop == StopReason::kMemory ||
      ResidentBytes() - run.start_rss > static_cast<std::int64_t>(JsSettings().rss_growth_for_gc))
    collect_now_ = true;
}

Collection Worker::CollectionDue() const {
  if (collect_now_) return Collection::kNow;
  const int every = JsSettings().gc_every_runs;
  if (every <= 0 || runs_since_gc_ < static_cast<std::uint64_t>(every)) return Collection::kNotDue;
  return runs_since_gc_ < 2 * static_cast<std::uint64_t>(every) ? Collection::kWhenSpare : Collection::kNow;
}

void Worker::Collect() {
  runs_since_gc_ = 0;
  collect_now_ = false;
  JS::PrepareZoneForGC(cx_, js::GetObjectZoneFromAnyThread(*zone_anchor_));
  JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
}

Result<ScriptResult> Worker::Failure(const JsJob& job, JsRun& run) {
  JSContext* cx = cx_;
  auto failed = [](const std::string& why) {
    return Error::Make(Errc::kGeneric, "erro ao executar script JavaScript: " + why);
  };
  switch (run.stop) {
    case StopReason::kDeadline:
      if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
      return Error::Make(Errc::kTimeout, fmt::format("timeout: script JavaScript excedeu {} segundos",
                                                     EffectiveTimeoutSeconds(job.timeout_seconds)));
    case StopReason::kMemory:
      if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
      return failed(fmt::format("memória do script excedeu o limite de {} MiB", JsSettings().run_memory_limit >> 20));
    case StopReason::kFault:
      if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
      return Error::Make(Errc::kInternal, "panic no script JavaScript: " + run.fault);
    case StopReason::kShutdown:
      if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
      return Error::Make(Errc::kCancelled, "erro ao executar script JavaScript: o agente está encerrando");
    case StopReason::kNone: break;
  }
  if (!JS_IsExceptionPending(cx)) return failed("execução interrompida");
  if (JS_IsThrowingOutOfMemory(cx)) {
    JS_ClearPendingException(cx);
    return failed(fmt::format("memória do script excedeu o limite de {} MiB", JsSettings().run_memory_limit >> 20));
  }
  // Reading the exception may run the script's own code (getters): the run's limits still hold.
  std::string text = TakeExceptionText(cx);
  if (run.stop != StopReason::kNone) return Failure(job, run);
  return failed(text);
}

Result<ScriptResult> Worker::RunScript(JsJob& job, JsRun& run) {
  JSContext* cx = cx_;
  if (!*global_ && !PrepareRealm()) return Error::Make(Errc::kInternal, "panic no script JavaScript: não foi possível criar o ambiente do script");
  JS::RootedObject global(cx, *global_);
  JSAutoRealm ar(cx, global);
  JS::RootedObject marks(cx, JS::NewWeakMapObject(cx));
  if (!marks) return Failure(job, run);
  *marks_ = marks;
  run.marks = marks_.get();

  JS::CompileOptions options(cx);
  options.setFileAndLine("<eval>", 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, job.code.data(), job.code.size(), JS::SourceOwnership::Borrowed)) return Failure(job, run);
  JS::RootedValue completion(cx);
  if (!JS::Evaluate(cx, options, source, &completion)) return Failure(job, run);
  if (!jobs_->Drain(cx)) return Failure(job, run);
  // A run that grew the process much is measured once more at its end (it may have ended before
  // its first check).
  if (run.stop != StopReason::kNone) return Failure(job, run);
  if (ResidentBytes() - run.start_rss > static_cast<std::int64_t>(JsSettings().rss_growth_for_gc) && !CheckMemory(cx, run))
    return Failure(job, run);

  if (completion.isNullOrUndefined())
    return Error::Make(Errc::kGeneric, "script JavaScript não retornou um resultado");
  Value result;
  if (!ExportValue(cx, completion, &result)) return Failure(job, run);
  if (result.kind() == Kind::kRow) {
    auto object = ToJsonObject(result);
    if (!object.ok())
      return Error::Make(Errc::kGeneric, "erro ao executar script JavaScript: resultado não pode ser escrito em JSON: " +
                                             object.error().Text());
    return ScriptResult(std::move(*object));
  }
  auto json = ToJson(result);
  if (!json.ok())
    return Error::Make(Errc::kGeneric,
                       "erro ao executar script JavaScript: resultado não pode ser escrito em JSON: " + json.error().Text());
  boost::json::object wrapped;
  wrapped["result"] = std::move(*json);
  return ScriptResult(std::move(wrapped));
}

}  // namespace

const JsEngineSettings& JsSettings() { return settingsStore(); }

JsRun* CurrentJsRun() { return t_run; }

void SubmitJsJob(JsJob job) { pool().Submit(std::move(job)); }
void WarmUpJsPool() { pool().WarmUp(); }

}  // namespace connector::scripting::detail

namespace connector::scripting {
void SetJavaScriptSettings(const JavaScriptSettings& s) { detail::settingsStore() = s; }
JavaScriptPoolStats GetJavaScriptPoolStats() { return detail::pool().Stats(); }
}  // namespace connector::scripting
