// The Firebird driver's settings and text handling, without a server: plug-in order, character
// set, the attachment's settings and address, text repair and encoding, catalogue type names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/datasources/firebird_driver.hpp"

namespace connector::datasources {
namespace {

// Checks helpers that turn a data source record into Firebird connection settings and convert text
// between UTF-8 and the connection's character set. The settings tests start from the record built
// here and change a field or an Extra entry. buildFirebirdDSN takes that record and one plug-in
// name, and its result feeds firebirdAttachAddress. The name from firebirdCharset selects a
// FirebirdTextEncoding, the same type that steers repair of text read and encoding of statements
// sent. Each call returns a fresh record, so the tests share no state.
core::DataSource Source(std::map<std::string, std::string> extra = {}) {
  core::DataSource ds;
  ds.ID = "fb";
  ds.Name = "fb";
  ds.Type = "firebird";
  ds.Host = "db.example";
  ds.Port = 3051;
  ds.Database = "/data/erp.fdb";
  ds.Username = "SYSDBA";
  ds.Password = "pw";
  for (auto& [k, v] : extra) ds.Extra[k] = v;
  return ds;
}

// The setting is matched without regard to case or surrounding spaces, so "  SRP " yields just
// Srp. An unknown value such as "kerberos" is no error: it gives the full list, and so does
// "srp256", which therefore doesn't restrict the choice to one plug-in.
TEST(FirebirdSettings, PluginsFollowTheAuthSetting) {
  struct Case {
    const char* auth;  // nullptr: not set
    std::vector<std::string> want;
  };
  // Order counts here, because vector equality compares position by position: Srp256 comes first
  // and Legacy_Auth last.
  const std::vector<std::string> all = {"Srp256", "Srp", "Legacy_Auth"};
  const Case cases[] = {
      {nullptr, all}, {"", all}, {"  SRP ", {"Srp"}}, {"srp", {"Srp"}}, {"Legacy", {"Legacy_Auth"}},
      {"LEGACY", {"Legacy_Auth"}}, {"srp256", all}, {"kerberos", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth ? c.auth : "(unset)");
    // A null auth leaves the key out of Extra altogether, while "" stores an empty entry; both
    // must lead to the full list.
    core::DataSource ds = c.auth ? Source({{"auth", c.auth}}) : Source();
    EXPECT_EQ(firebirdAuthPlugins(ds), c.want);
  }
}

// NONE is still repaired as Windows-1252, whereas UTF8 and WIN1251 map to kNone. An empty setting
// means WIN1252.
TEST(FirebirdSettings, CharsetAndTheEncodingItRepairs) {
  struct Case {
    const char* charset;
    const char* want;
    FirebirdTextEncoding encoding;
  };
  const Case cases[] = {
      {"", "WIN1252", FirebirdTextEncoding::kWindows1252},
      {" utf8 ", "UTF8", FirebirdTextEncoding::kNone},
      {"none", "NONE", FirebirdTextEncoding::kWindows1252},
      {"Win1250", "WIN1250", FirebirdTextEncoding::kWindows1250},
      {"iso8859_1", "ISO8859_1", FirebirdTextEncoding::kLatin1},
      {"WIN1251", "WIN1251", FirebirdTextEncoding::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    // The encoding is looked up from the normalised name, not the raw setting: " utf8 " first
    // becomes "UTF8", which then gives kNone.
    const std::string cs = firebirdCharset(Source({{"charset", c.charset}}));
    EXPECT_EQ(cs, c.want);
    EXPECT_EQ(firebirdTextEncoding(cs), c.encoding);
  }
}

TEST(FirebirdSettings, AttachmentSettingsAndAddress) {
  struct Case {
    const char* name;
    core::DataSource ds;
    std::string address;
  };
  // Covers trimming and slash conversion together: the outer spaces go and each backslash becomes
  // a forward slash in the address.
  core::DataSource windows = Source();
  windows.Database = " C:\\ERP\\DADOS.FDB ";
  core::DataSource alias = Source();
  alias.Database = "DADOS";
  // Port 0 stands for "not set" and becomes 3050 in the address.
  core::DataSource no_port = Source();
  no_port.Port = 0;
  // An IPv6 host is wrapped in brackets, which keeps its own colons apart from the one that
  // separates the port and the database.
  core::DataSource ipv6 = Source();
  ipv6.Host = "::1";
  const Case cases[] = {
      {"unix path", Source(), "db.example/3051:/data/erp.fdb"},
      {"windows path", windows, "db.example/3051:C:/ERP/DADOS.FDB"},
      {"alias", alias, "db.example/3051:DADOS"},
      {"default port", no_port, "db.example/3050:/data/erp.fdb"},
      {"ipv6", ipv6, "[::1]/3051:/data/erp.fdb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dsn = buildFirebirdDSN(c.ds, "Srp");
    ASSERT_TRUE(dsn.ok()) << dsn.error().Text();
    EXPECT_EQ(firebirdAttachAddress(*dsn), c.address);
    EXPECT_EQ(dsn->auth_plugin, "Srp");
  }

  // User, password and role stay separate values, whatever they hold; none reaches the address.
  core::DataSource odd = Source({{"role", " RDB$ADMIN "}, {"wire_crypt", " FALSE "}, {"charset", "utf8"}});
  odd.Username = "a@b";
  odd.Password = "p@ss/word:x?y";
  auto dsn = buildFirebirdDSN(odd, "Legacy_Auth");
  ASSERT_TRUE(dsn.ok());
  EXPECT_EQ(dsn->user, "a@b");
  EXPECT_EQ(dsn->password, "p@ss/word:x?y");
  EXPECT_EQ(dsn->role, "RDB$ADMIN");
  EXPECT_FALSE(dsn->wire_crypt);
  EXPECT_EQ(dsn->charset, "UTF8");
  // Of the values set on this record, "word" occurs in the password alone, so finding it in the
  // address would mean the password had leaked there.
  EXPECT_EQ(firebirdAttachAddress(*dsn).find("word"), std::string::npos);
  // Wire encryption goes off for "false" in any case, spaces trimmed, as shown above; these near
  // misses leave it on.
  for (const char* v : {"no", "0", "", "falsey"}) {
    auto d = buildFirebirdDSN(Source({{"wire_crypt", v}}), "Srp");
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(d->wire_crypt) << v;
  }
}

TEST(FirebirdSettings, RefusesWhatCannotBeADatabaseOrAHost) {
  struct Case {
    const char* name;
    const char* host;
    const char* database;
    const char* error;
  };
  // Messages quote the trimmed value, so " x " is reported as "x". A colon alone doesn't rule a
  // host out: "::1" is accepted in the address test, but "db:3050" is refused because it is no
  // IPv6 address.
  const Case cases[] = {
      {"empty database", "db", "  ", "Firebird: informe o caminho do banco (ex: C:\\ERP\\DADOS.FDB) ou o alias"},
      {"one character", "db", " x ", "Firebird: caminho ou alias do banco inválido: \"x\""},
      {"no host", "", "/data/erp.fdb", "Firebird: informe o servidor (host) do banco"},
      {"host with a port and path", "db/3050:/etc/x.fdb", "/data/erp.fdb",
       "Firebird: servidor (host) inválido: \"db/3050:/etc/x.fdb\""},
      {"host with a user", "u@db", "/data/erp.fdb", "Firebird: servidor (host) inválido: \"u@db\""},
      {"not an ipv6 address", "db:3050", "/data/erp.fdb", "Firebird: servidor (host) inválido: \"db:3050\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::DataSource ds = Source();
    ds.Host = c.host;
    ds.Database = c.database;
    auto dsn = buildFirebirdDSN(ds, "Srp");
    ASSERT_FALSE(dsn.ok());
    EXPECT_EQ(dsn.error().Text(), c.error);
  }
}

TEST(FirebirdText, RepairsSingleByteTextsThatAreNotUtf8) {
  struct Case {
    const char* name;
    std::string in;
    FirebirdTextEncoding encoding;
    std::string want;
  };
  // Byte 0x80 tells the encodings apart: Windows-1252 reads it as the euro sign, Latin-1 as
  // U+0080, which is C2 80 in UTF-8. When editing the texts, note that a \x escape swallows every
  // hex digit after it; "\xe3o" works because o isn't one.
  const Case cases[] = {
      {"win1252", "S\xe3o Jo\xe3o", FirebirdTextEncoding::kWindows1252, "São João"},
      {"win1252 euro and quotes", "\x80 \x93x\x94", FirebirdTextEncoding::kWindows1252, "€ “x”"},
      {"valid utf8 is left alone", "São", FirebirdTextEncoding::kWindows1252, "São"},
      {"win1250", "\x8a\xe8", FirebirdTextEncoding::kWindows1250, "Šč"},
      {"latin1", "\xe9\x80", FirebirdTextEncoding::kLatin1, "é\xc2\x80"},
      {"no encoding", "\xe3", FirebirdTextEncoding::kNone, "\xe3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fixFirebirdText(c.in, c.encoding), c.want);
  }
}

TEST(FirebirdText, EncodesStatementsIntoTheConnectionCharset) {
  EXPECT_EQ(*encodeFirebirdText("SELECT 'São €'", FirebirdTextEncoding::kWindows1252), "SELECT 'S\xe3o \x80'");
  EXPECT_EQ(*encodeFirebirdText("Šč", FirebirdTextEncoding::kWindows1250), "\x8a\xe8");
  EXPECT_EQ(*encodeFirebirdText("世", FirebirdTextEncoding::kNone), "世");
  // The é fits Windows-1252, so the error names just the character that doesn't. The whole
  // statement fails; nothing is replaced by a substitute.
  auto bad = encodeFirebirdText("SELECT 'ok é 世'", FirebirdTextEncoding::kWindows1252);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "Firebird: o conjunto de caracteres WIN1252 da conexão não representa \"世\" (use charset UTF8)");
}

TEST(FirebirdCatalogue, TypeNames) {
  struct Case {
    int type, sub_type, scale;
    const char* want;
  };
  // For integer storage types the sub-type and scale decide the name: type 16 is BIGINT with both
  // zero, NUMERIC with sub-type 1, and DECIMAL with sub-type 0 and scale -3. A code without a
  // name, such as 45, comes back as TYPE_45.
  const Case cases[] = {
      {7, 0, 0, "SMALLINT"},       {8, 0, 0, "INTEGER"},       {16, 0, 0, "BIGINT"},
      {26, 0, 0, "INT128"},        {16, 1, -2, "NUMERIC"},     {8, 2, -2, "DECIMAL"},
      {16, 0, -3, "DECIMAL"},      {10, 0, 0, "FLOAT"},        {12, 0, 0, "DATE"},
      {13, 0, 0, "TIME"},          {14, 0, 0, "CHAR"},         {23, 0, 0, "BOOLEAN"},
      {24, 0, 0, "DECFLOAT"},      {25, 0, 0, "DECFLOAT"},     {27, 0, 0, "DOUBLE PRECISION"},
      {28, 0, 0, "TIME WITH TIME ZONE"}, {29, 0, 0, "TIMESTAMP WITH TIME ZONE"}, {35, 0, 0, "TIMESTAMP"},
      {37, 0, 0, "VARCHAR"},       {40, 0, 0, "CSTRING"},      {261, 1, 0, "BLOB SUB_TYPE TEXT"},
      {261, 0, 0, "BLOB"},         {45, 0, 0, "TYPE_45"},
  };
  for (const Case& c : cases) EXPECT_EQ(firebirdTypeName(c.type, c.sub_type, c.scale), c.want) << c.type;
  EXPECT_EQ(firebirdQuoteIdent("A\"B"), "\"A\"\"B\"");
}

}  // namespace
}  // namespace connector::datasources
