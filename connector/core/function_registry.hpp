#pragma once
// The function registry: name -> handler, for every function the backend may call. Handlers run
// without the registry's lock held, so a handler may itself register, remove or look up names.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "connector/support/error.hpp"

namespace connector::core {

/// Arguments in, result object out. Numbers in the arguments are doubles (as the backend's JSON
/// decodes into the handler's map). A returned error makes the result ignored.
using FunctionHandler = std::function<Result<boost::json::object>(const boost::json::object& args)>;
using HandlerPtr = std::shared_ptr<const FunctionHandler>;

void registrarFuncao(const std::string& name, FunctionHandler handler);
void removerFuncao(const std::string& name);
/// The handler registered under `name`, or null.
HandlerPtr buscarFuncao(const std::string& name);
std::size_t contarFuncoes();

/// Registers the four demonstration functions and logs the registry's count.
void registerFunctions();

/// Empties the registry (tests).
void clearFunctionsForTests();

}  // namespace connector::core
