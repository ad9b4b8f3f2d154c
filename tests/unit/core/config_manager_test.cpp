// Store operations on the in-memory configuration and the dictionary store.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connector/core/backend_config_loader.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/config_summary.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/support/log.hpp"
#include "tests/support/test_env.hpp"

namespace connector::core {
namespace {

using connector::testing::LogCapture;

// Tests take this log line as the sign that an operation changed the configuration. It must match
// the logged text character for character, or the checks that expect it to be missing would pass
// without proving anything.
constexpr const char* kSaveLine = "📋 In-memory config updated (backend is source of truth)";

// The configuration is process-wide state. The reset before a test drops whatever ran earlier, and
// the one after it keeps these items out of tests that use another fixture.
class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override { resetConfigForTests(); }
  void TearDown() override { resetConfigForTests(); }
};

// Fields other than ID and Name keep their defaults. UpdateReplacesTheWholeItem relies on that:
// the stored item equals Ds("d1", "new") only if the old Extra and ReadOnly are gone.
DataSource Ds(std::string id, std::string name) {
  DataSource d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  return d;
}

// T appears only in the return type, so callers must name it, as in WithID<Role>("1"). It works
// for record types that have ID and Name members.
template <class T>
T WithID(std::string id, std::string name = "") {
  T item;
  item.ID = std::move(id);
  item.Name = std::move(name);
  return item;
}

std::shared_ptr<DataDictionary> Dict(std::string id, std::string ds_id, std::string status = "completed") {
  auto d = std::make_shared<DataDictionary>();
  d->ID = std::move(id);
  d->DataSourceID = std::move(ds_id);
  // Built from the member because ds_id has been moved from by now. Dict("x1", "d1") gets "name of
  // d1", which the reference and log checks below expect.
  d->DataSourceName = "name of " + d->DataSourceID;
  d->Status = std::move(status);
  return d;
}

TEST_F(ConfigStore, LookupsTakeTheFirstMatchAndReturnIndependentCopies) {
  // Both keys are ambiguous on purpose: the ID "same" is at positions 0 and 1, the name "first" at
  // positions 0 and 2. Either lookup must stop at position 0.
  ASSERT_TRUE(addDataSource(Ds("same", "first")).ok());
  ASSERT_TRUE(addDataSource(Ds("same", "second")).ok());
  ASSERT_TRUE(addDataSource(Ds("other", "first")).ok());

  std::optional<DataSource> byId = getDataSource("same");
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->Name, "first");
  std::optional<DataSource> byName = getDataSourceByName("first");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->ID, "same");
  EXPECT_FALSE(getDataSource("SAME")) << "matching is exact";
  EXPECT_FALSE(getDataSourceByName("missing"));

  // The copy outlives the item and a reload.
  ASSERT_TRUE(deleteDataSource("same").ok());
  // One delete removes just the first "same", so "second" and "other" are still stored here.
  // Loading an empty configuration drops them, while byId, taken earlier, keeps its value.
  applyLoadedConfig(LoadedConfig{});
  EXPECT_EQ(byId->Name, "first");
  EXPECT_FALSE(getDataSource("other"));
}

// The first connector's ID equals the second one's name. A single pass that accepted a name or an
// ID match per item would return the first connector for "cep"; the names must be searched through
// the whole list before the IDs are tried.
TEST_F(ConfigStore, ApiConnectorByNamePrefersTheNameOverTheId) {
  ASSERT_TRUE(addAPIConnector(WithID<APIConnector>("cep", "by-id")).ok());
  ASSERT_TRUE(addAPIConnector(WithID<APIConnector>("x2", "cep")).ok());
  std::optional<APIConnector> found = getAPIConnectorByName("cep");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "x2");
  found = getAPIConnectorByName("by-id");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "cep");
  found = getAPIConnectorByName("x2");  // no name matches: falls back to the ID
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "cep");
  EXPECT_FALSE(getAPIConnectorByName("nothing"));
  // The lookup by ID pays no attention to names, so the same text "cep" leads to the other
  // connector here.
  ASSERT_TRUE(getAPIConnector("cep"));
  EXPECT_EQ(getAPIConnector("cep")->Name, "by-id");
}

