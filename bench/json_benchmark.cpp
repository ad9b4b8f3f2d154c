// Writing query results and parsing large documents with the Go-compatible JSON layer.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "connector/support/json.hpp"

namespace {

namespace bj = boost::json;

// A query result as the drivers hand it over: rows of ten columns, ints, doubles and texts.
bj::value MakeRows(std::int64_t rows) {
  bj::array data;
  // Reserving up front means the array never reallocates while the rows are pushed.
  data.reserve(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) {
    bj::object row;
    row["id"] = i;
    row["customer_name"] = "Cliente número " + std::to_string(i);
    row["amount"] = static_cast<double>(i) * 1.37 + 0.01;
    row["quantity"] = i % 97;
    // Rows 0, 3, 6 and so on take the plain text; the others carry <, > and &, which Go's
    // encoding/json escapes by default.
    row["status"] = i % 3 == 0 ? "paid" : "open <pending> & due";
    // The + 3 keeps the divisor above zero: row 0 gives 1/3, a fraction with no short decimal
    // form.
    row["ratio"] = 1.0 / static_cast<double>(i + 3);
    row["created_at"] = "2026-01-02T03:04:05Z";
    // Null at rows 0, 5, 10 and so on; the other rows have quotes that must be escaped and
    // multi-byte UTF-8 letters.
    row["notes"] = i % 5 == 0 ? bj::value(nullptr) : bj::value("linha com \"aspas\" e acentuação");
    // Go's encoding/json switches to exponent form at 1e21. Row 0 sits exactly on that limit and
    // later rows lie above it.
    row["big"] = 1e21 + static_cast<double>(i) * 1e15;
    row["active"] = i % 2 == 0;
    data.push_back(std::move(row));
  }
  bj::object result;
  result["data"] = std::move(data);
  result["total"] = rows;
  result["timestamp"] = "2026-01-02T03:04:05-03:00";
  return result;
}

// Shared body of the two writers below, which differ only in sort_keys. The rows are built before
// the loop, so building them is not timed.
void WriteRows(benchmark::State& state, bool sort_keys) {
  const auto rows = MakeRows(state.range(0));
  std::string out;
  for (auto _ : state) {
    // Emptying the string each round leaves one document in it, so out.size() after the loop is
    // the byte count of a single iteration.
    out.clear();
    auto r = connector::json::Append(out, rows, {.sort_keys = sort_keys});
    benchmark::DoNotOptimize(r.ok());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_WriteRowsSorted(benchmark::State& state) { WriteRows(state, true); }
void BM_WriteRowsRecordOrder(benchmark::State& state) { WriteRows(state, false); }
BENCHMARK(BM_WriteRowsSorted)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRowsRecordOrder)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Boost's own serializer, for comparison (it does not write Go's forms).
void BM_BoostSerializeRows(benchmark::State& state) {
  const auto rows = MakeRows(state.range(0));
  // Each iteration returns a new string, so its allocation is timed too, whereas WriteRows reuses
  // one buffer.
  for (auto _ : state) benchmark::DoNotOptimize(bj::serialize(rows));
}
BENCHMARK(BM_BoostSerializeRows)->Arg(10'000)->Unit(benchmark::kMillisecond);

// About 30 MB of JSON text.
const std::string& Document30MB() {
  // Built once, on the first call, then shared by the benchmarks that need it; they call this
  // before their timed loops. 113'500 rows at roughly 264 bytes each come to about 30 MB.
  static const std::string doc = [] {
    std::string text;
    auto r = connector::json::Append(text, MakeRows(113'500), {.sort_keys = false});
    (void)r;
    return text;
  }();
  return doc;
}

void BM_Parse30MB(benchmark::State& state) {
  const std::string& doc = Document30MB();
  for (auto _ : state) {
    // The result dies at the end of each iteration, so freeing it counts in the time.
    auto v = connector::json::Parse(doc);
    benchmark::DoNotOptimize(v.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_Parse30MB)->Unit(benchmark::kMillisecond);

void BM_BoostParse30MB(benchmark::State& state) {
  const std::string& doc = Document30MB();
  for (auto _ : state) {
    boost::system::error_code ec;
    // Passing ec selects the overload that reports a parse error through it instead of throwing.
    auto v = bj::parse(doc, ec);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_BoostParse30MB)->Unit(benchmark::kMillisecond);

// Writing the parsed 30 MB document back.
void BM_Write30MB(benchmark::State& state) {
  // Parsed once outside the loop, so only the writing is timed.
  auto parsed = connector::json::Parse(Document30MB());
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto r = connector::json::Append(out, parsed.value(), {.sort_keys = false});
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_Write30MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
