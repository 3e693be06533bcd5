// JSON text written front to back, the one form in which records leave the
// backend (page calls, bridge lines, events).
//
// Guarantees:
//  - Keys come out in the order they are written, so a record's writer fixes
//    its key order.
//  - The text is valid JSON and also a valid JavaScript expression: texts are
//    escaped as JSON requires, U+2028 and U+2029 are escaped as well, and
//    bytes that are not valid UTF-8 are replaced by U+FFFD.
//  - Large answers are never copied as they grow: the text is kept in pieces
//    of about a mebibyte, and a long text that needs no escaping, handed over
//    by value, becomes a piece of its own without being copied.
//  - Integers are exact; a fraction is the shortest text that reads back to
//    the same double; a value that is not finite is null.
//
// The writer does not check that calls nest properly; records are written by
// their own WriteJson overloads (next to each record), lists and optional
// values by the templates below.

#ifndef TARVOLEN_UTIL_JSON_WRITER_H_
#define TARVOLEN_UTIL_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvolen {

// Finished JSON text, in pieces.
class JsonText {
 public:
  JsonText() = default;
  JsonText(JsonText&&) = default;
  JsonText& operator=(JsonText&&) = default;
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  size_t size() const { return size_; }
  const std::vector<std::string>& pieces() const { return pieces_; }

  // The whole text as one string. A text of one piece is moved out; otherwise
  // each piece is released as soon as it has been copied.
  std::string Join() &&;
  // Appends the whole text to out, reserving the room once.
  void AppendTo(std::string& out) const;
  // Writes every piece to f; false when a write fails.
  bool WriteTo(std::FILE* f) const;

 private:
  friend class JsonWriter;
  std::vector<std::string> pieces_;
  size_t size_ = 0;
};

class JsonWriter {
 public:
  JsonWriter() = default;
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value inside an object.
  void Key(std::string_view key);
  // Key and value at once, the value written by its WriteJson.
  template <typename T>
  void Field(std::string_view key, const T& value) {
    Key(key);
    WriteJson(*this, value);
  }

  void String(std::string_view text);
  void String(const char* text) { String(std::string_view(text)); }
  void String(const std::string& text) { String(std::string_view(text)); }
  // As above; a long text that needs no escaping is kept as it is.
  void String(std::string&& text);
  void Int(int64_t value);
  void Bool(bool value);
  void Double(double value);
  void Null();
  // Lower-case hexadecimal digits of bytes, as one text.
  void LowerHex(const uint8_t* bytes, size_t n);
  // A whole tree, its object keys in the tree's order.
  void Tree(const nlohmann::ordered_json& value);

  size_t size() const { return text_.size_; }
  JsonText Take() &&;

 private:
  void Separate();
  void Put(std::string_view s);
  void Put(char c);
  void Escaped(std::string_view text);

  JsonText text_;
  bool needComma_ = false;
};

// ---- Values, lists and optional values ----

inline void WriteJson(JsonWriter& w, std::string_view v) { w.String(v); }
inline void WriteJson(JsonWriter& w, const std::string& v) { w.String(v); }
inline void WriteJson(JsonWriter& w, const char* v) { w.String(v); }
inline void WriteJson(JsonWriter& w, int64_t v) { w.Int(v); }
inline void WriteJson(JsonWriter& w, bool v) { w.Bool(v); }
inline void WriteJson(JsonWriter& w, double v) { w.Double(v); }
inline void WriteJson(JsonWriter& w, std::nullptr_t) { w.Null(); }

template <typename T>
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) WriteJson(w, item);
  w.EndArray();
}

// A missing value is null.
template <typename T>
void WriteJson(JsonWriter& w, const std::optional<T>& value) {
  if (value) {
    WriteJson(w, *value);
  } else {
    w.Null();
  }
}

// The JSON text of one value.
template <typename T>
JsonText ToJsonText(const T& value) {
  JsonWriter w;
  WriteJson(w, value);
  return std::move(w).Take();
}

}  // namespace tarvolen

#endif  // TARVOLEN_UTIL_JSON_WRITER_H_
