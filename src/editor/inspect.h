// The data inspector: the bytes at one offset decoded as every typed value the
// page's data viewers show, as ready-made texts. It never fails: what cannot
// be decoded is said in the field's own text.

#ifndef TARVOLEN_EDITOR_INSPECT_H_
#define TARVOLEN_EDITOR_INSPECT_H_

#include <cstdint>
#include <span>
#include <string>

#include "util/json_writer.h"

namespace tarvolen {

struct InspectorValues {
  std::string Int8, Uint8;
  std::string Int16LE, Int16BE, Uint16LE, Uint16BE;
  std::string Int32LE, Int32BE, Uint32LE, Uint32BE;
  std::string Float32LE, Float32BE;
  std::string Int64LE, Int64BE, Uint64LE, Uint64BE;
  std::string Float64LE, Float64BE;
  std::string UTF8, UTF16LE, UTF16BE;
};

// The record as the bridge carries it: one JSON object of 21 texts under the
// keys int8, uint8, int16_le ... utf16_be, in the order of the fields.
void WriteJson(JsonWriter& w, const InspectorValues& v);

// NaN, +Inf, -Inf, or the shortest decimal text that reads back to exactly
// the value at its own width, laid out like "%g" (1, 0.1, 1e+06, -0).
std::string formatFloat32(float value);
std::string formatFloat64(double value);
// Previews, not decoders: the first 32 bytes (or 16-bit units, an odd last
// byte ignored) as one character each, printable ASCII as itself and anything
// else as a middle dot (U+00B7).
std::string decodeUTF8(std::span<const uint8_t> bytes);
std::string decodeUTF16(std::span<const uint8_t> bytes, bool bigEndian);

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_INSPECT_H_
