/*
 * Ties the members of each dictionary record to their JSON keys, with one RecordTraits
 * specialization per record for recjson to work from. Each gives a name and a span over a static
 * field table; nested records are reached through the member types, from DataDictionary to its
 * tables and on to columns and indexes. The key strings are the stored format: changing one breaks
 * the match with text written earlier, while renaming a C++ member leaves the text alone.
 */
#pragma once
// JSON field tables of the data dictionary records (internal: the dictionary model and the loader).
#include <span>
#include <string_view>

#include "connector/core/record_json.hpp"
#include "connector/core/data_dictionary.hpp"

namespace connector::core::recjson {


template <>
struct RecordTraits<IndexMetadata> {
  static constexpr std::string_view kName = "IndexMetadata";
  static std::span<const FieldDef<IndexMetadata>> Fields() {
    // Static because the returned span only points at the array: a plain local would be gone by
    // the time the caller reads it. The table is built once, on the first call, and C++ lets only
    // one thread do that.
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

template <>
struct RecordTraits<ColumnMetadata> {
  static constexpr std::string_view kName = "ColumnMetadata";
  static std::span<const FieldDef<ColumnMetadata>> Fields() {
    // kOmitEmpty drops the size key when the value is 0, so a column of Size 0 has no "size" at
    // all while one of Size 40 gets "size":40. Nullable carries no such flag and is written even
    // when false.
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

// Columns and Indexes hold records whose specializations stand above. C++ wants a specialization
// declared before the first use that would instantiate it, so keep a nested record's traits ahead
// of its container's.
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
    // No field has kOmitEmpty, so a rule left at its defaults is still written in full, with false
    // and three empty strings.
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

template <>
struct RecordTraits<DataDictionary> {
  static constexpr std::string_view kName = "DataDictionary";
  static std::span<const FieldDef<DataDictionary>> Fields() {
    // SoftDelete is held by value and so is written as an object even when never set, whereas
    // Tables and Functions can be null. A dictionary without an error has no "error_message" key,
    // but its "status" is there even when empty.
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
