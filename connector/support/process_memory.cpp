/*
 * Finds a process's resident memory by reading the page count in its statm file under /proc and
 * scaling it to bytes.
 */
#include "connector/support/process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace connector {

std::int64_t ResidentBytes(pid_t pid) {
  static const long page = ::sysconf(_SC_PAGESIZE);
  char path[64];
  if (pid == 0) std::snprintf(path, sizeof path, "/proc/self/statm");
  else std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  // One byte is held back for the terminator sscanf needs.
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  long size = 0, resident = 0;
  if (std::sscanf(buf, "%ld %ld", &size, &resident) != 2) return 0;
  // With 4096-byte pages, 500 resident pages give 2048000.
  return static_cast<std::int64_t>(resident) * page;
}

}  // namespace connector
