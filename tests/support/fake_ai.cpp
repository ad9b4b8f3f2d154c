/*
 * Plays the AI service on the fake backend, answering description requests in a way the test
 * chooses. The handler numbers and records a call, wakes waiting tests, stays blocked while a hold
 * applies, and then picks the kind of reply. Test threads steer and inspect it through a State
 * guarded by one mutex. Handler and FakeAI share ownership of that State, so a request still
 * running when the FakeAI is destroyed has valid memory to use.
 */
#include "tests/support/fake_ai.hpp"

#include <boost/json.hpp>

namespace connector::testing {
namespace {

namespace bj = boost::json;

// Gives a string without its quotes and any other value as JSON text, so the number 12 becomes
// "12".
std::string textOf(const bj::value& v) {
  if (const bj::string* s = v.if_string()) return std::string(s->data(), s->size());
  return bj::serialize(v);
}

// Gives an empty list for a body that is not usable JSON, so the call still adds a batch and
// batches stay in step with call numbers. A table object without a string name adds an empty name;
// an entry that is not an object is skipped.
std::vector<std::string> tableNames(const std::string& body) {
  std::vector<std::string> out;
  bj::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec || !v.is_object()) return out;
  const bj::value* tables = v.as_object().if_contains("tables");
  if (!tables || !tables->is_array()) return out;
  for (const auto& t : tables->as_array()) {
    if (!t.is_object()) continue;
    const bj::value* name = t.as_object().if_contains("table_name");
    out.push_back(name && name->is_string() ? std::string(name->as_string()) : std::string());
  }
  return out;
}

}  // namespace

// Describes exactly the tables and columns of the request, copying type, size, nullability and row
// count or filling in defaults. A body that does not parse, or has no table list, gives an empty
// "tables" list instead of an error.
std::string FakeAI::ValidReply(const std::string& request_body) {
  bj::error_code ec;
  bj::value req = bj::parse(request_body, ec);
  bj::array out;
  if (!ec && req.is_object()) {
    const bj::value* tables = req.as_object().if_contains("tables");
    if (tables && tables->is_array()) {
      for (const auto& tv : tables->as_array()) {
        if (!tv.is_object()) continue;
        const bj::object& t = tv.as_object();
        const std::string name = t.contains("table_name") ? textOf(t.at("table_name")) : "";
        bj::array columns;
        if (const bj::value* cols = t.if_contains("columns"); cols && cols->is_array()) {
          for (const auto& cv : cols->as_array()) {
            if (!cv.is_object()) continue;
            const bj::object& c = cv.as_object();
            const std::string col = c.contains("name") ? textOf(c.at("name")) : "";
            bj::array samples;
            // Takes this column's value from each sample row and leaves out nulls and missing
            // ones: for id, the rows 1, null and 3 give ["1","3"].
            if (const bj::value* rows = t.if_contains("sample_rows"); rows && rows->is_array()) {
              for (const auto& row : rows->as_array()) {
                if (!row.is_object()) continue;
                const bj::value* sv = row.as_object().if_contains(col);
                if (sv && !sv->is_null()) samples.emplace_back(textOf(*sv));
              }
            }
            columns.push_back(bj::object{{"name", col},
                                         {"type", c.contains("type") ? c.at("type") : bj::value("")},
                                         {"size", c.contains("size") ? c.at("size") : bj::value(0)},
                                         {"nullable", c.contains("nullable") ? c.at("nullable") : bj::value(false)},
                                         {"description", "IA: " + col},
                                         {"ai_generated", true},
                                         {"sample_values", std::move(samples)}});
          }
        }
        out.push_back(bj::object{{"table_name", name},
                                 {"description", "IA: " + name},
                                 {"columns", std::move(columns)},
                                 {"row_count", t.contains("row_count") ? t.at("row_count") : bj::value(0)},
                                 {"ai_generated", true}});
      }
    }
  }
  return bj::serialize(bj::object{{"tables", std::move(out)}});
}

FakeAI::FakeAI(FakeBackend& backend) : state_(std::make_shared<State>()) {
  // Captures the shared pointer and not this, because the backend may keep the handler for longer
  // than the FakeAI lives.
  backend.Handle("POST", kPath, [state = state_](const RecordedRequest& r) -> FakeReply {
    AIReply mode;
    std::chrono::milliseconds delay;
    {
      std::unique_lock lock(state->mu);
      // Calls count from 1, the numbering that OnCall and ReleaseCall use.
      const int n = ++state->calls;
      // Recorded before the wait below, so WaitForCalls and Batches see a call that is still held.
      state->batches.push_back(tableNames(r.body));
      state->bodies.push_back(r.body);
      state->cv.notify_all();
      // A held call waits for Release (bounded, so a forgotten hold cannot hang the fake).
      state->cv.wait_for(lock, std::chrono::seconds(30),
                         [&] { return !state->holding || state->closing || state->released.count(n) > 0; });
      // Looked up after the wait, so a test can hold a call, choose its reply with OnCall and then
      // release it. A choice for this call number wins over the general one.
      auto it = state->per_call.find(n);
      mode = it != state->per_call.end() ? it->second : state->always;
      delay = state->slow_delay;
    }
    // The mutex is free from here on, so building a reply does not block other calls or the test.
    switch (mode) {
      // Pairs a success status with JSON cut off midway, so the caller has to notice the fault
      // while parsing.
      case AIReply::kMalformed: return FakeReply{200, R"({"tables": [{"table_name": )"};
      case AIReply::kFailing: return FakeReply{500, "AI indisponível"};
      case AIReply::kSlow: {
        // The delay is handed to the backend with the reply; the handler itself does not sleep.
        FakeReply reply{200, ValidReply(r.body)};
        reply.delay = delay;
        return reply;
      }
      case AIReply::kValid: break;
    }
    return FakeReply{200, ValidReply(r.body)};
  });
}

// Wakes held calls so that they finish at once rather than wait out their 30 seconds.
FakeAI::~FakeAI() {
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  state_->cv.notify_all();
}

void FakeAI::Always(AIReply r) {
  std::lock_guard lock(state_->mu);
  state_->always = r;
}

// The choice is not used up, but numbers are not reused, so it affects at most one call. It must
// be set before that call passes its hold.
void FakeAI::OnCall(int n, AIReply r) {
  std::lock_guard lock(state_->mu);
  state_->per_call[n] = r;
}

void FakeAI::SetSlowDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(state_->mu);
  state_->slow_delay = d;
}

void FakeAI::Hold() {
  std::lock_guard lock(state_->mu);
  state_->holding = true;
}

// Ends the hold for waiting calls and for later ones, until Hold is called again.
void FakeAI::Release() {
  std::lock_guard lock(state_->mu);
  state_->holding = false;
  state_->cv.notify_all();
}

// Lets one call through while the others stay held. The number is remembered, so it can be
// released before the call arrives.
void FakeAI::ReleaseCall(int n) {
  std::lock_guard lock(state_->mu);
  state_->released.insert(n);
  state_->cv.notify_all();
}

int FakeAI::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

// Returns at once if n calls have already arrived, and false on time-out. Held calls count, as
// they are numbered before they wait.
bool FakeAI::WaitForCalls(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->calls >= n; });
}

// Returns a copy, so the test can read it while calls go on. Call n is at index n - 1, here and in
// Bodies.
std::vector<std::vector<std::string>> FakeAI::Batches() const {
  std::lock_guard lock(state_->mu);
  return state_->batches;
}

std::vector<std::string> FakeAI::Bodies() const {
  std::lock_guard lock(state_->mu);
  return state_->bodies;
}

}  // namespace connector::testing
