// Hexadecimal text as the page sends and receives it.
//
// Incoming text (edits, byte searches) may put spaces anywhere, even between
// the two digits of one byte, and use digits of either case. Every other
// character, other white space included, and an odd digit count are refused
// with a message naming the cause. Outgoing text is two upper-case digits a
// byte without separators.

#ifndef TARVOLEN_APP_HEX_H_
#define TARVOLEN_APP_HEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarvolen {

// The bytes of text after every space is removed; an empty or all-space text
// gives no bytes.
Result<std::vector<uint8_t>> DecodeHexText(std::string_view text);

std::string EncodeHexUpper(std::span<const uint8_t> bytes);

}  // namespace tarvolen

#endif  // TARVOLEN_APP_HEX_H_