// One list kind seen through its add/delete operations and its list in the store.
struct ListKind {
  std::string name;
  // The result of the addition is dropped in the table below; a failed addition shows up when the
  // test compares ids().
  std::function<void(const std::string&)> add;
  std::function<Result<void>(const std::string&)> remove;
  // Takes a new snapshot on each call, so it shows the list as it is at that moment.
  std::function<std::vector<std::string>()> ids;
};

// Keeps the order of the list, which the deletion test compares.
template <class T>
std::vector<std::string> IdsOf(const std::vector<T>& list) {
  std::vector<std::string> ids;
  for (const auto& x : list) ids.push_back(x.ID);
  return ids;
}

// The table is built on the first call and then shared. Its functions capture nothing and work on
// the process-wide configuration, so resetting that is enough to start over.
const std::vector<ListKind>& ListKinds() {
  static const std::vector<ListKind> kinds = {
      {"DataSources", [](const std::string& id) { (void)addDataSource(WithID<DataSource>(id)); },
       [](const std::string& id) { return deleteDataSource(id); },
       [] { return IdsOf(snapshotConfig().DataSources); }},
      {"QueryFunctions", [](const std::string& id) { (void)addQueryFunction(WithID<QueryFunction>(id)); },
       [](const std::string& id) { return deleteQueryFunction(id); },
       [] { return IdsOf(snapshotConfig().QueryFunctions); }},
      {"Scripts", [](const std::string& id) { (void)addGoScript(WithID<GoScript>(id)); },
       [](const std::string& id) { return deleteGoScript(id); }, [] { return IdsOf(snapshotConfig().Scripts); }},
      {"APIConnectors", [](const std::string& id) { (void)addAPIConnector(WithID<APIConnector>(id)); },
       [](const std::string& id) { return deleteAPIConnector(id); },
       [] { return IdsOf(snapshotConfig().APIConnectors); }},
  };
  return kinds;
}

