#pragma once
// Self-update on the backend's order ("update_available" over the link): any version other than
// the running one is installed. The agent acknowledges the order, downloads the new executable
// over https into a private file (created exclusively, mode 0600) in the folder of the updater,
// stopping at Timings::update_download_max_bytes (a larger download fails and is removed),
// computes its SHA-256 while the bytes stream in, checks it, and hands the file to the platform's
// step, which places it and starts the updater found beside the executable:
//  - Linux: "updater.sh" (beside the executable, shipped with the agent) is started detached with
//    the new file's path and the target version; it stops the agent, swaps the executable
//    atomically, keeps the old one as "<executable>.old" and starts the new one, going back to the
//    old one when the new one does not stay up;
//  - Windows: "updater.bat" is run once by the task scheduler as the system account.
// Every failure is reported to the backend with "update_failed" and its text; the steps are traced
// to <PROGRAMDATA or the working directory>/Brevandor/update-trace.log. One update runs at a time:
// an order that arrives meanwhile, or after an updater was started, is refused with a failure
// message.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/backend_link.hpp"
#include "connector/support/error.hpp"

namespace connector::core {

/// -1 when `a` is lower, 0 when equal, 1 when higher: major.minor.patch read from the start of
/// each text, reading stops at the first character that does not fit, missing numbers count 0.
int compareVersionsConnector(std::string_view a, std::string_view b);

/// Where and how a verified download is put in place and started.
class UpdatePlatform {
 public:
  virtual ~UpdatePlatform() = default;
  /// "linux" or "windows": picks the order's address and digest and names them in errors.
  virtual std::string Name() const = 0;
  /// The folder of the updater, where the download is written; an error when there is no updater
  /// beside the executable.
  virtual Result<std::string> TargetFolder() = 0;
  /// Places the verified download and starts the updater. On failure the file is back at
  /// `download_path` (the caller deletes it).
  virtual Result<void> Apply(const std::string& download_path, const std::string& version) = 0;
};

/// Outcome of one external command: its exit code and its standard output and error together.
struct CommandResult {
  int exit_code = 0;
  std::string output;
};
/// Runs a program with its arguments (argv[0] is the program, looked up in PATH).
using CommandRunner = std::function<Result<CommandResult>(const std::vector<std::string>& argv)>;
/// The real runner (fork and exec, output captured).
Result<CommandResult> runCommand(const std::vector<std::string>& argv);

/// Linux: updater.sh beside `executable`, started detached by /bin/sh with the new file's path and
/// the version; the environment tells it the agent's process ID, the executable and the trace log.
std::unique_ptr<UpdatePlatform> makeLinuxUpdatePlatform(std::string executable);
/// Windows: updater.bat beside `executable`, "connector.exe.new" beside it, a one-time scheduled
/// task "BrevandorConnectorUpdater" run through `run` (schtasks); `now_local` gives the local
/// time the start time is computed from.
std::unique_ptr<UpdatePlatform> makeWindowsUpdatePlatform(
    std::string executable, CommandRunner run,
    std::function<std::chrono::system_clock::time_point()> now_local = std::chrono::system_clock::now);
/// The platform of this build, for the running executable.
std::unique_ptr<UpdatePlatform> makeDefaultUpdatePlatform();

/// The path the running executable was started from ("" when it cannot be found, or when that file
/// was removed while the agent runs); a file renamed over it since then counts as the executable.
std::string currentExecutablePath();

/// Where the update's messages go; by default the link's send queue (sendUpdateMessage).
struct UpdateReporter {
  std::function<bool(const UpdateAckMessage&)> ack;
  std::function<bool(const UpdateFailedMessage&)> failed;
};
UpdateReporter linkUpdateReporter();

/// Handles one order with the platform of this build and the link (the link's update hook).
void handleUpdateAvailable(const UpdateMessage& m);
/// The same with a platform and reporter of the caller's.
void handleUpdateAvailable(const UpdateMessage& m, UpdatePlatform& platform, const UpdateReporter& reporter);
/// Forgets that an updater was started, so the next order runs (tests).
void resetSelfUpdateForTests();

/// Appends "[YYYY-MM-DD HH:MM:SS] text" to the trace log; failures are ignored.
void traceUpdate(const std::string& text);
/// The trace log's path: %PROGRAMDATA%/Brevandor/update-trace.log, or Brevandor/update-trace.log
/// in the working directory when PROGRAMDATA is empty.
std::string updateTracePath();

/// Installs handleUpdateAvailable as the link's update hook (start-up).
void installSelfUpdate();

/// Removes the file of a download still under way (the agent is about to end without waiting for
/// it), so no partial executable stays in the executable's folder. A download already handed to
/// the updater is left alone. Safe from any thread.
void discardUpdateDownload();

}  // namespace connector::core
