#pragma once
// Reading an API descriptor document (OpenAPI 3, Swagger 2.0) into one JSON tree, and walking it.
//
//  - ReadDescriptorText takes JSON or YAML. YAML anchors and aliases are expanded while the tree
//    is built, within a budget of nodes proportional to the text, so a small document that
//    expands to billions of nodes ("billion laughs") is refused at once instead of filling
//    memory. Nesting is limited (kMaxDescriptorDepth) in both forms, so later recursive walks
//    stay shallow. Every number becomes a 64-bit float, as the documents' readers elsewhere see
//    them.
//  - CheckRefs makes sure that every "$ref" of the document points inside it and resolves: a
//    reference to another file or address is refused (nothing is ever fetched for a reference).
//    A schema that refers to itself (a tree of nodes) is fine; references are followed lazily
//    with Deref where the mapping reads them, so cycles never unfold.
//
// Pure functions; any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "connector/support/error.hpp"

namespace connector::apiconnectors {

/// The largest descriptor accepted, downloaded or pasted: 5 MiB.
inline constexpr std::size_t kMaxDescriptorBytes = 5'242'880;
/// The deepest nesting of objects and lists a descriptor may have.
inline constexpr int kMaxDescriptorDepth = 256;

/// JSON (tried first) or YAML text as a JSON tree. Errors name the line of a YAML fault.
Result<boost::json::value> ReadDescriptorText(std::string_view text);

/// Fails for a "$ref" that names another document ("refs externas não são permitidas: %s") or
/// that does not resolve inside this one ("referência não encontrada: %s"); a chain of
/// references that only leads back to itself fails too.
Result<void> CheckRefs(const boost::json::value& doc);

/// `v` itself, or, when it is an object with a "$ref", what the reference chain ends at; null
/// when a reference does not resolve. `v` may be null.
const boost::json::value* Deref(const boost::json::value& root, const boost::json::value* v);

/// A member of a record-like object, read as Go reads JSON into a record: the last member whose
/// name equals `key` regardless of letter case. Null when `obj` is null or not an object.
const boost::json::value* Member(const boost::json::value* obj, std::string_view key);
/// The member as text; empty when absent or not a string.
std::string StringMember(const boost::json::value* obj, std::string_view key);

/// `s` without leading and trailing white space (ASCII and Unicode spaces), as Go trims it.
std::string_view TrimSpace(std::string_view s);

}  // namespace connector::apiconnectors
