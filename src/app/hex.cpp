#include "app/hex.h"

#include <cstdint>
#include <cstdio>

namespace tarvolen {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 character at the start of text, or 0.
size_t Utf8Length(std::string_view text) {
  auto u = static_cast<unsigned char>(text[0]);
  size_t len = u >= 0xf0 && u <= 0xf4 ? 4 : u >= 0xe0 ? 3 : u >= 0xc2 && u < 0xe0 ? 2 : 0;
  if (len == 0 || text.size() < len) return 0;
  uint32_t cp = u & (0xff >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3f);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  // C1 controls and the line and paragraph separators are shown by their
  // bytes, like the C0 controls.
  if (cp < 0xa0 || cp == 0x2028 || cp == 0x2029) return 0;
  return len;
}

// The offending character at the start of text: printable ASCII and other
// characters quoted; control characters and bytes that start no well-formed
// character by their byte value, so the message stays one line.
std::string Describe(std::string_view text) {
  auto u = static_cast<unsigned char>(text[0]);
  if (u >= 0x21 && u < 0x7f) return std::string("'") + text[0] + "'";
  if (size_t len = Utf8Length(text)) return "'" + std::string(text.substr(0, len)) + "'";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "byte 0x%02X", u);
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
      return Error::New("invalid character " + Describe(text.substr(i)) + " at index " + std::to_string(i));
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
