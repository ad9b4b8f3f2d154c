/*
 * Gives tests scoped hold of things outside their own code: a temporary directory, an environment
 * variable, a lock between processes and the log output. The constructors take or change the
 * resource and the destructors release or restore it, so lifetime in the test decides how long the
 * effect lasts. The free functions poll a condition, read and write whole files and find an unused
 * port.
 */
#include "tests/support/test_env.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "connector/support/log.hpp"

namespace connector::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "connector-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and path_ is set
  // only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which would end the program
  // inside a destructor.
  std::filesystem::remove_all(path_, ec);
}

CrossProcessLock::CrossProcessLock(const std::string& name) {
  const std::string path = (std::filesystem::temp_directory_path() / ("connector-test-" + name + ".lock")).string();
  // The same name gives the same path, so processes using it wait for each other. The file is left
  // behind on release; only the lock on it goes.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open lock file " + path);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) throw std::runtime_error("cannot lock " + path);
  }
}

CrossProcessLock::~CrossProcessLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied because setenv may invalidate the pointer. If the variable was unset, old_
  // stays empty and the destructor unsets it again, which differs from restoring an empty value.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // One last check catches a condition that became true during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

LogCapture::LogCapture() {
  // The observer holds this, so the object must stay at its address until the destructor removes
  // the observer.
  id_ = log::AddObserver([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::RemoveObserver(id_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(const std::string& needle) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

std::size_t LogCapture::Count(const std::string& needle) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
  // The qualifier is needed: inside the class the member WaitFor hides the free function.
  return testing::WaitFor([&] { return Contains(needle); }, timeout);
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::uint16_t UnusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace connector::testing
