/*
 * Converts the dictionary records to and from JSON and finds a dictionary by its own ID or by its
 * data source. Each record type has a table that pairs members with JSON names; the conversion
 * functions are thin wrappers over the generic reader and writer in `recjson`, which work from
 * those tables. The templates are instantiated here for a fixed set of types. Both lookups try the
 * shared in-memory store under a read lock, then the file with that lock released, and give null
 * when neither yields a record.
 */
#include "connector/dictionary/data_dictionary.hpp"

#include <mutex>
#include <shared_mutex>

#include "connector/core/config_manager.hpp"
#include "connector/core/record_json.hpp"
#include "connector/support/log.hpp"

namespace connector::core::recjson {

using dictionary::ColumnMetadata;
using dictionary::DataDictionary;
using dictionary::FunctionConfig;
using dictionary::IndexMetadata;
using dictionary::SoftDeleteConfig;
using dictionary::TableMetadata;

// The specialisations stand in the namespace of the primary template and ahead of the wrappers
// below, because a specialisation must be declared before the first use that would instantiate it.
template <>
struct RecordTraits<IndexMetadata> {
  static constexpr std::string_view kName = "IndexMetadata";
  static std::span<const FieldDef<IndexMetadata>> Fields() {
    // Static, so the span returned below stays valid after the function ends.
    static const FieldDef<IndexMetadata> f[] = {
        Field<&IndexMetadata::Name>("name"),
        Field<&IndexMetadata::Columns>("columns"),
        Field<&IndexMetadata::IsUnique>("is_unique"),
        Field<&IndexMetadata::IsPrimary>("is_primary"),
        Field<&IndexMetadata::Type>("type"),
    };
    return f;
  }
};

// `size` is the one member here marked kOmitEmpty. `last_updated` is a regular field of this
// table, which is why decodeAnalysisResponse takes it out of the AI's columns before decoding
// them.
template <>
struct RecordTraits<ColumnMetadata> {
  static constexpr std::string_view kName = "ColumnMetadata";
  static std::span<const FieldDef<ColumnMetadata>> Fields() {
    static const FieldDef<ColumnMetadata> f[] = {
        Field<&ColumnMetadata::Name>("name"),
        Field<&ColumnMetadata::Type>("type"),
        Field<&ColumnMetadata::Size>("size", kOmitEmpty),
        Field<&ColumnMetadata::Nullable>("nullable"),
        Field<&ColumnMetadata::Description>("description"),
        Field<&ColumnMetadata::AIGenerated>("ai_generated"),
        Field<&ColumnMetadata::SampleValues>("sample_values"),
        Field<&ColumnMetadata::LastUpdated>("last_updated"),
    };
    return f;
  }
};

// Decoding an AI reply uses this table too. A new member that the AI must not set also has to be
// added to the keys that decodeAnalysisResponse erases.
template <>
struct RecordTraits<TableMetadata> {
  static constexpr std::string_view kName = "TableMetadata";
  static std::span<const FieldDef<TableMetadata>> Fields() {
    static const FieldDef<TableMetadata> f[] = {
        Field<&TableMetadata::TableName>("table_name"),
        Field<&TableMetadata::Description>("description"),
        Field<&TableMetadata::Columns>("columns"),
        Field<&TableMetadata::Indexes>("indexes"),
        Field<&TableMetadata::RowCount>("row_count"),
        Field<&TableMetadata::AIGenerated>("ai_generated"),
        Field<&TableMetadata::LastAnalyzed>("last_analyzed"),
        Field<&TableMetadata::UserModified>("user_modified"),
    };
    return f;
  }
};

template <>
struct RecordTraits<SoftDeleteConfig> {
  static constexpr std::string_view kName = "SoftDeleteConfig";
  static std::span<const FieldDef<SoftDeleteConfig>> Fields() {
    static const FieldDef<SoftDeleteConfig> f[] = {
        Field<&SoftDeleteConfig::Enabled>("enabled"),
        Field<&SoftDeleteConfig::ColumnName>("column_name"),
        Field<&SoftDeleteConfig::ColumnType>("column_type"),
        Field<&SoftDeleteConfig::DeletedValue>("deleted_value"),
    };
    return f;
  }
};

template <>
struct RecordTraits<FunctionConfig> {
  static constexpr std::string_view kName = "FunctionConfig";
  static std::span<const FieldDef<FunctionConfig>> Fields() {
    static const FieldDef<FunctionConfig> f[] = {
        Field<&FunctionConfig::Registered>("registered"),
        Field<&FunctionConfig::IsPublic>("is_public"),
        Field<&FunctionConfig::CustomDescription>("custom_description"),
    };
    return f;
  }
};

// The names serve both reading and writing, so after a rename here, text written earlier no longer
// fills that member. The progress of an analysis is part of the record and appears in its JSON
// next to the tables, while the error message and the backend's ID are marked kOmitEmpty.
template <>
struct RecordTraits<DataDictionary> {
  static constexpr std::string_view kName = "DataDictionary";
  static std::span<const FieldDef<DataDictionary>> Fields() {
    static const FieldDef<DataDictionary> f[] = {
        Field<&DataDictionary::ID>("id"),
        Field<&DataDictionary::DataSourceID>("datasource_id"),
        Field<&DataDictionary::DataSourceName>("datasource_name"),
        Field<&DataDictionary::Tables>("tables"),
        Field<&DataDictionary::Status>("status"),
        Field<&DataDictionary::ErrorMessage>("error_message", kOmitEmpty),
        Field<&DataDictionary::UserModified>("user_modified"),
        Field<&DataDictionary::IsShared>("is_shared"),
        Field<&DataDictionary::IsPublic>("is_public"),
        Field<&DataDictionary::BackendID>("backend_id", kOmitEmpty),
        Field<&DataDictionary::Version>("version"),
        Field<&DataDictionary::CreatedAt>("created_at"),
        Field<&DataDictionary::LastUpdated>("last_updated"),
        Field<&DataDictionary::SoftDelete>("soft_delete"),
        Field<&DataDictionary::Functions>("functions"),
        Field<&DataDictionary::TotalTables>("total_tables"),
        Field<&DataDictionary::ProcessedTables>("processed_tables"),
        Field<&DataDictionary::CurrentTable>("current_table"),
        Field<&DataDictionary::ProgressPercent>("progress_percent"),
    };
    return f;
  }
};

}  // namespace connector::core::recjson

