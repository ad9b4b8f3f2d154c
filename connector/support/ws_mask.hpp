#pragma once
// The masking of a WebSocket frame's payload (a client's frames are masked, a server unmasks
// them): each byte XORed with the frame's 4-byte key in turn. The same operation both ways.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace connector {

/// XORs `n` bytes at `p` with `key`, eight bytes at a time; `p[0]` takes key[0].
inline void MaskBytes(unsigned char* p, std::size_t n, const unsigned char key[4]) {
  const unsigned char pattern[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::uint64_t wide;
  std::memcpy(&wide, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= wide;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i & 3];
}

}  // namespace connector
