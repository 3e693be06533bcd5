// The bridge dispatcher: the page calls App's operations by name with a JSON
// array of arguments and receives a JSON result or an error message.
//
// Guarantees: a call never crashes the process. An unknown name, a wrong
// argument count or an argument of the wrong kind is an error naming the
// operation and the argument; an exception escaping an operation becomes an
// error with its text. Records travel with the page's keys (filePath,
// canUndo, int16_le, ...), 64-bit integers as JSON numbers, missing lists as
// null.
//
// Adding an operation is one row in the table of bridge.cpp:
//   {"ScanStrings", Bind(&App::ScanStrings)},
// The operation may answer T, Result<T>, Error or nothing. A result type
// travels through its to_json (argument-dependent lookup, as nlohmann finds
// it), std::optional as null when empty, lists as arrays. A new argument type
// needs one ArgFromJson specialisation (int64_t, bool and text exist).

#ifndef TARVOLEN_APP_BRIDGE_H_
#define TARVOLEN_APP_BRIDGE_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "util/error.h"

namespace tarvolen {

Result<nlohmann::json> Dispatch(App& app, const std::string& method, const nlohmann::json& args);

// The names Dispatch answers, in alphabetical order.
std::vector<std::string> BoundMethodNames();

}  // namespace tarvolen

#endif  // TARVOLEN_APP_BRIDGE_H_
