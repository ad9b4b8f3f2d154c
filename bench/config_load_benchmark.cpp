// Loading a large configuration: 2,000 query functions, 500 scripts, 500 API connectors and 50
// dictionaries of 200 tables each. Measures the decoding and conversion of the reply's bytes
// (decodeFullConfig), the whole load from the fake backend over loopback (loadConfigFromBackend:
// HTTP, decoding, conversion and the swap under the lock), and the peak of heap memory each needs,
// as a multiple of the reply's size.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "connector/core/backend_config_loader.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"

// ---- heap accounting: every operator new of the process is counted -----------------------------

namespace {
// Usable bytes of the blocks that came from operator new and are not yet freed. Memory taken by
// calling malloc directly does not show up here.
std::atomic<std::int64_t> g_live{0};
// High-water mark of g_live. PeakDuring lowers it to the current live size before each
// measurement, so it is a peak since that reset and not since the process started.
std::atomic<std::int64_t> g_peak{0};

// Books the size that malloc_usable_size reports, not n, because CountedFree can ask for the same
// figure again from the pointer alone; no header in front of the block is needed. Zero bytes
// become one, since malloc(0) may return null and operator new must not.
void* CountedAlloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  // fetch_add returns the value before the addition, so size is added again to get the total that
  // includes this block.
  const std::int64_t now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak with the value another thread stored. The loop therefore ends
  // either when this total is in place or when a higher one already is, and the peak never moves
  // down here.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void CountedFree(void* p) {
  // Deleting a null pointer is legal, and nothing was booked for it.
  if (!p) return;
  // The size has to be read before the block is released; afterwards the pointer may no longer be
  // passed to malloc_usable_size.
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

// These replacements belong together: a block booked by one of the new forms must leave through a
// delete form that subtracts it, or g_live drifts. The standard nothrow forms call these by
// default and so are counted too; the forms for over-aligned types are not replaced.
void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
// The size passed in is ignored because it is the requested one, while the usable size is what was
// added to g_live.
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

namespace {

using connector::core::decodeFullConfig;
using connector::core::LoadedConfig;

// Parameters as a JSON array of n entries; the even ones are required, so Params(3) requires p0
// and p2. With n = 0 the result is an empty array.
std::string Params(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    // A doubled brace is how fmt writes a literal one; a single pair is a placeholder. The JSON
    // braces in every format string here have to stay doubled.
    out += fmt::format(R"({{"name":"p{}","type":"string","description":"Parâmetro {} da consulta","required":{},)"
                       R"("default_value":"","minLength":1,"maxLength":64}})",
                       i, i, i % 2 == 0 ? "true" : "false");
  }
  return out + "]";
}

// Parameters in the other form, as a JSON Schema object. It names campo0 as required whatever n
// is, so n must be at least 1 for the schema to be consistent. The defaults are quoted although
// the type is integer.
std::string SchemaParams(int n) {
  std::string props;
  for (int i = 0; i < n; ++i) {
    if (i) props += ',';
    props += fmt::format(R"("campo{}":{{"type":"integer","description":"Campo {}","default":"{}"}})", i, i, i);
  }
  // The run of braces after "properties" reads as a literal opening brace, the placeholder for
  // props, then two literal closing braces.
  return fmt::format(R"({{"type":"object","required":["campo0"],"properties":{{{}}}}})", props);
}

// A reply of the backend's configuration endpoint with the given numbers of items.
std::string MakeReply(int functions, int scripts, int connectors, int dictionaries, int tables) {
  std::string out = R"({"datasources":[)";
  // The ids ds-0 to ds-19 are referred to below through i % 20 and d % 20, so this count and those
  // two divisors have to change together.
  for (int i = 0; i < 20; ++i) {
    if (i) out += ',';
    out += fmt::format(R"({{"id":"ds-{}","name":"Base {}","type":"postgres","host":"db{}.local","port":5432,)"
                       R"("database":"erp","username":"leitor","password":"x","ssl":true,)"
                       R"("extra":{{"schema":"public"}},"active":true}})",
                       i, i, i);
  }
  out += R"(],"functions":[)";
  for (int i = 0; i < functions; ++i) {
    if (i) out += ',';
    // Both parameter forms are mixed: odd functions carry the array and even ones the schema
    // object. For example, fn-21 points to ds-1 and has the array.
    out += fmt::format(
        R"({{"id":"fn-{}","name":"consulta_{}","description":"Consulta número {} do grupo","category":"vendas",)"
        R"("datasource_id":"ds-{}","function_type":"query","active":true,"allowed_role_ids":["r1","r2"],)"
        R"("is_from_template":false,"template_id":"","is_public":false,"created_at":"2026-01-02T03:04:05Z",)"
        R"("updated_at":"2026-01-02T03:04:05.123Z","function_data":{{"query":"SELECT a, b, c FROM vendas )"
        R"(WHERE cliente = :p0 AND data >= :p1 ORDER BY data DESC LIMIT 100","cache_minutes":5,"parameters":{}}}}})",
        i, i, i, i % 20, i % 2 ? Params(3) : SchemaParams(3));
  }
  out += R"(],"scripts":[)";
  // Filler for the script bodies; with 500 scripts it adds 400,000 bytes to the reply.
  const std::string code(800, 'x');
  for (int i = 0; i < scripts; ++i) {
    if (i) out += ',';
    // The timestamps are null here, where functions and connectors carry text, so the decoder
    // meets both cases.
    out += fmt::format(R"({{"id":"sc-{}","name":"script_{}","description":"Script {}","script_code":"{}",)"
                       R"("language":"","config_data":{{"language":"javascript","timeout":30,"parameters":{}}},)"
                       R"("active":true,"created_at":null,"updated_at":null}})",
                       i, i, i, code, Params(2));
  }
  out += R"(],"api_connectors":[)";
  for (int i = 0; i < connectors; ++i) {
    if (i) out += ',';
    // The doubled braces around id leave {id} in the path, matching the entry in path_params. The
    // query parameters are passed as an argument because fmt does not scan arguments for
    // placeholders, so the braces in their default value need no doubling. One header value is a
    // number among text.
    out += fmt::format(
        R"({{"id":"api-{}","name":"api_{}","description":"Conector {}","base_url":"https://api{}.example",)"
        R"("auth_type":"bearer","auth_config":{{"token":"t"}},"headers":{{"Accept":"application/json","X-N":1}},)"
        R"("config_data":{{"method":"GET","path":"/v1/itens/{{id}}","body_type":"none","timeout":15,)"
        R"("query_params":{},"path_params":[{{"name":"id","type":"string","required":true}}]}},)"
        R"("active":true,"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"}})",
        i, i, i, i, R"([{"name":"q","type":"string","default_value":"${REGIAO}"}])");
  }
  out += R"(],"dictionaries":[)";
  // With the sizes used by Reply this part has the most items: 50 dictionaries of 200 tables give
  // 10,000 tables, and 8 columns in each make 80,000 column objects. Columns are joined first,
  // then tables, then the dictionary around them.
  for (int d = 0; d < dictionaries; ++d) {
    if (d) out += ',';
    std::string tabs;
    for (int t = 0; t < tables; ++t) {
      if (t) tabs += ',';
      std::string cols;
      for (int c = 0; c < 8; ++c) {
        if (c) cols += ',';
        cols += fmt::format(R"({{"name":"coluna_{}","type":"varchar","size":120,"nullable":true,)"
                            R"("description":"Campo coluna_{} da tabela","ai_generated":true,)"
                            R"("sample_values":["valor a","valor b","[REDACTED]"],"last_updated":"2026-01-02T03:04:05Z"}})",
                            c, c);
      }
      tabs += fmt::format(R"({{"table_name":"tabela_{}","description":"Tabela {} do sistema","columns":[{}],)"
                          R"("indexes":[{{"name":"pk_{}","columns":["coluna_0"],"is_unique":true,"is_primary":true,)"
                          R"("type":"btree"}}],"row_count":12345,"ai_generated":true,)"
                          R"("last_analyzed":"2026-01-02T03:04:05Z","user_modified":false}})",
                          t, t, cols, t);
    }
    // Dictionaries share data sources once d passes 19: dict-0, dict-20 and dict-40 all belong to
    // ds-0.
    out += fmt::format(R"({{"id":"dict-{}","datasource_id":"ds-{}","datasource_name":"Base {}","version":2,)"
                       R"("is_public":false,"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z",)"
                       R"("dictionary_data":{{"tables":[{}],"soft_delete":{{"enabled":false}},"functions":{{}}}}}})",
                       d, d % 20, d % 20, tabs);
  }
  // Appended as it stands and not through fmt::format, hence the single braces.
  out += R"(],"templates":[{"id":"t1","name":"T","version":1}],"roles":[{"id":"r1","name":"Admin"}],)"
         R"("timestamp":"2026-01-02T03:04:05Z"})";
  return out;
}

