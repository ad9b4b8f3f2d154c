/*
 * Turns JSON into record fields and back, with two readers that word their type errors alike.
 * Reader walks an already parsed value, while DecodeStream passes parser events through
 * StreamHandler to StreamDecoder, which keeps a stack of open containers and asks the top frame
 * where the next value goes. Outside skipped and captured parts, a begin event raises depth_ and
 * pushes a frame, the matching end event pops it, and AfterValue then settles the finished value
 * in the frame underneath. Both readers keep the first type mismatch and read on. When the event
 * pass fails, DecodeStream parses the whole text again to choose between a syntax error, the
 * decoder's own error and a rewritten text.
 */
#include "connector/core/record_json.hpp"

#include <charconv>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include "connector/support/json.hpp"

namespace connector::core::recjson {
namespace {

constexpr std::size_t kMaxDepth = 10000;  // Go's decoder nests no deeper

// Folds ASCII letters only and ignores the locale; bytes of multi-byte UTF-8 characters pass
// through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The literal of a number as Go would quote it in "number X".
std::string NumberText(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  std::string out;
  json::AppendDouble(out, v.get_double());
  return out;
}

// The value must be a number, since get_double() does not convert other kinds. Integers beyond
// 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double AsDouble(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// An integral double that fits int64, as Go's text round trip of a float64 would allow.
bool WholeInt64(double d, std::int64_t& out) {
  // The upper bound is exclusive because 2^63 is a double but one more than the largest int64,
  // while -2^63 fits exactly. NaN fails the trunc comparison and infinities fail the range checks,
  // so the cast below is defined for what remains. On failure out keeps its old value.
  if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}

// The double of a number literal: exact; values too small for a double become a signed zero.
// (Literals too large are refused by the parser before they get here.)
double LiteralToDouble(std::string_view lit) {
  double d = 0;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  // from_chars leaves d untouched when the result is out of range, so the sign has to be taken
  // from the literal: "-1e-400" gives -0.0.
  if (r.ec == std::errc::result_out_of_range) return (!lit.empty() && lit[0] == '-') ? -0.0 : 0.0;
  return d;
}

std::string GoFloat(double d) {
  std::string out;
  json::AppendDouble(out, d);
  return out;
}

// The JSON text of a value that is handed to a time parser (Go passes the raw bytes).
std::string RawText(const bj::value& v) {
  // A string needs its quotes and escapes put back, because a parsed bj::string holds only the
  // decoded characters. Other kinds are serialized as they are, so the number 5 reaches the time
  // parser as the text 5.
  if (const bj::string* s = v.if_string()) return QuotedForTime(*s);
  return bj::serialize(v);
}

}  // namespace

// ---- shared ---------------------------------------------------------------------------------

std::string_view KindWord(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: return "string";
    // The three number kinds of the parsed value share one word, as JSON itself has a single
    // number type.
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::bool_: return "bool";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    case bj::kind::null: return "null";
  }
  return "value";
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// struct_name is the record that directly holds the failing field, while path runs from the
// outermost field inwards. With struct_name "Inner" and path {"a", "b"} the middle of the text
// reads "Go struct field Inner.a.b".
std::string TypeErrorText(std::string_view value_word, std::string_view struct_name,
                          const std::vector<std::string_view>& path, const std::string& go_type) {
  std::string text = "json: cannot unmarshal ";
  text += value_word;
  if (path.empty()) {
    text += " into Go value of type ";
  } else {
    text += " into Go struct field ";
    text += struct_name;
    for (std::string_view p : path) {
      text += '.';
      text += p;
    }
    text += " of type ";
  }
  text += go_type;
  return text;
}

std::string QuotedForTime(std::string_view s) {
  std::string out;
  // HTML escaping is off so that characters such as '<' appear unchanged in the text given to the
  // time parser, and so in an error that quotes it.
  json::AppendString(out, s, /*escape_html=*/false);
  return out;
}

Result<bj::value> ParseDocument(std::string_view text) { return json::Parse(text); }

// ---- reading a parsed value ----------------------------------------------------------------

void Reader::TypeError(std::string_view value_word, const std::string& go_type) {
  if (saved_) return;  // Go reports the first one
  // The text is built at once, because field_stack_ and struct_name_ describe the current field
  // only until the record overload of Read restores them.
  saved_ = TypeErrorText(value_word, struct_name_, field_stack_, go_type);
}

void Reader::Read(const bj::value& v, std::string& out) {
  if (const bj::string* s = v.if_string()) {
    out.assign(s->data(), s->size());
    return;
  }
  if (v.is_null()) return;
  TypeError(KindWord(v), "string");
}

void Reader::Read(const bj::value& v, std::int64_t& out) {
  if (v.is_null()) return;
  if (!v.is_number()) return TypeError(KindWord(v), "int64");
  // In this mode the integer also goes through a double, so 100.0 is accepted as 100 and 100.5 is
  // a mismatch. The error then shows the double's form of the number.
  if (numbers_as_float_) {
    const double d = AsDouble(v);
    if (!WholeInt64(d, out)) TypeError("number " + GoFloat(d), "int64");
    return;
  }
  if (v.is_int64()) {
    out = v.get_int64();
    return;
  }
  // Reached for uint64 and double values. Without the float mode a double is refused even when it
  // is whole, so 100.0 is a mismatch here.
  TypeError("number " + NumberText(v), "int64");
}

void Reader::Read(const bj::value& v, bool& out) {
  if (v.is_bool()) {
    out = v.get_bool();
    return;
  }
  if (v.is_null()) return;
  TypeError(KindWord(v), "bool");
}

void Reader::Read(const bj::value& v, double& out) {
  if (v.is_number()) {
    out = AsDouble(v);
    return;
  }
  if (v.is_null()) return;
  TypeError(KindWord(v), "float64");
}

void Reader::Read(const bj::value& v, Timestamp& out) {
  if (v.is_null()) return;
  Result<Timestamp> t = ParseJsonTime(RawText(v));
  // Leaves through the exception instead of saved_, so it takes precedence over a type error
  // recorded earlier. Decode catches it and returns its text.
  if (!t.ok()) throw DecodeFailure{t.error().Text()};
  out = *t;
}

void Reader::Read(const bj::value& v, JsonObjectRef& out) {
  if (v.is_null()) {
    // Null clears the reference, unlike the scalar overloads, which keep the field's earlier
    // value.
    out.value = nullptr;
    return;
  }
  if (!v.is_object()) return TypeError(KindWord(v), GoTypeName<JsonObjectRef>::Get());
  out.value = v;
}

void Reader::Read(const bj::value& v, IgnoredString&) {
  if (v.is_string() || v.is_null()) return;
  TypeError(KindWord(v), "string");
}

void Reader::Read(const bj::value& v, IgnoredTime&) {
  // Uses the Timestamp overload for its checks and then drops the result, so a bad time still ends
  // the read.
  Timestamp ignored;
  Read(v, ignored);
}

// ---- reading straight from the text --------------------------------------------------------

struct StreamDecoder::Frame {
  enum class Kind : std::uint8_t { kRecord, kList, kMap, kSkip, kCapture };
  Kind kind;
  int depth;  // the container's level; for kSkip the level at which skipping ends
  // obj and ops are untyped. kind tells whether ops is a RecordOps, ListOps or MapOps, and the
  // casts elsewhere rely on the Push functions pairing them correctly.
  void* obj = nullptr;
  const void* ops = nullptr;
  ValueTarget pending;           // record, map: target of the member being read
  std::string_view field_key;    // record: canonical key of that member (error texts)
  std::uint8_t pending_flags = 0;
  bool has_pending = false;      // record: a known member is being read
  std::string map_key;           // map: key of the member being read
  bool member_rejected = false;  // map: that member had the wrong kind (lenient maps drop it)
  bool lenient = false;
  bool tolerant = false;
  bool float_numbers = false;
  bool element_failed = false;   // tolerant list: the last element is dropped at its end
};

// Builds the tree for a JsonObjectRef member. One instance is enough because captures do not nest:
// while one is on top, inner containers go to its value stack and push no frames.
struct StreamDecoder::Capture {
  bj::value_stack st;
  bj::value* out = nullptr;
};

using Kind = StreamDecoder::Frame::Kind;

// The reserve only spares early reallocations; deeper documents still grow the vector.
StreamDecoder::StreamDecoder(ValueTarget root) : root_(root) { frames_.reserve(16); }
// Defined here because Frame and Capture are incomplete types in the header, and destroying the
// vector and the unique_ptr needs their definitions.
StreamDecoder::~StreamDecoder() = default;

bool StreamDecoder::FloatNumbers() const { return !frames_.empty() && frames_.back().float_numbers; }

void StreamDecoder::PushFrame(Frame f) {
  if (!frames_.empty()) {
    const Frame& parent = frames_.back();
    // The float mode passes through every kind of container. Leniency passes only between records
    // and maps, so a list ends it and records inside that list are strict again unless their own
    // field flags say otherwise.
    f.float_numbers = f.float_numbers || parent.float_numbers;
    if (f.kind == Kind::kRecord || f.kind == Kind::kMap) {
      f.lenient = f.lenient || ((parent.kind == Kind::kRecord || parent.kind == Kind::kMap) && parent.lenient);
    }
  }
  frames_.push_back(std::move(f));
}

void StreamDecoder::PushRecord(void* obj, const RecordOps* ops) {
  // depth_ already counts this container, because ObjectBegin raises it before calling the target.
  // value_flags_ still holds the flags of the field being dispatched, so the push must happen
  // within the same event.
  Frame f{Kind::kRecord, depth_, obj, ops};
  f.lenient = (value_flags_ & kLenient) != 0;
  f.float_numbers = (value_flags_ & kFloatNumbers) != 0;
  PushFrame(std::move(f));
}

void StreamDecoder::PushMap(void* obj, const MapOps* ops) {
  Frame f{Kind::kMap, depth_, obj, ops};
  f.lenient = (value_flags_ & kLenient) != 0;
  f.float_numbers = (value_flags_ & kFloatNumbers) != 0;
  PushFrame(std::move(f));
}

void StreamDecoder::PushList(void* obj, const ListOps* ops) {
  Frame f{Kind::kList, depth_, obj, ops};
  f.tolerant = (value_flags_ & kTolerantList) != 0;
  f.float_numbers = (value_flags_ & kFloatNumbers) != 0;
  PushFrame(std::move(f));
}

void StreamDecoder::PushCapture(bj::value* out) {
  if (!capture_) capture_ = std::make_unique<Capture>();
  // The value stack is reused between captures and has to be reset before a new tree is built on
  // it.
  capture_->st.reset();
  capture_->out = out;
  frames_.push_back(Frame{Kind::kCapture, depth_});
}

// until_depth is the level outside the skipped value. If an object opens at level 3 inside a level
// 2 container, the skip is pushed with 2 and ends when the closing brace brings depth_ back to 2.
void StreamDecoder::PushSkip(int until_depth) {
  frames_.push_back(Frame{Kind::kSkip, until_depth});
  skip_pushed_ = true;
}

// Tries three outcomes in order: a lenient record or map on top ignores the value, the innermost
// tolerant list drops its current element, and otherwise the first error is saved. The order
// matters, because a lenient record inside a tolerant list loses one member instead of the whole
// element.
void StreamDecoder::Mismatch(std::string_view value_word, const std::string& go_type, bool container) {
  if (!frames_.empty()) {
    Frame& top = frames_.back();
    if ((top.kind == Kind::kRecord || top.kind == Kind::kMap) && top.lenient) {
      // Key has already created the map entry, so the flag tells AfterValue to erase it.
      if (top.kind == Kind::kMap) top.member_rejected = true;
      if (container) PushSkip(depth_ - 1);
      return;
    }
  }
  // Inside a tolerant list the element that holds the value is dropped.
  for (std::size_t i = frames_.size(); i-- > 0;) {
    if (frames_[i].kind == Kind::kList && frames_[i].tolerant) {
      // Frames of the half-read element are discarded, and a skip runs to the list's own level.
      // For a list at level 2 with the bad member at level 3, the rest of that object is ignored,
      // and its end brings depth_ to 2, where AfterValue pops the element.
      frames_.resize(i + 1);
      frames_[i].element_failed = true;
      PushSkip(frames_[i].depth);
      return;
    }
  }
  if (!saved_) {
    std::vector<std::string_view> path;
    std::string_view struct_name;
    // Records with a member in progress give the path from the outside in; the last one also
    // supplies the struct name. Lists and maps add nothing to it.
    for (const Frame& f : frames_) {
      if (f.kind == Kind::kRecord && f.has_pending) {
        path.push_back(f.field_key);
        struct_name = static_cast<const RecordOps*>(f.ops)->name;
      }
    }
    saved_ = TypeErrorText(value_word, struct_name, path, go_type);
  }
  if (container) PushSkip(depth_ - 1);  // Go skips the value and goes on
}

// Differs from Mismatch in that leniency does not help: a bad time in a lenient record still ends
// the read unless an enclosing tolerant list can drop the element.
void StreamDecoder::Fail(std::string text, bool container) {
  for (std::size_t i = frames_.size(); i-- > 0;) {
    if (frames_[i].kind == Kind::kList && frames_[i].tolerant) {
      frames_.resize(i + 1);
      frames_[i].element_failed = true;
      PushSkip(frames_[i].depth);
      return;
    }
  }
  (void)container;
  fatal_ = std::move(text);
}

bool StreamDecoder::SelectTarget(ValueTarget& t, bool object_begin) {
  // Only record fields carry flags, so map members and list elements must not see those of an
  // earlier value.
  value_flags_ = 0;
  if (frames_.empty()) {
    if (root_used_) return false;
    root_used_ = true;
    t = root_;
    return true;
  }
  Frame& top = frames_.back();
  switch (top.kind) {
    case Kind::kRecord:
      if (!top.has_pending) return false;  // unknown key: the value is skipped
      t = top.pending;
      value_flags_ = top.pending_flags;
      return true;
    case Kind::kMap:
      t = top.pending;
      return true;
    case Kind::kList:
      // Nothing has been added to the list at this point, so such an element needs no pop later.
      if (top.tolerant && !object_begin) return false;  // not an object: the element is dropped
      // emplace may reallocate the list, which is acceptable because the previous element is
      // finished and no frame points into it any more.
      t = static_cast<const ListOps*>(top.ops)->emplace(top.obj);
      return true;
    default:
      return false;
  }
}

// Runs once a value is complete, with the frame that holds the value on top. It must come after
// that value's own frame is popped, otherwise the flags of the wrong container would be cleared.
void StreamDecoder::AfterValue() {
  if (frames_.empty()) return;
  Frame& top = frames_.back();
  switch (top.kind) {
    case Kind::kRecord:
      top.has_pending = false;
      break;
    case Kind::kMap:
      // Erasing by key also removes a value stored earlier under the same key, so for a duplicate
      // the last occurrence decides.
      if (top.member_rejected) static_cast<const MapOps*>(top.ops)->erase(top.obj, top.map_key);
      top.member_rejected = false;
      break;
    case Kind::kList:
      if (top.element_failed) static_cast<const ListOps*>(top.ops)->pop(top.obj);
      top.element_failed = false;
      break;
    default:
      break;
  }
}

bool StreamDecoder::ObjectBegin() {
  ++depth_;
  if (!frames_.empty() && (frames_.back().kind == Kind::kSkip || frames_.back().kind == Kind::kCapture)) return true;
  ValueTarget t;
  if (!SelectTarget(t, true)) {
    // The begin event has already raised depth_, so one less is the level of the surrounding
    // container.
    PushSkip(depth_ - 1);
    return true;
  }
  t.ops->on_object(*this, t.ptr);
  return !fatal_;
}

bool StreamDecoder::ArrayBegin() {
  ++depth_;
  if (!frames_.empty() && (frames_.back().kind == Kind::kSkip || frames_.back().kind == Kind::kCapture)) return true;
  ValueTarget t;
  if (!SelectTarget(t, false)) {
    PushSkip(depth_ - 1);
    return true;
  }
  t.ops->on_array(*this, t.ptr);
  return !fatal_;
}

bool StreamDecoder::ObjectEnd(std::size_t n) {
  Frame& top = frames_.back();
  switch (top.kind) {
    case Kind::kCapture:
      capture_->st.push_object(n);
      // A capture stores its object's own level, so it is compared before depth_ drops. A skip
      // stores the level outside and is compared after the decrement.
      if (depth_ == top.depth) {
        *capture_->out = capture_->st.release();
        frames_.pop_back();
        --depth_;
        AfterValue();
      } else {
        --depth_;
      }
      return true;
    case Kind::kSkip:
      --depth_;
      if (depth_ == top.depth) {
        frames_.pop_back();
        AfterValue();
      }
      return true;
    default:
      frames_.pop_back();
      --depth_;
      AfterValue();
      return true;
  }
}

bool StreamDecoder::ArrayEnd(std::size_t n) {
  Frame& top = frames_.back();
  switch (top.kind) {
    case Kind::kCapture:
      capture_->st.push_array(n);  // a capture's root is an object, so this is nested
      --depth_;
      return true;
    case Kind::kSkip:
      --depth_;
      if (depth_ == top.depth) {
        frames_.pop_back();
        AfterValue();
      }
      return true;
    default:
      frames_.pop_back();
      --depth_;
      AfterValue();
      return true;
  }
}

bool StreamDecoder::Key(std::string_view key) {
  Frame& top = frames_.back();
  switch (top.kind) {
    case Kind::kCapture:
      capture_->st.push_key(key);
      break;
    case Kind::kRecord:
      // A lenient record matches keys exactly; others also accept a different ASCII case. When
      // nothing matches, has_pending stays false and SelectTarget has the value skipped.
      top.has_pending = static_cast<const RecordOps*>(top.ops)->find(top.obj, key, top.lenient, top.pending,
                                                                     top.field_key, top.pending_flags);
      break;
    case Kind::kMap:
      // The key is copied because the parser's view does not outlive this event, while AfterValue
      // may need the key after the value.
      top.map_key.assign(key);
      top.member_rejected = false;
      // The entry exists before its value is seen, so a null or an ignored member still leaves a
      // default entry in a map that is not lenient. Map nodes do not move, which keeps the target
      // pointer valid.
      top.pending = static_cast<const MapOps*>(top.ops)->at(top.obj, key);
      break;
    default:
      break;
  }
  return true;
}

bool StreamDecoder::ScalarTarget(ValueTarget& t) {
  skip_pushed_ = false;
  return SelectTarget(t, false);
}

void StreamDecoder::ScalarDone() {
  // If handling the scalar dropped a tolerant list's element, the list is settled when that skip
  // ends, not here.
  if (!skip_pushed_) AfterValue();
}

namespace {
// Looking at the top frame is enough, because nothing is pushed above a skip or a capture until it
// ends.
bool InSkipOrCapture(const std::vector<StreamDecoder::Frame>& frames, Kind kind) {
  return !frames.empty() && frames.back().kind == kind;
}
}  // namespace

bool StreamDecoder::String(std::string_view s) {
  if (InSkipOrCapture(frames_, Kind::kSkip)) return true;
  if (InSkipOrCapture(frames_, Kind::kCapture)) {
    capture_->st.push_string(s);
    return true;
  }
  ValueTarget t;
  if (ScalarTarget(t)) t.ops->on_string(*this, t.ptr, s);
  if (fatal_) return false;
  ScalarDone();
  return true;
}

bool StreamDecoder::Number(std::string_view literal) {
  if (InSkipOrCapture(frames_, Kind::kSkip)) return true;
  if (InSkipOrCapture(frames_, Kind::kCapture)) {
    bj::value_stack& st = capture_->st;
    // A fraction or exponent makes the number a double even when it is whole, so 1e2 is captured
    // as 100.0.
    const bool fractional = literal.find_first_of(".eE") != std::string_view::npos;
    if (!fractional) {
      std::int64_t i = 0;
      auto r = std::from_chars(literal.data(), literal.data() + literal.size(), i);
      if (r.ec == std::errc() && r.ptr == literal.data() + literal.size()) {
        if (i == 0 && literal[0] == '-') {
          st.push_double(-0.0);  // "-0" keeps its sign, as a float
        } else {
          st.push_int64(i);
        }
        return true;
      }
      // Tried after int64 fails, so it takes values from 2^63 to 2^64 - 1. Negative literals are
      // rejected for an unsigned type, and larger magnitudes fall through to a double.
      std::uint64_t u = 0;
      auto ru = std::from_chars(literal.data(), literal.data() + literal.size(), u);
      if (ru.ec == std::errc() && ru.ptr == literal.data() + literal.size()) {
        st.push_uint64(u);
        return true;
      }
    }
    st.push_double(LiteralToDouble(literal));
    return true;
  }
  ValueTarget t;
  if (ScalarTarget(t)) t.ops->on_number(*this, t.ptr, literal);
  if (fatal_) return false;
  ScalarDone();
  return true;
}

bool StreamDecoder::Bool(bool b) {
  if (InSkipOrCapture(frames_, Kind::kSkip)) return true;
  if (InSkipOrCapture(frames_, Kind::kCapture)) {
    capture_->st.push_bool(b);
    return true;
  }
  ValueTarget t;
  if (ScalarTarget(t)) t.ops->on_bool(*this, t.ptr, b);
  if (fatal_) return false;
  ScalarDone();
  return true;
}

bool StreamDecoder::Null() {
  if (InSkipOrCapture(frames_, Kind::kSkip)) return true;
  if (InSkipOrCapture(frames_, Kind::kCapture)) {
    capture_->st.push_null();
    return true;
  }
  // Handled before a target is selected, so the member's own null operation does not run;
  // AfterValue erases the entry that Key created.
  if (!frames_.empty() && frames_.back().kind == Kind::kMap && frames_.back().lenient) {
    frames_.back().member_rejected = true;  // a member that is not an object is dropped
    AfterValue();
    return true;
  }
  ValueTarget t;
  if (ScalarTarget(t)) t.ops->on_null(*this, t.ptr);
  if (fatal_) return false;
  ScalarDone();
  return true;
}

void StoreInt64(StreamDecoder& d, std::int64_t& out, std::string_view literal) {
  if (d.FloatNumbers()) {
    const double v = LiteralToDouble(literal);
    if (!WholeInt64(v, out)) d.Mismatch("number " + GoFloat(v), "int64", false);
    return;
  }
  std::int64_t v = 0;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  // The whole literal must be consumed: for "12.5" from_chars stops after 12, and "1e2" stops
  // after 1, so both are mismatches. An out-of-range integer fails through ec, and out stays
  // unchanged.
  if (r.ec == std::errc() && r.ptr == literal.data() + literal.size()) {
    out = v;
    return;
  }
  d.Mismatch("number " + std::string(literal), "int64", false);
}

void StoreDouble(StreamDecoder&, double& out, std::string_view literal) { out = LiteralToDouble(literal); }

void StoreTime(StreamDecoder& d, Timestamp* out, std::string_view json_text, bool container) {
  Result<Timestamp> t = ParseJsonTime(json_text);
  if (!t.ok()) return d.Fail(t.error().Text(), container);
  // out is null for IgnoredTime, whose text is checked but not stored.
  if (out) *out = *t;
}

namespace {

// Parser events to the decoder: keys and strings whole, numbers as their literal text.
class StreamHandler {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  explicit StreamHandler(StreamDecoder& d) : d_(d) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) { return Check(d_.ObjectBegin(), ec); }
  bool on_object_end(std::size_t n, bj::error_code& ec) { return Check(d_.ObjectEnd(n), ec); }
  bool on_array_begin(bj::error_code& ec) { return Check(d_.ArrayBegin(), ec); }
  bool on_array_end(std::size_t n, bj::error_code& ec) { return Check(d_.ArrayEnd(n), ec); }
  // The parser may deliver a key in pieces, with the last one going to on_key. Pieces are gathered
  // in key_, and a key that arrives whole is passed on without a copy.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (key_.empty()) return Check(d_.Key(std::string_view(s.data(), s.size())), ec);
    key_.append(s.data(), s.size());
    const bool ok = d_.Key(key_);
    key_.clear();
    return Check(ok, ec);
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (str_.empty()) return Check(d_.String(std::string_view(s.data(), s.size())), ec);
    str_.append(s.data(), s.size());
    const bool ok = d_.String(str_);
    str_.clear();
    return Check(ok, ec);
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return NumberDone(s, ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return NumberDone(s, ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    std::string_view lit = Literal(s);
    double d = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    // from_chars reports too large and too small literals with the same code, so json::Parse tells
    // them apart. What it accepts goes on to become a signed zero; what it refuses ends the read,
    // even inside a skipped value.
    if (r.ec == std::errc::result_out_of_range && json::Parse(lit).ok() == false) {
      num_.clear();
      ec = bj::error::exponent_overflow;  // the Go-compatible parser names it
      return false;
    }
    return NumberDone(s, ec);
  }
  bool on_bool(bool b, bj::error_code& ec) { return Check(d_.Bool(b), ec); }
  bool on_null(bj::error_code& ec) { return Check(d_.Null(), ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  std::string_view Literal(bj::string_view s) {
    if (num_.empty()) return std::string_view(s.data(), s.size());
    num_.append(s.data(), s.size());
    return num_;
  }
  bool NumberDone(bj::string_view s, bj::error_code& ec) {
    const bool ok = d_.Number(Literal(s));
    num_.clear();
    return Check(ok, ec);
  }
  static bool Check(bool ok, bj::error_code& ec) {
    // The parser expects an error code whenever a handler returns false. DecodeStream reads the
    // real message from fatal_error().
    if (!ok) ec = bj::error::syntax;  // the decoder's own failure; it holds the text
    return ok;
  }

  StreamDecoder& d_;
  std::string key_, str_, num_;
};

}  // namespace

Result<void> DecodeStream(std::string_view text, ValueTarget root, std::string* rewritten) {
  StreamDecoder dec(root);
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  bj::basic_parser<StreamHandler> parser(opts, dec);
  bj::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document and returns the bytes it used, so anything left
  // over has to be turned into an error here.
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (dec.fatal_error() || ec) {
    // Go checks the whole document's syntax before it decodes anything.
    Result<bj::value> whole = json::Parse(text);
    if (!whole.ok()) return whole.error();
    if (dec.fatal_error()) return Error::Make(Errc::kInvalidInput, *dec.fatal_error());
    // Valid for Go but refused here: invalid UTF-8 inside strings, replaced by the Go-compatible
    // parser. Its rewritten form is read instead.
    if (!rewritten) return Error::Make(Errc::kInvalidInput, "json: invalid document");
    // Keys stay in the order of the parsed value, because the order in which members are read
    // decides which type error is kept first.
    Result<std::string> again = json::Write(*whole, {.sort_keys = false, .escape_html = false});
    if (!again.ok()) return again.error();
    *rewritten = std::move(*again);
    return Ok();
  }
  // Type mismatches are reported only after the whole text has been read, so a later syntax error
  // or bad time wins over them.
  if (dec.saved_error()) return Error::Make(Errc::kInvalidInput, *dec.saved_error());
  return Ok();
}

// ---- writing ---------------------------------------------------------------------------------

void WriteValue(std::string& out, const std::string& v) { json::AppendString(out, v); }

void WriteValue(std::string& out, std::int64_t v) {
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void WriteValue(std::string& out, bool v) { out += v ? "true" : "false"; }

void WriteValue(std::string& out, double v) { json::AppendDouble(out, v); }

void WriteValue(std::string& out, const Timestamp& v) {
  // The quotes are added by hand, as an RFC 3339 time contains no characters that JSON would
  // escape.
  out.push_back('"');
  out += v.ToRFC3339Nano();
  out.push_back('"');
}

// Writes the key and colon only; the comma between members is left to the caller, which knows
// whether one came before.
void WriteKey(std::string& out, std::string_view key) {
  json::AppendString(out, key);
  out.push_back(':');
}

}  // namespace connector::core::recjson
