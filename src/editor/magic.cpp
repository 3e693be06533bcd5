#include "editor/magic.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "editor/document.h"
#include "editor/stream_memo.h"
#include "editor/zip_memo.h"
#include "util/utf8.h"

namespace tarvolen {

namespace {

uint32_t BE32(std::span<const uint8_t> w, size_t i) {
  return (uint32_t{w[i]} << 24) | (uint32_t{w[i + 1]} << 16) | (uint32_t{w[i + 2]} << 8) | w[i + 3];
}
uint32_t LE32(std::span<const uint8_t> w, size_t i) {
  return (uint32_t{w[i + 3]} << 24) | (uint32_t{w[i + 2]} << 16) | (uint32_t{w[i + 1]} << 8) | w[i];
}
uint32_t BE16(std::span<const uint8_t> w, size_t i) { return (uint32_t{w[i]} << 8) | w[i + 1]; }
uint32_t LE16(std::span<const uint8_t> w, size_t i) { return (uint32_t{w[i + 1]} << 8) | w[i]; }

std::string Dimensions(const char* what, uint32_t width, uint32_t height) {
  return std::string(what) + ", " + std::to_string(width) + " x " + std::to_string(height);
}

std::string DescribePNG(std::span<const uint8_t> w) {
  if (w.size() >= 24) return Dimensions("PNG image", BE32(w, 16), BE32(w, 20));
  return "PNG image";
}

std::string DescribePDF(std::span<const uint8_t> w) {
  if (w.size() >= 15) {
    for (size_t i = 5; i <= 14; ++i) {
      if (w[i] == '\n') {
        // The version is copied from the document as it is; the description
        // must stay valid UTF-8 to reach the page.
        std::string_view version(reinterpret_cast<const char*>(w.data()) + 5, i - 5);
        return "PDF document, version " + ValidUTF8(version);
      }
    }
  }
  return "PDF document";
}

std::string DescribeJPEG(std::span<const uint8_t> w) {
  // A plain byte search for a start-of-frame marker within the window.
  for (size_t i = 2; i + 8 < w.size(); ++i) {
    if (w[i] == 0xFF && (w[i + 1] == 0xC0 || w[i + 1] == 0xC2)) {
      return Dimensions("JPEG image", BE16(w, i + 7), BE16(w, i + 5));
    }
  }
  return "JPEG image";
}

// Both GIF versions keep the screen size at the same place.
std::string DescribeGIF(std::span<const uint8_t> w, const char* what) {
  if (w.size() >= 10) return Dimensions(what, LE16(w, 6), LE16(w, 8));
  return what;
}

std::string DescribeGIF87a(std::span<const uint8_t> w) { return DescribeGIF(w, "GIF87a image"); }
std::string DescribeGIF89a(std::span<const uint8_t> w) { return DescribeGIF(w, "GIF89a image"); }

std::string DescribeELF(std::span<const uint8_t> w) {
  if (w.size() < 6) return "ELF executable";
  const char* bits = w[4] == 1 ? "32-bit" : w[4] == 2 ? "64-bit" : "unknown bit";
  const char* endian = w[5] == 1 ? "LSB" : w[5] == 2 ? "MSB" : "unknown endian";
  return std::string("ELF ") + bits + " " + endian + " executable";
}

std::string DescribeBMP(std::span<const uint8_t> w) {
  if (w.size() >= 26) return Dimensions("BMP image", LE32(w, 18), LE32(w, 22));
  return "BMP image";
}

std::string DescribePE(std::span<const uint8_t>) { return "PE32/PE32+ MS-DOS executable (EXE)"; }
std::string DescribeRAR4(std::span<const uint8_t>) { return "RAR archive (v4)"; }
std::string DescribeRAR5(std::span<const uint8_t>) { return "RAR archive (v5)"; }
std::string Describe7z(std::span<const uint8_t>) { return "7-zip archive"; }
std::string DescribeMP3(std::span<const uint8_t>) { return "MP3 audio file with ID3 tag"; }
std::string DescribeMP4(std::span<const uint8_t>) { return "MP4 media file"; }

using namespace std::string_view_literals;

constexpr std::array<MagicSignature, 20> kSignatures = {{
    {"\x89PNG\r\n\x1A\n"sv, 0, "PNG Image", DescribePNG},
    {"PK\x03\x04"sv, 0, "ZIP Archive", nullptr},
    {"%PDF-"sv, 0, "PDF Document", DescribePDF},
    {"\xFF\xD8\xFF"sv, 0, "JPEG Image", DescribeJPEG},
    {"GIF87a"sv, 0, "GIF Image (GIF87a)", DescribeGIF87a},
    {"GIF89a"sv, 0, "GIF Image (GIF89a)", DescribeGIF89a},
    {"\x7F" "ELF"sv, 0, "ELF Executable", DescribeELF},
    {"MZ"sv, 0, "PE Executable", DescribePE},
    {"Rar!\x1A\x07\x00"sv, 0, "RAR Archive", DescribeRAR4},
    {"Rar!\x1A\x07\x01\x00"sv, 0, "RAR Archive", DescribeRAR5},
    {"7z\xBC\xAF\x27\x1C"sv, 0, "7z Archive", Describe7z},
    {"\x1F\x8B"sv, 0, "GZIP Compressed", nullptr},
    {"\x78\x01"sv, 0, "ZLIB Compressed", nullptr},
    {"\x78\x9C"sv, 0, "ZLIB Compressed", nullptr},
    {"\x78\xDA"sv, 0, "ZLIB Compressed", nullptr},
    {"BZh"sv, 0, "BZIP2 Compressed", nullptr},
    {"\xFD" "7zXZ\x00"sv, 0, "XZ Compressed", nullptr},
    {"BM"sv, 0, "BMP Image", DescribeBMP},
    {"ID3"sv, 0, "MP3 Audio", DescribeMP3},
    {"ftyp"sv, 4, "MP4 Video", DescribeMP4},
}};

constexpr int64_t kMaxRowOffset = 4;

// Rows by the first byte of their signature, in table order: the scan looks at
// every byte once and tries only the rows that can start there.
struct Dispatch {
  std::array<uint8_t, 256> count{};
  std::array<std::array<uint8_t, 4>, 256> rows{};
};

constexpr Dispatch MakeDispatch() {
  Dispatch d;
  for (size_t r = 0; r < kSignatures.size(); ++r) {
    const uint8_t first = static_cast<uint8_t>(kSignatures[r].Magic[0]);
    d.rows[first][d.count[first]++] = static_cast<uint8_t>(r);
  }
  return d;
}

constexpr Dispatch kDispatch = MakeDispatch();

// The distinct first bytes of the table.
struct FirstBytes {
  std::array<uint8_t, 20> bytes{};
  size_t count = 0;
};

constexpr FirstBytes MakeFirstBytes() {
  FirstBytes f;
  for (int b = 0; b < 256; ++b) {
    if (kDispatch.count[static_cast<size_t>(b)] != 0) f.bytes[f.count++] = static_cast<uint8_t>(b);
  }
  return f;
}

constexpr FirstBytes kFirstBytes = MakeFirstBytes();

// Which of the 32 bytes at p can begin a signature, one bit per byte: each
// distinct first byte is compared with 16 bytes at once, so that ordinary
// bytes cost a fraction of an instruction each and only candidates are looked
// at one by one.
using Bytes16 = uint8_t __attribute__((vector_size(16)));

struct FirstByteVectors {
  std::array<Bytes16, kFirstBytes.count> splat;
};

const FirstByteVectors kFirstByteVectors = [] {
  FirstByteVectors f;
  for (size_t k = 0; k < kFirstBytes.count; ++k) f.splat[k] = Bytes16{} + kFirstBytes.bytes[k];
  return f;
}();

// Eight bytes that are each 0x00 or 0xFF to eight bits, lowest byte first.
inline uint32_t ByteMask(uint64_t w) {
  return static_cast<uint32_t>(((w & 0x8080808080808080ull) * 0x0002040810204081ull) >> 56);
}

inline uint32_t CandidateMask(const uint8_t* p) {
  Bytes16 a, b;
  std::memcpy(&a, p, sizeof a);
  std::memcpy(&b, p + 16, sizeof b);
  Bytes16 hitA{}, hitB{};
#pragma GCC unroll 32
  for (const Bytes16& s : kFirstByteVectors.splat) {
    hitA |= (a == s);
    hitB |= (b == s);
  }
  uint64_t w[4];
  std::memcpy(w, &hitA, 16);
  std::memcpy(w + 2, &hitB, 16);
  if ((w[0] | w[1] | w[2] | w[3]) == 0) return 0;
  return ByteMask(w[0]) | (ByteMask(w[1]) << 8) | (ByteMask(w[2]) << 16) | (ByteMask(w[3]) << 24);
}

// The range is read in chunks of kChunk bytes; each chunk is held together with
// the kLookback bytes before it (a structure can begin up to kMaxRowOffset
// bytes before its signature) and the kLookahead bytes after it (the
// description window, and the first read-ahead of a probe's decoder).
constexpr int64_t kChunk = 256 << 10;
constexpr int64_t kLookback = 8;
constexpr int64_t kLookahead = 8192;
static_assert(kLookback >= kMaxRowOffset && kLookahead >= describeWindow);

class Scanner {
 public:
  // With shareProbes false every probe searches and decodes afresh.
  Scanner(const ByteArray& bytes, int64_t start, int64_t length, bool shareProbes)
      : bytes_(bytes), cache_(bytes), size_(bytes.Size()), start_(start), length_(length),
        zipMemo_(shareProbes ? std::make_unique<ZipScanMemo>() : nullptr),
        streamMemo_(shareProbes ? std::make_unique<StreamScanMemo>() : nullptr) {}

