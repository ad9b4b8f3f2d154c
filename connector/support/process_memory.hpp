#pragma once
// Resident memory of a process, read from /proc.
#include <sys/types.h>

#include <cstdint>

namespace connector {

/// Resident memory of the process `pid` (0: this process) in bytes; 0 when it cannot be read
/// (the process is gone, or /proc is not there).
std::int64_t ResidentBytes(pid_t pid = 0);

}  // namespace connector
