/*
 * Forks and executes the agent, then follows it through a log file and waitpid. The environment
 * and paths are prepared before the fork, which leaves the child little more than system calls to
 * make before execve. Output and errors share one file in the working folder, and the log methods
 * read it afresh at each call. exit_code_ also records that the child has been reaped, after which
 * its pid may belong to another process, so signalling and waiting check it first.
 */
#include "tests/support/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_env.hpp"

#ifndef CONNECTOR_AGENT_BINARY
// Lets the file compile without the definition; BuiltExecutable then throws when it is called.
#define CONNECTOR_AGENT_BINARY ""
#endif

extern char** environ;

namespace connector::testing {

AgentProcess::AgentProcess(Options opts) {
  log_path_ = opts.working_dir + "/agent-stderr.log";
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so a test's value wins and nullopt removes an inherited
  // one.
  for (const auto& [k, v] : opts.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // These pointers refer to the strings in env_text, which must stay unchanged until execve has
  // used them.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = opts.executable.empty() ? BuiltExecutable() : opts.executable;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // _exit skips the exit handlers and stream buffers copied from the test process. Code 126
    // means the folder or log could not be opened, 127 that execve failed.
    if (::chdir(opts.working_dir.c_str()) != 0) ::_exit(126);
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(126);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    // The child starts with default signal dispositions and an empty mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
}

std::string AgentProcess::BuiltExecutable() {
  std::string binary = CONNECTOR_AGENT_BINARY;
  if (binary.empty()) throw std::runtime_error("CONNECTOR_AGENT_BINARY not set");
  return binary;
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string AgentProcess::Log() const { return ReadFile(log_path_); }

std::vector<std::string> AgentProcess::Lines() const {
  std::vector<std::string> out;
  std::istringstream in(Log());
  std::string line;
  while (std::getline(in, line)) {
    // "2026/12/17 10:04:05 " is 20 characters.
    out.push_back(line.size() >= 20 && line[4] == '/' && line[19] == ' ' ? line.substr(20) : line);
  }
  return out;
}

// Searches the whole log, so a line written before this call counts as well.
bool AgentProcess::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Log().find(needle) != std::string::npos; }, timeout);
}

void AgentProcess::Signal(int sig) {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, sig);
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A process killed by SIGKILL, signal 9, gives 137. The code is kept because a reaped child
      // cannot be waited for twice.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    // Checked after the poll, so even a zero timeout notices a process that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace connector::testing
