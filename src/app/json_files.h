// Small helpers shared by the settings and label files.

#ifndef TARVOLEN_APP_JSON_FILES_H_
#define TARVOLEN_APP_JSON_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace tarvolen {

// The whole content of a regular file, or the reason it cannot be read. A
// FIFO, a socket or a device under the name (also through a symbolic link)
// is refused at once, never waited on and never read (OpenRegularReadOnly).
Result<std::string> ReadWholeFile(const std::string& path);

// Creates dir and every missing parent with the given permission bits (less
// the file-creation mask). An existing directory is fine.
Error MakeDirectories(const std::string& dir, mode_t mode);

// JSON as the settings and label files hold it: two-space indentation, no
// final newline. Text that is not valid UTF-8 is written with replacement
// characters rather than refused.
std::string DumpIndented(const nlohmann::ordered_json& value);

// A JSON integer that fits a signed 64-bit value; nullopt for anything else
// (fractions, texts, integers out of range).
std::optional<int64_t> JsonInt64(const nlohmann::json& value);

// The kind of a JSON value as argument errors name it: "integer", "fraction",
// "string", "boolean", "null", "array" or "object", and "integer out of
// range" for a number without a fractional part beyond the signed 64-bit
// range (from 2^64 on the JSON library holds it as a fraction).
const char* JsonKindName(const nlohmann::json& value);

// The part of a value that keeps it from decoding, for an argument error:
// where it lies (", key groupSize", ", item 2, key start"), what was wanted
// there ("an integer") and the kind found there (JsonKindName).
struct DecodeFault {
  std::string where;
  std::string want;
  std::string got;
};

// Sets *fault (when given) to found, lying at where in place of want, and
// answers nullopt: the decoding failed.
std::nullopt_t Mismatch(DecodeFault* fault, std::string where, std::string want, const nlohmann::json& found);

// The JSON forms of the records, shared by the files and the bridge. Decoding
// is strict: nullopt when any value has the wrong kind, so a half-decoded
// record is never used. Missing keys and null values count as empty. On a
// fault inside the object or list, *fault (when given) names it; a value
// that is no object or list at all leaves it alone, for the caller to name
// what it wanted.
std::optional<AppConfig> AppConfigFromJson(const nlohmann::json& value, DecodeFault* fault = nullptr);
nlohmann::ordered_json AppConfigToJson(const AppConfig& config);
// A list of labels, or null (LabelList's nullopt).
std::optional<LabelList> LabelsFromJson(const nlohmann::json& value, DecodeFault* fault = nullptr);
nlohmann::ordered_json LabelsToJson(const LabelList& labels);
// The same forms on the bridge, keys in the files' order.
void WriteJson(JsonWriter& w, const AppConfig& config);
void WriteJson(JsonWriter& w, const LabelList& labels);

}  // namespace tarvolen

#endif  // TARVOLEN_APP_JSON_FILES_H_
