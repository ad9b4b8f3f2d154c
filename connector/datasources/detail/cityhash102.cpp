/*
 * Computes a 128-bit hash of a byte buffer with pure functions and no shared state.
 * CityHash128v102 takes a seed from the leading bytes or from constants, then city128WithSeed
 * hashes the rest: under 128 bytes through cityMurmur, otherwise in 128-byte steps with a tail
 * pass. The result has to match the other side bit for bit, so constants, rotation counts and the
 * order of statements cannot be changed or tidied.
 */
#include "connector/datasources/detail/cityhash102.hpp"

#include <cstring>
#include <utility>

namespace connector::datasources::detail {
namespace {

using u64 = std::uint64_t;

constexpr u64 kK0 = 0xc3a5c85c97cb3127ULL;
constexpr u64 kK1 = 0xb492b66fbe98f273ULL;
constexpr u64 kK2 = 0x9ae16a3b2f90404fULL;
constexpr u64 kK3 = 0xc949d7c7509e6557ULL;

// Little-endian loads (the protocol is little-endian; so are the machines we build for).
u64 load64(const char* p) {
  // memcpy because p may have any alignment; a cast and dereference would be undefined behaviour.
  u64 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A shift by 64 is undefined, so a rotation by 0 is handled apart. rotAtLeast1 skips that test and
// needs s from 1 to 63; its caller passes a length of 9 to 16.
u64 rot(u64 v, int s) { return s == 0 ? v : (v >> s) | (v << (64 - s)); }
u64 rotAtLeast1(u64 v, int s) { return (v >> s) | (v << (64 - s)); }
u64 shiftMix(u64 v) { return v ^ (v >> 47); }

u64 hash128to64(u64 low, u64 high) {
  constexpr u64 kMul = 0x9ddfea08eb382d69ULL;
  u64 a = (low ^ high) * kMul;
  a ^= a >> 47;
  u64 b = (high ^ a) * kMul;
  b ^= b >> 47;
  return b * kMul;
}
u64 hashLen16(u64 u, u64 v) { return hash128to64(u, v); }

u64 hashLen0to16(const char* s, std::size_t len) {
  // The first and last 8 bytes cover the whole input by overlapping: with len 10 they are bytes
  // 0-7 and 2-9. The 4 to 8 byte case does the same with 4-byte loads.
  if (len > 8) {
    u64 a = load64(s);
    u64 b = load64(s + len - 8);
    return hashLen16(a, rotAtLeast1(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    u64 a = load32(s);
    return hashLen16(len + (a << 3), load32(s + len - 4));
  }
  if (len > 0) {
    // First, middle and last byte cover lengths 1 to 3: len 1 reads index 0 three times, len 2
    // reads 0, 1, 1 and len 3 reads 0, 1, 2.
    std::uint8_t a = static_cast<std::uint8_t>(s[0]);
    std::uint8_t b = static_cast<std::uint8_t>(s[len >> 1]);
    std::uint8_t c = static_cast<std::uint8_t>(s[len - 1]);
    std::uint32_t y = static_cast<std::uint32_t>(a) + (static_cast<std::uint32_t>(b) << 8);
    std::uint32_t z = static_cast<std::uint32_t>(len) + (static_cast<std::uint32_t>(c) << 2);
    return shiftMix(y * kK2 ^ z * kK3) * kK2;
  }
  return kK2;
}

std::pair<u64, u64> weakHash32(u64 w, u64 x, u64 y, u64 z, u64 a, u64 b) {
  a += w;
  b = rot(b + a + z, 21);
  u64 c = a;
  a += x;
  a += y;
  b += rot(a, 44);
  return {a + z, b + c};
}
std::pair<u64, u64> weakHash32(const char* s, u64 a, u64 b) {
  return weakHash32(load64(s), load64(s + 8), load64(s + 16), load64(s + 24), a, b);
}

Hash128 cityMurmur(const char* s, std::size_t len, u64 a, u64 b) {
  u64 c = 0, d = 0;
  // Length 0 also lands here and must not touch s, which may be null; hashLen0to16 then returns a
  // constant.
  if (len <= 16) {
    a = shiftMix(a * kK1) * kK1;
    c = b * kK1 + hashLen0to16(s, len);
    d = shiftMix(a + (len >= 8 ? load64(s) : c));
  } else {
    // The last 16 bytes are mixed in first, so the loop may stop with 1 to 16 bytes left. With len
    // 40 it takes bytes 0-31 in two passes, and bytes 24-39 were read here.
    c = hashLen16(load64(s + len - 8) + kK1, a);
    d = hashLen16(b + len, c + load64(s + len - 16));
    a += d;
    do {
      a ^= shiftMix(load64(s) * kK1) * kK1;
      a *= kK1;
      b ^= a;
      c ^= shiftMix(load64(s + 8) * kK1) * kK1;
      c *= kK1;
      d ^= c;
      s += 16;
      len -= 16;
    } while (len > 16);
  }
  a = hashLen16(a, c);
  b = hashLen16(d, b);
  return Hash128{a ^ b, hashLen16(b, a)};
}

Hash128 city128WithSeed(const char* s, std::size_t len, u64 seed_low, u64 seed_high) {
  if (len < 128) return cityMurmur(s, len, seed_low, seed_high);
  std::pair<u64, u64> v, w;
  u64 x = seed_low;
  u64 y = seed_high;
  u64 z = len * kK1;
  v.first = rot(y ^ kK1, 49) * kK1 + load64(s);
  v.second = rot(v.first, 42) * kK1 + load64(s + 8);
  w.first = rot(y + z, 35) * kK1 + x;
  w.second = rot(x + load64(s + 88), 53) * kK1;
  auto round64 = [&] {
    x = rot(x + y + v.first + load64(s + 16), 37) * kK1;
    y = rot(y + v.second + load64(s + 48), 42) * kK1;
    x ^= w.second;
    y ^= v.first;
    z = rot(z ^ w.first, 33);
    v = weakHash32(s, v.second * kK1, x + w.first);
    w = weakHash32(s + 32, z + w.second, y);
    std::swap(z, x);
    s += 64;
  };
  do {
    round64();
    round64();
    len -= 128;
  } while (len >= 128);
  y += rot(w.first, 37) * kK0 + z;
  x += rot(v.first + z, 49) * kK0;
  // The tail: up to four 32-byte pieces, taken from the end.
  for (std::size_t done = 0; done < len;) {
    done += 32;
    y = rot(y - x, 42) * kK0 + v.second;
    w.first += load64(s + len - done + 16);
    x = rot(x, 49) * kK0 + w.first;
    w.first += v.first;
    v = weakHash32(s + len - done, v.first, v.second);
  }
  x = hashLen16(x, v.first);
  y = hashLen16(y, w.first);
  return Hash128{hashLen16(x + v.second, w.second) + y, hashLen16(x + w.second, y + v.second)};
}

}  // namespace

Hash128 CityHash128v102(const char* s, std::size_t len) {
  // The first 16 bytes enter only through the seed; hashing goes on after them.
  if (len >= 16) return city128WithSeed(s + 16, len - 16, load64(s) ^ kK3, load64(s + 8));
  // For 8 to 15 bytes the two overlapping loads already hold the whole input, so nothing remains
  // to hash and the null pointer is not read.
  if (len >= 8) return city128WithSeed(nullptr, 0, load64(s) ^ (len * kK0), load64(s + len - 8) ^ kK1);
  return city128WithSeed(s, len, kK0, kK1);
}

}  // namespace connector::datasources::detail
