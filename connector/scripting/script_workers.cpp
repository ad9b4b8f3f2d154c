/*
 * Runs scripts in child processes and answers the calls they make back to the agent.
 * RunInScriptHost wraps a run in RunFrame; its task, Converse, takes a worker from the single
 * Pool, and ConverseOn sends the run over a socket and handles the worker's frames, passing calls
 * to HostCall, until the outcome arrives. The worker then goes back through Release, or through
 * Discard if the run broke down. One detached Pool thread starts the processes, driven by counters
 * that waiting runs raise. The run task and the time-out callback share a RunState naming the
 * worker to kill, which must be cleared before Release.
 */
#include "connector/scripting/script_workers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/scripting/detail/wire.hpp"
#include "connector/scripting/script_functions.hpp"
#include "connector/scripting/script_host.hpp"
#include "connector/scripting/script_value.hpp"
#include "connector/support/log.hpp"
#include "connector/support/process_memory.hpp"

extern char** environ;

namespace connector::scripting {

namespace {

constexpr const char* kProgramName = "brevandor-scripthost";

// ---- one worker process

class Worker {
 public:
  Worker(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  // Drop, the failure path in ConverseOn and a failed Spawn have already reaped by the time they
  // let go of a worker, and this call then does nothing.
  ~Worker() { Reap(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }

  /// Ends the process now (any thread); harmless once it was reaped.
  void Kill() {
    // The check and the signal share one lock: once a process is collected its pid may be given to
    // an unrelated process, which the signal would then hit.
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  /// Closes the link and collects the process; returns its wait status (-1 when already done).
  int Reap() {
    // The lock is held through waitpid, so a Kill from another thread would block until the
    // process ends. The callers below send Kill first, which keeps the wait short.
    std::lock_guard lock(mu_);
    if (reaped_) return -1;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    int status = 0;
    // A signal handler can interrupt the wait with EINTR; without the retry the ended process
    // would stay behind as a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

  /// Resident memory in MiB (0 when it cannot be read).
  std::size_t ResidentMiB() const { return static_cast<std::size_t>(ResidentBytes(pid_)) >> 20; }

  /// True when an idle worker has hung up or said something unasked (then it is no use).
  bool LooksDead() const {
    // A zero timeout makes this a check without waiting. Silence gives 0; a readable byte, a
    // hang-up or a failed poll gives something else and counts as dead.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  bool Send(const std::string& frame) {
    std::size_t off = 0;
    while (off < frame.size()) {
      // One send may take only part of a large frame, so off moves by what was accepted.
      // MSG_NOSIGNAL turns a write to an ended worker into an error return; by default the SIGPIPE
      // would end the whole agent.
      const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  enum class ReadStatus { kFrame, kWait, kClosed };

  /// Reads one frame, waiting at most `wait` for more bytes.
  ReadStatus Read(Millis wait, char& type, std::string& body) {
    // The wait applies to each poll, not to the frame as a whole, so a frame arriving in pieces
    // can take longer in total. Bytes already received stay in in_ after a kWait, and the next
    // call carries on from them.
    for (;;) {
      // A frame is a 4-byte little-endian length, a type byte and the body, and the length
      // includes the type byte. With 03 00 00 00 T x y, n is 3, so 7 bytes must be present; the
      // body is the 2 bytes xy and 7 bytes are erased. Anything after them stays for the next
      // call.
      if (in_.size() >= 5) {
        std::uint32_t n = 0;
        for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(in_[static_cast<std::size_t>(i)]);
        // A length of 0 leaves no room for the type byte, and the upper bound limits how much in_
        // has to hold for one frame. After a bad length the next frame cannot be located, so the
        // link is reported as closed.
        if (n < 1 || n > wire::kMaxFrame) return ReadStatus::kClosed;
        if (in_.size() >= 4 + static_cast<std::size_t>(n)) {
          type = in_[4];
          body.assign(in_, 5, n - 1);
          in_.erase(0, 4 + static_cast<std::size_t>(n));
          return ReadStatus::kFrame;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (r == 0) return ReadStatus::kWait;
      if (r < 0) {
        if (errno == EINTR) continue;
        return ReadStatus::kClosed;
      }
      char buf[64 * 1024];
      const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k == 0) return ReadStatus::kClosed;
      if (k < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return ReadStatus::kClosed;
      }
      in_.append(buf, static_cast<std::size_t>(k));
    }
  }

 private:
  const pid_t pid_;
  int fd_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  std::string in_;       // bytes read but not yet taken as frames (owner thread only)
};

using WorkerPtr = std::shared_ptr<Worker>;

// Turns a wait status into the text of a run's error. On Linux a status of 9 reads as signal 9 and
// 768 as exit code 3; a negative status is what Reap returns for a process already collected.
std::string DescribeExit(int status) {
  if (status < 0) return "o processo do script terminou";
  if (WIFSIGNALED(status)) return fmt::format("o processo do script terminou (sinal {})", WTERMSIG(status));
  if (WIFEXITED(status)) return fmt::format("o processo do script terminou (código {})", WEXITSTATUS(status));
  return "o processo do script terminou";
}

// The first source that yields a path wins: the setting, a non-empty environment variable, then a
// file next to the running executable. For an agent at /opt/x/agent the last one is
// /opt/x/brevandor-scripthost, used only if it exists.
std::string FindExecutable(const ScriptHostSettings& s) {
  if (!s.executable.empty()) return s.executable;
  if (const char* env = std::getenv("CONNECTOR_SCRIPTHOST"); env && *env) return env;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / kProgramName;
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
#ifdef CONNECTOR_SCRIPTHOST_BUILD_PATH
  return CONNECTOR_SCRIPTHOST_BUILD_PATH;
#else
  return kProgramName;
#endif
}

// ---- the pool

class Pool {
 public:
  // spawner_ is the last member, so the mutex, conditions and counters are constructed before its
  // thread can touch them. The thread is detached and loops forever, so a Pool must never be
  // destroyed.
  Pool() : spawner_([this] { SpawnLoop(); }) { spawner_.detach(); }

  void SetSettings(const ScriptHostSettings& s) {
    std::lock_guard lock(mu_);
    settings_ = s;
  }
  ScriptHostSettings Settings() {
    std::lock_guard lock(mu_);
    return settings_;
  }

  /// A ready worker, or an error when none could be had before the deadline.
  Result<WorkerPtr> Acquire(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
      // Drop releases mu_ while it collects a dead worker, and other threads may change idle_
      // meanwhile, so each pass looks at the queue afresh.
      while (!idle_.empty()) {
        WorkerPtr w = std::move(idle_.front());
        idle_.pop_front();
        if (w->LooksDead()) {
          ++killed_;
          Drop(lock, std::move(w));
          continue;
        }
        ++runs_;
        cv_spawn_.notify_one();  // keep the warm count
        return w;
      }
      // A failed start is reported only when no worker is alive or on its way, since otherwise
      // waiting can still succeed. The run that takes the error clears it, so the next one asks
      // for a new start instead of repeating it.
      if (!start_error_.empty() && alive_ == 0 && starting_ == 0) {
        std::string err = std::move(start_error_);
        start_error_.clear();
        return Error::Make(Errc::kUnavailable, std::move(err));
      }
      ++waiting_;
      // Asks for one more start only if those asked for or under way do not cover the waiting
      // runs. With 3 waiting, 1 wanted and 1 starting, 2 is below 3 and wanted_ rises to 2,
      // provided max_workers leaves room.
      if (wanted_ + starting_ < waiting_ && alive_ + starting_ + wanted_ < settings_.max_workers) ++wanted_;
      cv_spawn_.notify_one();
      const bool in_time = cv_idle_.wait_until(lock, deadline) != std::cv_status::timeout;
      --waiting_;
      // A worker may become idle just as the wait times out; the loop then takes it rather than
      // failing the run.
      if (!in_time && idle_.empty())
        return Error::Make(Errc::kTimeout, "nenhum processo de scripts ficou livre a tempo");
    }
  }

  /// Gives back a worker that finished its run cleanly.
  void Release(WorkerPtr w) {
    std::lock_guard lock(mu_);
    w_idle_since_[w.get()] = Clock::now();
    idle_.push_front(std::move(w));  // most recently used first: the others may idle out
    cv_idle_.notify_one();
  }

  /// Drops a worker that was killed or died.
  void Discard(WorkerPtr w, bool killed) {
    std::unique_lock lock(mu_);
    if (killed) ++killed_;
    Drop(lock, std::move(w));
    cv_spawn_.notify_one();
  }

  void WarmUp() {
    std::lock_guard lock(mu_);
    warm_requested_ = true;
    cv_spawn_.notify_one();
  }

  ScriptHostStats Stats() {
    std::lock_guard lock(mu_);
    ScriptHostStats s;
    s.workers = alive_ + starting_;
    s.idle = idle_.size();
    s.busy = alive_ - idle_.size();
    s.started = started_;
    s.killed = killed_;
    s.runs = runs_;
    return s;
  }

  std::vector<pid_t> Pids() {
    std::lock_guard lock(mu_);
    return {pids_.begin(), pids_.end()};
  }

 private:
  // Forgets a worker and collects its process outside the lock.
  void Drop(std::unique_lock<std::mutex>& lock, WorkerPtr w) {
    // The bookkeeping is finished before the unlock, so Stats and the spawner never count a worker
    // that is on its way out. mu_ is free while the process is collected, which may take time, so
    // callers must not rely on pool state read before this call.
    --alive_;
    w_idle_since_.erase(w.get());
    std::erase(pids_, w->pid());
    lock.unlock();
    w->Kill();
    w->Reap();
    w.reset();
    lock.lock();
  }

  // The one thread that starts workers (a worker asks to die with the thread that started it, so
  // that thread must live as long as the agent) and ends idle ones.
  void SpawnLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // No warm worker is started until WarmUp is called or a first run has got a worker, so
      // creating the pool, or only changing its settings, launches no process.
      const std::size_t warm = warm_requested_ || runs_ > 0 ? settings_.warm_workers : 0;
      // Busy workers do not count as warm: with warm_workers at 1, handing out the idle worker
      // makes the spawner start another. The limit counts starts under way, so 63 alive and 1
      // starting already fill a max_workers of 64.
      const bool want = (wanted_ > 0 || idle_.size() + starting_ < warm) && alive_ + starting_ < settings_.max_workers;
      if (want) {
        if (wanted_ > 0) --wanted_;
        ++starting_;
        // The settings are copied because Spawn runs without the lock and may wait up to
        // start_timeout for the worker; runs can be handed out and returned meanwhile. starting_
        // keeps this start counted until the lock is back.
        const ScriptHostSettings s = settings_;
        lock.unlock();
        std::string error;
        WorkerPtr w = Spawn(s, error);
        lock.lock();
        --starting_;
        if (w) {
          ++alive_;
          ++started_;
          pids_.push_back(w->pid());
          w_idle_since_[w.get()] = Clock::now();
          idle_.push_back(std::move(w));
        } else {
          start_error_ = std::move(error);
          // Requests still pending are dropped with the failed start, so the spawner does not
          // retry by itself for them. The notify_all below wakes the waiting runs, which take the
          // error or ask again.
          wanted_ = 0;
          LOGF("❌ {}", start_error_);
        }
        cv_idle_.notify_all();
        continue;
      }
      TrimIdle(lock);
      // The timed wait lets idle workers be ended even when nobody notifies, checking about twice
      // per idle time. The added millisecond keeps the wait above zero when that time is very
      // short.
      cv_spawn_.wait_for(lock, timings().script_worker_idle_exit / 2 + Millis(1));
    }
  }

  // Ends workers beyond the warm ones that have been idle for the idle time.
  void TrimIdle(std::unique_lock<std::mutex>& lock) {
    const auto now = Clock::now();
    // Only the back of idle_ is examined, and the loop stops once that worker is still within its
    // idle time or no more than warm_workers remain. The worker is moved out before pop_back,
    // because oldest refers into the deque.
    while (idle_.size() > settings_.warm_workers) {
      WorkerPtr& oldest = idle_.back();
      if (now - w_idle_since_[oldest.get()] < timings().script_worker_idle_exit) break;
      WorkerPtr w = std::move(oldest);
      idle_.pop_back();
      Drop(lock, std::move(w));
    }
  }

  static WorkerPtr Spawn(const ScriptHostSettings& s, std::string& error) {
    const std::string exe = FindExecutable(s);
    int sv[2];
    // Both ends are close-on-exec, so workers started later do not inherit them. A stray copy of
    // the worker's end in another process would hide its death, as the link would stay open.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      error = fmt::format("não foi possível criar o canal do processo de scripts: {}", std::strerror(errno));
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 3 does not carry the close-on-exec flag, so it is the end of the
    // link that survives into the worker program.
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    // Environment: the agent's, with the memory limit, a small Go scheduler and the agent's own
    // process ID (the worker's parent, which it checks).
    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      // Inherited values of these three names are left out, so the worker's environment holds just
      // the one entry for each that is added below.
      if (kv.starts_with("SCRIPTHOST_MEMORY_MIB=") || kv.starts_with("GOMAXPROCS=") ||
          kv.starts_with("SCRIPTHOST_AGENT_PID="))
        continue;
      env_strings.emplace_back(kv);
    }
    env_strings.push_back(fmt::format("SCRIPTHOST_MEMORY_MIB={}", s.memory_limit_mib));
    env_strings.push_back(fmt::format("SCRIPTHOST_AGENT_PID={}", ::getpid()));
    env_strings.push_back("GOMAXPROCS=2");
    std::vector<char*> envp;
    // envp points into the strings of env_strings, so that vector must not change from here until
    // posix_spawn returns.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = kProgramName;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so the message below is built
    // from rc.
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      error = fmt::format("não foi possível iniciar o processo de scripts {}: {}", exe, std::strerror(rc));
      return nullptr;
    }
    auto w = std::make_shared<Worker>(pid, sv[0]);
    char type = 0;
    std::string body;
    const auto status = w->Read(s.start_timeout, type, body);
    // A worker enters the pool only after its hello frame. Silence past start_timeout, a closed
    // link or another frame type ends the process here; it was never counted as alive, so Drop is
    // not needed.
    if (status != Worker::ReadStatus::kFrame || type != wire::kHello) {
      w->Kill();
      const int st = w->Reap();
      error = fmt::format("o processo de scripts {} não ficou pronto: {}", exe,
                          status == Worker::ReadStatus::kWait ? std::string("sem resposta") : DescribeExit(st));
      return nullptr;
    }
    return w;
  }

  std::mutex mu_;
  std::condition_variable cv_idle_;   // a worker became idle, or a start failed
  std::condition_variable cv_spawn_;  // the spawner has work
  ScriptHostSettings settings_;
  std::deque<WorkerPtr> idle_;
  std::unordered_map<Worker*, Clock::time_point> w_idle_since_;
  std::vector<pid_t> pids_;
  std::size_t alive_ = 0;     // started and not dropped (idle or busy)
  std::size_t starting_ = 0;  // being started by the spawner
  std::size_t wanted_ = 0;    // starts asked for by waiting runs
  std::size_t waiting_ = 0;   // runs waiting for a worker
  bool warm_requested_ = false;
  std::string start_error_;
  std::uint64_t started_ = 0, killed_ = 0, runs_ = 0;
  std::thread spawner_;
};

// The pool is allocated once and never freed, so the detached spawner can go on using it while the
// process exits and static objects are destroyed.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

// ---- host calls

Result<Value> TextArg(const ValueList& args, std::size_t i, std::string_view what) {
  // A missing argument and one of another kind get the same error; nothing is converted to text
  // here.
  if (i >= args.size() || args[i].kind() != Kind::kText)
    return Error::Make(Errc::kInvalidInput, fmt::format("chamada ao agente sem {}", what));
  return args[i];
}

ScriptHTTPHelper::Headers HeadersOf(const Value& v) {
  ScriptHTTPHelper::Headers h;
  if (v.kind() != Kind::kRow) return h;
  for (const auto& [k, val] : v.AsRow()) h.emplace_back(k, DefaultText(val));
  return h;
}

// Carries out one call from a script. An error returned here is sent back as the answer and does
// not end the run or the worker.
Result<Value> HostCall(const WorkerRun& kind, const std::string& name, const ValueList& args, const RunSlot& slot) {
  if (name.starts_with("lib.")) {
    const LibraryFunction* fn = FindLibraryFunction(std::string_view(name).substr(4));
    if (!fn) return Error::Make(Errc::kInvalidInput, fmt::format("função desconhecida da biblioteca: {}", name.substr(4)));
    ValueList converted;
    // The library function gets exactly as many arguments as it declares: missing ones start as an
    // empty Value, extra ones are ignored, and each passes through ConvertArgument.
    converted.reserve(fn->params.size());
    for (std::size_t i = 0; i < fn->params.size(); ++i)
      converted.push_back(ConvertArgument(i < args.size() ? args[i] : Value(), fn->params[i]));
    Value out = fn->call(converted);
    // Asked straight after the call, before out is used: on a refusal the result is dropped and
    // the script gets an error naming the limits.
    if (lib::TakeOutputRefused())
      return Error::Make(Errc::kInvalidInput, fmt::format("{}: resultado grande demais (mais de {} MiB ou {} itens)",
                                                          fn->name, lib::kMaxOutputBytes >> 20, lib::kMaxOutputItems));
    return out;
  }
  if (name == "DBQuery" || name == "DBQueryOne" || name == "DBExec") {
    auto ds = TextArg(args, 0, "datasource");
    if (!ds.ok()) return ds.error();
    auto sql = TextArg(args, 1, "query");
    if (!sql.ok()) return sql.error();
    // The two TextArg checks above prove that args has at least 2 entries, so begin() + 2 is
    // within range. Without them a short call would form an invalid iterator.
    const ValueList rest(args.begin() + 2, args.end());
    ScriptDBHelper db;
    if (name == "DBQuery") return db.Query(ds->AsText(), sql->AsText(), rest);
    if (name == "DBQueryOne") return db.QueryOne(ds->AsText(), sql->AsText(), rest);
    auto n = db.Exec(ds->AsText(), sql->AsText(), rest);
    if (!n.ok()) return n.error();
    return Value::Int(*n);
  }
  if (name == "HTTPGet" || name == "HTTPPost") {
    auto url = TextArg(args, 0, "url");
    if (!url.ok()) return url.error();
    const auto headers = HeadersOf(args.size() > 1 ? args[1] : Value());
    // The helper gets a null pointer when the script passed no header row, and a pointer to an
    // empty list when it passed an empty row.
    const ScriptHTTPHelper::Headers* hp = args.size() > 1 && args[1].kind() == Kind::kRow ? &headers : nullptr;
    Result<std::string> body = name == "HTTPGet"
                                   ? SharedHTTPHelper().GetWithHeaders(url->AsText(), hp, slot.deadline())
                                   : SharedHTTPHelper().PostWithHeaders(url->AsText(), hp,
                                                                        args.size() > 2 ? args[2] : Value(),
                                                                        slot.deadline());
    if (!body.ok()) return body.error();
    return Value::Text(std::move(*body));
  }
  if (name == "Log") {
    ScriptLog(kind.log_prefix, args.empty() ? std::string_view() : std::string_view(args[0].AsText()));
    return Value();
  }
  if (name == "CallFunction" && kind.allow_call_function) {
    auto fn = TextArg(args, 0, "name");
    if (!fn.ok()) return fn.error();
    boost::json::object call_args;
    if (args.size() > 1 && args[1].kind() == Kind::kRow) {
      auto obj = ToJsonObject(args[1]);
      if (!obj.ok()) return obj.error();
      call_args = std::move(*obj);
    }
    // The depth of this run goes along with the nested call.
    auto r = CallFunction(fn->AsText(), call_args, slot.depth());
    if (!r.ok()) return r.error();
    if (!*r) return Value();
    return FromJson(boost::json::value(std::move(**r)));
  }
  return Error::Make(Errc::kInvalidInput, fmt::format("chamada desconhecida ao agente: {}", name));
}

// ---- one run

struct RunState {
  // This mutex may be held while the pool's or a worker's is taken, as the time-out paths do.
  // Taking it while holding one of those could deadlock.
  std::mutex mu;
  WorkerPtr worker;        // guarded by mu: the worker running the run
  bool timed_out = false;  // guarded by mu
};

Result<ScriptResult> Fault(const WorkerRun& kind, std::string_view what) {
  return Error::Make(Errc::kInternal, fmt::format("panic no script {}: {}", kind.engine_name, what));
}

// One run on one worker. `ended_first` tells that the worker ended before it said it took the run
// (killed from outside while idle, before its death showed): it ran none of it.
Result<ScriptResult> ConverseOn(WorkerPtr w, const WorkerRun& kind, const std::string& code, const Value& params,
                                const std::shared_ptr<RunState>& state, const RunSlot& slot, bool& ended_first) {
  {
    // The deadline may pass while the run is still waiting for a worker. Under this lock either
    // the flag is seen here, or the time-out callback finds the worker and kills it; no order of
    // the two leaves a worker running unwatched.
    std::lock_guard lock(state->mu);
    if (state->timed_out) {
      pool().Discard(w, false);
      return Fault(kind, "abandonado");
    }
    state->worker = w;
  }
  const ScriptHostSettings settings = pool().Settings();
  // Ends the run and the worker together. Kill comes before Reap so that the wait cannot hang; a
  // process that had already exited keeps its own status, which DescribeExit reports when no text
  // was given. Discard then only updates the pool. A kill by the time-out callback shows up here
  // as a closed link, so Abandoned() is what gets it counted as killed.
  auto fail = [&](std::string what, bool killed) -> Result<ScriptResult> {
    w->Kill();
    const int status = w->Reap();
    if (what.empty()) what = DescribeExit(status);
    pool().Discard(w, killed || slot.Abandoned());
    return Fault(kind, what);
  };

  wire::FrameWriter run(wire::kRun);
  run.Str(kind.language);
  run.Str(code);
  const auto left = std::chrono::duration_cast<Millis>(slot.deadline() - Clock::now()).count();
  // The time left is raised to at least 1 ms: if the deadline passed 20 ms ago, casting -20 to
  // unsigned would send an enormous limit instead.
  run.U64(static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1)));
  run.Put(params);
  bool taken = false;
  if (!w->Send(run.Finish())) {
    ended_first = true;
    return fail("", false);
  }