TEST_F(ConfigStore, DeletingRemovesTheFirstMatchAndKeepsTheOrder) {
  for (const ListKind& kind : ListKinds()) {
    SCOPED_TRACE(kind.name);
    resetConfigForTests();
    // The repeated "b" with "c" between tells the possible deletions apart: removing the first
    // gives a, c, b, removing the last gives a, b, c, and removing both gives a, c.
    for (const char* id : {"a", "b", "c", "b"}) kind.add(id);
    EXPECT_EQ(kind.ids(), (std::vector<std::string>{"a", "b", "c", "b"})) << "additions append, no duplicate check";

    // Capturing starts after the additions, so the single save line counted below can come only
    // from the removal.
    LogCapture log;
    ASSERT_TRUE(kind.remove("b").ok());
    EXPECT_EQ(kind.ids(), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(log.Matching(kSaveLine).size(), 1u);

    // Without this the save line of the successful removal would still be there and the last check
    // of the loop would fail.
    log.Clear();
    ASSERT_TRUE(kind.remove("zzz").ok()) << "an unknown ID is not an error";
    EXPECT_EQ(kind.ids(), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_FALSE(log.Contains(kSaveLine)) << "nothing changed, nothing saved";
  }
}

TEST_F(ConfigStore, UpdatingAnUnknownIdChangesNothingAndSucceeds) {
  ASSERT_TRUE(addDataSource(Ds("d1", "kept")).ok());
  // Started after the addition, so that a save line could come only from one of the four updates.
  LogCapture log;
  EXPECT_TRUE(updateDataSource(Ds("nope", "new")).ok());
  EXPECT_TRUE(updateQueryFunction(WithID<QueryFunction>("nope")).ok());
  EXPECT_TRUE(updateGoScript(WithID<GoScript>("nope")).ok());
  EXPECT_TRUE(updateAPIConnector(WithID<APIConnector>("nope")).ok());
  EXPECT_FALSE(log.Contains(kSaveLine));
  ConfigLists now = snapshotConfig();
  ASSERT_EQ(now.DataSources.size(), 1u);
  EXPECT_EQ(now.DataSources[0].Name, "kept");
  EXPECT_TRUE(now.QueryFunctions.empty() && now.Scripts.empty() && now.APIConnectors.empty());
}

TEST_F(ConfigStore, UpdateReplacesTheWholeItem) {
  DataSource d = Ds("d1", "old");
  // Extra and ReadOnly get values that the replacement lacks. If the update merged the two items,
  // these would survive and the comparison would fail.
  d.Extra = {{"schema", "x"}};
  d.ReadOnly = true;
  ASSERT_TRUE(addDataSource(d).ok());
  ASSERT_TRUE(updateDataSource(Ds("d1", "new")).ok());
  EXPECT_EQ(*getDataSource("d1"), Ds("d1", "new"));

  GoScript s = WithID<GoScript>("s1", "old");
  s.Code = "x";
  ASSERT_TRUE(addGoScript(s).ok());
  // Name and Code are empty here but "old" and "x" in the store. Scripts take the empty values
  // too, unlike query functions, which keep a stored name in that case.
  GoScript replacement = WithID<GoScript>("s1", "");
  ASSERT_TRUE(updateGoScript(replacement).ok());
  EXPECT_EQ(snapshotConfig().Scripts.at(0), replacement) << "scripts keep nothing of the stored value";
}

// For three fields an empty incoming value means "keep what is stored": the name, the data source
// ID and the template config ID. The description, the template flag and the query are taken from
// the new value even when empty or false.
TEST_F(ConfigStore, UpdateQueryFunctionKeepsStoredNameDataSourceAndTemplateWhenEmpty) {
  QueryFunction stored = WithID<QueryFunction>("f1", "vendas");
  stored.DataSourceID = "d1";
  stored.TemplateConfigID = "tc1";
  stored.Description = "old description";
  stored.IsFromTemplate = true;
  ASSERT_TRUE(addQueryFunction(stored).ok());

  QueryFunction change = WithID<QueryFunction>("f1", "");
  change.Query = "SELECT 2";
  ASSERT_TRUE(updateQueryFunction(change).ok());
  QueryFunction now = snapshotConfig().QueryFunctions.at(0);
  EXPECT_EQ(now.Name, "vendas");
  EXPECT_EQ(now.DataSourceID, "d1");
  EXPECT_EQ(now.TemplateConfigID, "tc1");
  EXPECT_EQ(now.Description, "") << "an empty description is stored";
  EXPECT_FALSE(now.IsFromTemplate) << "taken from the new value";
  EXPECT_EQ(now.Query, "SELECT 2");

  // Values that are not empty do replace the stored ones. Together with the first update this
  // shows that the fallback depends on the incoming value, not on the field being fixed.
  change.Name = "renamed";
  change.DataSourceID = "d2";
  ASSERT_TRUE(updateQueryFunction(change).ok());
  now = snapshotConfig().QueryFunctions.at(0);
  EXPECT_EQ(now.Name, "renamed");
  EXPECT_EQ(now.DataSourceID, "d2");
}

TEST_F(ConfigStore, UpdateApiConnectorKeepsCreatedAtTakesUpdatedAt) {
  APIConnector stored = WithID<APIConnector>("a1", "cep");
  stored.CreatedAt = Timestamp::FromUnix(1000);
  stored.UpdatedAt = Timestamp::FromUnix(2000);
  ASSERT_TRUE(addAPIConnector(stored).ok());
  APIConnector change = stored;
  // The two times are treated differently: the incoming creation time 5000 is ignored in favour of
  // the stored 1000, while the zero update time is stored as given and not read as "unchanged".
  change.CreatedAt = Timestamp::FromUnix(5000);
  change.UpdatedAt = Timestamp{};
  change.Method = "POST";
  ASSERT_TRUE(updateAPIConnector(change).ok());
  APIConnector now = *getAPIConnector("a1");
  EXPECT_EQ(now.CreatedAt, Timestamp::FromUnix(1000));
  EXPECT_TRUE(now.UpdatedAt.IsZero());
  EXPECT_EQ(now.Method, "POST");
}

TEST_F(ConfigStore, SavingDictionariesReplacesOrAppendsTheReference) {
  // Saved with "analyzing" first, so that the later save has an outdated reference to refresh.
  auto first = Dict("x1", "d1", "analyzing");
  ASSERT_TRUE(saveDictionaryToFile(first).ok());
  ASSERT_TRUE(saveDictionaryToFile(Dict("x2", "d2")).ok());
  {
    // The store holds this same record through the shared pointer, so changing it needs the
    // exclusive lock. The block ends the lock before the store is called again.
    std::unique_lock lock(inMemoryConfig.mu);
    first->Status = "completed";
    first->Version = 4;
    first->BackendID = "b1";
  }
  LogCapture log;
  ASSERT_TRUE(saveDictionaryToFile(first).ok());
  EXPECT_TRUE(log.Contains("📋 Dictionary x1 saved in memory (backend is source of truth)"));

  std::vector<DictionaryReference> refs = getAllDictionaryReferences();
  ASSERT_EQ(refs.size(), 2u) << "saving the same dictionary twice leaves one reference";
  // x1 keeps position 0 after its second save: the reference is replaced in place, not removed and
  // appended behind x2.
  EXPECT_EQ(refs[0].ID, "x1");
  EXPECT_EQ(refs[0].Status, "completed");
  EXPECT_EQ(refs[0].Version, 4);
  EXPECT_EQ(refs[0].BackendID, "b1");
  EXPECT_EQ(refs[0].DataSourceName, "name of d1");
  EXPECT_EQ(refs[1].ID, "x2");

  ASSERT_TRUE(saveDictionaryToFile(Dict("x3", "d3")).ok());
  EXPECT_EQ(getAllDictionaryReferences().back().ID, "x3") << "a new ID is appended at the end";

  Result<std::shared_ptr<DataDictionary>> stored = loadDictionaryFromFile("x1");
  ASSERT_TRUE(stored.ok());
  // Compares addresses, not contents. A change made through the returned pointer therefore changes
  // the stored record, and needs the same lock as above.
  EXPECT_EQ(stored->get(), first.get()) << "the store hands out the shared record itself";
}

TEST_F(ConfigStore, DeletingDictionariesRemovesEntryAndReference) {
  ASSERT_TRUE(saveDictionaryToFile(Dict("x1", "d1")).ok());
  ASSERT_TRUE(saveDictionaryToFile(Dict("x2", "d2")).ok());
  ASSERT_TRUE(saveDictionaryToFile(Dict("x3", "d3")).ok());
  LogCapture log;
  // Removes the middle one of three, so that the checks also show the order of the remaining
  // references.
  ASSERT_TRUE(deleteDictionaryFile("x2").ok());
  std::vector<DictionaryReference> refs = getAllDictionaryReferences();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].ID, "x1");
  EXPECT_EQ(refs[1].ID, "x3");
  Result<std::shared_ptr<DataDictionary>> gone = loadDictionaryFromFile("x2");
  // A dictionary that is not in memory is reported as an error with its ID in the text, so callers
  // must check ok() before using the pointer.
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "dicionário x2 não encontrado em memória - será carregado do backend");

  // An unknown ID succeeds and is still logged as removed, whereas deleting an unknown list item
  // logs no save line.
  EXPECT_TRUE(deleteDictionaryFile("never-there").ok());
  EXPECT_TRUE(log.Contains("📋 Dictionary never-there removed from memory"));
  EXPECT_EQ(getAllDictionaryReferences().size(), 2u);
}

