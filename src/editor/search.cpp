// Byte search over a document's content.
//
// The content is never loaded whole: it is read in fixed windows through the
// piece table, and consecutive windows share L - 1 bytes (L the pattern's
// length) so that an occurrence straddling two windows is still seen. Inside a
// window the C library's memmem does the work; the backward search reverses
// the window in place and looks for the reversed pattern, which keeps memmem's
// linear worst case instead of a byte-by-byte scan from the end.

#include <cstring>
#include <string.h>  // memmem (a GNU extension)

#include <algorithm>
#include <vector>

#include "editor/document.h"

namespace tarvolen {

namespace {

// Window of one Search call, and the least chunk of one SearchAll call.
constexpr int64_t kSearchWindow = 262144;
constexpr int64_t kSearchAllChunk = 524288;
// SearchAll's answer cap when the caller gives none.
constexpr int64_t kDefaultMaxResults = 10000;

// Index of the first occurrence of pattern in hay, or -1.
int64_t FindFirst(const uint8_t* hay, int64_t n, std::span<const uint8_t> pattern) {
  if (n < static_cast<int64_t>(pattern.size())) return -1;
  const void* hit = ::memmem(hay, static_cast<size_t>(n), pattern.data(), pattern.size());
  return hit ? static_cast<const uint8_t*>(hit) - hay : -1;
}

// Reverses b[0, n) in place, eight bytes at a time from both ends.
void ReverseInPlace(uint8_t* b, size_t n) {
  size_t i = 0;
  size_t j = n;
  while (j - i >= 16) {
    uint64_t lo;
    uint64_t hi;
    std::memcpy(&lo, b + i, 8);
    std::memcpy(&hi, b + j - 8, 8);
    lo = __builtin_bswap64(lo);
    hi = __builtin_bswap64(hi);
    std::memcpy(b + i, &hi, 8);
    std::memcpy(b + j - 8, &lo, 8);
    i += 8;
    j -= 8;
  }
  std::reverse(b + i, b + j);
}

// Index of the last occurrence of pattern in hay, or -1. reversedPattern is
// pattern back to front. Reverses hay in place (the caller rereads it anyway).
int64_t FindLastDestructive(uint8_t* hay, int64_t n, std::span<const uint8_t> reversedPattern) {
  const int64_t L = static_cast<int64_t>(reversedPattern.size());
  if (n < L) return -1;
  ReverseInPlace(hay, static_cast<size_t>(n));
  int64_t r = FindFirst(hay, n, reversedPattern);
  // The reversed hit starts with the occurrence's last byte, which lies at
  // n - 1 - r in original order; the occurrence begins L - 1 bytes earlier.
  return r < 0 ? -1 : n - L - r;
}

}  // namespace

int64_t Document::Search(std::span<const uint8_t> pattern, int64_t start, bool forward) {
  ReadLock lock(mu_);
  const int64_t S = byteArray_.Size();
  const int64_t L = static_cast<int64_t>(pattern.size());
  if (L == 0 || S == 0 || L > S) return -1;
  const int64_t M = S - L;  // the last offset at which an occurrence can begin

  if (forward) {
    if (start < 0) start = 0;
    if (start > M) return -1;
    if (L > kSearchWindow) return -1;  // never fits a window
    std::vector<uint8_t> window(static_cast<size_t>(kSearchWindow));
    int64_t P = start;
    while (P <= M) {
      const int64_t W = std::min(kSearchWindow, S - P);
      int64_t n = 0;
      Error err = byteArray_.ReadAt(std::span(window).first(static_cast<size_t>(W)), P, &n);
      if (n <= 0) return -1;
      int64_t i = FindFirst(window.data(), n, pattern);
      if (i >= 0) return P + i;
      // Bytes delivered before a failure have been searched; nothing after it can be.
      if (err && !err.IsEndOfFile()) return -1;
      // Repeat the last L - 1 bytes. A pattern as long as the window leaves
      // one candidate per window, so the window then moves by one byte.
      P = L < W ? P + W - L + 1 : P + 1;
    }
    return -1;
  }

  if (start > M) start = M;
  if (start < 0) return -1;
  if (L > kSearchWindow) return -1;
  std::vector<uint8_t> reversed(pattern.rbegin(), pattern.rend());
  std::vector<uint8_t> window(static_cast<size_t>(kSearchWindow));
  int64_t P = start;
  while (P >= 0) {
    // The window ends where an occurrence beginning at P would end.
    const int64_t E = P + L;
    const int64_t C = std::max<int64_t>(E - kSearchWindow, 0);
    const int64_t W = E - C;
    int64_t n = 0;
    Error err = byteArray_.ReadAt(std::span(window).first(static_cast<size_t>(W)), C, &n);
    if (n <= 0) return -1;
    int64_t i = FindLastDestructive(window.data(), n, reversed);
    if (i >= 0 && C + i <= P) return C + i;
    if (C == 0) return -1;
    P = L < W ? C - 1 : P - 1;
    if (err && !err.IsEndOfFile()) return -1;
  }
  return -1;
}

std::vector<int64_t> Document::SearchAll(std::span<const uint8_t> pattern, int64_t maxResults) {
  ReadLock lock(mu_);
  std::vector<int64_t> hits;
  const int64_t S = byteArray_.Size();
  const int64_t L = static_cast<int64_t>(pattern.size());
  if (L == 0 || S == 0 || L > S) return hits;
  if (maxResults <= 0) maxResults = kDefaultMaxResults;

  const int64_t K = std::max(kSearchAllChunk, 2 * L);
  std::vector<uint8_t> chunk(static_cast<size_t>(K));
  int64_t P = 0;
  while (P <= S - L) {
    int64_t n = 0;
    Error err = byteArray_.ReadAt(std::span(chunk).first(static_cast<size_t>(std::min(K, S - P))), P, &n);
    if (n <= 0) break;
    // Restarting one byte after each hit lets occurrences overlap.
    int64_t j = 0;
    while (j <= n - L) {
      int64_t i = FindFirst(chunk.data() + j, n - j, pattern);
      if (i < 0) break;
      hits.push_back(P + j + i);
      if (static_cast<int64_t>(hits.size()) >= maxResults) return hits;
      j += i + 1;
    }
    // An occurrence beginning in the last L - 1 bytes ends beyond this chunk,
    // so it is found once, in the next one.
    P = n > L ? P + n - L + 1 : P + 1;
    if (err && !err.IsEndOfFile()) break;
  }
  return hits;
}

}  // namespace tarvolen
