// The printable-string scan: the runs of printable ASCII (0x20 to 0x7E) of at
// least 4 bytes that the English-text filter accepts, with their offsets.
//
// Runs are maximal and tested whole: a long run is never split, no part of a
// rejected run is tried again, and a run that reaches the end of the data
// counts. The same run finder serves the document scan (Document::ScanStrings,
// which reads its range in pieces and joins runs across them) and the
// command-line strings mode (which streams a file).

#ifndef TARVOLEN_EDITOR_STRINGS_H_
#define TARVOLEN_EDITOR_STRINGS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvolen {

// One accepted run.
struct StringMatch {
  int64_t Offset = 0;  // offset of the run's first byte
  std::string Value;   // the run's bytes, unchanged

  bool operator==(const StringMatch&) const = default;
};

// Keys offset, value, in this order; the record or its parts.
void WriteStringMatch(JsonWriter& w, int64_t offset, std::string_view value);
inline void WriteJson(JsonWriter& w, const StringMatch& m) { WriteStringMatch(w, m.Offset, m.Value); }

inline bool IsPrintable(uint8_t c) { return static_cast<uint8_t>(c - 0x20) < 0x5F; }

// Finds the runs of at least 4 printable bytes in data handed over in pieces,
// as if the pieces were one buffer. A run's bytes are copied only when it
// crosses the end of a piece; the storage for that is kept and reused.
class PrintableRunFinder {
 public:
  static constexpr size_t kMinRun = 4;

  // The first byte fed has offset base.
  explicit PrintableRunFinder(int64_t base = 0) : pos_(base) {}

  // Feeds the next piece; calls onRun(offset, text) for each run of at least
  // kMinRun bytes that ends inside it. text is valid during the call only.
  template <typename F>
  void Feed(std::span<const uint8_t> data, F&& onRun);
  // Ends the data: a run still open is handed over as if a non-printable
  // byte followed.
  template <typename F>
  void Finish(F&& onRun);

 private:
  int64_t pos_;             // offset of the next byte fed
  bool open_ = false;       // a run is open
  int64_t runStart_ = 0;    // offset of the open run's first byte
  std::string carry_;       // bytes of the open run from earlier pieces
};

// The accepted runs of data, data[0] having offset base, in ascending offset
// order; none when no run was accepted. The dictionary must be loaded.
std::optional<std::vector<StringMatch>> ExtractPrintableStrings(std::span<const uint8_t> data,
                                                                int64_t base);

namespace printable_internal {

// Bit i set when p[i] is printable, for the 64 bytes at p.
inline uint64_t Mask64(const uint8_t* p) {
#if defined(__SSE2__)
  // As signed bytes, the printable ones are exactly those in 0x20..0x7E:
  // everything from 0x80 up is negative.
  const __m128i low = _mm_set1_epi8(0x1F), high = _mm_set1_epi8(0x7F);
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i in = _mm_and_si128(_mm_cmpgt_epi8(v, low), _mm_cmplt_epi8(v, high));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(in))) << (16 * k);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int k = 0; k < 64; ++k) mask |= static_cast<uint64_t>(IsPrintable(p[k])) << k;
  return mask;
#endif
}

// The mask of the bytes at p[i..n), at most 64; bits past n are clear.
inline uint64_t Mask(const uint8_t* p, size_t i, size_t n) {
  if (n - i >= 64) return Mask64(p + i);
  uint64_t mask = 0;
  for (size_t k = i; k < n; ++k) mask |= static_cast<uint64_t>(IsPrintable(p[k])) << (k - i);
  return mask;
}

// The first j >= i with p[j..j+4) printable and inside [0, n); n when none.
inline size_t FindWindow(const uint8_t* p, size_t i, size_t n) {
  if (i >= n) return n;
  uint64_t cur = Mask(p, i, n);
  for (size_t b = i; b < n; b += 64) {
    uint64_t next = b + 64 < n ? Mask(p, b + 64, n) : 0;
    // Four printable bytes in a row from bit j, looking into the next block.
    uint64_t w = cur & ((cur >> 1) | (next << 63)) & ((cur >> 2) | (next << 62)) & ((cur >> 3) | (next << 61));
    if (w != 0) return b + static_cast<size_t>(__builtin_ctzll(w));
    cur = next;
  }
  return n;
}

// The first j >= i with p[j] not printable; n when none.
inline size_t FindEnd(const uint8_t* p, size_t i, size_t n) {
  for (size_t b = i; b < n; b += 64) {
    uint64_t valid = n - b >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n - b)) - 1;
    uint64_t stop = ~Mask(p, b, n) & valid;
    if (stop != 0) return b + static_cast<size_t>(__builtin_ctzll(stop));
  }
  return n;
}

}  // namespace printable_internal

// Runs shorter than kMinRun are skipped without being looked at: the finder
// jumps from one place where kMinRun printable bytes begin to the next, and a
// run always begins at the first such place after the byte that ended the run
// before it.
template <typename F>
void PrintableRunFinder::Feed(std::span<const uint8_t> data, F&& onRun) {
  using namespace printable_internal;
  const uint8_t* p = data.data();
  const size_t n = data.size();
  size_t i = 0;
  if (open_) {
    size_t end = FindEnd(p, 0, n);
    carry_.append(reinterpret_cast<const char*>(p), end);
    if (end == n) {
      pos_ += static_cast<int64_t>(n);
      return;
    }
    if (carry_.size() >= kMinRun) onRun(runStart_, std::string_view(carry_));
    carry_.clear();
    open_ = false;
    i = end + 1;
  }
  for (;;) {
    size_t start = FindWindow(p, i, n);
    if (start == n) {
      // Printable bytes at the very end (fewer than kMinRun, or a window would
      // have been found) may begin a run that the next piece completes.
      size_t s = n;
      while (s > i && IsPrintable(p[s - 1])) --s;
      if (s < n) {
        open_ = true;
        runStart_ = pos_ + static_cast<int64_t>(s);
        carry_.assign(reinterpret_cast<const char*>(p) + s, n - s);
      }
      break;
    }
    size_t end = FindEnd(p, start + kMinRun, n);
    if (end == n) {
      open_ = true;
      runStart_ = pos_ + static_cast<int64_t>(start);
      carry_.assign(reinterpret_cast<const char*>(p) + start, n - start);
      break;
    }
    onRun(pos_ + static_cast<int64_t>(start),
          std::string_view(reinterpret_cast<const char*>(p) + start, end - start));
    i = end + 1;
  }
  pos_ += static_cast<int64_t>(n);
}

template <typename F>
void PrintableRunFinder::Finish(F&& onRun) {
  if (open_ && carry_.size() >= kMinRun) onRun(runStart_, std::string_view(carry_));
  carry_.clear();
  open_ = false;
}

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_STRINGS_H_
