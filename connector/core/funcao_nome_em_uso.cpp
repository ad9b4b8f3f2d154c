#include "connector/core/funcao_nome_em_uso.hpp"

#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace connector::core {
namespace {

std::mutex translator_mu;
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
    t = translator();
  }
  const std::string key = "functions.name_taken";
  return t ? t(locale, key) : key;
}

}  // namespace connector::core
