#pragma once
// Every pause, period and time limit of the agent lives in this one record, so tests can shrink
// them all (Timings::ForTests) instead of waiting real seconds or minutes. Set it before the agent
// starts its threads; afterwards it is read only.
#include <chrono>
#include <cstddef>
#include <vector>

namespace connector {

using Millis = std::chrono::milliseconds;

struct Timings {
  // Connect sequence: pauses after the 1st, 2nd, 3rd, ... failure; the last one repeats.
  std::vector<Millis> connect_pauses{Millis(5'000), Millis(10'000), Millis(30'000), Millis(60'000)};
  // Token calls.
  Millis token_call_timeout{10'000};         // validation and renewal
  Millis login_timeout{30'000};              // sign-in with e-mail and password
  Millis backend_call_timeout{30'000};       // any other backend call that names no limit of its own
  Millis token_renewal_interval{12 * 3600'000};
  Millis token_renewal_retry{5 * 60'000};
  // Deletion notice of an item: pauses before the 2nd and 3rd attempts, time limit of each.
  std::vector<Millis> delete_notice_pauses{Millis(2'000), Millis(4'000)};
  Millis delete_notice_timeout{10'000};

  // Backend link.
  Millis ws_read_timeout{90'000};
  Millis ws_ping_interval{30'000};
  Millis ws_write_timeout{10'000};
  Millis ws_pong_write_timeout{1'000};
  Millis ws_watchdog_interval{60'000};
  Millis ws_watchdog_limit{90'000};
  Millis ws_dial_retry{5'000};
  Millis ws_reconnect_pause{3'000};
  Millis ws_send_queue_wait{5'000};
  Millis ws_handshake_timeout{45'000};
  std::size_t ws_send_queue_capacity = 100;
  // Send buffer of the link's socket in bytes; 0 leaves the system's own, which grows with the
  // traffic (up to megabytes on loopback). Tests set it small to fill the socket quickly.
  std::size_t ws_socket_send_buffer = 0;

  // Configuration.
  Millis config_refresh_interval{5 * 60'000};
  Millis config_version_timeout{10'000};
  Millis config_load_timeout{30'000};        // whole-configuration download

  // Local server.
  Millis http_header_read_timeout{10'000};   // each request's headers; also an idle keep-alive
  Millis http_request_timeout{60'000};       // a whole request, headers and body
  Millis http_write_timeout{30'000};         // each piece of a reply, until the client has taken it
  Millis http_handler_queue_wait{10'000};    // a request waiting for a free handler worker
  Millis http_close_linger{500};             // read what a client still sends before closing
  Millis http_accept_retry{100};             // pause after a failed accept (out of descriptors)

  // Data sources.
  Millis db_connect_timeout{15'000};             // opening one database connection
  Millis db_pool_wait_timeout{60'000};           // waiting for a free pooled connection
  Millis db_conn_max_lifetime{3'600'000};        // a pooled connection is reused at most this long
  Millis db_readonly_statement_timeout{30'000};  // statements run in the database's read-only mode
  Millis db_alive_window{1'000};     // a pool used successfully this recently needs no ping to be trusted
  Millis db_idle_check_after{1'000};  // an idle pooled connection is checked for a peer close after this long
  Millis db_idle_grace{10'000};       // idle pooled connections beyond the idle limit are closed after this long
  Millis function_registration_timeout{10'000};  // POST /api/functions
  Millis datasource_sync_timeout{30'000};        // data-source synchronisation with the backend
  Millis schema_query_timeout{30'000};           // each catalogue or sample query of a schema reader
  Millis clickhouse_query_timeout{30'000};       // a ClickHouse statement, reading its rows included
  Millis clickhouse_ping_timeout{5'000};         // the ping before a cached ClickHouse driver is used
  Millis clickhouse_connect_ping_timeout{10'000};  // the first ping of a new ClickHouse driver
  Millis databricks_query_timeout{60'000};       // a Databricks statement, its polling and its rows
  Millis databricks_ping_timeout{10'000};        // the ping before a cached Databricks driver is used
  Millis databricks_connect_ping_timeout{30'000};  // the first ping of a new Databricks driver
  Millis databricks_poll_interval{250};          // first pause between polls of a running statement
  Millis databricks_poll_max_interval{5'000};    // the pause doubles up to this
  Millis databricks_conn_max_lifetime{30 * 60'000};  // a Databricks session is reused at most this long
  Millis firebird_timeout{20'000};               // opening a Firebird data source, and each ping of it
  Millis dremio_request_timeout{60'000};         // each request to Dremio's REST API
  Millis dremio_poll_interval{500};              // between status requests of a running Dremio job
  Millis dremio_token_lifetime{24 * 3600'000};   // how long a Dremio login token is taken to last
  Millis dremio_token_renew_before{3600'000};    // a Dremio token this close to its end is renewed

  // Function templates: the list of the group's templates, and the confirmation of one.
  Millis template_list_timeout{30'000};
  Millis template_confirm_timeout{10'000};

  // Self-update: the whole download of a new executable, and its largest size in bytes (a
  // download server that sends more fills no disk).
  Millis update_download_timeout{600'000};
  std::size_t update_download_max_bytes = std::size_t{1} << 30;

  // API connectors: the time limit of a call whose connector sets 0 or less.
  Millis api_connector_default_timeout{30'000};
  // Descriptor import: a download from first byte sent to last byte read, redirects included,
  // and the opening of each of its connections (TCP and TLS).
  Millis descriptor_download_timeout{15'000};
  Millis descriptor_connect_timeout{10'000};

  // Console's AI helpers relayed to the backend: the whole exchange, reading the reply included.
  Millis ai_improve_description_timeout{30'000};
  Millis ai_generate_code_timeout{60'000};

  // Data dictionary.
  Millis dictionary_ai_batch_timeout{600'000};  // one AI analysis call (a batch of ten tables)
  Millis dictionary_publish_timeout{30'000};    // the automatic publication after an analysis or edit
  Millis dictionary_fetch_timeout{30'000};      // the backend's copy of one data source's dictionary
  Millis progress_heartbeat_interval{15'000};   // comment line on an idle progress stream

  // Elastic task pool: an idle worker thread ends after this long without work.
  Millis task_idle_exit{30'000};

  // Scripts.
  Millis script_second{1'000};          // one second of a script's time limit (stated in seconds)
  Millis script_http_timeout{30'000};   // a script's HTTP GET or POST, connection to last byte
  Millis script_worker_idle_exit{60'000};  // an idle script worker beyond the warm one ends

  /// The same record with every span divided so that tests run in milliseconds.
  static Timings ForTests();
};

/// The process-wide record.
const Timings& timings();
/// Replaces the process-wide record. Only before the agent's threads start (tests, main).
void SetTimings(const Timings& t);

}  // namespace connector
