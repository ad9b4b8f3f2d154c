/*
 * Decodes and encodes the byte stream of the native protocol. A Reader walks a piece of memory it
 * does not own and asks its Source for another when that piece is used up, so a value may straddle
 * two pieces. CompressedSource is itself a Source: it pulls checksummed frames through one Reader,
 * and a second Reader can parse the plain bytes as if nothing had been compressed. Writer and
 * CompressFrames build the outgoing side. Bad input throws a WireError from the spot where it is
 * found, which leaves the stream position in the middle of a value.
 */
#include "connector/datasources/detail/clickhouse_wire.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <lz4.h>

#include "connector/datasources/detail/cityhash102.hpp"

namespace connector::datasources::detail::ch {

void ProtocolError(const std::string& what) {
  throw WireError(Errc::kDriver, "clickhouse: protocol error: " + what);
}

std::string_view MemorySource::Next() {
  // Empty data fails on the first call, because Next must not return an empty piece.
  if (given_ || data_.empty()) ProtocolError("unexpected end of data");
  given_ = true;
  return data_;
}

void Reader::Refill() {
  std::string_view piece = src_->Next();
  if (piece.empty()) ProtocolError("empty read");
  // The pointers borrow the source's memory, so the piece has to stay unchanged until the next
  // Refill.
  pos_ = piece.data();
  end_ = piece.data() + piece.size();
}

// VarUInt comes here when fewer than 10 bytes are buffered, since U8 can refill between two bytes.
// The low group comes first: bytes AC 02 give 0x2C + (2 << 7) = 300.
std::uint64_t Reader::SlowVarUInt() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const std::uint8_t b = U8();
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  ProtocolError("variable-length integer longer than 10 bytes");
}

std::string Reader::String(std::size_t max) {
  std::string s;
  AppendString(s, max);
  return s;
}

std::size_t Reader::AppendString(std::string& out, std::size_t max) {
  const std::uint64_t n = VarUInt();
  if (n > max) ProtocolError(fmt::format("string of {} bytes exceeds the limit of {}", n, max));
  const auto len = static_cast<std::size_t>(n);
  if (Buffered() >= len) {
    out.append(pos_, len);
    pos_ += len;
  } else {
    Append(out, len);
  }
  return len;
}

void Reader::Read(void* dst, std::size_t n) {
  char* d = static_cast<char*>(dst);
  while (n > 0) {
    if (pos_ == end_) Refill();
    const std::size_t take = std::min(n, Buffered());
    std::memcpy(d, pos_, take);
    pos_ += take;
    d += take;
    n -= take;
  }
}

void Reader::Append(std::string& out, std::size_t n) {
  while (n > 0) {
    if (pos_ == end_) Refill();
    const std::size_t take = std::min(n, Buffered());
    out.append(pos_, take);
    pos_ += take;
    n -= take;
  }
}

void Reader::Skip(std::size_t n) {
  while (n > 0) {
    if (pos_ == end_) Refill();
    const std::size_t take = std::min(n, Buffered());
    pos_ += take;
    n -= take;
  }
}

void Writer::VarUInt(std::uint64_t v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  buf_.push_back(static_cast<char>(v));
}

void Writer::String(std::string_view s) {
  VarUInt(s.size());
  buf_.append(s.data(), s.size());
}

namespace {

void putU32(char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
std::uint32_t getU32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::string CompressFrames(std::string_view data) {
  std::string out;
  std::string frame;
  std::size_t at = 0;
  // The body runs at least once, so empty data still yields one frame, with a plain size of 0.
  do {
    const std::size_t piece = std::min(kFrameChunk, data.size() - at);
    const int bound = LZ4_compressBound(static_cast<int>(piece));
    frame.resize(kFrameHeader + static_cast<std::size_t>(bound));
    const int n = LZ4_compress_default(data.data() + at, frame.data() + kFrameHeader, static_cast<int>(piece), bound);
    if (n <= 0) throw WireError(Errc::kInternal, "clickhouse: LZ4 compression failed");
    // Cut to the real length before the header is filled in: the stored size and the checksum both
    // cover exactly these bytes.
    frame.resize(kFrameHeader + static_cast<std::size_t>(n));
    frame[0] = static_cast<char>(kMethodLz4);
    // The compressed size counts the header too: 100 bytes of LZ4 data are stored as 109. The
    // plain size does not.
    putU32(frame.data() + 1, static_cast<std::uint32_t>(frame.size()));
    putU32(frame.data() + 5, static_cast<std::uint32_t>(piece));
    const Hash128 h = CityHash128v102(frame.data(), frame.size());
    out.append(reinterpret_cast<const char*>(&h.low), 8);
    out.append(reinterpret_cast<const char*>(&h.high), 8);
    out += frame;
    at += piece;
  } while (at < data.size());
  return out;
}

// The returned view points into plain_, which the next call overwrites.
std::string_view CompressedSource::Next() {
  if (!raw_) throw WireError(Errc::kInternal, "clickhouse: compressed source without a stream");
  for (;;) {
    Hash128 sum;
    sum.low = raw_->Fixed<std::uint64_t>();
    sum.high = raw_->Fixed<std::uint64_t>();
    frame_.resize(kFrameHeader);
    raw_->Read(frame_.data(), kFrameHeader);
    const auto method = static_cast<std::uint8_t>(frame_[0]);
    const std::uint32_t compressed = getU32(frame_.data() + 1);
    const std::uint32_t plain = getU32(frame_.data() + 5);
    // The lower bound keeps the subtraction of kFrameHeader below from wrapping around.
    if (compressed < kFrameHeader || compressed > limits_.max_frame_bytes || plain > limits_.max_frame_bytes)
      ProtocolError(fmt::format("compressed frame sizes out of range ({} compressed, {} plain)", compressed, plain));
    // LZ4 expands at most about 255 times: a larger claim is a lie, refused before any memory is
    // set aside for it (and only after the compressed bytes have really arrived).
    if (method == kMethodLz4 && plain > (static_cast<std::uint64_t>(compressed) - kFrameHeader) * 255 + 64)
      ProtocolError(fmt::format("compressed frame claims {} bytes from {}", plain, compressed));
    // Appended behind the header, so that the checksum runs over one contiguous buffer before the
    // decoder sees the data.
    raw_->Append(frame_, compressed - kFrameHeader);
    if (CityHash128v102(frame_.data(), frame_.size()) != sum)
      ProtocolError("checksum mismatch in compressed data");
    const char* body = frame_.data() + kFrameHeader;
    const std::size_t body_len = frame_.size() - kFrameHeader;
    switch (method) {
      case kMethodLz4: {
        plain_.resize(plain);
        const int n = LZ4_decompress_safe(body, plain_.data(), static_cast<int>(body_len), static_cast<int>(plain));
        if (n < 0 || static_cast<std::uint32_t>(n) != plain) ProtocolError("corrupt LZ4 data");
        break;
      }
      case kMethodNone:
        if (body_len != plain) ProtocolError("uncompressed frame size mismatch");
        plain_.assign(body, body_len);
        break;
      case kMethodZstd:
        ProtocolError("ZSTD compression is not supported; the client asks for LZ4");
      default:
        ProtocolError(fmt::format("unknown compression method 0x{:02x}", method));
    }
    if (!plain_.empty()) return plain_;
    // An empty frame carries nothing: read the next one.
  }
}

}  // namespace connector::datasources::detail::ch
