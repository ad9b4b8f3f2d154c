/*
 * Turns a refused registration into an Error and that error into text for the console user.
 * erroDoRegistroNoBackend singles out the taken name, and avisoDoRegistro later recognises it with
 * Is and asks the translator set through setTranslator.
 */
#include "connector/core/funcao_nome_em_uso.hpp"

#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace connector::core {
namespace {

constexpr const char* kNameTakenFallback =
    "Já existe outra função com este nome no grupo. Renomeie este item ou apague a função antiga no painel antes "
    "de registrar.";

std::mutex translator_mu;
// Allocated once and never freed, so it stays usable while other static objects are destroyed at
// exit. Hold translator_mu around each use.
Translator& translator() {
  static Translator* t = new Translator();
  return *t;
}

}  // namespace

const Error& ErrFunctionNameTaken() {
  static const Error* e = new Error(Error::Make(Errc::kInvalidInput, "function_name_taken"));
  return *e;
}

Error erroDoRegistroNoBackend(int status, std::string_view body) {
  if (status == 409) {
    boost::system::error_code ec;
    // The error_code overload reports malformed JSON without throwing; such a body ends in the
    // generic error below.
    boost::json::value v = boost::json::parse(body, ec);
    if (!ec) {
      if (const auto* obj = v.if_object()) {
        const auto* code = obj->if_contains("code");
        if (code != nullptr && code->is_string() && code->get_string() == ErrFunctionNameTaken().Text())
          return ErrFunctionNameTaken().WithStatus(status);
      }
    }
  }
  return Error::Make(fmt::format("backend retornou status {}: {}", status, body)).WithStatus(status);
}

void setTranslator(Translator t) {
  std::lock_guard lock(translator_mu);
  translator() = std::move(t);
}

std::string avisoDoRegistro(const std::string& locale, const Error& err) {
  if (!err.Is(ErrFunctionNameTaken())) return err.Text();
  Translator t;
  {
    std::lock_guard lock(translator_mu);
    // Copied so that the callback runs without the lock and may itself call setTranslator.
    t = translator();
  }
  const std::string key = "functions.name_taken";
  // Calling an empty std::function throws, hence the test for a translator not yet set.
  std::string text = t ? t(locale, key) : std::string();
  // Without a translation for the key the user still gets a sentence, in the default locale.
  if (text.empty() || text == key) text = kNameTakenFallback;
  return text;
}

}  // namespace connector::core
