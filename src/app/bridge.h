// The bridge dispatcher: the page calls App's operations by name with a JSON
// array of arguments and receives the JSON text of the result or an error
// message.
//
// Guarantees: a call never crashes the process. An unknown name, a wrong
// argument count or an argument of the wrong kind is an error naming the
// operation and the argument; an exception escaping an operation becomes an
// error with its text. Records travel with the page's keys (filePath,
// canUndo, int16_le, ...) in the order of their fields, 64-bit integers as
// JSON numbers, missing lists as null. An answer is written straight to its
// text (util/json_writer.h), never built as a tree first; the large lists
// (strings, disassembly) are written as they are found.
//
// Adding an operation is one row in the table of bridge.cpp:
//   {"GetStatus", Bind(&App::GetStatus)},
// The operation may answer T, Result<T>, Error or nothing. A result type
// travels through its WriteJson (found by argument-dependent lookup),
// std::optional as null when empty, lists as arrays; an operation that
// answers JsonText has written its answer itself. A new argument type needs
// one ArgFromJson specialisation (int64_t, bool and text exist).

#ifndef TARVOLEN_APP_BRIDGE_H_
#define TARVOLEN_APP_BRIDGE_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "util/error.h"
#include "util/json_parse.h"
#include "util/json_writer.h"

namespace tarvolen {

// args is a JSON array (null counts as none); its texts are moved out.
Result<JsonText> Dispatch(App& app, const std::string& method, nlohmann::json args);

// The names Dispatch answers, in alphabetical order.
std::vector<std::string> BoundMethodNames();

// A message from the page or a bridge client, parsed.
struct ParsedMessage {
  // The message; discarded (is_discarded()) when the text is no JSON.
  nlohmann::json value;
  // "invalid request: nested deeper than 64 levels" when lists or objects
  // lie deeper than kMaxJsonDepth levels. Those are dropped while parsing,
  // never built, and the rest of the message is kept, so that the caller
  // can still tell whom to answer.
  Error error;
};

// Parses the whole text with ParseJson (util/json_parse.h): in time and
// memory proportional to the text and a bounded stack whatever its nesting.
ParsedMessage ParseMessage(std::string_view text);

}  // namespace tarvolen

#endif  // TARVOLEN_APP_BRIDGE_H_
