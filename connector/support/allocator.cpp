/*
 * Raises two malloc thresholds for the whole process through mallopt, leaving alone one that the
 * environment already sets.
 */
#include "connector/support/allocator.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace connector {

void TuneAllocatorForServing() {
  constexpr int kTrimThreshold = 64 << 20;
  constexpr int kMmapThreshold = 32 << 20;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  // An unset variable becomes an empty view, in which neither name is found.
  std::string_view set = tunables != nullptr ? tunables : "";
  if (set.find("glibc.malloc.trim_threshold") == std::string_view::npos) mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  if (set.find("glibc.malloc.mmap_threshold") == std::string_view::npos) mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace connector
