#include "connector/core/new_uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include <fmt/format.h>

namespace connector::core {

Result<std::string> NewUUID() {
  // The kernel's generator keeps no state in the calling thread (the HTTP server's workers come
  // and go), unlike a per-thread generator of the crypto library.
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::Make(Errc::kUnavailable, "gerador aleatório indisponível: não foi possível gerar um ID");
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace connector::core
