#pragma once
// The framed, typed encoding spoken with script worker processes (connector/scripthost/wire.go
// holds the worker's side; the two must stay in step).
//
// Frame: 4-byte little-endian length of what follows, one byte of message type, the body. Texts
// are a 4-byte length and their bytes. A value is a tag byte and the tag's data: integers keep
// their sign and stay apart from floats, big integers travel as decimal digits, byte strings
// apart from texts, lists say whether they hold texts or rows, and rows keep their key order.
#include <cstdint>
#include <string>
#include <string_view>

#include "connector/scripting/script_value.hpp"
#include "connector/support/error.hpp"

namespace connector::scripting::wire {

// Message types.
inline constexpr char kHello = 'H';   // worker -> agent: ready for a run
inline constexpr char kRun = 'R';     // agent -> worker: language, code, milliseconds left, parameters
inline constexpr char kTaken = 'T';   // worker -> agent: the run arrived and starts (nothing else)
inline constexpr char kCall = 'C';    // worker -> agent: host call: name, argument count, arguments
inline constexpr char kAnswer = 'A';  // agent -> worker: 1 and a value, or 0 and an error text
inline constexpr char kDone = 'D';    // worker -> agent: 1 and the result, or 0 and an error text

// Value tags.
enum Tag : std::uint8_t {
  kAbsent = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kUint = 4,
  kFloat = 5,
  kText = 6,
  kBytes = 7,
  kList = 8,
  kTextList = 9,
  kRowList = 10,
  kAbsentList = 11,  // then one byte: 0 any, 1 texts, 2 rows
  kRow = 12,
  kBigInt = 13,  // decimal digits
  kOther = 14,   // text form, then 1 and the JSON form, or 0
  kFloat32 = 15, // the 4 bytes of a 32-bit float (its text forms are its own)
  kNarrowInt = 16,  // one byte of width (8 or 16), then 8 bytes: the library counts these apart
};

/// Largest frame either side accepts.
inline constexpr std::uint32_t kMaxFrame = 512u << 20;

/// Builds one frame.
class FrameWriter {
 public:
  explicit FrameWriter(char type);
  void U8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void U32(std::uint32_t v);
  void U64(std::uint64_t v);
  void Str(std::string_view s);
  void Put(const Value& v);
  /// The finished frame (length filled in).
  const std::string& Finish();

 private:
  std::string buf_;
};

/// Reads one frame's body.
class FrameReader {
 public:
  explicit FrameReader(std::string_view body) : rest_(body) {}
  Result<std::uint8_t> U8();
  Result<std::uint32_t> U32();
  Result<std::uint64_t> U64();
  Result<std::string> Str();
  Result<Value> Get();
  bool AtEnd() const { return rest_.empty(); }

 private:
  Result<Value> GetAt(int depth);
  std::string_view rest_;
};

}  // namespace connector::scripting::wire