  Result<std::optional<std::vector<MagicMatch>>> Run() {
    buf_.resize(static_cast<size_t>(kLookback + kChunk + kLookahead));
    for (int64_t own = 0; own < length_;) {
      if (Error err = fill(own)) return err;
      const int64_t ownEnd = std::min(length_, own + kChunk);
      const uint8_t* data = buf_.data();
      const int64_t end = ownEnd - bufStart_;
      int64_t i = own - bufStart_;
      for (; i + 32 <= end; i += 32) {
        for (uint32_t m = CandidateMask(data + i); m != 0; m &= m - 1) candidatesAt(i + std::countr_zero(m));
      }
      for (; i < end; ++i) {
        if (kDispatch.count[data[i]] != 0) candidatesAt(i);
      }
      own = ownEnd;
    }
    return finish();
  }

 private:
  // Holds the range's bytes [own - kLookback, own + kChunk + kLookahead), cut
  // to the range, keeping what the previous chunk already read.
  Error fill(int64_t own) {
    const int64_t needLo = std::max<int64_t>(0, own - kLookback);
    const int64_t needHi = std::min(length_, own + kChunk + kLookahead);
    int64_t heldEnd = bufStart_ + bufLen_;
    if (needLo >= bufStart_ && needLo < heldEnd) {
      std::memmove(buf_.data(), buf_.data() + (needLo - bufStart_), static_cast<size_t>(heldEnd - needLo));
      bufLen_ = heldEnd - needLo;
    } else {
      bufLen_ = 0;
      heldEnd = needLo;
    }
    bufStart_ = needLo;
    if (needHi > heldEnd) {
      int64_t n = 0;
      const auto want = static_cast<size_t>(needHi - heldEnd);
      Error err = bytes_.ReadAt(std::span<uint8_t>(buf_).subspan(static_cast<size_t>(bufLen_), want),
                                start_ + heldEnd, &n);
      if (err && !err.IsEndOfFile()) return err;
      bufLen_ += n;
      // Fewer bytes than the content's size promised: the range ends there.
      if (n < static_cast<int64_t>(want)) length_ = heldEnd + n;
    }
    return Error();
  }

