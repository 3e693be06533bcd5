// File signatures: the table of twenty known signatures and the records that
// Document::ScanMagic answers.
//
// The scan reads its range in overlapping chunks in one pass, so any range is
// scanned in bounded memory. Compressed candidates (gzip, zlib, bzip2, XZ, ZIP)
// are probed with bytes read lazily from the document, from the candidate up to
// compressedReadLimit bytes or the document's end; other signatures are
// described from a window of at most describeWindow bytes cut at the range's
// end; the gzip, bzip2 and XZ probes of one scan share what they learn
// (stream_memo.h), so that chains of streams cost no more than decoding them.
// The ZIP probes share the end records of the archives' tails, and where the
// signatures lie that those records send libzip to (zip_memo.h), so that
// local headers in front of an archive cost no more than reading its end;
// only a header for which a record places the directory on a directory entry
// (or the ZIP64 end record on its signature) is opened by libzip.
// Matches lying strictly inside a stream or archive that decoded are dropped.

#ifndef TARVOLEN_EDITOR_MAGIC_H_
#define TARVOLEN_EDITOR_MAGIC_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "editor/byte_array.h"
#include "editor/decompress.h"
#include "util/error.h"
#include "util/json_writer.h"
#include "util/shared_text.h"

namespace tarvolen {

// The texts of the matches of one scan are shared: a scan answers each
// distinct type and description once, however many matches repeat it.
struct MagicMatch {
  int64_t Offset = 0;  // document offset of the structure's first byte
  SharedText Type;
  SharedText Description;  // always valid UTF-8
  int64_t CompressedSize = 0;
  int64_t DecompressedSize = 0;
  bool IsFalsePositive = false;  // a compressed candidate whose probe failed
};

// JSON keys offset, type, description, compressedSize and decompressedSize
// (each left out when 0), isFalsePositive, in this order.
void WriteJson(JsonWriter& w, const MagicMatch& m);

// The byte range of a compressed match that decoded; end exclusive.
struct CompRange {
  int64_t start = 0;
  int64_t end = 0;
};

struct MagicSignature {
  std::string_view Magic;
  int64_t Offset;  // where Magic lies inside its structure
  std::string_view Type;
  // Describes the structure from a window starting at its first byte; null for
  // compressed types, which are probed instead.
  std::string (*Describe)(std::span<const uint8_t> window);
};

// The table, in scan order.
std::span<const MagicSignature> MagicSignatures();

inline constexpr int64_t describeWindow = 256;

// True exactly for the five compressed type strings.
bool isCompressedType(std::string_view type);

// The scan of Document::ScanMagic over [start, start + length) of bytes, which
// must stay unchanged during the call. Its probes share what they learn (one
// ZipScanMemo, one StreamScanMemo) unless shareProbes is false: then every
// probe searches and decodes afresh, which gives the same answer at a cost
// that grows with the square of a chain's length (tests compare the two).
Result<std::optional<std::vector<MagicMatch>>> ScanMagicContent(const ByteArray& bytes, int64_t start, int64_t length,
                                                                bool shareProbes = true);

// text with every byte that does not begin a valid UTF-8 sequence replaced by
// U+FFFD.
std::string ValidUTF8(std::string_view text);

// Recently read blocks of a content. The probes of one scan share one cache:
// candidates close together read the same bytes (every local header of a ZIP
// reads the archive's end), and each block is read from the content once.
class BlockCache {
 public:
  explicit BlockCache(const ByteArray& bytes, size_t blocks = 16);
  // Reads up to p.size() bytes at document offset off; fewer only at the
  // content's end. The content's read errors pass up unchanged.
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n);
  // Bytes read from the content so far.
  int64_t fetched() const { return fetched_; }

 private:
  static constexpr int64_t kBlockSize = 65536;
  struct Block {
    int64_t index = -1;  // offset / kBlockSize; -1 when empty
    int64_t length = 0;
    uint64_t lastUse = 0;
    std::vector<uint8_t> data;
  };
  Result<Block*> block(int64_t index);

  const ByteArray& bytes_;
  std::vector<Block> blocks_;
  uint64_t clock_ = 0;
  int64_t fetched_ = 0;
};

// A window [base, base + length) of a content, read on demand through a block
// cache. Bytes that the caller already holds (SetHeld) are served from memory.
// The first read error other than end-of-file is remembered.
class ByteArraySource final : public ByteSource {
 public:
  ByteArraySource(BlockCache& cache, int64_t base, int64_t length) : cache_(cache), base_(base), length_(length) {}
  // data holds the content's bytes from document offset docOffset on; it must
  // outlive every read.
  void SetHeld(std::span<const uint8_t> data, int64_t docOffset) {
    held_ = data;
    heldOffset_ = docOffset;
  }
  int64_t Size() const override { return length_; }
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) override;
  const Error& readError() const { return readError_; }

 private:
  BlockCache& cache_;
  int64_t base_;
  int64_t length_;
  std::span<const uint8_t> held_;
  int64_t heldOffset_ = 0;
  Error readError_;
};

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_MAGIC_H_
