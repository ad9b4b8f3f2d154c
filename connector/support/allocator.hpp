#pragma once
// Process-wide settings of the C library's allocator for a long-running server.

namespace connector {

/// Keeps freed heap memory for reuse instead of handing it back to the system after every
/// request. With the C library's defaults, a thread's arena gives its free top back (madvise) as
/// soon as it passes 128 KiB and the next request faults the same pages in again: serving a
/// 35 KB console page then spent most of its time in page faults. Up to 8 MiB per arena stays
/// mapped; blocks of 1 MiB and more still come straight from the system and go back when freed.
/// Call once at start-up, before any thread starts. An explicit GLIBC_TUNABLES setting of the
/// malloc trim or mmap threshold wins over this.
void TuneAllocatorForServing();

}  // namespace connector
