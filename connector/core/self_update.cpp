/*
 * Turns an update order into a running updater process. An order is compared with the running
 * version, checked, acknowledged, then streamed to a temporary file while it is hashed. When the
 * digest matches, the file goes to an UpdatePlatform, whose Apply renames it and launches the
 * script that does the swap. updateMu is held from before the acknowledgement to the end, and
 * startedVersion, set after a successful Apply, keeps later orders out. downloadMu guards just the
 * temporary file's name, so discardUpdateDownload can run on another thread during a transfer.
 */
#include "connector/core/self_update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "connector/core/runtime.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"

extern char** environ;

namespace connector::core {
namespace {

namespace fs = std::filesystem;

// Create, run and delete all find the task by this name, so they have to share it.
constexpr const char* kTaskName = "BrevandorConnectorUpdater";

std::string errnoText(int e) { return std::strerror(e); }

// The casts to unsigned char are needed because isspace is undefined for negative char values,
// which accented command output can contain.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A version handed to the updater's command line: letters, digits and ".-+_" only, so it can
// never change what the command does.
bool plainVersion(std::string_view v) {
  // The length is counted in bytes: 64 pass, 65 are refused. Refusing an empty version keeps the
  // handler from passing the updater a blank argument.
  if (v.empty() || v.size() > 64) return false;
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '+' || c == '_')) return false;
  }
  return true;
}

bool isHttps(std::string_view url) {
  return url.size() > 8 && EqualFold(url.substr(0, 8), "https://");
}

// Moves `from` to `to`, replacing it.
Result<void> moveFile(const std::string& from, const std::string& to) {
  // rename replaces an existing target in one step but fails across file systems. Here both names
  // lie in the executable's folder, so no copy is needed.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::Make(Errc::kGeneric, fmt::format("rename {} {}: {}", from, to, errnoText(errno)));
  }
  return Ok();
}

std::string exitText(const CommandResult& r) { return fmt::format("exit status {}", r.exit_code); }

// The folder of `exe` when `updater` lies there as a regular file (only there: an updater is never
// taken from anywhere else).
Result<std::string> folderWithUpdater(const std::string& exe, const char* updater) {
  if (exe.empty()) return Error::Make(Errc::kGeneric, "nao foi possivel determinar caminho do executavel");
  const std::string folder = fs::path(exe).parent_path().string();
  std::error_code ec;
  // With an error code passed in, a failed lookup gives false instead of throwing, so a missing
  // and an unreachable updater end in the same error.
  if (!fs::is_regular_file(fs::path(folder) / updater, ec)) {
    return Error::Make(Errc::kNotFound,
                       fmt::format("{} ausente em {} — atualizacao manual necessaria nesta instalacao", updater, folder));
  }
  return folder;
}

// Moves the verified download to where the updater expects it, tracing the step.
Result<void> placeDownload(const std::string& download_path, const std::string& placed) {
  if (auto moved = moveFile(download_path, placed); !moved.ok()) {
    traceUpdate(fmt::format("rename {} -> {} falhou: {}", download_path, placed, moved.error().Text()));
    return Wrapf(moved.error(), "falha ao mover executavel baixado: {}", moved.error().Text());
  }
  traceUpdate(fmt::format("rename ok: {} -> {}", download_path, placed));
  return Ok();
}

// ---- Linux ------------------------------------------------------------------------------------

class LinuxUpdatePlatform final : public UpdatePlatform {
 public:
  explicit LinuxUpdatePlatform(std::string exe) : exe_(std::move(exe)) {}

  std::string Name() const override { return "linux"; }

  Result<std::string> TargetFolder() override { return folderWithUpdater(exe_, "updater.sh"); }

