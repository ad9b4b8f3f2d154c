#pragma once
// What this process holds now, read from /proc/self: threads, open descriptors and resident
// memory. For tests and benchmarks that bound them; header-only so that any program can use it.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace connector::testing {

namespace detail {

// The number after `key` ("Threads:", "VmRSS:") in /proc/self/status, or -1.
inline long ProcStatusField(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace detail

/// Threads of this process.
inline std::size_t ProcessThreads() {
  const long n = detail::ProcStatusField("Threads:");
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

/// Descriptors this process has open (the one used to count them included).
inline std::size_t OpenDescriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

/// Resident memory in kB, or -1.
inline long ResidentKb() { return detail::ProcStatusField("VmRSS:"); }

}  // namespace connector::testing
