// Reading JSON text: page calls, bridge lines, the settings and label files.
// Every JSON text the program reads goes through ParseJson.
//
// Guarantees:
//  - Time and memory grow in proportion to the text, whatever its shape, and
//    the stack stays bounded whatever its nesting.
//  - The whole text counts: anything but white space after the value, and a
//    NUL byte anywhere (JSON has no place for one, not even inside a text,
//    where it must be escaped), make the text invalid.
//  - A list or object that would lie deeper than kMaxJsonDepth levels is
//    never built: it is dropped as it opens, together with its key inside an
//    object, and the rest of the value is kept.

#ifndef TARVOLEN_UTIL_JSON_PARSE_H_
#define TARVOLEN_UTIL_JSON_PARSE_H_

#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvolen {

// The deepest nesting of lists and objects that is built; far beyond any
// message or file the program reads.
inline constexpr int kMaxJsonDepth = 64;

template <typename Json>
struct ParsedJson {
  // Discarded (is_discarded()) when the text is no JSON.
  Json value;
  // Lists or objects deeper than kMaxJsonDepth levels were dropped.
  bool tooDeep = false;
};

// Json is nlohmann::json or nlohmann::ordered_json; the latter finds a key
// among the keys before it one by one, so it suits small objects only.
template <typename Json = nlohmann::json>
ParsedJson<Json> ParseJson(std::string_view text);

}  // namespace tarvolen

#endif  // TARVOLEN_UTIL_JSON_PARSE_H_
