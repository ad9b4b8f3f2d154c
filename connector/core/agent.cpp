/*
 * Supplies RunAgent, which returns 0 without doing any work.
 */
#include "connector/core/agent.hpp"

namespace connector {
int RunAgent() { return 0; }
}  // namespace connector
