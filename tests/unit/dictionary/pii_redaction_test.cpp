// Redaction of sample values: the five patterns in their order, the secret column names, sample
// rows and sample lists, and the switch that turns it all off.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "connector/dictionary/pii_redaction.hpp"
#include "tests/support/test_env.hpp"

namespace connector::dictionary {
namespace {

namespace bj = boost::json;
using testing::ScopedEnv;

struct ValueCase {
  const char* name;
  const char* in;
  const char* want;
};

// Order decides the ambiguous inputs. Eleven bare digits match the CPF pattern before the phone
// pattern is tried, so "11987654321" becomes [cpf] although it could be a mobile number. Text
// outside a match stays: "(11) 98765-4321" keeps its opening parenthesis, and a spaced "+55 "
// survives, while the unbroken "+5511987654321" is replaced whole, plus sign included. Digits that
// touch letters are not matched.
const ValueCase kValues[] = {
    {"card_in_groups", "4111 1111 1111 1111", "[card]"},
    {"card_bare", "4111111111111111", "[card]"},
    {"card_hyphens_and_dots", "4111-1111.1111 1111", "[card]"},
    {"cnpj_punctuated", "12.345.678/0001-95", "[cnpj]"},
    {"cnpj_bare", "12345678000195", "[cnpj]"},
    {"cpf_punctuated", "123.456.789-09", "[cpf]"},
    {"cpf_bare", "12345678909", "[cpf]"},
    {"phone_area_and_mobile", "11 98765-4321", "[phone]"},
    {"phone_country_code_stays", "+55 11 98765-4321", "+55 [phone]"},
    {"phone_parenthesis_stays", "(11) 98765-4321", "([phone]"},
    {"phone_landline", "ligar (11) 3456-7890 hoje", "ligar ([phone] hoje"},
    {"mobile_bare_reads_as_cpf", "11987654321", "[cpf]"},
    // The international form phone numbers are most often stored in: plus sign, country code,
    // area code and number without a break.
    {"phone_international_mobile", "+5511987654321", "[phone]"},
    {"phone_international_landline", "tel: +551134567890.", "tel: [phone]."},
    {"eight_digits_unchanged", "1234-5678", "1234-5678"},
    {"postal_code_unchanged", "01310-100", "01310-100"},
    {"date_unchanged", "2024-01-15", "2024-01-15"},
    {"digits_inside_word_unchanged", "abc12345678909xyz", "abc12345678909xyz"},
    {"email_in_text", "contato: joao.silva@empresa.com.br, ok", "contato: [email], ok"},
    {"email_two_letter_ending", "a@b.io", "[email]"},
    {"two_kinds_in_one_text", "cpf 123.456.789-09 mail x@y.com", "cpf [cpf] mail [email]"},
    {"several_of_one_kind", "12345678909 e 98765432100", "[cpf] e [cpf]"},
    {"empty", "", ""},
    {"plain_text_unchanged", "Pedido entregue", "Pedido entregue"},
};

class RedactValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RedactValue, AppliesThePatternsInOrder) { EXPECT_EQ(redactPIIValue(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Pii, RedactValue, ::testing::ValuesIn(kValues), [](const auto& i) { return std::string(i.param.name); });

// The secret word may sit anywhere in the name, so "passwordless" counts as secret too. "key",
// "api" and "private" are too general alone and count just in combinations such as ApiKey or
// private_key, with or without the underscore in the case of the API key.
TEST(SecretColumns, NameContainsASecretWordInAnyCase) {
  for (const char* name : {"UserPassword", "api_token_id", "SENHA_HASH", "passwordless", "pwd", "client_secret",
                           "ApiKey", "API_KEY", "private_key_pem", "passwd"}) {
    EXPECT_TRUE(columnIsSecret(name)) << name;
  }
  for (const char* name : {"description", "pw", "email", "api", "key", "private"}) {
    EXPECT_FALSE(columnIsSecret(name)) << name;
  }
}

// The text must be a JSON array, one object per row; as_array throws on anything else.
datasources::RawTableInfo tableWithRows(const char* rows_json) {
  datasources::RawTableInfo t;
  t.TableName = "clientes";
  t.SampleRows = bj::parse(rows_json).as_array();
  return t;
}

TEST(RedactRows, SecretColumnsAndTextsRedactedOtherValuesKept) {
  // Unset for the test, since a "1" inherited from the environment would turn redaction off and
  // fail it. The variable is called off here and on in later tests, but the setting is the same.
  ScopedEnv off("CONNECTOR_PII_REDACTION_DISABLED", std::nullopt);
  // The column name is checked regardless of the value's type, so the number 42 under api_token
  // becomes text, while null stays null. In other columns just text is examined: the CPF stored as
  // a number in doc is kept, the punctuated one is replaced.
  std::vector<datasources::RawTableInfo> tables{tableWithRows(R"([
      {"api_token": 42, "senha": null, "doc": 12345678909, "email": "ana@x.com.br", "ativo": true, "nota": "ok"},
      {"api_token": "abc", "senha": "s3cr3t", "doc": "123.456.789-09", "email": null, "ativo": false, "nota": 1.5}])")};
  redactRawTableSamples(tables);
  EXPECT_EQ(*tables[0].SampleRows, bj::parse(R"([
      {"api_token": "[redacted]", "senha": null, "doc": 12345678909, "email": "[email]", "ativo": true, "nota": "ok"},
      {"api_token": "[redacted]", "senha": "[redacted]", "doc": "[cpf]", "email": null, "ativo": false, "nota": 1.5}])"));
}

// Arrays, maps and structs (ClickHouse Array/Map/Tuple, Databricks ARRAY/MAP/STRUCT) reach the
// rows as JSON lists and objects: the texts inside them, map keys included, are redacted like any
// other text, while numbers and booleans inside them stay as they are.
TEST(RedactRows, TextsInsideListsAndObjectsAreRedacted) {
  ScopedEnv on("CONNECTOR_PII_REDACTION_DISABLED", std::nullopt);
  // Covers a list in an object, a list in a list, and an address used as a map key; that key is
  // replaced while its value 3 stays.
  std::vector<datasources::RawTableInfo> tables{tableWithRows(R"([
      {"emails": ["ana@x.com.br", "plain", null, 12345678909],
       "contato": {"fone": "11 98765-4321", "doc": ["123.456.789-09"], "ativo": true},
       "visitas": {"bia@y.io": 3},
       "cartoes": [["4111 1111 1111 1111"]]}])")};
  redactRawTableSamples(tables);
  EXPECT_EQ(*tables[0].SampleRows, bj::parse(R"([
      {"emails": ["[email]", "plain", null, 12345678909],
       "contato": {"fone": "[phone]", "doc": ["[cpf]"], "ativo": true},
       "visitas": {"[email]": 3},
       "cartoes": [["[card]"]]}])"));
}

TEST(RedactRows, TheSwitchTurnsItOffOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool redacted;
  };
  // Near misses such as "true" and "yes" leave redaction on. Because "1" comes first and the value
  // changes within one process, an implementation that remembered its first reading would fail
  // from the second pass on.
  for (const Case& c : {Case{"1", false}, Case{"true", true}, Case{"yes", true}, Case{"0", true}, Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("CONNECTOR_PII_REDACTION_DISABLED", c.value);
    EXPECT_EQ(piiRedactionDisabled(), !c.redacted);
    std::vector<datasources::RawTableInfo> tables{tableWithRows(R"([{"password": 7, "email": "a@b.com"}])")};
    redactRawTableSamples(tables);
    // With the switch at "1" even the password column comes through, still as the number 7.
    const bj::value want = c.redacted ? bj::parse(R"([{"password": "[redacted]", "email": "[email]"}])")
                                      : bj::parse(R"([{"password": 7, "email": "a@b.com"}])");
    EXPECT_EQ(*tables[0].SampleRows, want);

    core::NullableList<std::string> samples{std::vector<std::string>{"a@b.com", "plain"}};
    // "contato" is not a secret name, so the patterns decide for each text and "plain" is left
    // alone.
    auto out = redactSamples("contato", samples);
    EXPECT_EQ(out, c.redacted ? core::NullableList<std::string>(std::vector<std::string>{"[email]", "plain"}) : samples);
  }
}

TEST(RedactSamples, SecretColumnAndEmptyLists) {
  ScopedEnv on("CONNECTOR_PII_REDACTION_DISABLED", std::nullopt);
  // In a secret column the blank sample is replaced as well, so the list keeps its length of three
  // but does not show which values were empty.
  auto secret = redactSamples("user_password", core::NullableList<std::string>(std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(secret, core::NullableList<std::string>(std::vector<std::string>{"[redacted]", "[redacted]", "[redacted]"}));
  // An empty list comes back as it was: a null list stays null, an empty one stays [].
  EXPECT_TRUE(redactSamples("senha", core::NullableList<std::string>()).IsNull());
  auto made = redactSamples("senha", core::NullableList<std::string>::Empty());
  EXPECT_FALSE(made.IsNull());
  EXPECT_TRUE(made.empty());
}

}  // namespace
}  // namespace connector::dictionary
