/*
 * Maps the members of the configuration records to their JSON keys, one static table per record,
 * so the generic reader and writer in recjson can handle them without code of their own.
 * RecordTraits<T> supplies the record's name and, through Fields(), a span over its table; the
 * JSON functions of config_manager.cpp reach these by type. Row order is the order in which keys
 * are written, and kOmitEmpty marks keys that vanish when the value is empty. A struct member
 * without a row is neither written nor read, so a new member needs a row here too.
 */
#pragma once
// JSON field tables of the configuration records (internal: config_manager.cpp and the loader).
#include <span>
#include <string_view>

#include "connector/core/config_manager.hpp"
#include "connector/core/record_json.hpp"

namespace connector::core::recjson {

/// The fields of DataSource, for DataSource itself or a type derived from it.
template <class C>
std::span<const FieldDef<C>> DataSourceFields() {
  // A function-local static is built once, on the first call, and C++ makes that thread-safe. Each
  // C gets a table of its own, because a FieldDef<C> works on a C even though the member pointers
  // belong to DataSource; a derived record can so reuse these twelve rows.
  static const FieldDef<C> f[] = {
      Field<&DataSource::ID, C>("id"),
      Field<&DataSource::Name, C>("name"),
      Field<&DataSource::Type, C>("type"),
      Field<&DataSource::Host, C>("host"),
      Field<&DataSource::Port, C>("port"),
      Field<&DataSource::Database, C>("database"),
      Field<&DataSource::Username, C>("username"),
      Field<&DataSource::Password, C>("password"),
      Field<&DataSource::SSL, C>("ssl"),
      Field<&DataSource::Extra, C>("extra", kOmitEmpty),
      Field<&DataSource::Active, C>("active"),
      Field<&DataSource::ReadOnly, C>("read_only", kOmitEmpty),
  };
  // The span owns nothing; it stays valid after the return because the table has static storage.
  return f;
}

// "password" is an ordinary row without kOmitEmpty, so the encoded record carries the password,
// and an empty one still appears as "". Text made from this table must therefore stay out of the
// log.
template <>
struct RecordTraits<DataSource> {
  // Decoding errors name a field by record and key, as in "DataSource.port", so changing this
  // string changes the error text.
  static constexpr std::string_view kName = "DataSource";
  static std::span<const FieldDef<DataSource>> Fields() { return DataSourceFields<DataSource>(); }
};

// The table describes itself: "items" holds another QueryParameter and "properties" a map of them,
// so reading and writing recurse through these same rows to whatever depth the value has.
template <>
struct RecordTraits<QueryParameter> {
  static constexpr std::string_view kName = "QueryParameter";
  static std::span<const FieldDef<QueryParameter>> Fields() {
    // The numeric limits are optionals, so a minimum of 0 that is set differs from no minimum, and
    // just the absent one is dropped. Four keys are camel case among snake case ones; matching
    // ignores case but not underscores, so "minlength" is read as "minLength" while "min_length"
    // counts as unknown and is ignored.
    static const FieldDef<QueryParameter> f[] = {
        Field<&QueryParameter::Name>("name"),
        Field<&QueryParameter::Type>("type"),
        Field<&QueryParameter::Description>("description", kOmitEmpty),
        Field<&QueryParameter::Required>("required"),
        Field<&QueryParameter::DefaultValue>("default_value", kOmitEmpty),
        Field<&QueryParameter::Enum>("enum", kOmitEmpty),
        Field<&QueryParameter::Minimum>("minimum", kOmitEmpty),
        Field<&QueryParameter::Maximum>("maximum", kOmitEmpty),
        Field<&QueryParameter::MinLength>("minLength", kOmitEmpty),
        Field<&QueryParameter::MaxLength>("maxLength", kOmitEmpty),
        Field<&QueryParameter::Pattern>("pattern", kOmitEmpty),
        Field<&QueryParameter::MinItems>("minItems", kOmitEmpty),
        Field<&QueryParameter::MaxItems>("maxItems", kOmitEmpty),
        Field<&QueryParameter::Items>("items", kOmitEmpty),
        Field<&QueryParameter::Properties>("properties", kOmitEmpty),
    };
    return f;
  }
};

template <>
struct RecordTraits<QueryFunction> {
  static constexpr std::string_view kName = "QueryFunction";
  static std::span<const FieldDef<QueryFunction>> Fields() {
    // "parameters" has no kOmitEmpty, so an absent list is written as null and an empty one as [].
    // "allowed_role_ids" has it, so both of those states drop the key and a reader of the output
    // cannot tell them apart.
    static const FieldDef<QueryFunction> f[] = {
        Field<&QueryFunction::ID>("id"),
        Field<&QueryFunction::Name>("name"),
        Field<&QueryFunction::Description>("description"),
        Field<&QueryFunction::Category>("category", kOmitEmpty),
        Field<&QueryFunction::DataSourceID>("datasource_id"),
        Field<&QueryFunction::Query>("query"),
        Field<&QueryFunction::Parameters>("parameters"),
        Field<&QueryFunction::CacheMinutes>("cache_minutes"),
        Field<&QueryFunction::Active>("active"),
        Field<&QueryFunction::IsPublic>("is_public"),
        Field<&QueryFunction::BackendID>("backend_id", kOmitEmpty),
        Field<&QueryFunction::TemplateConfigID>("template_config_id", kOmitEmpty),
        Field<&QueryFunction::IsFromTemplate>("is_from_template"),
        Field<&QueryFunction::AllowedRoleIDs>("allowed_role_ids", kOmitEmpty),
    };
    return f;
  }
};

template <>
struct RecordTraits<GoScript> {
  static constexpr std::string_view kName = "GoScript";
  static std::span<const FieldDef<GoScript>> Fields() {
    // Apart from "code", "language" and "timeout" in place of "datasource_id" and "query", the
    // rows match those of QueryFunction; a change to a shared key usually belongs in both tables.
    // A timeout of 0 is written as 0, not left out.
    static const FieldDef<GoScript> f[] = {
        Field<&GoScript::ID>("id"),
        Field<&GoScript::Name>("name"),
        Field<&GoScript::Description>("description"),
        Field<&GoScript::Category>("category", kOmitEmpty),
        Field<&GoScript::Code>("code"),
        Field<&GoScript::Language>("language"),
        Field<&GoScript::Parameters>("parameters"),
        Field<&GoScript::Timeout>("timeout"),
        Field<&GoScript::CacheMinutes>("cache_minutes"),
        Field<&GoScript::Active>("active"),
        Field<&GoScript::IsPublic>("is_public"),
        Field<&GoScript::BackendID>("backend_id", kOmitEmpty),
        Field<&GoScript::TemplateConfigID>("template_config_id", kOmitEmpty),
        Field<&GoScript::IsFromTemplate>("is_from_template"),
        Field<&GoScript::AllowedRoleIDs>("allowed_role_ids", kOmitEmpty),
    };
    return f;
  }
};

template <>
struct RecordTraits<APIParameter> {
  static constexpr std::string_view kName = "APIParameter";
  static std::span<const FieldDef<APIParameter>> Fields() {
    // Unlike QueryParameter, the description and default are written even when empty, so a
    // parameter without a default gives "default_value":"".
    static const FieldDef<APIParameter> f[] = {
        Field<&APIParameter::Name>("name"),
        Field<&APIParameter::Type>("type"),
        Field<&APIParameter::Description>("description"),
        Field<&APIParameter::Required>("required"),
        Field<&APIParameter::DefaultValue>("default_value"),
    };
    return f;
  }
};

template <>
struct RecordTraits<APIConnector> {
  static constexpr std::string_view kName = "APIConnector";
  static std::span<const FieldDef<APIConnector>> Fields() {
    // Headers, the three parameter lists and "auth_config" keep null apart from empty, since they
    // lack kOmitEmpty. "auth_config" is written with its values as they are, so the encoded
    // connector contains credentials.
    static const FieldDef<APIConnector> f[] = {
        Field<&APIConnector::ID>("id"),
        Field<&APIConnector::Name>("name"),
        Field<&APIConnector::Description>("description"),
        Field<&APIConnector::Category>("category", kOmitEmpty),
        Field<&APIConnector::BaseURL>("base_url"),
        Field<&APIConnector::Method>("method"),
        Field<&APIConnector::Path>("path"),
        Field<&APIConnector::Headers>("headers"),
        Field<&APIConnector::QueryParams>("query_params"),
        Field<&APIConnector::PathParams>("path_params"),
        Field<&APIConnector::BodyType>("body_type"),
        Field<&APIConnector::BodyFormat>("body_format"),
        Field<&APIConnector::BodyParams>("body_params"),
        Field<&APIConnector::BodyTemplate>("body_template"),
        Field<&APIConnector::AuthType>("auth_type"),
        Field<&APIConnector::AuthConfig>("auth_config"),
        Field<&APIConnector::Timeout>("timeout"),
        Field<&APIConnector::Active>("active"),
        Field<&APIConnector::IsPublic>("is_public"),
        Field<&APIConnector::BackendID>("backend_id", kOmitEmpty),
        Field<&APIConnector::TemplateConfigID>("template_config_id", kOmitEmpty),
        Field<&APIConnector::IsFromTemplate>("is_from_template"),
        Field<&APIConnector::AllowedRoleIDs>("allowed_role_ids", kOmitEmpty),
        Field<&APIConnector::CreatedAt>("created_at"),
        Field<&APIConnector::UpdatedAt>("updated_at"),
    };
    return f;
  }
};

template <>
struct RecordTraits<DictionaryReference> {
  static constexpr std::string_view kName = "DictionaryReference";
  static std::span<const FieldDef<DictionaryReference>> Fields() {
    // These nine rows cover the same nine members that dictionaryReferenceOfLocked fills; a field
    // added to the summary needs a line there as well, or it is written with its default value.
    static const FieldDef<DictionaryReference> f[] = {
        Field<&DictionaryReference::ID>("id"),
        Field<&DictionaryReference::DataSourceID>("datasource_id"),
        Field<&DictionaryReference::DataSourceName>("datasource_name"),
        Field<&DictionaryReference::Status>("status"),
        Field<&DictionaryReference::IsShared>("is_shared"),
        Field<&DictionaryReference::IsPublic>("is_public"),
        Field<&DictionaryReference::BackendID>("backend_id", kOmitEmpty),
        Field<&DictionaryReference::Version>("version"),
        Field<&DictionaryReference::LastUpdated>("last_updated"),
    };
    return f;
  }
};

// This record is identified by "template_id" and has no ID member, so the store's helpers that
// search by ID do not compile for it.
template <>
struct RecordTraits<TemplateReference> {
  static constexpr std::string_view kName = "TemplateReference";
  static std::span<const FieldDef<TemplateReference>> Fields() {
    static const FieldDef<TemplateReference> f[] = {
        Field<&TemplateReference::TemplateID>("template_id"),
        Field<&TemplateReference::TemplateName>("template_name"),
        Field<&TemplateReference::Version>("version"),
        Field<&TemplateReference::LastSyncedAt>("last_synced_at"),
    };
    return f;
  }
};

/// The fields of Role, for Role itself or a type derived from it.
template <class C>
std::span<const FieldDef<C>> RoleFields() {
  // Built like the table in DataSourceFields, with one copy per C. No row is omitted when empty,
  // so a role without a description still writes the key.
  static const FieldDef<C> f[] = {
      Field<&Role::ID, C>("id"),
      Field<&Role::Name, C>("name"),
      Field<&Role::Description, C>("description"),
      Field<&Role::ClientID, C>("client_id"),
  };
  return f;
}

template <>
struct RecordTraits<Role> {
  static constexpr std::string_view kName = "Role";
  static std::span<const FieldDef<Role>> Fields() { return RoleFields<Role>(); }
};

}  // namespace connector::core::recjson