  // Sets permissions, renames, then launches. The order matters: once the updater runs it may use
  // the placed file at once, so that file must already be complete and executable.
  Result<void> Apply(const std::string& download_path, const std::string& version) override {
    auto folder = TargetFolder();
    if (!folder.ok()) return folder.error();
    const std::string updater = (fs::path(*folder) / "updater.sh").string();
    const std::string placed = exe_ + ".new";

    // The new executable gets the running one's permissions.
    struct stat st {};
    // The temporary file has no execute bit, so the mode is set explicitly. The mask drops write
    // access for group and others, and the owner gets at least read and execute: 0775 becomes
    // 0755, and 0640 becomes 0740. When stat fails, 0755 is used.
    const mode_t mode = ::stat(exe_.c_str(), &st) == 0 ? (st.st_mode & 0755) : 0755;
    if (::chmod(download_path.c_str(), mode | S_IRUSR | S_IXUSR) != 0) {
      return Error::Make(Errc::kGeneric, fmt::format("chmod {}: {}", download_path, errnoText(errno)));
    }
    if (auto placed_ok = placeDownload(download_path, placed); !placed_ok.ok()) return placed_ok.error();

    // The script is an argument of /bin/sh, so it needs no execute bit of its own. The trace path
    // is made absolute so that it still names the same file if the script changes its working
    // directory.
    auto started = spawnDetached({"/bin/sh", updater, placed, version},
                                 {{"CONNECTOR_PID", std::to_string(::getpid())},
                                  {"CONNECTOR_EXE", exe_},
                                  {"CONNECTOR_UPDATE_TRACE", fs::absolute(updateTracePath()).string()}});
    // A failed launch moves the file back to its temporary name, where the caller's clean-up
    // expects it.
    if (!started.ok()) {
      traceUpdate(fmt::format("updater.sh nao iniciou: {}", started.error().Text()));
      (void)moveFile(placed, download_path);
      return Wrapf(started.error(), "falha ao iniciar updater.sh: {}", started.error().Text());
    }
    traceUpdate(fmt::format("updater.sh iniciado (pid {}) — aguardando swap+restart", *started));
    LOGF("Auto-update: updater.sh iniciado (pid {}). Aguardando swap+restart...", *started);
    return Ok();
  }