namespace connector::dictionary {

// Overloads in the namespace of the record types, so an unqualified call with one of these types
// finds the right one through its argument.
void AppendJson(std::string& out, const DataDictionary& v) { core::recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const TableMetadata& v) { core::recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const ColumnMetadata& v) { core::recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const IndexMetadata& v) { core::recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const SoftDeleteConfig& v) { core::recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const FunctionConfig& v) { core::recjson::WriteValue(out, v); }

// The template bodies are visible only here, so a caller elsewhere can use just the types
// instantiated below; another type compiles there but fails to link.
template <class T>
Result<T> FromJson(std::string_view text) {
  return core::recjson::DecodeText<T>(text);
}
template <class T>
Result<T> FromJsonValue(const boost::json::value& v) {
  return core::recjson::Decode<T>(v);
}
// Differs from FromJsonValue only in the flag that has numbers treated as floats.
template <class T>
Result<T> FromInterfaceValue(const boost::json::value& v) {
  return core::recjson::Decode<T>(v, /*numbers_as_float=*/true);
}

// Lists of records are instantiated for FromJson and FromJsonValue but not for FromInterfaceValue,
// so using that one with a vector from another source file needs a further line here.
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
    // The lock ends with this block, so reading the file does not hold up threads that want to
    // write. The pointer returned is the shared record itself and not a copy: callers still need
    // the lock to read or change its fields.
    std::shared_lock lock(core::inMemoryConfig.mu);
    auto it = core::dictionaryStore.find(id);
    if (it != core::dictionaryStore.end()) return it->second;
  }
  Result<DictionaryPtr> loaded = core::loadDictionaryFromFile(id);
  // A load error is dropped, so the caller cannot tell an unknown ID from a file that failed to
  // load.
  return loaded.ok() ? *loaded : nullptr;
}

DictionaryPtr getDictionaryByDataSource(const std::string& datasource_id) {
  LOGF("🔍 Fetching dictionary for datasource ID: {}", datasource_id);
  // The data source leads to a reference, and the ID in it leads to the record. Without a
  // reference neither the store nor the file is tried.
  std::optional<core::DictionaryReference> ref = core::getDictionaryReferenceByDataSource(datasource_id);
  if (!ref) {
    LOGF("⚠️  No reference found for datasource {}", datasource_id);
    return nullptr;
  }
  LOGF("✅ Reference found: ID={}, DataSourceID={}", ref->ID, ref->DataSourceID);
  {
    std::shared_lock lock(core::inMemoryConfig.mu);
    auto it = core::dictionaryStore.find(ref->ID);
    if (it != core::dictionaryStore.end()) {
      LOGF("✅ Dictionary found in memory: {}", ref->ID);
      return it->second;
    }
  }
  LOGF("⚠️  Dictionary not found in memory, trying file...");
  Result<DictionaryPtr> loaded = core::loadDictionaryFromFile(ref->ID);
  // Gives the same null as a missing reference, apart from the log line. AnalyzeDataSource takes
  // either as a sign to create a new record with a new ID.
  if (!loaded.ok()) {
    LOGF("❌ Erro ao carregar do arquivo: {}", loaded.error().Text());
    return nullptr;
  }
  return *loaded;
}

}  // namespace connector::dictionary
