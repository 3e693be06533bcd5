/*
 * Turns the bytes at one document offset into the inspector's texts and writes them as one JSON
 * object. Document::Inspect reads up to eight bytes under one shared hold. It loads them little-
 * and big-endian with LoadLE and LoadBE and passes them to IntText or the float formatters. A
 * second read of up to 64 bytes feeds the character previews. Float texts start as to_chars'
 * shortest scientific digits, which LayOut rearranges. WriteJson walks a table of member pointers,
 * so keys come out in field order.
 */
#include "editor/inspect.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <charconv>

#include "editor/document.h"

namespace tarvolen {

namespace {

// Fills every field when the offset lies outside the document, an empty document included.
constexpr char kNoData[] = "No data";
// Fills a group whose width exceeds the bytes read: with three bytes left, the 8- and 16-bit
// fields decode and the 32- and 64-bit ones take this text.
constexpr char kInsufficient[] = "(insufficient data)";
// U+00B7 MIDDLE DOT, for every byte or unit that is not printable ASCII.
constexpr char kMiddleDot[] = "\xC2\xB7";
// The previews show at most this many characters.
constexpr size_t kPreviewChars = 32;

// Lays out shortest round-trip scientific digits ("d.ddde+XX", as to_chars
// writes them) the way "%g" would: scientific below 1e-4 and from 1e6 on,
// plain decimal otherwise, never a trailing zero after the point.
std::string LayOut(const char* first, const char* last) {
  std::string out;
  if (first < last && *first == '-') {
    out.push_back('-');
    ++first;
  }
  // The mantissa's digits are gathered without the point: "1.5e+06" gives digits "15" and, below,
  // exponent 6.
  const char* e = std::find(first, last, 'e');
  std::string digits;
  for (const char* c = first; c < e; ++c) {
    if (*c != '.') digits.push_back(*c);
  }
  int exponent = 0;
  // from_chars rejects a leading '+', so it is stepped over; text without an 'e' keeps exponent 0.
  if (e < last) std::from_chars(e + 1 + (e[1] == '+'), last, exponent);

  // Scientific case: digits "15" with exponent 6 give "1.5e+06", with exponent -5 "1.5e-05"; %02d
  // keeps at least two exponent digits.
  if (exponent < -4 || exponent >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += buf;
  } else if (exponent < 0) {
    // Exponents -4 to -1 put zeros after the point: exponent -2 with digits "15" gives "0." plus
    // one zero plus "15" = "0.015".
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // whole counts the digits before the point: digits "15" with exponent 3 give "1500", with
    // exponent 0 "1.5".
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole);
      out.push_back('.');
      out.append(digits, whole);
    }
  }
  return out;
}

template <typename T>
std::string FormatFloat(T value) {
  // NaN and the infinities are answered first, so to_chars only ever sees finite values.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back
  // to exactly this value at T's own width.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return LayOut(buf, res.ptr);
}

uint64_t LoadLE(const uint8_t* b, int width) {
  uint64_t v = 0;
  // Highest byte first, shifting each in below: b = {0x34, 0x12}, width 2 gives 0x1234.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

uint64_t LoadBE(const uint8_t* b, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[i];
  return v;
}

// "%d (0x%0*X)": the value as signed or unsigned decimal and its bits.
std::string IntText(uint64_t bits, int width, bool isSigned) {
  char buf[64];
  const int hexDigits = width * 2;
  if (isSigned) {
    // Sign-extend the low width bytes.
    const int shift = 64 - width * 8;
    int64_t value = static_cast<int64_t>(bits << shift) >> shift;
    // The hex part prints the unextended bits, so -2 at width 2 reads "-2 (0xFFFE)", width * 2
    // digits wide.
    std::snprintf(buf, sizeof buf, "%" PRId64 " (0x%0*" PRIX64 ")", value, hexDigits, bits);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " (0x%0*" PRIX64 ")", bits, hexDigits, bits);
  }
  return buf;
}

std::string FloatText(const std::string& value, uint64_t bits, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, " (0x%0*" PRIX64 ")", width * 2, bits);
  return value + buf;
}

std::string Float32Text(uint64_t bits) {
  float f;
  // Only the low four bytes form the float; memcpy reuses their bits as they are.
  uint32_t b = static_cast<uint32_t>(bits);
  std::memcpy(&f, &b, sizeof f);
  return FloatText(formatFloat32(f), bits, 4);
}

std::string Float64Text(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return FloatText(formatFloat64(d), bits, 8);
}

void AppendPreviewChar(std::string* out, uint32_t unit) {
  // 0x20 to 0x7E is the printable ASCII range; anything else, tab and newline included, becomes
  // the dot.
  if (unit >= 0x20 && unit <= 0x7E) {
    out->push_back(static_cast<char>(unit));
  } else {
    *out += kMiddleDot;
  }
}

}  // namespace

std::string formatFloat32(float value) { return FormatFloat(value); }

std::string formatFloat64(double value) { return FormatFloat(value); }

std::string decodeUTF8(std::span<const uint8_t> bytes) {
  std::string out;
  // Each byte becomes one character, so a multi-byte UTF-8 sequence shows as one dot per byte.
  const size_t count = std::min(bytes.size(), kPreviewChars);
  for (size_t i = 0; i < count; ++i) AppendPreviewChar(&out, bytes[i]);
  return out;
}

std::string decodeUTF16(std::span<const uint8_t> bytes, bool bigEndian) {
  std::string out;
  // Division by two drops an odd last byte; at most 32 units are shown, which needs 64 bytes.
  const size_t units = std::min(bytes.size() / 2, kPreviewChars);
  for (size_t i = 0; i < units; ++i) {
    const uint8_t* b = bytes.data() + 2 * i;
    AppendPreviewChar(&out, static_cast<uint32_t>(bigEndian ? LoadBE(b, 2) : LoadLE(b, 2)));
  }
  return out;
}