 private:
  // Starts argv detached from this process (its own session, reparented to init), with the
  // signal mask cleared, standard input from /dev/null, no descriptor of the agent's beyond
  // standard output and error, and `extra` added to the environment. Returns its process ID.
  static Result<pid_t> spawnDetached(const std::vector<std::string>& argv,
                                     const std::vector<std::pair<std::string, std::string>>& extra) {
    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    std::vector<std::string> env_text;
    // Builds the child's environment from this process's, leaving out entries that `extra` sets
    // again, so that no name appears twice. Comparing with "=" included keeps CONNECTOR_PIDFILE=x
    // when only CONNECTOR_PID is replaced.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [k, v] : extra) replaced = replaced || entry.rfind(k + "=", 0) == 0;
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
    // envp and argp hold pointers into env_text and args, so those vectors must not change again
    // before execve.
    std::vector<char*> envp;
    for (std::string& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int report[2];
    // The pipe tells the parent how the launch went. Close-on-exec makes a successful execve close
    // the write end, which the parent sees as end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) return Error::Make(Errc::kGeneric, "pipe: " + errnoText(errno));
    const pid_t child = ::fork();
    if (child < 0) {
      // errno is saved first because the two closes may overwrite it.
      const int e = errno;
      ::close(report[0]);
      ::close(report[1]);
      return Error::Make(Errc::kGeneric, "fork: " + errnoText(e));
    }
    if (child == 0) {
      ::setsid();
      // The second fork lets the middle process exit at once. The grandchild is then adopted by
      // init, so this process never has to reap it, and since it does not lead the session it
      // cannot pick up a controlling terminal.
      const pid_t grandchild = ::fork();
      if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
      // A blocked signal mask and ignored signals both survive execve. Without these resets the
      // script and the programs it starts would inherit this process's mask and its SIGPIPE
      // setting.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      // If descriptor 0 was closed, open itself returns 0 and nothing needs moving. Otherwise dup2
      // puts /dev/null there and the spare descriptor is closed.
      if (in >= 0 && in != 0) {
        ::dup2(in, 0);
        ::close(in);
      }
      // Closes everything from 3 upwards except the report pipe. With w = 7 the ranges are 3 to 6
      // and 8 upwards; with w = 3 the first range would be empty and is skipped.
      const int w = report[1];
      if (w > 3) ::close_range(3, static_cast<unsigned>(w - 1), 0);
      ::close_range(static_cast<unsigned>(w + 1), UINT_MAX, 0);
      // The process ID is written before execve, because after a successful one this code no
      // longer runs. A failed execve adds errno as a second value.
      const pid_t self = ::getpid();
      (void)!::write(w, &self, sizeof self);
      ::execve(argp[0], argp.data(), envp.data());
      const int e = errno;
      (void)!::write(w, &e, sizeof e);
      ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    // Reaps the middle process, which exits right after its fork, so this wait is short and leaves
    // no zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t started = -1;
    int exec_errno = 0;
    char buf[sizeof(pid_t) + sizeof(int)];
    std::size_t got = 0;
    // Collects up to two values and stops at end of file or when the buffer is full. With 4-byte
    // types, 4 bytes mean that the script's shell is running and 8 mean that execve failed. Short
    // reads are joined and interrupted ones repeated.
    for (;;) {
      const ssize_t n = ::read(report[0], buf + got, sizeof buf - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        if (got == sizeof buf) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(report[0]);
    if (got >= sizeof(pid_t)) std::memcpy(&started, buf, sizeof(pid_t));
    if (got == sizeof buf) std::memcpy(&exec_errno, buf + sizeof(pid_t), sizeof(int));
    // Tested before the exit status, because the middle process exits with 0 even when the
    // grandchild's execve fails later.
    if (exec_errno != 0) return Error::Make(Errc::kGeneric, fmt::format("exec {}: {}", argv[0], errnoText(exec_errno)));
    // `started` is still -1 when the pipe closed before a whole process ID arrived, so this also
    // catches a grandchild that died early.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || started <= 0) {
      return Error::Make(Errc::kGeneric, "fork: the detached process did not start");
    }
    return started;
  }

  std::string exe_;
};

// ---- Windows ----------------------------------------------------------------------------------

class WindowsUpdatePlatform final : public UpdatePlatform {
 public:
  WindowsUpdatePlatform(std::string exe, CommandRunner run, std::function<std::chrono::system_clock::time_point()> now)
      : exe_(std::move(exe)), run_(std::move(run)), now_(std::move(now)) {}

  std::string Name() const override { return "windows"; }

  Result<std::string> TargetFolder() override { return folderWithUpdater(exe_, "updater.bat"); }

  // Places the file, registers a one-time task and starts it straight away. A failed create or run
  // undoes the earlier steps, so the caller finds the file at download_path again.
  Result<void> Apply(const std::string& download_path, const std::string& version) override {
    auto folder = TargetFolder();
    if (!folder.ok()) return folder.error();
    const std::string batch = (fs::path(*folder) / "updater.bat").string();
    const std::string placed = (fs::path(*folder) / "connector.exe.new").string();
    if (auto placed_ok = placeDownload(download_path, placed); !placed_ok.ok()) return placed_ok.error();

    // With /S, cmd removes the first and the last quote and keeps the rest. ""A" "B" "4.3.17""
    // thus runs as "A" "B" "4.3.17", and folders with spaces stay whole. The version is put in
    // unescaped and relies on the handler's plainVersion check.
    const std::string command = "cmd.exe /S /C \"\"" + batch + "\" \"" + placed + "\" \"" + version + "\"\"";
    traceUpdate(fmt::format("agendando task: {}", command));
    (void)run_({"schtasks", "/Delete", "/F", "/TN", kTaskName});

    // The delete before this may fail because no such task exists, so its result is ignored. A
    // ONCE schedule must have a start time, although the /Run below starts the task without
    // waiting for it.
    auto created = run_({"schtasks", "/Create", "/F", "/TN", kTaskName, "/SC", "ONCE", "/ST", StartTime(), "/TR",
                         command, "/RU", "SYSTEM", "/RL", "HIGHEST"});
    const std::string create_out = created.ok() ? trimmed(created->output) : std::string();
    traceUpdate(fmt::format("schtasks /Create: {}", create_out));
    // Two kinds of failure meet here: schtasks could not be run at all, or it ran and returned a
    // non-zero code. The text names whichever applies.
    if (!created.ok() || created->exit_code != 0) {
      (void)moveFile(placed, download_path);
      const std::string why = created.ok() ? exitText(*created) : created.error().Text();
      return Error::Make(Errc::kGeneric, fmt::format("falha ao criar scheduled task: {} (saida: {})", why, create_out));
    }

    auto ran = run_({"schtasks", "/Run", "/TN", kTaskName});
    const std::string run_out = ran.ok() ? trimmed(ran->output) : std::string();
    traceUpdate(fmt::format("schtasks /Run: {}", run_out));
    // The task is deleted before the file is moved back. Left in place, it could still fire at its
    // start time and run the updater for an update already reported as failed.
    if (!ran.ok() || ran->exit_code != 0) {
      (void)run_({"schtasks", "/Delete", "/F", "/TN", kTaskName});
      (void)moveFile(placed, download_path);
      const std::string why = ran.ok() ? exitText(*ran) : ran.error().Text();
      return Error::Make(Errc::kGeneric, fmt::format("falha ao disparar scheduled task: {} (saida: {})", why, run_out));
    }
    traceUpdate(fmt::format("scheduled task {} disparada — aguardando swap+restart pelo updater.bat", kTaskName));
    LOGF("Auto-update: scheduled task {} disparada. Aguardando swap+restart...", kTaskName);
    return Ok();
  }

 private:
  // Local time two minutes from now, "HH:MM".
  std::string StartTime() const {
    // Fields are padded to two digits: at 09:07 the result is "09:09".
    const std::time_t t = std::chrono::system_clock::to_time_t(now_() + std::chrono::minutes(2));
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
  }

  std::string exe_;
  CommandRunner run_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// ---- the download -----------------------------------------------------------------------------

std::mutex updateMu;  // one update at a time
// The version whose updater was started (guarded by updateMu). The agent is about to be stopped
// and replaced: a further order would download again and start a second updater racing the first
// over the executable, so it is refused.
std::string startedVersion;

// The temporary file of the download under way (empty when none), for discardUpdateDownload.
std::mutex downloadMu;
// It has its own mutex because updateMu stays locked for the whole transfer, and
// discardUpdateDownload would have to wait for that to end.
std::string downloadPath;  // guarded by downloadMu

// Names the download's file for discardUpdateDownload while it is in the temporary file.
struct DownloadInProgress {
  // Registers the path for as long as the object lives. The destructor clears it on every way out
  // of the handler, so an early return cannot leave an old name behind.
  explicit DownloadInProgress(const std::string& path) {
    std::lock_guard lock(downloadMu);
    downloadPath = path;
  }
  ~DownloadInProgress() {
    std::lock_guard lock(downloadMu);
    downloadPath.clear();
  }
  DownloadInProgress(const DownloadInProgress&) = delete;
  DownloadInProgress& operator=(const DownloadInProgress&) = delete;
};

// Running SHA-256 over the pieces in the order they arrive. When set-up fails ctx is null, Update
// does nothing and Hex returns an empty text. The handler has already refused an empty expected
// digest, so that case ends as a mismatch.
struct Sha256 {
  Sha256() : ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  }
  void Update(std::string_view piece) {
    if (ctx) EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
  }
  // Finishes the digest, so it can be called once, after the last Update. The result is 64
  // lower-case hex digits.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {};
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

// Writes all of `piece` to `fd`.
Result<void> writeAll(int fd, std::string_view piece, const std::string& path) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Make(Errc::kGeneric, fmt::format("write {}: {}", path, errnoText(errno)));
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

int compareVersionsConnector(std::string_view a, std::string_view b) {
  // Reads up to three numbers separated by dots. "4.3" gives 4, 3, 0, while "4.3.16-rc1" gives 4,
  // 3, 16 and so equals "4.3.16". A text that starts with a letter gives 0, 0, 0.
  auto parse = [](std::string_view s) {
    std::array<unsigned long long, 3> v{0, 0, 0};
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) break;
      unsigned long long n = 0;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        // Sticks at the largest value instead of wrapping round, so a huge number still compares
        // as high. The limit leaves room for one more digit, up to 9.
        n = n > (ULLONG_MAX - 9) / 10 ? ULLONG_MAX : n * 10 + static_cast<unsigned>(s[i] - '0');
        ++i;
      }
      v[static_cast<std::size_t>(part)] = n;
      if (part < 2) {
        if (i >= s.size() || s[i] != '.') break;
        ++i;
      }
    }
    return v;
  };
  const auto x = parse(a);
  const auto y = parse(b);
  // The first differing number decides, compared as a number and not as text: 4.3.16 is lower than
  // 4.10.0 because 3 is below 10.
  for (std::size_t k = 0; k < 3; ++k) {
    if (x[k] < y[k]) return -1;
    if (x[k] > y[k]) return 1;
  }
  return 0;
}

Result<CommandResult> runCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::Make(Errc::kInvalidInput, "no command");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::Make(Errc::kGeneric, "pipe: " + errnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go into the same pipe, so error text is captured in the order it was
  // written. The copies made by dup2 stay open across exec, while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself and need not set errno, which is why rc goes into
  // the error text.
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Error::Make(Errc::kGeneric, fmt::format("exec: {}: {}", gofmt::Quote(argv[0]), errnoText(rc)));
  }
  CommandResult result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      // About 1 MiB of output is kept; the last piece added may pass that by less than 4096 bytes.
      // Reading goes on after that, because a child facing a full pipe would block and never exit.
      if (result.output.size() < (1u << 20)) result.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit code and is given -1, which callers treat as a failure
  // like any other non-zero code.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::unique_ptr<UpdatePlatform> makeLinuxUpdatePlatform(std::string executable) {
  return std::make_unique<LinuxUpdatePlatform>(std::move(executable));
}

