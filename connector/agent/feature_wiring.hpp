#pragma once
namespace connector {
/// Connects the operations of every folder built on the core to the core's hooks (start-up,
/// registration passes, the local server's routes). Called once, before anything starts.
void wireFeatureHooks();
}  // namespace connector