  void candidatesAt(int64_t i) {
    const uint8_t first = buf_[static_cast<size_t>(i)];
    const int64_t p = bufStart_ + i;
    for (uint8_t k = 0; k < kDispatch.count[first]; ++k) {
      const int row = kDispatch.rows[first][k];
      const MagicSignature& sig = kSignatures[static_cast<size_t>(row)];
      const auto len = static_cast<int64_t>(sig.Magic.size());
      if (p + len > length_) continue;
      // Every signature has at least two bytes; most candidates fail at the
      // second.
      if (buf_[static_cast<size_t>(i + 1)] != static_cast<uint8_t>(sig.Magic[1])) continue;
      if (std::memcmp(buf_.data() + i + 2, sig.Magic.data() + 2, static_cast<size_t>(len - 2)) != 0) continue;
      const int64_t s = p - sig.Offset;
      if (s < 0) continue;  // the structure would begin before the range
      if (sig.Describe == nullptr) {
        probe(s, sig);
      } else if (!insideKnownRange(start_ + s)) {
        const int64_t from = s - bufStart_;
        const int64_t to = std::min(s + describeWindow, length_) - bufStart_;
        auto window = std::span<const uint8_t>(buf_).subspan(static_cast<size_t>(from), static_cast<size_t>(to - from));
        add(start_ + s, sig.Type, sig.Describe(window), 0, 0, false);
      }
    }
  }