std::unique_ptr<UpdatePlatform> makeWindowsUpdatePlatform(std::string executable, CommandRunner run,
                                                          std::function<std::chrono::system_clock::time_point()> now) {
  return std::make_unique<WindowsUpdatePlatform>(std::move(executable), std::move(run), std::move(now));
}

std::unique_ptr<UpdatePlatform> makeDefaultUpdatePlatform() {
#ifdef _WIN32
  return makeWindowsUpdatePlatform(currentExecutablePath(), runCommand);
#else
  return makeLinuxUpdatePlatform(currentExecutablePath());
#endif
}

std::string currentExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::string path = p.string();
  // An executable renamed over (as installers do) or removed while it runs reads
  // "<path> (deleted)". The path it was started from is what an update replaces and what the
  // updater starts again, so it has to be there still; when it is not, there is no path.
  constexpr std::string_view kDeleted = " (deleted)";
  // The existence test comes first because a file's real name may end in " (deleted)". If no such
  // file exists, the 10 added characters are cut off and the remaining path must be a regular
  // file.
  if (path.ends_with(kDeleted) && !fs::exists(path, ec)) {
    path.resize(path.size() - kDeleted.size());
    if (!fs::is_regular_file(path, ec)) return {};
  }
  return path;
}

std::string updateTracePath() {
  const char* pd = std::getenv("PROGRAMDATA");
  const fs::path base = (pd != nullptr && *pd != '\0') ? fs::path(pd) : fs::path();
  return (base / "Brevandor" / "update-trace.log").string();
}

