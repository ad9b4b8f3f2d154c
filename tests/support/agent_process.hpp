#pragma once
// Runs the agent's executable as a child process for end-to-end tests: in a working folder of the
// test's choosing, with extra environment variables, its standard error captured.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace connector::testing {

class AgentProcess {
 public:
  struct Options {
    std::string working_dir;
    std::map<std::string, std::optional<std::string>> env;  // nullopt unsets a variable
    std::string executable;  // empty: the executable built by this tree
  };
  /// Starts the executable built by this tree (CONNECTOR_AGENT_BINARY), or opts.executable.
  explicit AgentProcess(Options opts);
  ~AgentProcess();  // kills the process if it still runs
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  /// Everything written to standard error so far.
  std::string Log() const;
  /// Log lines without their date and time prefix.
  std::vector<std::string> Lines() const;
  /// Waits until a line containing `needle` appears (the default bound leaves room for a busy
  /// machine; a wait that succeeds returns at once).
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void Signal(int sig);
  /// Waits for the process to end; its exit code, or nullopt on time-out (or 128+signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }
  /// The executable built by this tree.
  static std::string BuiltExecutable();

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  std::optional<int> exit_code_;
};

}  // namespace connector::testing