  // The probe sees the document from the candidate on, up to
  // compressedReadLimit bytes or the document's end, whatever the range.
  void probe(int64_t s, const MagicSignature& sig) {
    const int64_t offset = start_ + s;
    ByteArraySource source(cache_, offset, std::min(size_ - offset, compressedReadLimit));
    const int64_t from = s - bufStart_;
    source.SetHeld(std::span<const uint8_t>(buf_).subspan(static_cast<size_t>(from), static_cast<size_t>(bufLen_ - from)),
                   offset);
    const std::string type(sig.Type);
    ProbeResult result = TryDecompressSource(source, type, {zipMemo_.get(), streamMemo_.get()}, offset);
    // A candidate whose bytes cannot be read is left out.
    if (source.readError()) return;
    const bool valid = !result.error && result.compressedSize > 0;
    // A match inside a known range is dropped, but its own range still
    // drops the matches inside it.
    if (!insideKnownRange(offset)) {
      if (valid) {
        add(offset, type,
            type + " (valid, compressed size: " + std::to_string(result.compressedSize) +
                ", decompressed size: " + std::to_string(result.decompressedSize) + ")",
            result.compressedSize, result.decompressedSize, false);
      } else {
        // The same two texts for every failed candidate of a row, made once:
        // a crafted file may hold a candidate every few bytes.
        RowTexts& texts = rowTexts_[static_cast<size_t>(&sig - kSignatures.data())];
        if (texts.type.empty()) {
          texts.type = texts_.Intern(type);
          texts.failed = texts_.Intern(type + " (decompression failed, potential false positive)");
        }
        found_.push_back(MagicMatch{offset, texts.type, texts.failed, 0, 0, true});
      }
    }
    // A range that ends by the farthest end so far drops nothing more.
    if (valid && (ranges_.empty() || offset + result.compressedSize > ranges_.back().end)) {
      ranges_.push_back(CompRange{offset, offset + result.compressedSize});
    }
  }

  // True when a match at document offset offset lies strictly inside the
  // last range kept, which reaches farthest of all: finish would drop it, so
  // it is never made (every candidate inside a large archive would otherwise
  // hold a text of its own until then). Matches inside other ranges are left
  // to finish.
  bool insideKnownRange(int64_t offset) const {
    return !ranges_.empty() && ranges_.back().start < offset && offset < ranges_.back().end;
  }

  // Matches hold their texts from the scan's pool: repeated types and
  // descriptions are kept once.
  void add(int64_t offset, std::string_view type, std::string_view description, int64_t compressedSize,
           int64_t decompressedSize, bool falsePositive) {
    found_.push_back(MagicMatch{offset, texts_.Intern(type), texts_.Intern(description), compressedSize,
                                decompressedSize, falsePositive});
  }

  std::optional<std::vector<MagicMatch>> finish() {
    // Generation order is by position and then by row; only the last row lies
    // away from its structure's start, so a stable sort by offset keeps equal
    // offsets in table order. Most scans are in order already, and the sort's
    // buffer would hold a second copy of every match.
    const auto byOffset = [](const MagicMatch& a, const MagicMatch& b) { return a.Offset < b.Offset; };
    if (!std::is_sorted(found_.begin(), found_.end(), byOffset)) {
      std::stable_sort(found_.begin(), found_.end(), byOffset);
    }
    // Ranges come in order of their start (compressed rows lie at their
    // structure's start and are probed in document order); a match lies
    // strictly inside some range exactly when the farthest end among the
    // ranges starting before it lies after it.
    // The kept matches move down in place: no second list.
    size_t kept = 0;
    size_t r = 0;
    int64_t farthest = INT64_MIN;
    for (MagicMatch& m : found_) {
      while (r < ranges_.size() && ranges_[r].start < m.Offset) farthest = std::max(farthest, ranges_[r++].end);
      if (farthest > m.Offset) continue;
      if (&found_[kept] != &m) found_[kept] = std::move(m);
      ++kept;
    }
    found_.resize(kept);
    if (found_.empty()) return std::nullopt;
    return std::move(found_);
  }