// Opens and closes the log for each line, so no descriptor is held between steps. Exceptions are
// swallowed as well, so a tracing problem cannot stop an update.
void traceUpdate(const std::string& text) {
  try {
    const fs::path path(updateTracePath());
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);  // a failure shows at the open
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    // The line is built whole and passed to write in one piece. With O_APPEND it lands at the end
    // even when another process adds to the same log.
    const std::string line = fmt::format("[{}] {}\n", when, text);
    (void)writeAll(fd, line, path.string());
    ::close(fd);
  } catch (...) {
  }
}

UpdateReporter linkUpdateReporter() {
  UpdateReporter r;
  // The result says whether the message was accepted for sending. It is logged here, and the
  // handler goes on either way.
  r.ack = [](const UpdateAckMessage& m) {
    const bool sent = sendUpdateMessage(m);
    if (sent) {
      LOGF("Auto-update: update_ack enviado para versao {}", m.Version);
    } else {
      LOGF("Auto-update: timeout ao enviar update_ack");
    }
    return sent;
  };
  r.failed = [](const UpdateFailedMessage& m) {
    const bool sent = sendUpdateMessage(m);
    if (sent) {
      LOGF("Auto-update: update_failed enviado: {}", m.Error);
    } else {
      LOGF("Auto-update: timeout ao enviar update_failed");
    }
    return sent;
  };
  return r;
}

