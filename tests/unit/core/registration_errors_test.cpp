/*
 * Checks how a refusal from the backend turns into an Error and then into text for the user, and
 * how the function registry stores, replaces and drops handlers. The error tests pass a status and
 * body to erroDoRegistroNoBackend, then give its result or a hand-made Error to avisoDoRegistro.
 * The registry tests fill it with registerFunctions and call the handlers they look up. Translator
 * and registry outlive a single test, so the tests that change them reset them at the end.
 */
#include <gtest/gtest.h>

#include "connector/core/funcao_nome_em_uso.hpp"
#include "connector/core/function_registry.hpp"

namespace connector::core {
namespace {

TEST(RegistrationError, ReadsTheBackendRefusal) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool name_taken;
    const char* text;
  };
  // The sentinel needs both status 409 and the text code function_name_taken. The same code under
  // 500, a numeric code or a body that is not JSON falls back to the status plus the raw body.
  const Case cases[] = {
      {"conflict_name_taken", 409, R"({"code":"function_name_taken","message":"x"})", true, "function_name_taken"},
      {"conflict_other_code", 409, R"({"code":"other"})", false, R"(backend retornou status 409: {"code":"other"})"},
      {"conflict_code_not_text", 409, R"({"code":1})", false, R"(backend retornou status 409: {"code":1})"},
      {"conflict_not_json", 409, "conflict", false, "backend retornou status 409: conflict"},
      {"server_error_with_code", 500, R"({"code":"function_name_taken"})", false,
       R"(backend retornou status 500: {"code":"function_name_taken"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = erroDoRegistroNoBackend(c.status, c.body);
    EXPECT_EQ(e.Is(ErrFunctionNameTaken()), c.name_taken);
    EXPECT_EQ(e.Text(), c.text);
    // The status must survive on the sentinel too, not just in the fallback text.
    EXPECT_EQ(e.HttpStatus(), c.status);
  }
}

TEST(RegistrationError, UserTextTranslatesOnlyATakenName) {
  // Joining locale and key makes the result show that both arguments reached the translator.
  setTranslator([](const std::string& locale, const std::string& key) { return locale + "/" + key; });
  // The sentinel sits inside a wrapper with a prefix, so it has to be found through the wrapped
  // cause; the prefix does not reach the user.
  Error wrapped = Wrapf(ErrFunctionNameTaken(), "registrando: {}", ErrFunctionNameTaken());
  EXPECT_EQ(avisoDoRegistro("en-US", wrapped), "en-US/functions.name_taken");
  EXPECT_EQ(avisoDoRegistro("pt-BR", erroDoRegistroNoBackend(500, "x")), "backend retornou status 500: x");
  // Same text, other origin: not the sentinel.
  EXPECT_EQ(avisoDoRegistro("pt-BR", Error::Make("function_name_taken")), "function_name_taken");
  setTranslator(nullptr);
}

// Until the console's translations are in place (or when they lack the key), a taken name still
// reaches the user as a sentence, never as the bare key.
TEST(RegistrationError, ATakenNameReadsAsASentenceWithoutTranslations) {
  const std::string sentence =
      "Já existe outra função com este nome no grupo. Renomeie este item ou apague a função antiga no painel "
      "antes de registrar.";
  struct Case {
    const char* name;
    Translator translator;
  };
  const Case cases[] = {
      {"no_translator", nullptr},
      {"translator_returns_the_key", [](const std::string&, const std::string& key) { return key; }},
      {"translator_returns_nothing", [](const std::string&, const std::string&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setTranslator(c.translator);
    // An echoed key and an empty string count as missing translations, so even en-US gets the
    // built-in Portuguese sentence.
    EXPECT_EQ(avisoDoRegistro("en-US", ErrFunctionNameTaken()), sentence);
  }
  setTranslator(nullptr);
}

TEST(FunctionRegistry, RegisterReplacesLookupAndRemove) {
  // Starting from an empty registry keeps the counts below independent of tests that ran earlier.
  clearFunctionsForTests();
  registerFunctions();
  EXPECT_EQ(contarFuncoes(), 4u);
  registrarFuncao("get_daily_sales", [](const boost::json::object&) -> Result<boost::json::object> {
    return boost::json::object{{"later", true}};
  });
  EXPECT_EQ(contarFuncoes(), 4u);
  auto h = buscarFuncao("get_daily_sales");
  ASSERT_TRUE(h);
  EXPECT_TRUE((*h)({})->at("later").as_bool());
  // Lookup is case-sensitive.
  EXPECT_FALSE(buscarFuncao("GET_DAILY_SALES"));
  removerFuncao("get_daily_sales");
  // Removing an unknown name changes nothing: 4 entries less get_daily_sales leaves 3.
  removerFuncao("never_there");
  EXPECT_EQ(contarFuncoes(), 3u);
  // A handler may use the registry while it runs.
  registrarFuncao("reentrant", [](const boost::json::object&) -> Result<boost::json::object> {
    registrarFuncao("made_inside", [](const boost::json::object&) -> Result<boost::json::object> { return boost::json::object{}; });
    return boost::json::object{{"count", contarFuncoes()}};
  });
  // The 3 remaining entries plus reentrant and made_inside give 5, since the handler counts after
  // its own registration.
  EXPECT_EQ((*buscarFuncao("reentrant"))({})->at("count").as_uint64(), 5u);
  clearFunctionsForTests();
}

TEST(DemonstrationFunctions, ReplyShapes) {
  clearFunctionsForTests();
  registerFunctions();
  auto out = (*buscarFuncao("get_out_of_stock_products"))({});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->at("total").as_int64(), 2);
  EXPECT_EQ(out->at("produtos").as_array().size(), 2u);
  EXPECT_EQ(out->at("produtos").as_array()[1].as_object().at("nome").as_string(), "Amoxilina 875mg");
  auto sales = (*buscarFuncao("get_daily_sales"))({});
  ASSERT_TRUE(sales.ok());
  EXPECT_EQ(sales->at("total_vendas").as_string(), "R$ 8.547,32");
  std::string day(sales->at("data").as_string());
  std::string stamp(sales->at("timestamp").as_string());
  ASSERT_EQ(day.size(), 10u);
  EXPECT_EQ(stamp.substr(0, 10), day);  // same local date
  EXPECT_EQ(stamp.find('.'), std::string::npos);  // whole seconds
  clearFunctionsForTests();
}

}  // namespace
}  // namespace connector::core
