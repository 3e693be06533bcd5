// The English-text filter: decides whether a run of printable ASCII text looks
// like something a person would want to read (an English word, text whose
// letters are spread like English, a C format string, an IP address or
// network, or a dotted object identifier).
//
// The dictionary of English words is built into the executable as a gzip
// stream, unpacked once per user into $HOME/.tarvolen/words_alpha.txt and read
// from that file once per process, on the first InitializeDictionary call.
// After that call everything here is read-only: LooksEnglish takes no lock and
// may run on any number of threads at once.

#ifndef TARVOLEN_EDITOR_ENGLISH_H_
#define TARVOLEN_EDITOR_ENGLISH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarvolen {

// Makes sure the process's dictionary has been loaded, then answers the
// outcome of that one loading. The first call loads; calls made meanwhile
// wait for it; every later call answers at once with the same outcome. A
// failure is final for the process: it is never retried.
Error InitializeDictionary();

// The filter. Callers call InitializeDictionary first and pass printable ASCII
// (bytes 0x20 to 0x7E). A text is accepted when any of these holds, tried in
// this order: it has at least 4 bytes and
//   - a maximal run of letters of 4 or more (case ignored) is a dictionary
//     word as a whole;
//   - a maximal run of letters, '_' and '.' has a chi-square score below 100;
//   - it holds a printf or scanf conversion specifier;
//   - its bigram score is above 0.03;
//   - it is an IP address, or an address with a prefix length;
//   - it is a dotted object identifier.
bool LooksEnglish(std::string_view text);

// Chi-square distance of the text's ASCII letters (case ignored) from the
// letter frequencies of English; 9999.0 when there are fewer than 5 letters.
// Lower is more English-like.
double chiSquareEnglishScore(std::string_view text);
// Sum, left to right, of the frequencies of the common English letter pairs
// among the text's overlapping pairs (case ignored). Not divided by length.
double englishBigramScore(std::string_view text);
// An IPv4 address (four decimal numbers 0-255 without leading zeros), any IPv6
// text form without a zone, or either followed by '/' and a decimal prefix
// length of at most 32 or 128.
bool isIP(std::string_view text);
// The whole text matches kOIDPattern.
bool isOID(std::string_view text);
// kFormatSpecifierPattern matches somewhere in the text (case kept).
bool hasFormatSpecifier(std::string_view text);

// The patterns the filter uses, in RE2 syntax. The filter matches them with
// hand-written matchers (a run may be any length; a backtracking engine could
// run out of stack on it), which answer exactly as these patterns do.
inline constexpr std::string_view kWordPattern = "[a-z]+";
inline constexpr std::string_view kIdentifierPattern = "[a-z_\\.]+";
inline constexpr std::string_view kFormatSpecifierPattern =
    "(?:0x)?%(?:[-+ #0]*)(?:[0-9]+)?(?:\\.[0-9]+)?(?:hh|h|ll|l|j|z|t|L)?"
    "(?:[diuoxXfFeEgGaAcspn%]|\\[[^\\]]*\\])";
inline constexpr std::string_view kOIDPattern = "^[0-2](?:\\.[0-9]+)*$";

// A set of words held in one block of text with an open-addressing index:
// one hash probe sequence per lookup, no allocation per word.
class WordSet {
 public:
  WordSet() = default;
  WordSet(const WordSet&) = delete;
  WordSet& operator=(const WordSet&) = delete;

  // Adds word unless it is empty or already present.
  void Add(std::string_view word);
  bool Contains(std::string_view word) const;
  size_t size() const { return count_; }
  // Bytes held by the set's storage.
  size_t MemoryBytes() const;

 private:
  struct Slot {
    uint64_t offset = 0;
    uint32_t length = 0;  // 0: the slot is empty
    uint32_t hash = 0;
  };
  static uint64_t Hash(std::string_view word);
  // The slot holding word, or the empty slot where it belongs.
  size_t find(std::string_view word, uint64_t hash) const;
  void grow();

  std::string text_;
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// The built-in word list: one gzip member whose stored name is
// "words_alpha.txt", lines ended by CR LF. Generated at build time.
std::span<const uint8_t> embeddedDictionary();

// One loading of the dictionary into words, as InitializeDictionary does it
// with home = $HOME and packed = embeddedDictionary(). Creates home/.tarvolen
// (mode 0755, with parents); when home/.tarvolen/words_alpha.txt does not
// exist, unpacks packed into it (mode 0666) through a temporary file renamed
// into place, so the cache is either complete or absent and an existing one is
// never replaced; then reads it line by line: ends trimmed of white space,
// empty lines skipped, lower-cased. Words read before a failure stay in words.
// home may be null (unset).
Error loadDictionary(const char* home, std::span<const uint8_t> packed, WordSet* words);

// Runs a loading at most once. Callers arriving while it runs wait for it, and
// every caller gets its one outcome. A loading that throws counts as failed
// (the exception never reaches the once-only guard, which would run it again).
class LoadOnce {
 public:
  Error Run(const std::function<Error()>& load);

 private:
  std::once_flag once_;
  Error err_;
};

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_ENGLISH_H_
