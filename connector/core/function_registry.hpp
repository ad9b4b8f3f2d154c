#pragma once
// The function registry: name -> handler, for every function the backend may call. Handlers run
// without the registry's lock held, so a handler may itself register, remove or look up names.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "connector/support/error.hpp"

namespace connector::core {

/// Arguments in, result object out. Numbers in the arguments are doubles (as the backend's JSON
/// decodes into the handler's map). A returned error makes the result ignored.
using FunctionHandler = std::function<Result<boost::json::object>(const boost::json::object& args)>;
using HandlerPtr = std::shared_ptr<const FunctionHandler>;
/// The same call with its result object written as JSON text (a map: keys in byte order, the
/// text json::Append writes for the handler's object) onto the end of `out`, without building the
/// object first: the link writes the reply with it. On an error `out` may end with part of the
/// text (the caller cuts it).
using FunctionWriter = std::function<Result<void>(const boost::json::object& args, std::string& out)>;

/// Calls that share a limited resource (the connections of one data source) run in a lane of their
/// own on the backend link: at most `width` at once, the rest queued without holding a thread, and
/// a call queued for Timings::db_pool_wait_timeout runs outside the lane (where its wait for a
/// connection has run out). An empty key: the link's common pool.
struct FunctionLane {
  std::string key;
  std::size_t width = 0;
};

/// `writer`, when given, is what the link calls in place of the handler. `owner` names the
/// configured item the entry serves (functionOwner); empty for entries of no item.
void registrarFuncao(const std::string& name, FunctionHandler handler, FunctionLane lane = {},
                     FunctionWriter writer = {}, std::string owner = {});
void removerFuncao(const std::string& name);
/// Removes the entry under `name` only when it was registered for `owner`: an item being deleted
/// leaves the entry of another item (of any kind) that carries the same name.
void removerFuncao(const std::string& name, const std::string& owner);
/// The owner of a configured item's entry: its kind ("query_function", "script",
/// "api_connector") and its ID.
std::string functionOwner(std::string_view kind, std::string_view id);
/// The handler registered under `name`, or null.
HandlerPtr buscarFuncao(const std::string& name);
/// The same with the lane it was registered with.
struct FoundFunction {
  HandlerPtr handler;
  FunctionLane lane;
  std::shared_ptr<const FunctionWriter> writer;  // null when it has none
};
FoundFunction lookupFunction(const std::string& name);
std::size_t contarFuncoes();

/// Registers the four demonstration functions and logs the registry's count.
void registerFunctions();

/// Empties the registry (tests).
void clearFunctionsForTests();

}  // namespace connector::core