InspectorValues Document::Inspect(int64_t offset) {
  // One shared hold across both reads, so they see the same content.
  ReadLock lock(mu_);
  InspectorValues v;
  const int64_t S = byteArray_.Size();
  // Offsets past the end or negative give "No data" in all 21 fields and no read takes place.
  if (offset < 0 || offset >= S) {
    for (std::string* f : {&v.Int8, &v.Uint8, &v.Int16LE, &v.Int16BE, &v.Uint16LE, &v.Uint16BE,
                           &v.Int32LE, &v.Int32BE, &v.Uint32LE, &v.Uint32BE, &v.Float32LE,
                           &v.Float32BE, &v.Int64LE, &v.Int64BE, &v.Uint64LE, &v.Uint64BE,
                           &v.Float64LE, &v.Float64BE, &v.UTF8, &v.UTF16LE, &v.UTF16BE}) {
      *f = kNoData;
    }
    return v;
  }

  // A failed read is not reported: n counts what arrived, and the groups
  // that need more read as insufficient.
  uint8_t b[8] = {};
  int64_t n = 0;
  (void)byteArray_.ReadAt(b, offset, &n);

  // Each wider group needs all its bytes; b stays zero past n, but those bytes are never shown.
  if (n >= 1) {
    v.Int8 = IntText(b[0], 1, true);
    v.Uint8 = IntText(b[0], 1, false);
  } else {
    v.Int8 = v.Uint8 = kInsufficient;
  }
  if (n >= 2) {
    uint64_t le = LoadLE(b, 2);
    uint64_t be = LoadBE(b, 2);
    v.Int16LE = IntText(le, 2, true);
    v.Int16BE = IntText(be, 2, true);
    v.Uint16LE = IntText(le, 2, false);
    v.Uint16BE = IntText(be, 2, false);
  } else {
    v.Int16LE = v.Int16BE = v.Uint16LE = v.Uint16BE = kInsufficient;
  }
  if (n >= 4) {
    uint64_t le = LoadLE(b, 4);
    uint64_t be = LoadBE(b, 4);
    v.Int32LE = IntText(le, 4, true);
    v.Int32BE = IntText(be, 4, true);
    v.Uint32LE = IntText(le, 4, false);
    v.Uint32BE = IntText(be, 4, false);
    v.Float32LE = Float32Text(le);
    v.Float32BE = Float32Text(be);
  } else {
    v.Int32LE = v.Int32BE = v.Uint32LE = v.Uint32BE = v.Float32LE = v.Float32BE = kInsufficient;
  }
  if (n >= 8) {
    uint64_t le = LoadLE(b, 8);
    uint64_t be = LoadBE(b, 8);
    v.Int64LE = IntText(le, 8, true);
    v.Int64BE = IntText(be, 8, true);
    v.Uint64LE = IntText(le, 8, false);
    v.Uint64BE = IntText(be, 8, false);
    v.Float64LE = Float64Text(le);
    v.Float64BE = Float64Text(be);
  } else {
    v.Int64LE = v.Int64BE = v.Uint64LE = v.Uint64BE = v.Float64LE = v.Float64BE = kInsufficient;
  }

  // 64 bytes cover the longest preview, 32 UTF-16 units; the read may return fewer near the end.
  uint8_t text[64];
  int64_t t = 0;
  (void)byteArray_.ReadAt(text, offset, &t);
  // Only the t bytes that arrived are previewed, so a failed read yields shorter or empty
  // previews.
  std::span<const uint8_t> got(text, static_cast<size_t>(t));
  v.UTF8 = decodeUTF8(got);
  v.UTF16LE = decodeUTF16(got, false);
  v.UTF16BE = decodeUTF16(got, true);
  return v;
}

void WriteJson(JsonWriter& w, const InspectorValues& v) {
  using Field = std::string InspectorValues::*;
  // Each key is paired with a member pointer, so one loop writes every field; adding a field needs
  // a row here too.
  static constexpr std::pair<const char*, Field> kFields[] = {
      {"int8", &InspectorValues::Int8},           {"uint8", &InspectorValues::Uint8},
      {"int16_le", &InspectorValues::Int16LE},     {"int16_be", &InspectorValues::Int16BE},
      {"uint16_le", &InspectorValues::Uint16LE},   {"uint16_be", &InspectorValues::Uint16BE},
      {"int32_le", &InspectorValues::Int32LE},     {"int32_be", &InspectorValues::Int32BE},
      {"uint32_le", &InspectorValues::Uint32LE},   {"uint32_be", &InspectorValues::Uint32BE},
      {"float32_le", &InspectorValues::Float32LE}, {"float32_be", &InspectorValues::Float32BE},
      {"int64_le", &InspectorValues::Int64LE},     {"int64_be", &InspectorValues::Int64BE},
      {"uint64_le", &InspectorValues::Uint64LE},   {"uint64_be", &InspectorValues::Uint64BE},
      {"float64_le", &InspectorValues::Float64LE}, {"float64_be", &InspectorValues::Float64BE},
      {"utf8", &InspectorValues::UTF8},            {"utf16_le", &InspectorValues::UTF16LE},
      {"utf16_be", &InspectorValues::UTF16BE},
  };
  w.BeginObject();
  for (const auto& [key, field] : kFields) {
    w.Key(key);
    // Every value is written as a string, numbers included, exactly as Inspect formatted it.
    w.String(v.*field);
  }
  w.EndObject();
}

}  // namespace tarvolen
