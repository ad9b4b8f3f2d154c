#pragma once
// CityHash128 as of CityHash 1.0.2: the checksum ClickHouse puts before every compressed frame of
// its native protocol. Later CityHash releases changed the function, so this version is kept here.
#include <cstddef>
#include <cstdint>

namespace connector::datasources::detail {

struct Hash128 {
  std::uint64_t low = 0;   // written first on the wire
  std::uint64_t high = 0;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

Hash128 CityHash128v102(const char* data, std::size_t len);

}  // namespace connector::datasources::detail
