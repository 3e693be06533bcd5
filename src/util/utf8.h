// UTF-8 checks for text that leaves the backend: terminal output, texts
// copied from documents, JSON answers.
//
// Valid means the standard's well-formed sequences only: no overlong forms,
// no surrogates, nothing above U+10FFFF.

#ifndef TARVOLEN_UTIL_UTF8_H_
#define TARVOLEN_UTIL_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvolen {

// U+FFFD, which stands in for each byte that begins no valid sequence.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length (1 to 4) of the valid sequence at the start of text; 0 when
// text is empty or does not start with one.
size_t Utf8SequenceLength(std::string_view text);

// text with every byte that does not begin a valid sequence replaced by
// U+FFFD; valid sequences are kept as they are.
std::string ValidUtf8(std::string_view text);

}  // namespace tarvolen

#endif  // TARVOLEN_UTIL_UTF8_H_
