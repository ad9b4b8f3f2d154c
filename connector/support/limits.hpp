#pragma once
// Limits shared by several folders.
#include <cstddef>

namespace connector {

/// The largest result a function may return, measured as the JSON text of the result. A result
/// that grows past it is stopped with an error instead of being built in full.
inline constexpr std::size_t kMaxResultJsonBytes = std::size_t{64} << 20;

}  // namespace connector
