#pragma once
// Random identifiers for configuration items: UUID version 4 in the 36-character text form
// (lower-case hexadecimal with hyphens), from the kernel's cryptographic random source.
#include <string>

#include "connector/support/error.hpp"

namespace connector::core {

/// A new random UUID. Fails only when the random source cannot deliver; no identifier is made
/// then, so the caller stores nothing.
Result<std::string> NewUUID();

}  // namespace connector::core
