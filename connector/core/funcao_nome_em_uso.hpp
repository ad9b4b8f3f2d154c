#pragma once
// A registration that the backend refused, and the text the console shows for it.
#include <functional>
#include <string>
#include <string_view>

#include "connector/support/error.hpp"

namespace connector::core {

/// The backend refused a registration because another function of the group has the name.
/// Test with err.Is(ErrFunctionNameTaken()), also when wrapped.
const Error& ErrFunctionNameTaken();

/// The error for a registration answered with a status other than 200/201: ErrFunctionNameTaken
/// for 409 with {"code": "function_name_taken"}, else "backend retornou status %d: %s".
/// The status is attached to the error.
Error erroDoRegistroNoBackend(int status, std::string_view body);

/// Translation lookup of the console (locale, key) -> text; set by the console at start-up.
using Translator = std::function<std::string(const std::string& locale, const std::string& key)>;
void setTranslator(Translator t);

/// The text to show a console user for a registration error: the translation of
/// "functions.name_taken" in `locale` for a taken name (the default locale's sentence when no
/// translation is at hand), else the error's own text.
std::string avisoDoRegistro(const std::string& locale, const Error& err);

}  // namespace connector::core