  // The worker's memory is looked at once a tick: while the link is quiet, and also between the
  // host calls of a script that calls the agent without pause (the link is then never quiet).
  auto last_look = Clock::now();
  // Looks at most once per watch_tick, so frequent host calls do not each pay for a memory
  // reading. A limit of 0 turns the check off. ResidentMiB rounds down, so with a limit of 512 a
  // worker at 512.9 MiB passes and one at 513 fails.
  auto over_memory = [&] {
    const auto now = Clock::now();
    if (now - last_look < settings.watch_tick) return false;
    last_look = now;
    return settings.memory_limit_mib > 0 && w->ResidentMiB() > settings.memory_limit_mib;
  };
  auto over_memory_failure = [&] {
    return fail(fmt::format("o script passou do limite de memória de {} MiB", settings.memory_limit_mib), true);
  };
  std::string body;
  for (;;) {
    char type = 0;
    const auto status = w->Read(settings.watch_tick, type, body);
    if (status == Worker::ReadStatus::kClosed) {
      ended_first = !taken;
      return fail("", false);
    }
    if (status == Worker::ReadStatus::kWait) {
      if (slot.Abandoned()) return fail("abandonado", false);
      if (over_memory()) return over_memory_failure();
      continue;
    }
    if (type == wire::kTaken && !taken) {
      taken = true;
      continue;
    }
    // No call is served before the worker has said it took the run. Converse depends on this: a
    // run that was not taken has had no effect through the agent and can be given to another
    // worker.
    if (!taken) return fail(fmt::format("mensagem inesperada do processo de scripts: {}", type), true);
    wire::FrameReader in(body);
    if (type == wire::kCall) {
      if (over_memory()) return over_memory_failure();
      auto name = in.Str();
      auto argc = in.U32();
      if (!name.ok() || !argc.ok()) return fail("mensagem ilegível do processo de scripts", true);
      ValueList args;
      // args grows value by value and is not sized from argc, which comes from the worker; the
      // first value that cannot be read ends the run.
      for (std::uint32_t i = 0; i < *argc; ++i) {
        auto v = in.Get();
        if (!v.ok()) return fail(v.error().Text(), true);
        args.push_back(std::move(*v));
      }
      Result<Value> answer = HostCall(kind, *name, args, slot);
      wire::FrameWriter out(wire::kAnswer);
      if (answer.ok()) {
        out.U8(1);
        out.Put(*answer);
      } else {
        out.U8(0);
        out.Str(answer.error().Text());
      }
      if (!w->Send(out.Finish())) return fail("", false);
      continue;
    }
    if (type != wire::kDone) return fail(fmt::format("mensagem inesperada do processo de scripts: {}", type), true);
    auto ok = in.U8();
    if (!ok.ok()) return fail("mensagem ilegível do processo de scripts", true);
    Result<ScriptResult> outcome = ScriptResult();
    if (*ok == 0) {
      auto text = in.Str();
      if (!text.ok()) return fail("mensagem ilegível do processo de scripts", true);
      outcome = Error::Make(std::move(*text));
    } else {
      auto v = in.Get();
      if (!v.ok()) return fail(v.error().Text(), true);
      // Only a row becomes the result object; another kind of value leaves the outcome an empty
      // ScriptResult. A script error is an outcome too, and the worker is still reused after it.
      if (v->kind() == Kind::kRow) {
        auto obj = ToJsonObject(*v);
        if (!obj.ok()) outcome = obj.error();
        else outcome = ScriptResult(std::move(*obj));
      }
    }
    {
      // The worker is taken out of the state before it returns to the pool. In the other order a
      // late time-out of this run could kill the worker while it serves someone else's.
      std::lock_guard lock(state->mu);
      state->worker.reset();
    }
    pool().Release(std::move(w));
    return outcome;
  }
}

// A run, handed to another worker (at most twice) when the one it got ended before taking it.
Result<ScriptResult> Converse(const WorkerRun& kind, const std::string& code, const Value& params,
                              const std::shared_ptr<RunState>& state, const RunSlot& slot) {
  // Attempts 0, 1 and 2 allow three workers in all, and each Acquire uses the same deadline, so
  // retries do not extend the run's time.
  for (int attempt = 0;; ++attempt) {
    auto acquired = pool().Acquire(slot.deadline());
    if (!acquired.ok()) return acquired.error();
    bool ended_first = false;
    Result<ScriptResult> out = ConverseOn(std::move(*acquired), kind, code, params, state, slot, ended_first);
    if (out.ok() || !ended_first || attempt == 2 || slot.Abandoned()) return out;
    LOGF("⚠️  Processo de scripts terminou antes de receber a execução ({}); tentando outro", out.error().Text());
  }
}

}  // namespace

void SetScriptHostSettings(const ScriptHostSettings& s) { pool().SetSettings(s); }
ScriptHostSettings GetScriptHostSettings() { return pool().Settings(); }
ScriptHostStats GetScriptHostStats() { return pool().Stats(); }
std::vector<pid_t> ScriptHostWorkerPids() { return pool().Pids(); }
void WarmUpScriptHost() { pool().WarmUp(); }

Result<ScriptResult> RunInScriptHost(const WorkerRun& kind, const std::string& code,
                                     const boost::json::object& params, std::int64_t timeout) {
  auto state = std::make_shared<RunState>();
  RunFrameOptions opts;
  opts.engine_name = kind.engine_name;
  opts.timeout = timeout;
  opts.start = [&kind, &code, &params, state](const RunSlotPtr& slot) {
    // The task may outlive this call (after a time-out): it keeps its own copies.
    StartRunTask(slot, [kind, code, args = FromJsonArgs(boost::json::value(params)), state](const RunSlot& s) {
      return Converse(kind, code, args, state, s);
    });
  };
  opts.on_timeout = [state](const RunSlotPtr&) {
    // If no worker is registered yet, the flag alone makes ConverseOn give up. Otherwise the kill
    // closes the link, which wakes the run task from its read.
    std::lock_guard lock(state->mu);
    state->timed_out = true;
    if (state->worker) state->worker->Kill();
  };
  return RunFrame(opts);
}

}  // namespace connector::scripting
