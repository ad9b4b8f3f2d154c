/*
 * Turns typed values into length-prefixed binary frames and back. A writer starts a frame with
 * room for its length, appends fields in call order and fills in the length in Finish; a reader
 * consumes a body from the front, so its calls must follow the order in which the fields were
 * written. Lists and rows recurse through Put and GetAt, with a tag before each value that tells
 * the reader what follows. Reads check the remaining bytes before taking them and report failure
 * through Result.
 */
#include "connector/scripting/detail/wire.hpp"

#include <bit>
#include <cstring>

namespace connector::scripting::wire {

namespace {

Error Truncated() { return Error::Make(Errc::kInvalidInput, "quadro do processo de scripts truncado"); }

}  // namespace

// The first four bytes hold the place of the length until Finish writes it. The type byte comes
// after them and counts as part of the frame's content.
FrameWriter::FrameWriter(char type) {
  buf_.reserve(256);
  buf_.append(4, '\0');
  buf_.push_back(type);
}

void FrameWriter::U32(std::uint32_t v) {
  char b[4];
  // Shifting fixes the byte order whatever the machine's own is: 258 goes out as 02 01 00 00.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  buf_.append(b, 4);
}

void FrameWriter::U64(std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  buf_.append(b, 8);
}

void FrameWriter::Str(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  buf_.append(s);
}

// Writes the tag and then the data, calling itself for nested values. What is written here must
// match GetAt case by case, since no value carries a total size by which a reader could skip it.
void FrameWriter::Put(const Value& v) {
  switch (v.kind()) {
    case Kind::kAbsent:
      U8(kAbsent);
      return;
    case Kind::kBool:
      U8(v.AsBool() ? kTrue : kFalse);
      return;
    case Kind::kInt:
      // Only signed 8 and 16-bit integers keep their width; other signed widths travel as kInt.
      // The number is sign-extended to eight bytes, so an 8-bit -1 is sent as eight FF bytes.
      if (v.IsSigned() && (v.Bits() == 8 || v.Bits() == 16)) {
        U8(kNarrowInt);
        U8(static_cast<std::uint8_t>(v.Bits()));
        U64(static_cast<std::uint64_t>(v.AsInt()));
        return;
      }
      U8(v.IsSigned() ? kInt : kUint);
      U64(static_cast<std::uint64_t>(v.AsInt()));
      return;
    case Kind::kFloat:
      // The 32-bit tag lets the reader rebuild a value that still knows its width, which a plain
      // double would lose.
      if (v.Bits() == 32) {
        U8(kFloat32);
        U32(std::bit_cast<std::uint32_t>(static_cast<float>(v.AsFloat())));
        return;
      }
      U8(kFloat);
      U64(std::bit_cast<std::uint64_t>(v.AsFloat()));
      return;
    case Kind::kText:
      U8(kText);
      Str(v.AsText());
      return;
    case Kind::kBytes:
      U8(kBytes);
      Str(v.AsText());
      return;
    case Kind::kList: {
      // An absent list has no count or elements, so it must be handled before the items are
      // touched. That keeps it distinct from an empty list, which is sent with a count of 0.
      if (v.IsAbsentList()) {
        U8(kAbsentList);
        U8(v.ElementsAre() == ListOf::kTexts ? 1 : v.ElementsAre() == ListOf::kRows ? 2 : 0);
        return;
      }
      // The tag only labels the list; the elements still carry tags of their own.
      U8(v.ElementsAre() == ListOf::kTexts ? kTextList : v.ElementsAre() == ListOf::kRows ? kRowList : kList);
      U32(static_cast<std::uint32_t>(v.Items().size()));
      for (const auto& it : v.Items()) Put(it);
      return;
    }
    case Kind::kRow: {
      const Row& row = v.AsRow();
      U8(kRow);
      U32(static_cast<std::uint32_t>(row.size()));
      for (const auto& [k, val] : row) {
        Str(k);
        Put(val);
      }
      return;
    }
    case Kind::kOther:
      U8(kOther);
      Str(v.AsText());
      if (v.OtherJson()) {
        U8(1);
        Str(*v.OtherJson());
      } else {
        U8(0);
      }
      return;
  }
}

// The length leaves out its own four bytes, so a frame with only a type byte says 1. The result
// refers to the writer's buffer: it lasts no longer than the writer, and later writes change it.
const std::string& FrameWriter::Finish() {
  const auto n = static_cast<std::uint32_t>(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return buf_;
}

Result<std::uint8_t> FrameReader::U8() {
  if (rest_.empty()) return Truncated();
  const auto v = static_cast<std::uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return v;
}

Result<std::uint32_t> FrameReader::U32() {
  if (rest_.size() < 4) return Truncated();
  std::uint32_t v = 0;
  // Starts from the last byte, the most significant one, so 02 01 00 00 reads back as 258. A short
  // read returns before anything is consumed.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(rest_[static_cast<std::size_t>(i)]);
  rest_.remove_prefix(4);
  return v;
}

Result<std::uint64_t> FrameReader::U64() {
  if (rest_.size() < 8) return Truncated();
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(rest_[static_cast<std::size_t>(i)]);
  rest_.remove_prefix(8);
  return v;
}

Result<std::string> FrameReader::Str() {
  auto n = U32();
  if (!n.ok()) return n.error();
  // The claimed length is checked against what is left before the copy, so a bad prefix can't
  // cause a huge allocation. The prefix itself has been consumed by then.
  if (*n > rest_.size()) return Truncated();
  std::string s(rest_.substr(0, *n));
  rest_.remove_prefix(*n);
  return s;
}

Result<Value> FrameReader::Get() { return GetAt(0); }

Result<Value> FrameReader::GetAt(int depth) {
  // The outermost value has depth 0, so nesting down to kMaxValueDepth is accepted. Without the
  // check, a body of nested list headers could exhaust the stack.
  if (depth > kMaxValueDepth) return Error::Make(Errc::kInvalidInput, "valor do processo de scripts aninhado fundo demais");
  auto tag = U8();
  if (!tag.ok()) return tag.error();
  switch (*tag) {
    case kAbsent:
      return Value();
    case kFalse:
    case kTrue:
      return Value::Bool(*tag == kTrue);
    case kInt:
    case kUint: {
      auto v = U64();
      if (!v.ok()) return v.error();
      // The eight bytes alone are ambiguous: eight FF bytes are -1 under kInt and
      // 18446744073709551615 under kUint.
      return *tag == kInt ? Value::Int(static_cast<std::int64_t>(*v)) : Value::Uint(*v);
    }
    case kNarrowInt: {
      auto bits = U8();
      if (!bits.ok()) return bits.error();
      auto v = U64();
      if (!v.ok()) return v.error();
      // A width byte other than 8 is read as 16.
      return Value::Int(static_cast<std::int64_t>(*v), *bits == 8 ? 8 : 16);
    }
    case kFloat: {
      auto v = U64();
      if (!v.ok()) return v.error();
      return Value::Float(std::bit_cast<double>(*v));
    }
    case kFloat32: {
      auto v = U32();
      if (!v.ok()) return v.error();
      return Value::Float(std::bit_cast<float>(*v), 32);
    }
    case kText:
    case kBytes:
    case kBigInt: {
      auto s = Str();
      if (!s.ok()) return s.error();
      if (*tag == kText) return Value::Text(std::move(*s));
      if (*tag == kBytes) return Value::Bytes(std::move(*s));
      // The digits serve as both the text and the JSON form, so in JSON a big integer appears as a
      // bare number without quotes. Put has no case that writes this tag; it is only read.
      std::string json = *s;
      return Value::Other(std::move(*s), std::move(json));
    }
    case kAbsentList: {
      auto of = U8();
      if (!of.ok()) return of.error();
      // An unknown element code is taken as a list of any values, not as an error.
      return Value::AbsentList(*of == 1 ? ListOf::kTexts : *of == 2 ? ListOf::kRows : ListOf::kAny);
    }
    case kList:
    case kTextList:
    case kRowList: {
      auto n = U32();
      if (!n.ok()) return n.error();
      if (*n > rest_.size()) return Truncated();  // each element takes at least one byte
      ValueList items;
      items.reserve(*n);
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto v = GetAt(depth + 1);
        if (!v.ok()) return v.error();
        items.push_back(std::move(*v));
      }
      const ListOf of = *tag == kTextList ? ListOf::kTexts : *tag == kRowList ? ListOf::kRows : ListOf::kAny;
      return Value::List(std::move(items), of);
    }
    case kRow: {
      auto n = U32();
      if (!n.ok()) return n.error();
      // An entry needs at least five bytes, four for the key's length and one for the tag, so a
      // count above the bytes left can't be true. The test also bounds the reserve below.
      if (*n > rest_.size()) return Truncated();
      Row row;
      row.reserve(*n);
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto k = Str();
        if (!k.ok()) return k.error();
        auto v = GetAt(depth + 1);
        if (!v.ok()) return v.error();
        row.Set(std::move(*k), std::move(*v));
      }
      return Value::FromRow(std::move(row));
    }
    case kOther: {
      auto text = Str();
      if (!text.ok()) return text.error();
      auto has = U8();
      if (!has.ok()) return has.error();
      std::optional<std::string> json;
      // Any nonzero flag means that a JSON form follows.
      if (*has) {
        auto j = Str();
        if (!j.ok()) return j.error();
        json = std::move(*j);
      }
      return Value::Other(std::move(*text), std::move(json));
    }
  }
  // Reached only for a tag that no case handles. Its data has no known length, so the rest of the
  // body can't be read either.
  return Error::Make(Errc::kInvalidInput, fmt::format("tipo de valor desconhecido do processo de scripts: {}", *tag));
}

}  // namespace connector::scripting::wire
