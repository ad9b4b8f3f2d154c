#pragma once
// Helpers shared by this folder's files (not for other folders).
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "connector/core/backend_client.hpp"
#include "connector/support/error.hpp"
#include "connector/support/strings.hpp"

namespace connector::dictionary::detail {

/// The member `key` the way Go's decoder matches a record's keys: the exact key first, then one
/// equal without regard to ASCII case.
inline const boost::json::value* memberFold(const boost::json::object& o, std::string_view key) {
  if (const boost::json::value* v = o.if_contains(key)) return v;
  for (const auto& m : o) {
    if (EqualFold(m.key(), key)) return &m.value();
  }
  return nullptr;
}

/// A backend call that failed before any reply: "erro ao criar requisição: <cause>" when the request
/// could not be built, else `sending_text` (one "{}" for the cause's text).
inline Error sendFailure(const Error& e, const char* sending_text) {
  if (core::requestNotBuilt(e)) return Wrapf(e, "erro ao criar requisição: {}", e.Text());
  return Error::Wrap(e, fmt::format(fmt::runtime(sending_text), e.Text()));
}

}  // namespace connector::dictionary::detail