TEST_F(ConfigStore, ReferenceLookupByDataSourceLogsItsSearch) {
  ASSERT_TRUE(saveDictionaryToFile(Dict("x1", "d1")).ok());
  ASSERT_TRUE(saveDictionaryToFile(Dict("x2", "d2")).ok());
  ASSERT_TRUE(saveDictionaryToFile(Dict("x3", "d2")).ok());
  LogCapture log;
  std::optional<DictionaryReference> ref = getDictionaryReferenceByDataSource("d2");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->ID, "x2") << "the first reference of the data source";
  // The whole log is compared. The first line counts all three references, but the search stops at
  // the match: Ref 1 is the last one listed and x3 never appears.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "🔍 Looking up reference for datasource d2 among 3 references",
                             "   - Ref 0: ID=x1, DataSourceID=d1, Name=name of d1",
                             "   - Ref 1: ID=x2, DataSourceID=d2, Name=name of d2",
                             "✅ Match found!",
                         }));
  log.Clear();
  EXPECT_FALSE(getDictionaryReferenceByDataSource("d9"));
  EXPECT_TRUE(log.Contains("❌ No match found"));
  ASSERT_TRUE(getDictionaryReference("x3"));
  EXPECT_EQ(getDictionaryReference("x3")->DataSourceID, "d2");
}

