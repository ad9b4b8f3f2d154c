#pragma once
// Small helpers shared by the tests: temporary folders, environment variables set for one scope,
// waiting for a condition with a deadline (never a bare sleep), and capturing log lines.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace connector::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Holds an exclusive lock on a file under the system's temporary folder for the scope. Tests in
/// separate processes (ctest -j runs each test case as its own process) that share tables of a
/// test database take the same named lock, so one case does not drop what another is reading.
class CrossProcessLock {
 public:
  explicit CrossProcessLock(const std::string& name);
  ~CrossProcessLock();
  CrossProcessLock(const CrossProcessLock&) = delete;
  CrossProcessLock& operator=(const CrossProcessLock&) = delete;

 private:
  int fd_ = -1;
};

/// Sets (or, with nullopt, unsets) an environment variable for the scope; restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Polls `pred` until it holds or `timeout` passes; returns the last result.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Records every log line (without the date prefix) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines() const;
  /// Lines that contain `needle`.
  std::vector<std::string> Matching(const std::string& needle) const;
  bool Contains(const std::string& needle) const { return Count(needle) > 0; }
  /// How many lines contain `needle` (no copies: cheap to poll while many lines come in).
  std::size_t Count(const std::string& needle) const;
  /// Waits until a line containing `needle` has been logged.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int id_ = 0;
};

/// A loopback port where nothing listens now (bound for a moment, then freed).
std::uint16_t UnusedLoopbackPort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace connector::testing