  const ByteArray& bytes_;
  BlockCache cache_;  // the probes' reads beyond the chunk held
  const int64_t size_;
  const int64_t start_;
  int64_t length_;
  std::vector<uint8_t> buf_;
  int64_t bufStart_ = 0;  // range position of buf_[0]
  int64_t bufLen_ = 0;
  std::vector<MagicMatch> found_;
  // The ranges of the compressed matches that decoded, kept or not, in order
  // of their start, less those that end by an earlier one's end: each ends
  // farther than all before it.
  std::vector<CompRange> ranges_;
  // What the probes learn for the next ones; null when each probe works alone.
  std::unique_ptr<ZipScanMemo> zipMemo_;
  std::unique_ptr<StreamScanMemo> streamMemo_;
  TextPool texts_;
  struct RowTexts {
    SharedText type;
    SharedText failed;  // the description of a candidate whose probe failed
  };
  std::array<RowTexts, kSignatures.size()> rowTexts_;
};

}  // namespace

std::span<const MagicSignature> MagicSignatures() { return kSignatures; }

bool isCompressedType(std::string_view type) {
  return type == "GZIP Compressed" || type == "ZIP Archive" || type == "ZLIB Compressed" ||
         type == "BZIP2 Compressed" || type == "XZ Compressed";
}

std::string ValidUTF8(std::string_view text) { return ValidUtf8(text); }

void WriteJson(JsonWriter& w, const MagicMatch& m) {
  w.BeginObject();
  w.Field("offset", m.Offset);
  w.Field("type", m.Type.str());
  w.Field("description", m.Description.str());
  if (m.CompressedSize != 0) w.Field("compressedSize", m.CompressedSize);
  if (m.DecompressedSize != 0) w.Field("decompressedSize", m.DecompressedSize);
  w.Field("isFalsePositive", m.IsFalsePositive);
  w.EndObject();
}

BlockCache::BlockCache(const ByteArray& bytes, size_t blocks) : bytes_(bytes), blocks_(blocks == 0 ? 1 : blocks) {}

Result<BlockCache::Block*> BlockCache::block(int64_t index) {
  Block* victim = &blocks_[0];
  for (Block& b : blocks_) {
    if (b.index == index) {
      b.lastUse = ++clock_;
      return &b;
    }
    if (b.lastUse < victim->lastUse) victim = &b;
  }
  victim->data.resize(static_cast<size_t>(kBlockSize));
  victim->index = -1;
  int64_t n = 0;
  Error err = bytes_.ReadAt(victim->data, index * kBlockSize, &n);
  fetched_ += n;
  if (err && !err.IsEndOfFile()) return err;
  victim->index = index;
  victim->length = n;
  victim->lastUse = ++clock_;
  return victim;
}

Error BlockCache::ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) {
  *n = 0;
  const auto want = static_cast<int64_t>(p.size());
  while (*n < want) {
    const int64_t pos = off + *n;
    Result<Block*> b = block(pos / kBlockSize);
    if (!b.ok()) return b.error();
    const int64_t inner = pos % kBlockSize;
    if (inner >= b.value()->length) break;  // the content ends here
    const int64_t k = std::min(want - *n, b.value()->length - inner);
    std::memcpy(p.data() + *n, b.value()->data.data() + inner, static_cast<size_t>(k));
    *n += k;
  }
  return Error();
}

Error ByteArraySource::ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) {
  *n = 0;
  if (off < 0 || off >= length_) return Error::EndOfFile();
  const int64_t want = std::min<int64_t>(static_cast<int64_t>(p.size()), length_ - off);
  int64_t done = 0;
  while (done < want) {
    const int64_t doc = base_ + off + done;
    const int64_t heldEnd = heldOffset_ + static_cast<int64_t>(held_.size());
    if (doc >= heldOffset_ && doc < heldEnd) {
      const int64_t k = std::min(want - done, heldEnd - doc);
      std::memcpy(p.data() + done, held_.data() + (doc - heldOffset_), static_cast<size_t>(k));
      done += k;
      continue;
    }
    int64_t m = 0;
    Error err = cache_.ReadAt(p.subspan(static_cast<size_t>(done), static_cast<size_t>(want - done)), doc, &m);
    done += m;
    if (err) {
      if (!readError_) readError_ = err;
      *n = done;
      return err;
    }
    if (m == 0) break;  // the content ended early
  }
  *n = done;
  return Error();
}

Result<std::optional<std::vector<MagicMatch>>> ScanMagicContent(const ByteArray& bytes, int64_t start, int64_t length,
                                                                bool shareProbes) {
  using Answer = std::optional<std::vector<MagicMatch>>;
  const int64_t size = bytes.Size();
  if (start < 0 || start >= size) return Answer(std::vector<MagicMatch>{});
  if (length > size - start) length = size - start;
  if (length <= 0) return Answer(std::vector<MagicMatch>{});
  Scanner scanner(bytes, start, length, shareProbes);
  return scanner.Run();
}

Result<std::optional<std::vector<MagicMatch>>> Document::ScanMagic(int64_t start, int64_t length) {
  ReadLock lock(mu_);
  return ScanMagicContent(byteArray_, start, length);
}

}  // namespace tarvolen
