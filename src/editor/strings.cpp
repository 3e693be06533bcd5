/*
 * Finds printable-ASCII runs that the English filter accepts, either in one buffer or in a byte
 * range of the document. ExtractPrintableStrings feeds a single buffer to a PrintableRunFinder.
 * Document::VisitStrings takes the read lock and feeds the range in pieces of at most kScanChunk
 * bytes, so a run crossing two pieces is still found whole. ScanStrings collects what VisitStrings
 * reports. VisitStrings loads the dictionary itself, while ExtractPrintableStrings expects it to
 * be loaded already.
 */
#include "editor/strings.h"

#include <algorithm>

#include "editor/document.h"
#include "editor/english.h"

namespace tarvolen {

namespace {

// Bytes of the document read at a time by a scan: the scan's memory stays
// bounded whatever the range, beyond the runs themselves.
constexpr int64_t kScanChunk = 1 << 20;

}  // namespace

void WriteStringMatch(JsonWriter& w, int64_t offset, std::string_view value) {
  w.BeginObject();
  w.Field("offset", offset);
  w.Field("value", value);
  w.EndObject();
}

std::optional<std::vector<StringMatch>> ExtractPrintableStrings(std::span<const uint8_t> data,
                                                                int64_t base) {
  std::vector<StringMatch> found;
  PrintableRunFinder finder(base);
  auto keep = [&](int64_t offset, std::string_view text) {
    if (LooksEnglish(text)) found.push_back(StringMatch{offset, std::string(text)});
  };
  finder.Feed(data, keep);
  finder.Finish(keep);
  // An empty result is reported as nullopt, never as an empty vector.
  if (found.empty()) return std::nullopt;
  return found;
}

Result<bool> Document::VisitStrings(int64_t start, int64_t length,
                                   const std::function<void(int64_t offset, std::string_view text)>& each) {
  ReadLock lock(mu_);
  int64_t size = byteArray_.Size();
  // A start outside the content is not an error: the call returns false and nothing is visited.
  if (start < 0 || start >= size) return false;
  // The length is clamped to the content. For example, size 100, start 90 and length 50 scan only
  // 10 bytes.
  length = std::min(length, size - start);
  if (length <= 0) return false;

  if (Error e = InitializeDictionary()) return e;

  PrintableRunFinder finder(start);
  auto keep = [&](int64_t offset, std::string_view text) {
    if (LooksEnglish(text)) each(offset, text);
  };
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(length, kScanChunk)));
  int64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - done, kScanChunk));
    int64_t n = 0;
    Error e = byteArray_.ReadAt(std::span<uint8_t>(buf.data(), want), start + done, &n);
    if (e && !e.IsEndOfFile()) return e;
    finder.Feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), keep);
    done += n;
    // Bytes read along with end of file are fed first; a zero-byte read also ends the loop so it
    // cannot spin.
    if (e || n == 0) break;  // the end of the content
  }
  // Without this, a run that reaches the end of the range would never be reported.
  finder.Finish(keep);
  return true;
}

Result<std::optional<std::vector<StringMatch>>> Document::ScanStrings(int64_t start, int64_t length) {
  using List = std::optional<std::vector<StringMatch>>;
  std::vector<StringMatch> found;
  Result<bool> inRange = VisitStrings(start, length, [&found](int64_t offset, std::string_view text) {
    found.push_back(StringMatch{offset, std::string(text)});
  });
  if (!inRange.ok()) return inRange.error();
  // An out-of-range start gives an empty list, while a valid range with no accepted run gives
  // nullopt.
  if (!inRange.value()) return List(std::vector<StringMatch>{});
  if (found.empty()) return List();
  return List(std::move(found));
}

}  // namespace tarvolen