TEST_F(ConfigStore, SummaryCountsReferencesNotStoreEntries) {
  ASSERT_TRUE(addDataSource(Ds("d1", "a")).ok());
  ASSERT_TRUE(addQueryFunction(WithID<QueryFunction>("f1")).ok());
  ASSERT_TRUE(addQueryFunction(WithID<QueryFunction>("f2")).ok());
  ASSERT_TRUE(addAPIConnector(WithID<APIConnector>("a1")).ok());
  {
    // Writes to the store directly, since saveDictionaryToFile would also create a reference. The
    // lock is released before the handler runs.
    std::unique_lock lock(inMemoryConfig.mu);
    dictionaryStore["local"] = Dict("local", "d1");  // in the store, without a reference
  }
  ConfigSummaryReply reply = configSummaryHandler();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  // Compared as exact text, so the key order and the final newline are part of the reply. The
  // dictionary count is 0 although the store has one entry.
  EXPECT_EQ(reply.body, "{\"datasources\":1,\"functions\":2,\"scripts\":0,\"api_connectors\":1,\"dictionaries\":0}\n");
}

TEST_F(ConfigStore, LockedHelpersWorkWhileTheCallerHoldsTheLock) {
  ASSERT_TRUE(addDataSource(Ds("d1", "a")).ok());
  ASSERT_TRUE(addAPIConnector(WithID<APIConnector>("a1", "n")).ok());
  // This thread owns the lock during the four lookups. Locking a standard shared mutex again from
  // the thread that owns it is undefined, so the Locked variants must leave locking to their
  // caller.
  std::shared_lock lock(inMemoryConfig.mu);
  EXPECT_TRUE(getDataSourceLocked("d1"));
  EXPECT_TRUE(getDataSourceByNameLocked("a"));
  EXPECT_TRUE(getAPIConnectorLocked("a1"));
  EXPECT_TRUE(getAPIConnectorByNameLocked("n"));
}

TEST_F(ConfigStore, ReadersSeeEitherTheWholeOldOrTheWholeNewConfiguration) {
  // Each applied configuration has N items in every list; a reader must never see a mix.
  auto configOf = [](std::size_t n) {
    LoadedConfig c;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = std::to_string(i);
      c.lists.DataSources.push_back(Ds(id, id));
      c.lists.QueryFunctions.push_back(WithID<QueryFunction>(id));
      c.lists.Scripts.push_back(WithID<GoScript>(id));
      c.lists.Roles.push_back(WithID<Role>(id));
    }
    return c;
  };
  // Keeps log output of the 200 loads off stderr. It is a global switch, so it is turned back on
  // once the reader has ended.
  connector::log::SetStderrEnabled(false);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop) {
      ConfigLists l = snapshotConfig();
      // The three comparisons together require equal sizes in all four lists. A snapshot taken
      // before the first load passes as well, with 0 items in each.
      if (l.DataSources.size() != l.QueryFunctions.size() || l.Scripts.size() != l.Roles.size() ||
          l.DataSources.size() != l.Roles.size()) {
        ++mixed;
      }
    }
  });
  // Even rounds load 5 items and odd rounds 3, so each load changes the sizes and a mix such as 5
  // data sources with 3 roles would be noticed.
  for (int round = 0; round < 200; ++round) applyLoadedConfig(configOf(round % 2 ? 3 : 5));
  // The reader loops until it sees this flag, so it must be set before the join. The counter is
  // read after the join, when it can no longer change.
  stop = true;
  reader.join();
  connector::log::SetStderrEnabled(true);
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace connector::core