// Built on the first call and kept for the life of the process, so all benchmarks work on the same
// bytes. Call it before PeakDuring: a first call inside the measured function would count the
// building of the reply as part of the peak.
const std::string& Reply() {
  static const std::string reply = MakeReply(2'000, 500, 500, 50, 200);
  return reply;
}

// Peak heap growth while `fn` runs, above what was live before it.
template <class F>
std::int64_t PeakDuring(F&& fn) {
  // The counters cover the whole process, so allocations of other threads during fn are included.
  // If 50 MB are live, the total climbs to 80 MB and falls back to 55 MB, the result is 30 MB.
  const std::int64_t base = g_live.load();
  g_peak.store(base);
  fn();
  return g_peak.load() - base;
}

// Call this after the timing loop, when state.iterations() holds the number of completed rounds
// that the bytes per second are computed from. peak_x_json is the ratio to watch: a 60 MB peak on
// a 20 MB reply gives 3.
void SetCounters(benchmark::State& state, std::int64_t peak) {
  const double json = static_cast<double>(Reply().size());
  state.counters["json_MB"] = json / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_x_json"] = static_cast<double>(peak) / json;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Reply().size()));
}

// Parsing and converting the reply's bytes; nothing applied.
void BM_DecodeFullConfig(benchmark::State& state) {
  connector::log::SetStderrEnabled(false);
  const std::string& body = Reply();
  // The peak comes from one extra run outside the timed loop. The decoded result lives until the
  // lambda returns, so it is part of the peak.
  const std::int64_t peak = PeakDuring([&] {
    auto r = decodeFullConfig(body);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
  });
  // The result is destroyed at the end of each round, so the time includes freeing it.
  for (auto _ : state) {
    auto r = decodeFullConfig(body);
    benchmark::DoNotOptimize(r.ok());
  }
  SetCounters(state, peak);
}
BENCHMARK(BM_DecodeFullConfig)->Unit(benchmark::kMillisecond);

// What the agent does once the bytes have arrived: decoding, conversion and the swap under the
// lock (the previous configuration of the same size is freed after the lock).
void BM_DecodeAndApply(benchmark::State& state) {
  connector::log::SetStderrEnabled(false);
  const std::string& body = Reply();
  auto once = [&] {
    auto r = decodeFullConfig(body);
    if (r.ok()) connector::core::applyLoadedConfig(std::move(*r));
  };
  // Fills the store first, so that the measured runs replace a configuration instead of filling an
  // empty store. The old one is then already in PeakDuring's base, and the peak shows what the new
  // one needs on top.
  once();
  const std::int64_t peak = PeakDuring(once);
  for (auto _ : state) once();
  SetCounters(state, peak);
  // The library may call this function several times while it settles the iteration count; each
  // call starts from a reset store.
  connector::core::resetConfigForTests();
}
BENCHMARK(BM_DecodeAndApply)->Unit(benchmark::kMillisecond);

// The whole call against the fake backend: request, transfer, decoding, conversion, swap.
void BM_LoadConfigFromBackend(benchmark::State& state) {
  connector::log::SetStderrEnabled(false);
  connector::SetTimings(connector::Timings::ForTests());
  connector::testing::FakeBackend backend;
  backend.Reply("GET", "/api/connector/full-config", {200, Reply()});
  connector::core::setBackendURL(backend.BaseUrl());
  connector::core::ConnectorConfig id;
  id.ConnectorToken = "bc_bench";
  connector::core::resetIdentityForTests(id);
  // Keeps the test timings except for the load timeout, raised to 60 seconds for this large reply.
  // It has to be in place before the first load below.
  connector::Timings t = connector::Timings::ForTests();
  t.config_load_timeout = connector::Millis(60'000);
  connector::SetTimings(t);

  // Warm: the store holds a configuration of the same size, as in a refresh.
  if (auto r = connector::core::loadConfigFromBackend(); !r.ok()) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  // The fake backend is an object of this process, so what it allocates through operator new while
  // answering counts towards this peak as well.
  const std::int64_t peak = PeakDuring([] { (void)connector::core::loadConfigFromBackend(); });
  for (auto _ : state) {
    auto r = connector::core::loadConfigFromBackend();
    benchmark::DoNotOptimize(r.ok());
  }
  SetCounters(state, peak);
  connector::core::resetConfigForTests();
}
// Wall-clock time decides the iteration count and the rates, because waiting for the transfer
// would not appear in the CPU time of the benchmark's thread.
BENCHMARK(BM_LoadConfigFromBackend)->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison: only fetching the same reply from the fake backend over loopback.
void BM_FetchOnly(benchmark::State& state) {
  connector::log::SetStderrEnabled(false);
  connector::testing::FakeBackend backend;
  backend.Reply("GET", "/api/connector/full-config", {200, Reply()});
  // Built once outside the loop, so only the exchange itself is timed. Nothing is decoded, and the
  // gap to BM_LoadConfigFromBackend is roughly the cost of decoding and applying.
  connector::http::Request req{.method = "GET", .url = backend.BaseUrl() + "/api/connector/full-config"};
  for (auto _ : state) {
    auto r = connector::http::Do(req);
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_FetchOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison: only parsing the same bytes into a document tree (what a tree-based reader
// would need before converting anything).
void BM_ParseToValueOnly(benchmark::State& state) {
  const std::string& body = Reply();
  // The tree stays alive until the lambda ends, so the peak covers the complete document and can
  // be set against that of BM_DecodeFullConfig.
  const std::int64_t peak = PeakDuring([&] { auto r = connector::json::Parse(body); });
  for (auto _ : state) {
    auto r = connector::json::Parse(body);
    benchmark::DoNotOptimize(r.ok());
  }
  SetCounters(state, peak);
}
BENCHMARK(BM_ParseToValueOnly)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which leaves no place for common set-up; that is why silencing the log and
// setting timings happen inside the benchmark functions.
BENCHMARK_MAIN();
