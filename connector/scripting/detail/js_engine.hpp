#pragma once
// Inside the JavaScript engine (SpiderMonkey 102). Only the engine's own .cpp files include this:
// it pulls in the SpiderMonkey headers.
//
// Threads: a pool of worker threads, each owning one JSContext (SpiderMonkey allows one per OS
// thread) for its whole life. A worker prepares a fresh global (realm) while it waits, runs one
// script in it, drops it and prepares the next. A watchdog thread asks busy workers for an
// interrupt every few milliseconds; the interrupt callback ends a run at its deadline or when its
// memory passes the limit. Everything a run touches (its context, globals and values) is used by
// its worker thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/json/object.hpp>

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <js/WeakMap.h>

#include "connector/scripting/script_engine.hpp"
#include "connector/scripting/script_engine_javascript.hpp"
#include "connector/scripting/script_host.hpp"
#include "connector/scripting/script_value.hpp"
#include "connector/support/timings.hpp"

namespace connector::scripting::detail {

using JsEngineSettings = JavaScriptSettings;
const JsEngineSettings& JsSettings();

/// One script run handed to the pool.
struct JsJob {
  std::string code;
  boost::json::object params;
  RunSlotPtr slot;
  std::int64_t timeout_seconds = 0;  // as the script states it (for the time-out text)
};

/// Queues a run; a free worker takes it (a new worker starts when none is free and the pool may
/// grow).
void SubmitJsJob(JsJob job);
/// Starts the warm workers unless they run already (does not wait for them).
void WarmUpJsPool();



enum class StopReason { kNone, kDeadline, kMemory, kFault, kShutdown };

/// The run in progress on this worker thread.
struct JsRun {
  const boost::json::object* params = nullptr;
  RunSlot* slot = nullptr;
  ScriptDBHelper db;
  StopReason stop = StopReason::kNone;
  std::string fault;                       // what failed, for kFault
  JS::PersistentRootedObject* marks = nullptr;  // array -> kind of host list it came from
  std::int64_t start_rss = 0;              // resident bytes when the run began
  std::int64_t last_rss = 0;               // resident bytes at the last memory check
  std::int64_t zone_baseline = 0;          // bytes of the shared zone that earlier runs left
};

/// The run of this thread, or null between runs.
JsRun* CurrentJsRun();

// ---- values (js_values.cpp) -------------------------------------------------------------------

/// Rows of a list argument exported in one call, remembered so that rows a library function
/// returns come back as the very objects the script passed.
struct RowIdentity {
  explicit RowIdentity(JSContext* cx) : objects(cx) {}
  std::unordered_map<const Row*, std::size_t> index;
  JS::RootedVector<JSObject*> objects;
};

/// JavaScript value to host value. False when the conversion failed: an exception is pending
/// (a getter threw, the value is cyclic or too deep) or the run was stopped.
bool ExportValue(JSContext* cx, JS::HandleValue v, Value* out, RowIdentity* rows = nullptr);
/// Host value to JavaScript value. False on failure (out of memory, or the run was stopped).
bool ImportValue(JSContext* cx, const Value& v, JS::MutableHandleValue out, RowIdentity* rows = nullptr);
/// ECMAScript ToString of a value, as UTF-8. False when it threw or the run was stopped.
bool TextForm(JSContext* cx, JS::HandleValue v, std::string* out);
/// UTF-8 of a string.
bool StringToUtf8(JSContext* cx, JSString* s, std::string* out);
/// A string from UTF-8 (bytes that are not UTF-8 become U+FFFD).
JSString* NewString(JSContext* cx, std::string_view utf8);
/// Builds the "name: message at <eval>:line:column" text of the pending exception (without the
/// position when `with_position` is false) and clears it.
std::string TakeExceptionText(JSContext* cx, bool with_position = true);

/// Throws a TypeError with the message (the script can catch it).
void ThrowTypeError(JSContext* cx, const std::string& message);
/// Throws an Error with the message: how host failures reach the script.
void ThrowHostError(JSContext* cx, const std::string& message);

/// Marks an array made from a host list with the list's element type (so it goes back as the same
/// kind of list).
bool MarkList(JSContext* cx, JS::HandleObject array, const Value& list);

// ---- globals (js_globals.cpp) ------------------------------------------------------------------

/// Defines the 64 globals of a run on a fresh global object.
bool DefineScriptGlobals(JSContext* cx, JS::HandleObject global);

}  // namespace connector::scripting::detail
