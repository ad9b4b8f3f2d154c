#pragma once
// Byte level of ClickHouse's native protocol: little-endian fixed-width values, LEB128 variable
// integers, length-prefixed strings, and the compressed frames (checksum, method byte, sizes,
// LZ4 data) that carry blocks when compression is on.
//
// Reading pulls pieces from a Source (socket, memory, decompressed frames). Every length that
// comes from the peer is checked against a limit before anything is allocated for it, and bulk
// data is appended as it arrives, so a peer that announces more than it sends costs no more memory
// than it really sent. Failures throw WireError inside this module; the connection turns them into
// error values and drops the connection.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "connector/support/error.hpp"

namespace connector::datasources::detail::ch {

/// A transport or protocol failure. The connection it happened on cannot be used again.
class WireError : public std::runtime_error {
 public:
  WireError(Errc kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Errc kind() const { return kind_; }

 private:
  Errc kind_;
};

/// Throws a protocol error (Errc::kDriver) with the text "clickhouse: protocol error: <what>".
[[noreturn]] void ProtocolError(const std::string& what);

/// Limits on what a server may announce.
struct WireLimits {
  std::size_t max_meta_string = 1u << 20;     // names, types, messages, settings
  std::size_t max_value_bytes = 256u << 20;   // one String value
  std::size_t max_frame_bytes = 128u << 20;   // one compressed frame, either side of decompression
  std::uint64_t max_block_rows = 1u << 23;    // rows of one block (the server sends ~65,536)
  std::uint64_t max_block_columns = 1u << 16;
  std::uint64_t max_nested_items = 1u << 28;  // elements of all arrays of one column of a block
  std::size_t max_type_depth = 32;            // nesting of Array(Tuple(Map(...)))
};

/// Supplies the bytes of a stream piece by piece.
class Source {
 public:
  virtual ~Source() = default;
  /// The next piece (never empty). Throws WireError at the end of the stream or on failure.
  virtual std::string_view Next() = 0;
};

/// A whole stream held in memory; its end is a truncated packet.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::string_view Next() override;

 private:
  std::string_view data_;
  bool given_ = false;
};

class Reader {
 public:
  explicit Reader(Source& src) : src_(&src) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::uint8_t U8() {
    if (pos_ == end_) Refill();
    return static_cast<std::uint8_t>(*pos_++);
  }
  template <class T>
  T Fixed() {
    T v;
    if (static_cast<std::size_t>(end_ - pos_) >= sizeof(T)) {
      std::memcpy(&v, pos_, sizeof(T));
      pos_ += sizeof(T);
    } else {
      Read(&v, sizeof(T));
    }
    return v;
  }
  std::uint64_t VarUInt() {
    if (end_ - pos_ >= 10) {
      std::uint64_t v = 0;
      for (int shift = 0; shift < 64; shift += 7) {
        const auto b = static_cast<std::uint8_t>(*pos_++);
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
      }
      ProtocolError("variable-length integer longer than 10 bytes");
    }
    return SlowVarUInt();
  }
  /// A length-prefixed string of at most `max` bytes.
  std::string String(std::size_t max);
  /// Reads a length prefix (at most `max`) and appends that many bytes to `out`.
  std::size_t AppendString(std::string& out, std::size_t max);
  void Read(void* dst, std::size_t n);
  /// Appends `n` bytes to `out` piece by piece, as they arrive.
  void Append(std::string& out, std::size_t n);
  void Skip(std::size_t n);
  /// Bytes already received and not yet read.
  std::size_t Buffered() const { return static_cast<std::size_t>(end_ - pos_); }

 private:
  void Refill();
  std::uint64_t SlowVarUInt();

  Source* src_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
};

/// Builds outgoing packets.
class Writer {
 public:
  void U8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  template <class T>
  void Fixed(T v) {
    buf_.append(reinterpret_cast<const char*>(&v), sizeof(T));
  }
  void VarUInt(std::uint64_t v);
  void String(std::string_view s);
  void Raw(std::string_view s) { buf_.append(s.data(), s.size()); }
  std::string& buffer() { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
};

inline constexpr std::uint8_t kMethodNone = 0x02;
inline constexpr std::uint8_t kMethodLz4 = 0x82;
inline constexpr std::uint8_t kMethodZstd = 0x90;
inline constexpr std::size_t kFrameHeader = 9;  // method byte, compressed size, plain size
inline constexpr std::size_t kFrameChunk = 1u << 20;  // we compress in pieces of at most 1 MiB

/// `data` as LZ4 frames (pieces of at most kFrameChunk), each with its checksum.
std::string CompressFrames(std::string_view data);

/// Reads the frames of a compressed block from the raw stream and hands out their plain bytes.
/// Its buffers are kept from one block to the next.
class CompressedSource final : public Source {
 public:
  explicit CompressedSource(const WireLimits& limits) : limits_(limits) {}
  /// The stream the next frames come from.
  void Attach(Reader& raw) { raw_ = &raw; }
  std::string_view Next() override;

 private:
  Reader* raw_ = nullptr;
  WireLimits limits_;
  std::string frame_;  // header + compressed data, as the checksum covers it
  std::string plain_;
};

}  // namespace connector::datasources::detail::ch
