#pragma once
// The progress stream of a dictionary analysis: GET /api/data-dictionary/{id}/progress answers a
// server-sent event stream. The first event is the dictionary's state at once; then each progress
// step of the analysis, and ": heartbeat" every Timings::progress_heartbeat_interval; the stream
// ends after an event whose status is "completed" or "error", or when the client goes away.
//
// Open streams hold no thread: the handler subscribes to the progress tracker, writes the first
// event and returns. From then on one pump thread, shared by every stream, writes what the
// tracker's queues receive and the heartbeats. A stream whose client reads too slowly is not
// written to until it catches up: its queue fills and further updates are skipped for it alone.
#include <cstddef>
#include <memory>

#include "connector/console/http_types.hpp"

namespace connector::console {

/// The handler of GET /api/data-dictionary/{id}/progress (path variable "id").
void progressStreamHandler(const HttpRequest& req, std::shared_ptr<ResponseWriter> writer);

/// Progress streams open now (tests, benchmarks).
std::size_t openProgressStreams();

}  // namespace connector::console
