#pragma once
// Making the configuration callable and keeping it fresh:
//  - the registration passes (registerAllFunctions after start-up, login, activation and a manual
//    dictionary sync; reloadFunctions after a refresh or a forced reload): every active script,
//    API connector and query function, and the three database tools of each completed dictionary
//    whose data source exists, are registered in the function registry (nothing is removed);
//  - the periodic refresh loop (Timings::config_refresh_interval), which skips its turn while an
//    AI analysis runs and otherwise schedules a refresh;
//  - the scheduled refresh (one at a time), which asks the backend for its configuration version
//    and reloads when it differs from the one reported before the last successful load;
//  - the forced reload behind the console's reload action.
#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "connector/support/error.hpp"

namespace connector::core {

/// 1 while a scheduled refresh task runs, else 0. Changed only atomically.
extern std::atomic<std::int32_t> configRefreshRunning;

/// True while an AI analysis stage runs (set by the dictionary analysis). Guarded by aiAnalysisMu:
/// read under a shared lock, written under an exclusive one, never together with another lock.
extern bool aiAnalysisRunning;
extern std::shared_mutex aiAnalysisMu;
/// Reads the flag under aiAnalysisMu (shared).
bool isAIAnalysisRunning();
/// Writes the flag under aiAnalysisMu (exclusive).
void setAIAnalysisRunning(bool running);

/// The full pass: demonstration functions first, then, under `mu` held for reading, scripts, API
/// connectors, query functions and database tools, each logged. Never call it holding `mu`.
void registerAllFunctions();
/// The same pass without the demonstration functions and with the shorter logging of a reload.
void reloadFunctions();

/// Starts the refresh loop in the background unless it runs already, and returns at once. The
/// first tick comes one period after the start. However many sign-ins and activations ask for it,
/// one loop runs.
void startConfigRefreshLoop();
/// Starts a refresh task unless one is running; returns at once.
void agendarRefreshDeConfig();
/// Checks the version and, when it changed, reloads the configuration and re-registers.
void refreshConfigIfNeeded();
/// Asks the backend for its configuration version; true when a reload is due. False on every
/// failure (only a transport failure or time-out is logged).
bool checkConfigVersion();
/// Reloads now (ignores the analysis flag, the running flag and the version) and re-registers.
/// Returns the loader's error unchanged.
Result<void> forceConfigReload();

/// Ends every refresh loop started so far (tests). Loops started later run normally.
void stopConfigRefreshLoopsForTests();
/// Forgets the remembered backend version (tests).
void resetConfigVersionCheckForTests();

}  // namespace connector::core
