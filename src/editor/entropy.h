// Two whole-document passes: the entropy profile and the runs of identical
// rows.
//
// Both read the document only through Document::Size and Document::ReadAt, so
// the document's shared lock is taken for each read and never held between
// reads: an edit may land during a pass, and the answer then mixes the states
// before and after it. The size taken at the start stays in force; no read
// reaches past it. Memory stays bounded whatever the document's size: a few
// buffers of 256 KiB a pass. Read errors are never reported; they shorten what
// the pass sees.

#ifndef TARVOLEN_EDITOR_ENTROPY_H_
#define TARVOLEN_EDITOR_ENTROPY_H_

#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"
#include "util/json_writer.h"

namespace tarvolen {

class Document;

struct EntropyResult {
  double Global = 0;            // bits per byte of the whole document, 0 to 8
  std::vector<double> Profile;  // 128 block values; empty for an empty document
};

// Keys global, profile, in this order; an empty profile is an empty list.
void WriteJson(JsonWriter& w, const EntropyResult& result);

// A run of at least three identical consecutive rows.
struct DuplicateRun {
  int64_t StartOffset = 0;  // first byte of the run's first row
  int64_t EndOffset = 0;    // first byte of the run's last row (not an exclusive end)
};

// Keys startOffset, endOffset, in this order.
void WriteJson(JsonWriter& w, const DuplicateRun& run);

// Shannon entropy of block in bits per byte: 0 for an empty block or one
// repeated value, 8 for every value equally often.
double calculateShannonEntropy(std::span<const uint8_t> block);

// The entropy of the whole document and of 128 equal blocks of it (size / 128
// bytes each, one byte each under 128 bytes; the last size % 128 bytes belong
// to no block but count in the whole). doc == nullptr is "no active document".
Result<EntropyResult> GetFileEntropy(Document* doc);

// The runs of at least three identical consecutive complete rows of
// bytesPerRow bytes, ascending. doc == nullptr answers an empty list;
// bytesPerRow <= 0 fails with "invalid bytesPerRow".
Result<std::vector<DuplicateRun>> FindDuplicateRuns(Document* doc, int64_t bytesPerRow);

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_ENTROPY_H_
