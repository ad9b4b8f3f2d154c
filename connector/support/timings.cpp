/*
 * Keeps the process's one set of time limits and hands it out by const reference. The record is a
 * function-local static that starts with the header's default values, and a replacement is
 * assigned into that same object. Neither the reads nor the assignment take a lock, which is why a
 * replacement has to come before the threads that read it.
 */
#include "connector/support/timings.hpp"

namespace connector {
namespace {
// Building the record inside the function means it exists on first use, even when that use comes
// from another file's static initialiser.
Timings& global() {
  static Timings t;
  return t;
}
}  // namespace

Timings Timings::ForTests() {
  // Starting from the defaults means a field not assigned below keeps its production value, such
  // as ws_send_queue_capacity, dremio_token_lifetime or update_download_max_bytes.
  Timings t;
  t.connect_pauses = {Millis(5), Millis(10), Millis(30), Millis(60)};
  t.token_call_timeout = Millis(2'000);
  t.login_timeout = Millis(2'000);
  t.backend_call_timeout = Millis(5'000);
  t.token_renewal_interval = Millis(200);
  t.token_renewal_retry = Millis(50);
  t.delete_notice_pauses = {Millis(20), Millis(40)};
  t.delete_notice_timeout = Millis(1'000);
  // Three ping intervals of 300 ms, the same ratio as the default 90 s to 30 s; change the two
  // together.
  t.ws_read_timeout = Millis(900);
  t.ws_ping_interval = Millis(300);
  t.ws_write_timeout = Millis(1'000);
  t.ws_pong_write_timeout = Millis(500);
  t.ws_watchdog_interval = Millis(600);
  t.ws_watchdog_limit = Millis(900);
  t.ws_dial_retry = Millis(50);
  t.ws_reconnect_pause = Millis(30);
  t.ws_send_queue_wait = Millis(50);
  t.ws_handshake_timeout = Millis(2'000);
  t.config_refresh_interval = Millis(100);
  t.config_version_timeout = Millis(1'000);
  t.config_load_timeout = Millis(2'000);
  t.http_header_read_timeout = Millis(500);
  t.http_request_timeout = Millis(1'000);
  t.http_write_timeout = Millis(500);
  t.http_handler_queue_wait = Millis(500);
  t.http_close_linger = Millis(100);
  t.http_accept_retry = Millis(10);
  t.db_connect_timeout = Millis(1'000);
  t.db_pool_wait_timeout = Millis(2'000);
  t.db_conn_max_lifetime = Millis(60'000);
  t.db_readonly_statement_timeout = Millis(2'000);
  t.db_alive_window = Millis(100);
  t.db_idle_check_after = Millis(100);
  t.db_idle_grace = Millis(200);
  t.function_registration_timeout = Millis(2'000);
  t.datasource_sync_timeout = Millis(2'000);
  t.schema_query_timeout = Millis(10'000);  // a bound for a loaded machine; tests of the cut-off set their own
  t.clickhouse_query_timeout = Millis(5'000);
  t.clickhouse_ping_timeout = Millis(2'000);
  t.clickhouse_connect_ping_timeout = Millis(2'000);
  t.databricks_query_timeout = Millis(3'000);
  t.databricks_ping_timeout = Millis(2'000);
  t.databricks_connect_ping_timeout = Millis(2'000);
  // With the doubling described in the header, the pauses run 2, 4, 8, 16 and then 20 ms.
  t.databricks_poll_interval = Millis(2);
  t.databricks_poll_max_interval = Millis(20);
  t.databricks_conn_max_lifetime = Millis(60'000);
  // The passthrough test delays a reply by 1'500 ms and needs this limit below that and the next
  // one above it.
  t.ai_improve_description_timeout = Millis(1'000);
  t.ai_generate_code_timeout = Millis(2'000);
  t.dictionary_ai_batch_timeout = Millis(3'000);
  t.dictionary_publish_timeout = Millis(2'000);
  t.dictionary_fetch_timeout = Millis(2'000);
  t.progress_heartbeat_interval = Millis(200);
  t.firebird_timeout = Millis(3'000);
  t.dremio_request_timeout = Millis(2'000);
  t.dremio_poll_interval = Millis(2);
  t.task_idle_exit = Millis(200);
  // A script limit stated as 3 seconds therefore lasts 300 ms in tests.
  t.script_second = Millis(100);
  t.script_http_timeout = Millis(2'000);
  t.script_worker_idle_exit = Millis(300);
  t.api_connector_default_timeout = Millis(500);
  t.descriptor_download_timeout = Millis(3'000);
  t.descriptor_connect_timeout = Millis(2'000);
  t.template_list_timeout = Millis(2'000);
  t.template_confirm_timeout = Millis(1'000);
  t.update_download_timeout = Millis(5'000);
  return t;
}

const Timings& timings() { return global(); }
// A reference taken earlier from timings() stays valid and reads the new values, but a reference
// to an element of one of the vectors may not survive.
void SetTimings(const Timings& t) { global() = t; }

}  // namespace connector
