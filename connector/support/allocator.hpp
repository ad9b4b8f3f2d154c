#pragma once
// Process-wide settings of the C library's allocator for a long-running server.

namespace connector {

/// Keeps freed heap memory for reuse instead of handing it back to the system after every
/// request. With the C library's defaults, a thread's arena gives its free top back (madvise) as
/// soon as it passes 128 KiB, and blocks above the (adaptive) mmap threshold are unmapped on free,
/// so the next request faults the same pages in again: serving a 35 KB console page spent most of
/// its time in page faults, and a large query result cost several times the database's own fetch.
/// Up to 64 MiB of free top per arena stays mapped, and blocks up to 32 MiB (the largest glibc
/// allows here) come from the heap. Call once at start-up, before any thread starts. An explicit
/// GLIBC_TUNABLES setting of the malloc trim or mmap threshold wins over this.
void TuneAllocatorForServing();

}  // namespace connector
