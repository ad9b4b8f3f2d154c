/*
 * Looks up dictionaries by ID or by data source and converts the dictionary records to and from
 * JSON. Both lookups try dictionaryStore first, under a shared lock on inMemoryConfig.mu, and turn
 * to loadDictionaryFromFile only on a miss, once that lock is released. The JSON functions hand
 * their work to recjson, and the templates reach other sources through the explicit
 * instantiations.
 */
#include "connector/core/data_dictionary.hpp"

#include <mutex>
#include <shared_mutex>

#include "connector/core/config_manager.hpp"
#include "connector/core/dictionary_json_traits.hpp"
#include "connector/support/log.hpp"


namespace connector::core {

void AppendJson(std::string& out, const DataDictionary& v) { core::recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const TableMetadata& v) { core::recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const ColumnMetadata& v) { core::recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const IndexMetadata& v) { core::recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const SoftDeleteConfig& v) { core::recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const FunctionConfig& v) { core::recjson::WriteValue(out, v); }

template <class T>
Result<T> FromJson(std::string_view text) {
  return core::recjson::DecodeText<T>(text);
}
template <class T>
Result<T> FromJsonValue(const boost::json::value& v) {
  return core::recjson::Decode<T>(v);
}
template <class T>
Result<T> FromInterfaceValue(const boost::json::value& v) {
  return core::recjson::Decode<T>(v, /*numbers_as_float=*/true);
}

// The template bodies live only in this source, so a type missing from the list below compiles
// elsewhere but fails at link time. Each entry also covers std::vector of the record, except for
// FromInterfaceValue, which is made for the single record.
#define CONNECTOR_DICTIONARY_JSON(T)                                           \
  template Result<T> FromJson<T>(std::string_view);                            \
  template Result<std::vector<T>> FromJson<std::vector<T>>(std::string_view);  \
  template Result<T> FromJsonValue<T>(const boost::json::value&);              \
  template Result<std::vector<T>> FromJsonValue<std::vector<T>>(const boost::json::value&); \
  template Result<T> FromInterfaceValue<T>(const boost::json::value&);
CONNECTOR_DICTIONARY_JSON(DataDictionary)
CONNECTOR_DICTIONARY_JSON(TableMetadata)
CONNECTOR_DICTIONARY_JSON(ColumnMetadata)
CONNECTOR_DICTIONARY_JSON(IndexMetadata)
CONNECTOR_DICTIONARY_JSON(SoftDeleteConfig)
CONNECTOR_DICTIONARY_JSON(FunctionConfig)
#undef CONNECTOR_DICTIONARY_JSON

DictionaryPtr getDictionary(const std::string& id) {
  {
    std::shared_lock lock(core::inMemoryConfig.mu);
    auto it = core::dictionaryStore.find(id);
    if (it != core::dictionaryStore.end()) return it->second;
  }
  // The inner block has ended the shared lock, so the load does not run under it. A failed load
  // becomes null and its error is dropped, unlike in getDictionaryByDataSource, which logs it.
  Result<DictionaryPtr> loaded = core::loadDictionaryFromFile(id);
  return loaded.ok() ? *loaded : nullptr;
}

DictionaryPtr getDictionaryByDataSource(const std::string& datasource_id) {
  LOGF("🔍 Fetching dictionary for datasource ID: {}", datasource_id);
  std::optional<core::DictionaryReference> ref = core::getDictionaryReferenceByDataSource(datasource_id);
  if (!ref) {
    LOGF("⚠️  No reference found for datasource {}", datasource_id);
    return nullptr;
  }
  LOGF("✅ Reference found: ID={}, DataSourceID={}", ref->ID, ref->DataSourceID);
  {
    // The reference was looked up before mu is taken here, so the store may change in between; a
    // record gone by now counts as a miss and is tried from file.
    std::shared_lock lock(core::inMemoryConfig.mu);
    auto it = core::dictionaryStore.find(ref->ID);
    if (it != core::dictionaryStore.end()) {
      LOGF("✅ Dictionary found in memory: {}", ref->ID);
      return it->second;
    }
  }
  LOGF("⚠️  Dictionary not found in memory, trying file...");
  Result<DictionaryPtr> loaded = core::loadDictionaryFromFile(ref->ID);
  if (!loaded.ok()) {
    LOGF("❌ Erro ao carregar do arquivo: {}", loaded.error().Text());
    return nullptr;
  }
  return *loaded;
}

}  // namespace connector::core
