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

// The JSON forms of the records, shared by the files and the bridge. Decoding
// is strict: nullopt when any value has the wrong kind, so a half-decoded
// record is never used. Missing keys and null values count as empty.
std::optional<AppConfig> AppConfigFromJson(const nlohmann::json& value);
nlohmann::ordered_json AppConfigToJson(const AppConfig& config);
// A list of labels, or null (LabelList's nullopt).
std::optional<LabelList> LabelsFromJson(const nlohmann::json& value);
nlohmann::ordered_json LabelsToJson(const LabelList& labels);
// The same forms on the bridge, keys in the files' order.
void WriteJson(JsonWriter& w, const AppConfig& config);
void WriteJson(JsonWriter& w, const LabelList& labels);

}  // namespace tarvolen

#endif  // TARVOLEN_APP_JSON_FILES_H_
