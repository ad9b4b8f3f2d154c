#pragma once
namespace connector {
/// Brings the agent up in its fixed order and waits for SIGINT or SIGTERM. Returns the exit code.
int RunAgent();
}  // namespace connector