void handleUpdateAvailable(const UpdateMessage& m) {
  auto platform = makeDefaultUpdatePlatform();
  handleUpdateAvailable(m, *platform, linkUpdateReporter());
}

// Runs the whole update on the calling thread and returns when it has failed or the updater has
// been started. The checks go from cheap to costly, and nothing is written to disk until the
// order, the lock, the address and the folder have been accepted.
void handleUpdateAvailable(const UpdateMessage& m, UpdatePlatform& platform, const UpdateReporter& reporter) {
  LOGF("Auto-update: mensagem recebida — versao alvo: {} (atual: {})", m.Version, ConnectorVersion);
  const int cmp = compareVersionsConnector(ConnectorVersion, m.Version);
  // An order for the running version ends here without an acknowledgement or a failure message. A
  // lower version is only logged and then goes through the same steps as a higher one.
  if (cmp == 0) {
    LOGF("Auto-update: ignorando — ja estou na versao {}", m.Version);
    return;
  }
  if (cmp > 0) LOGF("Auto-update: DOWNGRADE solicitado — atual {} -> alvo {}", ConnectorVersion, m.Version);

  // Traces the failure and reports it with the ordered version. It returns nothing, so `return
  // fail(...)` reports and leaves in one statement.
  auto fail = [&](const std::string& text) {
    traceUpdate("falha: " + text);
    UpdateFailedMessage f;
    f.Version = m.Version;
    f.Error = text;
    if (reporter.failed) reporter.failed(f);
  };

  const bool windows = platform.Name() == "windows";
  const std::string url = windows ? m.URLWindows : m.URLLinux;
  const std::string expected = windows ? m.Sha256Windows : m.Sha256Linux;
  if (url.empty() || expected.empty()) return fail(fmt::format("manifest sem URL/SHA256 para {}", platform.Name()));
  if (!plainVersion(m.Version)) return fail(fmt::format("versao alvo invalida: {}", gofmt::Quote(m.Version)));

  // Tries the lock without waiting: an order that arrives during a download is refused at once
  // instead of queueing behind it.
  std::unique_lock one_at_a_time(updateMu, std::try_to_lock);
  if (!one_at_a_time.owns_lock()) return fail("outra atualizacao ja esta em andamento");
  // The lock alone is not enough, since it is released when this function returns while the
  // updater may still be working.
  if (!startedVersion.empty()) {
    LOGF("Auto-update: ordem para {} recusada — atualizacao para {} ja iniciada, aguardando swap+restart", m.Version,
         startedVersion);
    return fail("outra atualizacao ja esta em andamento");
  }

  UpdateAckMessage ack;
  ack.Version = m.Version;
  if (reporter.ack) reporter.ack(ack);
  // The address as logs, the trace and failure texts show it: a password in it reads "***".
  const std::string shown_url = http::MaskUrlPassword(url);
  traceUpdate(fmt::format("atualizacao para {} iniciada: {}", m.Version, shown_url));

  LOGF("Auto-update: baixando {}", shown_url);
  if (!isHttps(url)) return fail(fmt::format("download falhou: apenas https e aceito: {}", shown_url));

  auto folder = platform.TargetFolder();
  if (!folder.ok()) return fail("falha ao aplicar update: " + folder.error().Text());

  // A private file that nobody else can name in advance or open.
  std::string tmpl = (fs::path(*folder) / "connector_update_XXXXXX.tmp").string();
  // The 4 is the length of ".tmp", which mkstemps must leave alone while it fills in the XXXXXX
  // before it.
  const int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return fail("falha ao criar arquivo temporario: " + errnoText(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const std::string tmp = tmpl;
  const DownloadInProgress in_progress(tmp);
  bool fd_open = true;
  // Closes the descriptor if it is still open and removes the file. The flag prevents a second
  // close, which could hit a descriptor another thread has since been given the same number for.
  auto discard = [&] {
    if (fd_open) ::close(fd);
    fd_open = false;
    ::unlink(tmp.c_str());
  };

  Sha256 digest;
  bool started = false;
  std::optional<Error> write_error;
  // No executable is this large: a server that sends more is cut off before it fills the disk.
  const std::size_t max_bytes = timings().update_download_max_bytes;
  const std::string too_large = fmt::format("arquivo maior que o limite de {} bytes", max_bytes);
  std::size_t received = 0;
  bool over_limit = false;
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = timings().update_download_timeout;
  // Each redirect target has to meet the same https rule as the first address, so a redirect
  // cannot move the download to plain http.
  req.check_redirect = [](const std::string& next, int) -> Result<void> {
    if (!isHttps(next)) return Error::Make(Errc::kInvalidInput, "redirecionamento sem https recusado");
    return Ok();
  };
  req.body_sink = [&](std::string_view piece) -> Result<void> {
    started = true;
    // Written as a subtraction so the sum cannot overflow; received never exceeds max_bytes, so
    // the difference is not negative. With a limit of 100 and 90 received, a piece of 10 is taken
    // and one of 11 is refused before any of it is written.
    if (piece.size() > max_bytes - received) {
      over_limit = true;
      return Error::Make(Errc::kInvalidInput, too_large);
    }
    received += piece.size();
    digest.Update(piece);
    if (auto w = writeAll(fd, piece, tmp); !w.ok()) {
      write_error = w.error();
      return w.error();
    }
    return Ok();
  };
  auto reply = http::Do(req);
  if (!reply.ok()) {
    discard();
    // The most specific cause wins: the size limit, then a local write error, then a transfer that
    // broke after data had arrived, and last a request that delivered nothing.
    if (over_limit) return fail("download falhou: " + too_large);
    if (write_error) return fail("falha ao gravar download: " + write_error->Text());
    if (started) return fail("falha ao gravar download: " + reply.error().Text());
    return fail("download falhou: " + reply.error().Text());
  }
  // The sink is not told the status, so an error page's body may already be in the file. It is
  // removed here before the digest is looked at.
  if (reply->status != 200) {
    discard();
    return fail(fmt::format("download falhou: HTTP {}", reply->status));
  }
  // fsync and close can report write errors that the earlier writes did not show. Closing also
  // matters for the next step, since Linux refuses to execute a file that is open for writing.
  const bool synced = ::fsync(fd) == 0;
  // Saved before close can overwrite it; the text below takes the error of whichever call failed,
  // with fsync first.
  const int sync_errno = errno;
  fd_open = false;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    const std::string why = errnoText(synced ? errno : sync_errno);
    discard();
    return fail(fmt::format("falha ao gravar download: write {}: {}", tmp, why));
  }

  const std::string got = digest.Hex();
  // The comparison ignores case, so an order may give its digest in upper-case hex.
  if (!EqualFold(got, expected)) {
    discard();
    return fail(fmt::format("sha256 mismatch: esperado {}, obtido {}", expected, got));
  }
  LOGF("Auto-update: SHA256 validado com sucesso");
  traceUpdate(fmt::format("sha256 ok: {}", got));

  // A failed Apply has put the file back under its temporary name where it could, so discard
  // removes it there.
  if (auto applied = platform.Apply(tmp, m.Version); !applied.ok()) {
    discard();
    return fail("falha ao aplicar update: " + applied.error().Text());
  }
  // Set only after the updater has started. Every failure above leaves it empty, so a later order
  // can try again.
  startedVersion = m.Version;
}

void resetSelfUpdateForTests() {
  // Waits for an update that is still running, so its startedVersion cannot be set after this
  // clear.
  std::lock_guard lock(updateMu);
  startedVersion.clear();
}

void installSelfUpdate() {
  // The lambda picks the one-argument overload; the bare function name would be ambiguous.
  setUpdateHandler([](UpdateMessage m) { handleUpdateAvailable(m); });
}

void discardUpdateDownload() {
  // Once the download has been moved for the updater the name no longer exists: nothing goes.
  std::lock_guard lock(downloadMu);
  // Only the name is removed. A download still writing keeps its open descriptor, and its data is
  // freed when that closes.
  if (!downloadPath.empty()) ::unlink(downloadPath.c_str());
}

}  // namespace connector::core
