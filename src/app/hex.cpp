#include "app/hex.h"

#include <cstdio>

namespace tarvolen {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable ASCII is shown quoted; anything else (control characters, bytes of
// a multi-byte character) by its byte value, so the message stays one line.
std::string Describe(char c) {
  auto u = static_cast<unsigned char>(c);
  char buf[32];
  if (u >= 0x21 && u < 0x7f) {
    std::snprintf(buf, sizeof(buf), "'%c'", c);
  } else {
    std::snprintf(buf, sizeof(buf), "byte 0x%02X", u);
  }
  return buf;
}

}  // namespace

Result<std::vector<uint8_t>> DecodeHexText(std::string_view text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  int high = -1;
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ') continue;
    int v = DigitValue(c);
    if (v < 0) {
      return Error::New("invalid character " + Describe(c) + " at index " + std::to_string(i));
    }
    ++digits;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) {
    return Error::New("odd number of hexadecimal digits (" + std::to_string(digits) + ")");
  }
  return bytes;
}

std::string EncodeHexUpper(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace tarvolen
