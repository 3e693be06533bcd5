#include "util/json_parse.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tarvolen {

namespace {

// Builds the value from the library's parse events with a stack of the open
// lists and objects: each value goes straight to its place, once. (The
// library's filtering parser, the other way to bound the depth, looks through
// the whole parent again after every list or object that closes.)
template <typename Json>
class Builder {
 public:
  using String = typename Json::string_t;

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(typename Json::number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(typename Json::number_float_t v, const String& /*literal*/) { return Put(Json(v)); }
  bool string(String& v) { return Put(Json(std::move(v))); }
  bool binary(typename Json::binary_t& /*v*/) { return false; }  // JSON text holds none
  bool start_object(std::size_t /*size*/) { return Open(Json::value_t::object); }
  bool key(String& k) {
    if (dropping_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*size*/) { return Open(Json::value_t::array); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const typename Json::exception& /*e*/) {
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  Json Take() && { return std::move(root_); }

 private:
  bool Put(Json&& value) {
    if (dropping_ == 0) Place(std::move(value));
    return true;
  }

  // Stores value where the text has it and answers its place.
  Json* Place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated key keeps the last value, as the library's own parse does.
    Json& slot = parent[std::move(key_)];
    slot = std::move(value);
    return &slot;
  }

  bool Open(typename Json::value_t type) {
    if (dropping_ > 0 || open_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      if (dropping_++ == 0) Drop();
      return true;
    }
    // The open lists and objects stay where they are: only the innermost one
    // grows.
    open_.push_back(Place(Json(type)));
    return true;
  }

  bool Close() {
    if (dropping_ > 0) {
      --dropping_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  // The list or object opening here lies too deep: it stays out, and so does
  // its key, with any value an earlier copy of that key held.
  void Drop() {
    tooDeep_ = true;
    if (!open_.empty() && open_.back()->is_object()) open_.back()->erase(key_);
  }

  Json root_;
  std::vector<Json*> open_;
  String key_;
  // Levels open inside a dropped list or object, itself included.
  size_t dropping_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

template <typename Json>
ParsedJson<Json> ParseJson(std::string_view text) {
  ParsedJson<Json> parsed;
  // The library's reader takes a NUL byte for the end of the text and would
  // answer whatever stands before it.
  if (text.find('\0') != std::string_view::npos) {
    parsed.value = Json(Json::value_t::discarded);
    return parsed;
  }
  Builder<Json> builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true);
  parsed.tooDeep = builder.tooDeep();
  parsed.value = ok ? std::move(builder).Take() : Json(Json::value_t::discarded);
  return parsed;
}

template ParsedJson<nlohmann::json> ParseJson(std::string_view text);
template ParsedJson<nlohmann::ordered_json> ParseJson(std::string_view text);

}  // namespace tarvolen
