#pragma once
// Small value containers used by the configuration and dictionary records.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace connector::core {

/// A copyable optional that owns its value on the heap, for records that nest themselves
/// (`QueryParameter::Items`). Copies are deep: a copy shares nothing with its source.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}        // NOLINT: implicit like std::optional
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& emplace(T v = T{}) {
    p_ = std::make_unique<T>(std::move(v));
    return *p_;
  }
  void reset() { p_.reset(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

/// A list that remembers whether the record holds it, like Go's nil slice versus an empty one:
/// written as null while never made and empty, as [] once made (or as soon as it holds an item).
/// The JSON readers make it when the key is present and not null; assigning a std::vector makes
/// it too; clear() keeps it made. Behaves as the std::vector it derives from everywhere else.
template <class T>
class NullableList : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  NullableList(std::vector<T> v) : std::vector<T>(std::move(v)), made_(true) {}  // NOLINT: a list the code filled
  /// An empty list that is written as [].
  static NullableList Empty() {
    NullableList l;
    l.made_ = true;
    return l;
  }
  bool IsNull() const { return !made_ && this->empty(); }
  void MarkMade() { made_ = true; }
  /// Back to never made (and empty): written as null.
  void SetNull() {
    this->clear();
    made_ = false;
  }
  friend bool operator==(const NullableList& a, const NullableList& b) {
    return a.IsNull() == b.IsNull() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool made_ = false;
};

/// A map with the same null/made distinction as NullableList (keys sorted when written).
template <class V>
class NullableMap : public std::map<std::string, V> {
 public:
  using std::map<std::string, V>::map;
  NullableMap(std::map<std::string, V> m) : std::map<std::string, V>(std::move(m)), made_(true) {}  // NOLINT
  static NullableMap Empty() {
    NullableMap m;
    m.made_ = true;
    return m;
  }
  bool IsNull() const { return !made_ && this->empty(); }
  void MarkMade() { made_ = true; }
  void SetNull() {
    this->clear();
    made_ = false;
  }
  friend bool operator==(const NullableMap& a, const NullableMap& b) {
    return a.IsNull() == b.IsNull() && static_cast<const std::map<std::string, V>&>(a) ==
                                           static_cast<const std::map<std::string, V>&>(b);
  }

 private:
  bool made_ = false;
};

/// A list of records as a JSON array ([] when empty); each element through its record's
/// AppendJson, found by argument-dependent lookup.
template <class T>
void AppendJson(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    AppendJson(out, list[i]);
  }
  out.push_back(']');
}

/// The compact JSON text of a record or a list of records.
template <class T>
std::string ToJson(const T& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

}  // namespace connector::core
