// The 64 globals of a JavaScript run: parameters, log, database, HTTP and function calls, the
// function library (called with the interpreter's standard conversion of arguments) and the
// wrappers that read JavaScript arrays and objects themselves.
#include <array>
#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "connector/scripting/detail/js_engine.hpp"
#include "connector/scripting/script_functions.hpp"

namespace connector::scripting::detail {

namespace {

using Args = JS::CallArgs;
using Body = bool (*)(JSContext*, Args&);

// A failure of the agent's own code inside a global ends the run with the engine's fault error;
// no C++ exception may cross SpiderMonkey's frames.
void Fault(JSContext* cx, const char* what) {
  // Returning false with no exception pending makes SpiderMonkey end the script in a way its catch
  // blocks cannot intercept. So the reason is kept in the run and any pending exception is
  // dropped.
  if (JsRun* run = CurrentJsRun()) {
    run->stop = StopReason::kFault;
    run->fault = what;
  }
  JS_ClearPendingException(cx);
}

// Turns a body into the plain function pointer SpiderMonkey calls. The body is a template
// argument, so each global gets its own instance and no state has to be carried along. A body
// returns false either with an exception pending, which the script can catch, or without one,
// which ends the run.
template <Body F>
bool Native(JSContext* cx, unsigned argc, JS::Value* vp) {
  Args args = JS::CallArgsFromVp(argc, vp);
  try {
    return F(cx, args);
  } catch (const std::exception& e) {
    Fault(cx, e.what());
  } catch (...) {
    Fault(cx, "unknown failure");
  }
  return false;
}

// Dereferenced unchecked: valid only while a script runs on this thread.
JsRun& Run() { return *CurrentJsRun(); }

// An explicit undefined or null counts as absent, just like an argument that was not passed.
bool Missing(const Args& args, unsigned i) { return i >= args.length() || args[i].isNullOrUndefined(); }

// Reads args[i] without checking the count, so callers test args.length() first. Conversion may
// run the script's own toString, and can therefore throw.
bool Text(JSContext* cx, const Args& args, unsigned i, std::string* out) {
  return TextForm(cx, args[i], out);
}

// An argument that was not passed becomes an empty Value, and the call still succeeds.
bool Exported(JSContext* cx, const Args& args, unsigned i, Value* out, RowIdentity* rows = nullptr) {
  if (i >= args.length()) {
    *out = Value();
    return true;
  }
  return ExportValue(cx, args[i], out, rows);
}

// Passing the RowIdentity that the export filled lets rows in the result come back as the script's
// own objects; without it they are built anew.
bool Return(JSContext* cx, Args& args, const Value& v, RowIdentity* rows = nullptr) {
  return ImportValue(cx, v, args.rval(), rows);
}

bool ReturnText(JSContext* cx, Args& args, std::string_view s) {
  JSString* str = NewString(cx, s);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// The rows of a list argument: a row list as it is, the rows of any other list, else none.
Value RowsOf(const Value& v) { return ConvertArgument(v, Param::kRows); }

// ---- library globals: arguments converted to the parameter types

bool LibraryArgument(JSContext* cx, const Args& args, unsigned i, Param p, Value* out) {
  // An absent argument becomes "" for text and 0 for numbers, so a script that passes null to a
  // text parameter does not get the word "null". The other parameter types export the value and
  // let ConvertArgument shape it.
  switch (p) {
    case Param::kText: {
      if (Missing(args, i)) {
        *out = Value::Text("");
        return true;
      }
      std::string s;
      if (!TextForm(cx, args[i], &s)) return false;
      *out = Value::Text(std::move(s));
      return true;
    }
    case Param::kInt:
    case Param::kFloat: {
      double d = 0;
      if (!Missing(args, i) && !JS::ToNumber(cx, args[i], &d)) return false;
      if (p == Param::kFloat) {
        *out = Value::Float(d);
        return true;
      }
      std::int64_t n = 0;
      // A cast of NaN or of a value outside int64 would be undefined, so NaN becomes 0 and the
      // rest is clamped to the nearest limit. The constant 9223372036854775807.0 rounds to 2^63 as
      // a double, hence >=. Within range the fraction is cut off: 2.9 gives 2 and -2.9 gives -2.
      if (std::isnan(d)) {
        n = 0;
      } else if (d >= 9223372036854775807.0) {
        n = std::numeric_limits<std::int64_t>::max();
      } else if (d <= -9223372036854775808.0) {
        n = std::numeric_limits<std::int64_t>::min();
      } else {
        n = static_cast<std::int64_t>(d);
      }
      *out = Value::Int(n);
      return true;
    }
    default: {
      Value v;
      if (!Missing(args, i) && !ExportValue(cx, args[i], &v)) return false;
      *out = ConvertArgument(v, p);
      return true;
    }
  }
}

// Pairs the name a script sees with the name under which the function library knows the same
// function.
struct LibraryGlobal {
  const char* js_name;
  const char* library_name;
};

// The position of a row is its index in Lib<I>() further down. A row put in the middle shifts the
// indexes after it and with them the order in which the globals are defined; a new row also needs
// a Lib entry of its own to become visible to scripts.
constexpr LibraryGlobal kLibraryGlobals[] = {
    {"Now", "Now"},           {"NowMS", "NowMS"},           {"NowISO", "NowISO"},
    {"ParseDate", "ParseDate"}, {"FormatDate", "FormatDate"}, {"DateAddDays", "DateAddDays"},
    {"DateAddMonths", "DateAddMonths"}, {"DateDiff", "DateDiff"}, {"Year", "Year"},
    {"Month", "Month"},       {"Day", "Day"},               {"to_float", "ToFloat"},
    {"to_int", "ToInt"},      {"to_str", "ToStr"},          {"to_bool", "ToBool"},
    {"from_json", "FromJSON"}, {"trim", "Trim"},            {"trim_left", "TrimLeft"},
    {"trim_right", "TrimRight"}, {"upper", "Upper"},        {"lower", "Lower"},
    {"contains", "Contains"}, {"starts_with", "StartsWith"}, {"ends_with", "EndsWith"},
    {"replace", "Replace"},   {"split", "Split"},           {"substring", "Substring"},
    {"pad_left", "PadLeft"},  {"pad_right", "PadRight"},    {"length", "Length"},
    {"match", "Match"},       {"len", "Len"},               {"abs", "Abs"},
    {"round", "Round"},       {"floor", "Floor"},           {"ceil", "Ceil"},
    {"min", "Min"},           {"max", "Max"},
};
constexpr std::size_t kLibraryGlobalCount = sizeof(kLibraryGlobals) / sizeof(kLibraryGlobals[0]);

// The lookup by name happens once, on first use; C++ guards the initialisation of the static, so
// worker threads may arrive together. The table is never freed and stays valid until the process
// ends. Its entries are dereferenced unchecked, so each library_name must be one that
// FindLibraryFunction resolves.
const LibraryFunction* LibraryFor(std::size_t i) {
  static const auto* table = [] {
    auto* t = new std::array<const LibraryFunction*, kLibraryGlobalCount>();
    for (std::size_t k = 0; k < kLibraryGlobalCount; ++k) (*t)[k] = FindLibraryFunction(kLibraryGlobals[k].library_name);
    return t;
  }();
  return (*table)[i];
}

// A library result too large to build becomes an error the script can catch.
bool RefusedOutput(JSContext* cx, const char* name) {
  // Has to be asked after the library call and before its result is handed to the script. True
  // means that an exception is now pending and the caller must return false.
  if (!lib::TakeOutputRefused()) return false;
  ThrowHostError(cx, fmt::format("{}: resultado grande demais (mais de {} MiB ou {} itens)", name,
                                 lib::kMaxOutputBytes >> 20, lib::kMaxOutputItems));
  return true;
}

// Passes exactly as many values as the function has parameters: surplus script arguments are
// ignored and absent ones get the defaults of LibraryArgument. Arguments are converted from left
// to right, and the first failure ends the call before the library is reached.
template <std::size_t I>
bool CallLibrary(JSContext* cx, Args& args) {
  const LibraryFunction* fn = LibraryFor(I);
  std::vector<Value> values(fn->params.size());
  for (std::size_t k = 0; k < fn->params.size(); ++k)
    if (!LibraryArgument(cx, args, static_cast<unsigned>(k), fn->params[k], &values[k])) return false;
  Value result = fn->call(values);
  if (RefusedOutput(cx, kLibraryGlobals[I].js_name)) return false;
  return Return(cx, args, result);
}

// ---- wrappers

bool GetParam(JSContext* cx, Args& args) {
  // Set first, so that each early success below gives undefined: no name passed, no parameters in
  // the run, or no parameter of that name.
  args.rval().setUndefined();
  if (args.length() == 0) return true;
  std::string name;
  if (!Text(cx, args, 0, &name)) return false;
  const boost::json::object* params = Run().params;
  if (!params) return true;
  auto it = params->find(name);
  if (it == params->end()) return true;
  return Return(cx, args, FromJson(it->value()));
}

enum class DbOp { kQuery, kQueryOne, kExec };

template <DbOp Op>
bool DbCall(JSContext* cx, Args& args) {
  const char* name = Op == DbOp::kQuery ? "DBQuery" : Op == DbOp::kQueryOne ? "DBQueryOne" : "DBExec";
  if (args.length() < 2) {
    ThrowTypeError(cx, fmt::format("{} requer pelo menos 2 argumentos: datasource, query", name));
    return false;
  }
  std::string ds, sql;
  if (!Text(cx, args, 0, &ds) || !Text(cx, args, 1, &sql)) return false;
  ValueList values;
  // Everything after the query is a bind value, in the order given: DBQuery(ds, sql, 7, "x")
  // passes two. An explicit undefined is exported as well and keeps its position.
  for (unsigned i = 2; i < args.length(); ++i) {
    Value v;
    if (!ExportValue(cx, args[i], &v)) return false;
    values.push_back(std::move(v));
  }
  const ScriptDBHelper& db = Run().db;
  // The branch is chosen at compile time because Exec yields a number while the other two yield a
  // host value to import. The number goes to the script as a double, which is exact up to 2^53.
  if constexpr (Op == DbOp::kExec) {
    auto n = db.Exec(ds, sql, values);
    if (!n.ok()) {
      ThrowHostError(cx, n.error().Text());
      return false;
    }
    args.rval().setNumber(static_cast<double>(*n));
    return true;
  } else {
    auto r = Op == DbOp::kQuery ? db.Query(ds, sql, values) : db.QueryOne(ds, sql, values);
    if (!r.ok()) {
      ThrowHostError(cx, r.error().Text());
      return false;
    }
    return Return(cx, args, *r);
  }
}

// The header object of HTTPGet and HTTPPost: each property of a row, its value in the default
// text form; anything else adds no headers.
bool HeadersFrom(JSContext* cx, const Args& args, unsigned i, ScriptHTTPHelper::Headers* out) {
  if (i >= args.length()) return true;
  Value v;
  if (!ExportValue(cx, args[i], &v)) return false;
  // A second argument of another kind, such as a string or an array, is ignored without an error.
  if (v.kind() != Kind::kRow) return true;
  for (const auto& [k, item] : v.AsRow()) out->emplace_back(k, DefaultText(item));
  return true;
}

// Calls the global JSON.stringify with `value`. Sets *found false when it is not a function.
bool Stringify(JSContext* cx, JS::HandleValue value, bool* found, JS::MutableHandleValue out) {
  *found = false;
  // JSON.stringify is looked up at the time of the call, so a replacement installed by the script
  // is used. A false return means that a property read or the call itself failed; true with *found
  // false means there was nothing to call, and out is left untouched.
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue json(cx), fn(cx);
  if (!JS_GetProperty(cx, global, "JSON", &json)) return false;
  if (!json.isObject()) return true;
  JS::RootedObject json_obj(cx, &json.toObject());
  if (!JS_GetProperty(cx, json_obj, "stringify", &fn)) return false;
  if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) return true;
  *found = true;
  return JS_CallFunctionValue(cx, json_obj, fn, JS::HandleValueArray(value), out);
}

bool HttpGet(JSContext* cx, Args& args) {
  if (args.length() < 1) {
    ThrowTypeError(cx, "HTTPGet requer pelo menos 1 argumento: url, [headers]");
    return false;
  }
  std::string url;
  if (!Text(cx, args, 0, &url)) return false;
  ScriptHTTPHelper::Headers headers;
  if (!HeadersFrom(cx, args, 1, &headers)) return false;
  // The run's deadline goes along with the request because the interrupt callback fires only while
  // script code executes, not while this thread waits inside C++.
  auto r = SharedHTTPHelper().GetWithHeaders(url, &headers, Run().slot->deadline());
  if (!r.ok()) {
    ThrowHostError(cx, r.error().Text());
    return false;
  }
  return ReturnText(cx, args, *r);
}

bool HttpPost(JSContext* cx, Args& args) {
  if (args.length() < 2) {
    ThrowTypeError(cx, "HTTPPost requer pelo menos 2 argumentos: url, data, [headers]");
    return false;
  }
  std::string url;
  if (!Text(cx, args, 0, &url)) return false;
  std::string body;
  // A string is sent as it stands, without quotes or escaping; anything else goes through
  // JSON.stringify, so {a: 1} is sent as {"a":1}.
  if (args[1].isString()) {
    if (!Text(cx, args, 1, &body)) return false;
  } else {
    bool found = false;
    JS::RootedValue text(cx);
    if (!Stringify(cx, args[1], &found, &text)) {
      // No pending exception means the run is being ended. Throwing an Error here would let the
      // script catch it and carry on, so the false is passed on as it is.
      if (!JS_IsExceptionPending(cx)) return false;  // the run was stopped
      // The script receives a new Error carrying the text of the original exception, not the
      // object that was thrown. Taking the text also clears the pending exception, which must
      // happen before the next throw.
      const std::string why = TakeExceptionText(cx, /*with_position=*/false);
      ThrowHostError(cx, why);
      return false;
    }
    if (!found) {
      ThrowTypeError(cx, "JSON.stringify não disponível");
      return false;
    }
    if (!TextForm(cx, text, &body)) return false;
  }
  ScriptHTTPHelper::Headers headers;
  if (!HeadersFrom(cx, args, 2, &headers)) return false;
  auto r = SharedHTTPHelper().PostWithHeaders(url, &headers, Value::Text(std::move(body)), Run().slot->deadline());
  if (!r.ok()) {
    ThrowHostError(cx, r.error().Text());
    return false;
  }
  return ReturnText(cx, args, *r);
}

bool CallFunctionGlobal(JSContext* cx, Args& args) {
  if (args.length() < 1) {
    ThrowTypeError(cx, "CallFunction requer pelo menos 1 argumento: name, [params]");
    return false;
  }
  std::string name;
  if (!Text(cx, args, 0, &name)) return false;
  boost::json::object params;
  if (args.length() >= 2) {
    Value v;
    if (!ExportValue(cx, args[1], &v)) return false;
    // Only an object gives parameters; with any other second argument the function is called with
    // an empty set.
    if (v.kind() == Kind::kRow) {
      auto j = ToJsonObject(v);
      if (!j.ok()) {
        ThrowHostError(cx, j.error().Text());
        return false;
      }
      params = std::move(*j);
    }
  }
  auto r = CallFunction(name, params, CurrentRunDepth());
  if (!r.ok()) {
    ThrowHostError(cx, r.error().Text());
    return false;
  }
  // Two levels of result: a failed call has thrown above, while a successful call that produced no
  // value gives null.
  if (!*r) {
    args.rval().setNull();
    return true;
  }
  return Return(cx, args, FromJson(boost::json::value(std::move(**r))));
}

// Serves both Log and console.log. Only the first argument is written, and a call without
// arguments writes nothing.
bool LogGlobal(JSContext* cx, Args& args) {
  args.rval().setUndefined();
  if (args.length() == 0) return true;
  std::string text;
  if (!Text(cx, args, 0, &text)) return false;
  ScriptLog("[JavaScript]", text);
  return true;
}

// Does not throw for a value that cannot be serialised: a cyclic object gives "{}", and so does a
// missing JSON.stringify. Without an argument the result is "null".
bool ToJsonGlobal(JSContext* cx, Args& args) {
  if (args.length() == 0) return ReturnText(cx, args, "null");
  bool found = false;
  JS::RootedValue out(cx);
  if (!Stringify(cx, args[0], &found, &out)) {
    if (!JS_IsExceptionPending(cx)) return false;  // the run was stopped
    JS_ClearPendingException(cx);
    return ReturnText(cx, args, "{}");
  }
  if (!found) return ReturnText(cx, args, "{}");
  // Handed over as stringify left it, so to_json(undefined) gives undefined and not a string.
  args.rval().set(out);
  return true;
}

bool JoinGlobal(JSContext* cx, Args& args) {
  if (args.length() < 2) return ReturnText(cx, args, "");
  Value list;
  std::string sep;
  if (!Exported(cx, args, 0, &list) || !Text(cx, args, 1, &sep)) return false;
  std::string joined;
  // A list of texts has its own join; other lists go through JoinAny. A value that is no list
  // leaves the text empty.
  if (list.IsTextList()) {
    joined = lib::Join(list, sep);
  } else if (list.kind() == Kind::kList) {
    joined = lib::JoinAny(list, sep);
  }
  if (RefusedOutput(cx, "join")) return false;
  return ReturnText(cx, args, joined);
}

// The row objects are remembered during export, so first(rows) gives the very object at rows[0]
// and a change to it shows in the script's array. An absent argument or a value that is no list
// gives null.
template <bool kFirst>
bool FirstLast(JSContext* cx, Args& args) {
  args.rval().setNull();
  if (args.length() == 0) return true;
  RowIdentity rows(cx);
  Value list;
  if (!Exported(cx, args, 0, &list, &rows)) return false;
  if (list.IsRowList()) return Return(cx, args, kFirst ? lib::FirstMap(list) : lib::LastMap(list), &rows);
  if (list.kind() == Kind::kList)
    return Return(cx, args, kFirst ? lib::First(ConvertArgument(list, Param::kList)) : lib::Last(ConvertArgument(list, Param::kList)), &rows);
  return true;
}

// The key decides how a list that is not a row list is read: without one its elements are added
// directly, as in sum([1, 2, 3]), and with one its rows are picked out first. A row list takes the
// keyed path even when the key is empty. Anything that is no list gives 0.
template <bool kAvg>
bool SumAvg(JSContext* cx, Args& args) {
  args.rval().setInt32(0);
  if (args.length() == 0) return true;
  Value list;
  std::string key;
  if (!Exported(cx, args, 0, &list)) return false;
  if (args.length() >= 2 && !Text(cx, args, 1, &key)) return false;
  double r = 0;
  if (list.IsRowList()) {
    r = kAvg ? lib::Avg(list, key) : lib::Sum(list, key);
  } else if (list.kind() == Kind::kList && key.empty()) {
    const Value any = ConvertArgument(list, Param::kList);
    r = kAvg ? lib::AvgSimple(any) : lib::SumSimple(any);
  } else if (list.kind() == Kind::kList) {
    const Value rows = RowsOf(list);
    r = kAvg ? lib::Avg(rows, key) : lib::Sum(rows, key);
  }
  args.rval().setNumber(r);
  return true;
}

// Unlike sum and avg it needs both arguments: without a key the result is 0 and the list is not
// read.
template <bool kMin>
bool MinMaxVal(JSContext* cx, Args& args) {
  args.rval().setInt32(0);
  if (args.length() < 2) return true;
  Value list;
  std::string key;
  if (!Exported(cx, args, 0, &list) || !Text(cx, args, 1, &key)) return false;
  const Value rows = RowsOf(list);
  args.rval().setNumber(kMin ? lib::MinVal(rows, key) : lib::MaxVal(rows, key));
  return true;
}

bool CountGlobal(JSContext* cx, Args& args) {
  args.rval().setInt32(0);
  // The number of arguments is tested, not their value, so count(rows, "x", undefined) does run
  // the comparison.
  if (args.length() < 3) return true;
  Value list, value;
  std::string key;
  if (!Exported(cx, args, 0, &list) || !Text(cx, args, 1, &key) || !Exported(cx, args, 2, &value)) return false;
  args.rval().setNumber(static_cast<double>(lib::Count(RowsOf(list), key, value)));
  return true;
}

// With fewer than two arguments the result is an empty object, so a script can still loop over its
// keys. Otherwise the groups hold the script's own row objects, through the RowIdentity shared by
// export and return.
bool GroupByGlobal(JSContext* cx, Args& args) {
  if (args.length() < 2) {
    JSObject* empty = JS_NewPlainObject(cx);
    if (!empty) return false;
    args.rval().setObject(*empty);
    return true;
  }
  RowIdentity rows(cx);
  Value list;
  std::string key;
  if (!Exported(cx, args, 0, &list, &rows) || !Text(cx, args, 1, &key)) return false;
  return Return(cx, args, lib::GroupBy(RowsOf(list), key), &rows);
}

bool SortByGlobal(JSContext* cx, Args& args) {
  if (args.length() == 0) {
    args.rval().setUndefined();
    return true;
  }
  // Without a key there is nothing to sort by, and the script gets back the same array it passed,
  // not a copy.
  if (args.length() == 1) {
    args.rval().set(args[0]);
    return true;
  }
  RowIdentity rows(cx);
  Value list;
  // The default holds only when the third argument is absent; an explicit undefined is converted
  // to the text "undefined" and passed on as the order.
  std::string key, order = "asc";
  if (!Exported(cx, args, 0, &list, &rows) || !Text(cx, args, 1, &key)) return false;
  if (args.length() >= 3 && !Text(cx, args, 2, &order)) return false;
  return Return(cx, args, lib::SortBy(RowsOf(list), key, order), &rows);
}

bool EmptyArray(JSContext* cx, Args& args) {
  // The raw pointer needs no root because it is stored in the return value before anything else
  // can allocate and trigger a collection.
  JSObject* a = JS::NewArrayObject(cx, 0);
  if (!a) return false;
  args.rval().setObject(*a);
  return true;
}

// All four arguments are required; with fewer the result is an empty array instead of the
// unfiltered list.
bool FilterGlobal(JSContext* cx, Args& args) {
  if (args.length() < 4) return EmptyArray(cx, args);
  RowIdentity rows(cx);
  Value list, value;
  std::string key, op;
  if (!Exported(cx, args, 0, &list, &rows) || !Text(cx, args, 1, &key) || !Text(cx, args, 2, &op) ||
      !Exported(cx, args, 3, &value))
    return false;
  return Return(cx, args, lib::Filter(RowsOf(list), key, op, value), &rows);
}

bool UniqueGlobal(JSContext* cx, Args& args) {
  if (args.length() == 0) return EmptyArray(cx, args);
  RowIdentity rows(cx);
  Value list;
  if (!Exported(cx, args, 0, &list, &rows)) return false;
  // Without a key only a list of mixed element type goes through UniqueSimple; any other value is
  // returned as it was exported.
  if (args.length() == 1) {
    if (list.kind() == Kind::kList && list.ElementsAre() == ListOf::kAny)
      return Return(cx, args, lib::UniqueSimple(list), &rows);
    return Return(cx, args, list, &rows);
  }
  std::string key;
  if (!Text(cx, args, 1, &key)) return false;
  return Return(cx, args, lib::Unique(RowsOf(list), key), &rows);
}

bool PluckGlobal(JSContext* cx, Args& args) {
  if (args.length() < 2) return EmptyArray(cx, args);
  Value list;
  std::string key;
  if (!Exported(cx, args, 0, &list) || !Text(cx, args, 1, &key)) return false;
  return Return(cx, args, lib::Pluck(RowsOf(list), key));
}

bool FindGlobal(JSContext* cx, Args& args) {
  // Stands for calls with too few arguments; with three arguments the result of lib::Find replaces
  // it.
  args.rval().setNull();
  if (args.length() < 3) return true;
  RowIdentity rows(cx);
  Value list, value;
  std::string key;
  if (!Exported(cx, args, 0, &list, &rows) || !Text(cx, args, 1, &key) || !Exported(cx, args, 2, &value)) return false;
  return Return(cx, args, lib::Find(RowsOf(list), key, value), &rows);
}

bool IndexOfGlobal(JSContext* cx, Args& args) {
  // The answer when arguments are missing, chosen so that it cannot be mistaken for the first
  // position, 0.
  args.rval().setInt32(-1);
  if (args.length() < 3) return true;
  Value list, value;
  std::string key;
  if (!Exported(cx, args, 0, &list) || !Text(cx, args, 1, &key) || !Exported(cx, args, 2, &value)) return false;
  args.rval().setNumber(static_cast<double>(lib::IndexOf(RowsOf(list), key, value)));
  return true;
}

// Always returns false: either the conversion of the message failed, or the Error with that
// message is now pending and a catch block in the script can handle it. The default text is used
// only when no argument is passed.
bool FailGlobal(JSContext* cx, Args& args) {
  std::string message = "erro no script";
  if (args.length() >= 1 && !Text(cx, args, 0, &message)) return false;
  ThrowHostError(cx, message);
  return false;
}

// The argument count only sets the function's length property as the script sees it. Calls may
// pass fewer or more, which is why the bodies check args.length() themselves.
struct GlobalFunction {
  const char* name;
  JSNative native;
  unsigned nargs;
  int library_index = -1;  // library globals take as many arguments as their function
};

// The 0 is a placeholder: the real count sits in the library's table, which is looked up at run
// time, so DefineAll reads it through library_index.
template <std::size_t I>
constexpr GlobalFunction Lib() {
  return {kLibraryGlobals[I].js_name, &Native<CallLibrary<I>>, 0, static_cast<int>(I)};
}

// The globals after `console`, in their order (library globals by their index in kLibraryGlobals).
const GlobalFunction kHostGlobals[] = {
    {"GetParam", &Native<GetParam>, 1},
    {"DBQuery", &Native<DbCall<DbOp::kQuery>>, 2},
    {"DBQueryOne", &Native<DbCall<DbOp::kQueryOne>>, 2},
    {"DBExec", &Native<DbCall<DbOp::kExec>>, 2},
    {"HTTPGet", &Native<HttpGet>, 1},
    {"HTTPPost", &Native<HttpPost>, 2},
    {"CallFunction", &Native<CallFunctionGlobal>, 1},
    {"Log", &Native<LogGlobal>, 1},
};

// Properties are enumerated in the order they are defined, so this order is visible to a script
// that lists its globals. The 38 library functions and 17 wrappers here, the 8 host globals and
// console make up the 64.
const GlobalFunction kLibraryAndWrappers[] = {
    Lib<0>(), Lib<1>(), Lib<2>(), Lib<3>(), Lib<4>(), Lib<5>(), Lib<6>(), Lib<7>(), Lib<8>(), Lib<9>(), Lib<10>(),
    Lib<11>(), Lib<12>(), Lib<13>(), Lib<14>(),
    {"to_json", &Native<ToJsonGlobal>, 1},
    Lib<15>(), Lib<16>(), Lib<17>(), Lib<18>(), Lib<19>(), Lib<20>(), Lib<21>(), Lib<22>(), Lib<23>(), Lib<24>(),
    Lib<25>(),
    {"join", &Native<JoinGlobal>, 2},
    Lib<26>(), Lib<27>(), Lib<28>(), Lib<29>(), Lib<30>(), Lib<31>(),
    {"first", &Native<FirstLast<true>>, 1},
    {"last", &Native<FirstLast<false>>, 1},
    {"sum", &Native<SumAvg<false>>, 2},
    {"avg", &Native<SumAvg<true>>, 2},
    {"min_val", &Native<MinMaxVal<true>>, 2},
    {"max_val", &Native<MinMaxVal<false>>, 2},
    {"count", &Native<CountGlobal>, 3},
    {"group_by", &Native<GroupByGlobal>, 2},
    {"sort_by", &Native<SortByGlobal>, 3},
    {"filter", &Native<FilterGlobal>, 4},
    {"unique", &Native<UniqueGlobal>, 2},
    {"pluck", &Native<PluckGlobal>, 2},
    {"find", &Native<FindGlobal>, 3},
    {"index_of", &Native<IndexOfGlobal>, 3},
    Lib<32>(), Lib<33>(), Lib<34>(), Lib<35>(), Lib<36>(), Lib<37>(),
    {"Fail", &Native<FailGlobal>, 1},
};

// Stops the build when a row is added to or removed from kLibraryGlobals, as a reminder to adjust
// the Lib<I>() entries; it does not check that each index is listed.
static_assert(kLibraryGlobalCount == 38);

// Stops at the first failure and leaves the functions defined so far in place, so after false the
// object must not be used for a run.
bool DefineAll(JSContext* cx, JS::HandleObject obj, const GlobalFunction* fns, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned nargs = fns[i].library_index >= 0
                               ? static_cast<unsigned>(LibraryFor(static_cast<std::size_t>(fns[i].library_index))->params.size())
                               : fns[i].nargs;
    if (!JS_DefineFunction(cx, obj, fns[i].name, fns[i].native, nargs, JSPROP_ENUMERATE)) return false;
  }
  return true;
}

}  // namespace

bool DefineScriptGlobals(JSContext* cx, JS::HandleObject global) {
  if (!DefineAll(cx, global, kHostGlobals, std::size(kHostGlobals))) return false;
  // Rooted because the definitions that follow allocate and may start a collection, which could
  // otherwise free or move the new object before the global refers to it.
  JS::RootedObject console(cx, JS_NewPlainObject(cx));
  if (!console) return false;
  if (!JS_DefineFunction(cx, console, "log", &Native<LogGlobal>, 1, JSPROP_ENUMERATE)) return false;
  if (!JS_DefineProperty(cx, global, "console", console, JSPROP_ENUMERATE)) return false;
  return DefineAll(cx, global, kLibraryAndWrappers, std::size(kLibraryAndWrappers));
}

}  // namespace connector::scripting::detail
