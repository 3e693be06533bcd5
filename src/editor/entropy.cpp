#include "editor/entropy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "editor/document.h"

namespace tarvolen {

void WriteJson(JsonWriter& w, const EntropyResult& result) {
  w.BeginObject();
  w.Field("global", result.Global);
  w.Field("profile", result.Profile);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DuplicateRun& run) {
  w.BeginObject();
  w.Field("startOffset", run.StartOffset);
  w.Field("endOffset", run.EndOffset);
  w.EndObject();
}

namespace {

// Size of every read buffer of both passes.
constexpr int64_t kBufferSize = 262144;
constexpr int64_t kProfileBlocks = 128;
// Under this size the entropy pass counts on the calling thread alone: the
// blocks are too small for helper threads to pay for their start.
constexpr int64_t kParallelMinSize = int64_t{16} << 20;
constexpr unsigned kMaxThreads = 8;

using Counts = std::array<int64_t, 256>;

// Adds the number of occurrences of each byte value in data to counts.
void CountBytes(std::span<const uint8_t> data, Counts& counts) {
  // Four tables, so that runs of one value do not make every increment wait
  // for the one before it. 32-bit counters cannot overflow within one piece.
  constexpr size_t kPiece = size_t{1} << 30;
  while (!data.empty()) {
    std::span<const uint8_t> piece = data.first(std::min(data.size(), kPiece));
    data = data.subspan(piece.size());
    std::array<std::array<uint32_t, 256>, 4> t{};
    const uint8_t* p = piece.data();
    const size_t n = piece.size();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++t[0][p[i]];
      ++t[1][p[i + 1]];
      ++t[2][p[i + 2]];
      ++t[3][p[i + 3]];
    }
    for (; i < n; ++i) ++t[0][p[i]];
    for (size_t v = 0; v < 256; ++v) counts[v] += int64_t{t[0][v]} + t[1][v] + t[2][v] + t[3][v];
  }
}

// Entropy in bits per byte of counts, each probability taken as count / n.
double EntropyOfCounts(const Counts& counts, int64_t n) {
  if (n <= 0) return 0;
  double h = 0;
  for (size_t v = 0; v < 256; ++v) {
    if (counts[v] > 0) {
      double p = static_cast<double>(counts[v]) / static_cast<double>(n);
      h = h - p * std::log2(p);
    }
  }
  return h;
}

// The byte counts of one range of the document.
struct Tally {
  Counts counts{};
  int64_t delivered = 0;
  bool complete = true;  // false when a read failed or delivered nothing
};

// Counts [start, start + length) through buffer, one read per buffer-full. The
// first read that fails or delivers nothing ends the range: the bytes it did
// deliver are counted.
Tally CountRange(Document& doc, int64_t start, int64_t length, std::span<uint8_t> buffer) {
  Tally tally;
  while (tally.delivered < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), length - tally.delivered));
    int64_t n = 0;
    Error err = doc.ReadAt(buffer.first(want), start + tally.delivered, &n);
    if (n > 0) {
      CountBytes(buffer.first(static_cast<size_t>(n)), tally.counts);
      tally.delivered += n;
    }
    if (err || n == 0) {
      tally.complete = false;
      break;
    }
  }
  return tally;
}

unsigned ThreadsFor(int64_t size) {
  if (size < kParallelMinSize) return 1;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

// Index of the first byte where a and b differ, or n. a and b may overlap.
size_t CommonPrefix(const uint8_t* a, const uint8_t* b, size_t n) {
  // memcmp is vectorised but only tells whether a piece differs; pieces grow
  // while they are equal, so finding the byte in the differing piece costs at
  // most about as much as the equal bytes before it.
  size_t i = 0;
  size_t piece = 64;
  while (i < n) {
    size_t length = std::min(piece, n - i);
    if (std::memcmp(a + i, b + i, length) != 0) {
      for (;; i += 8) {
        uint64_t x, y;
        if (n - i < 8) break;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) break;
      }
      while (a[i] == b[i]) ++i;
      return i;
    }
    i += length;
    piece = std::min<size_t>(piece * 2, 65536);
  }
  return n;
}

// Follows the rows of a scan in order and collects the runs of identical rows.
class RunTracker {
 public:
  explicit RunTracker(int64_t width) : width_(width) {}

  bool HasPrevious() const { return previous_ >= 0; }
  int64_t Previous() const { return previous_; }

  // The first row of the scan: it only becomes the previous row.
  void First(int64_t row) { previous_ = row; }
  // Row row follows the previous row; same tells whether their bytes are equal.
  void Next(int64_t row, bool same) {
    if (same) {
      if (runStart_ < 0) runStart_ = previous_;
    } else {
      Close();
    }
    previous_ = row;
  }
  // Every row after the previous one up to last equals the row before it.
  void Repeat(int64_t last) {
    if (runStart_ < 0) runStart_ = previous_;
    previous_ = last;
  }
  // Ends the open run, if any, at the previous row; keeps it when it holds at
  // least three rows.
  void Close() {
    if (runStart_ >= 0 && previous_ - runStart_ + 1 >= 3) {
      runs_.push_back(DuplicateRun{runStart_ * width_, previous_ * width_});
    }
    runStart_ = -1;
  }

  std::vector<DuplicateRun> TakeRuns() { return std::move(runs_); }

 private:
  int64_t width_;
  int64_t previous_ = -1;  // row index
  int64_t runStart_ = -1;  // row index of the open run's first row
  std::vector<DuplicateRun> runs_;
};

// Rows of at most kBufferSize bytes: whole rows are read a chunk at a time and
// the last row of a chunk is kept for the first row of the next.
void ScanNarrowRows(Document& doc, int64_t size, int64_t width, RunTracker& tracker) {
  const int64_t chunk = (kBufferSize / width) * width;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(chunk, size)));
  std::vector<uint8_t> previousRow(static_cast<size_t>(width));
  const size_t w = static_cast<size_t>(width);

  for (int64_t offset = 0; offset < size; offset += chunk) {
    size_t want = static_cast<size_t>(std::min(chunk, size - offset));
    int64_t n = 0;
    Error err = doc.ReadAt(std::span(buffer).first(want), offset, &n);
    if (n <= 0) break;

    const uint8_t* data = buffer.data();
    const size_t rows = static_cast<size_t>(n) / w;
    const int64_t base = offset / width;
    if (rows > 0) {
      if (!tracker.HasPrevious()) {
        tracker.First(base);
      } else {
        tracker.Next(base, std::memcmp(data, previousRow.data(), w) == 0);
      }
      size_t r = 1;
      while (r < rows) {
        // Rows r, r + 1, ... each equal the row before them exactly as far as
        // the bytes of the chunk equal the bytes one row earlier, so one
        // comparison covers a whole stretch of repeated rows.
        size_t equalRows = CommonPrefix(data + r * w, data + (r - 1) * w, (rows - r) * w) / w;
        if (equalRows > 0) {
          r += equalRows;
          tracker.Repeat(base + static_cast<int64_t>(r) - 1);
          if (r == rows) break;
        }
        // Row r differs from the row before it, which ends any open run. The
        // rows after it whose first byte already differs from the row before
        // them change nothing but the previous row: skip them in one loop.
        ++r;
        while (r < rows && data[r * w] != data[(r - 1) * w]) ++r;
        tracker.Next(base + static_cast<int64_t>(r) - 1, false);
      }
      std::memcpy(previousRow.data(), data + (rows - 1) * w, w);
    }
    if (err.IsEndOfFile()) break;
  }
}

// Rows wider than a buffer: each row is read a buffer at a time and compared
// with the same part of the previous row, read again from the document. Keeping
// a copy of a row this wide would cost as much memory as the row.
void ScanWideRows(Document& doc, int64_t size, int64_t width, RunTracker& tracker) {
  std::vector<uint8_t> current(static_cast<size_t>(kBufferSize));
  std::vector<uint8_t> previous(static_cast<size_t>(kBufferSize));

  for (int64_t offset = 0; offset < size; offset += width) {
    const int64_t rowLength = std::min(width, size - offset);
    const int64_t previousOffset = tracker.Previous() * width;
    bool same = tracker.HasPrevious();
    int64_t got = 0;
    Error err;
    while (got < rowLength) {
      size_t want = static_cast<size_t>(std::min(kBufferSize, rowLength - got));
      int64_t n = 0;
      err = doc.ReadAt(std::span(current).first(want), offset + got, &n);
      if (n > 0 && same) {
        int64_t m = 0;
        doc.ReadAt(std::span(previous).first(static_cast<size_t>(n)), previousOffset + got, &m);
        same = m == n && std::memcmp(current.data(), previous.data(), static_cast<size_t>(n)) == 0;
      }
      got += std::max<int64_t>(n, 0);
      if (err || n < static_cast<int64_t>(want)) break;
    }
    if (got <= 0) break;
    if (got == width) {
      const int64_t row = offset / width;
      if (!tracker.HasPrevious()) {
        tracker.First(row);
      } else {
        tracker.Next(row, same);
      }
    }
    if (err.IsEndOfFile()) break;
  }
}

}  // namespace

double calculateShannonEntropy(std::span<const uint8_t> block) {
  if (block.empty()) return 0;
  Counts counts{};
  CountBytes(block, counts);
  return EntropyOfCounts(counts, static_cast<int64_t>(block.size()));
}

Result<EntropyResult> GetFileEntropy(Document* doc) {
  if (doc == nullptr) return Error::New("no active document");

  EntropyResult result;
  const int64_t size = doc->Size();
  if (size <= 0) return result;

  // Blocks of size / 128 bytes; one byte each for documents under 128 bytes.
  const int64_t blockSize = std::max<int64_t>(size / kProfileBlocks, 1);
  const int64_t blocks = std::min(kProfileBlocks, size / blockSize);

  // One pass gives both answers: each block is counted once, and the counts
  // of the blocks in order, then of the bytes after the last block, are the
  // counts of the whole document. Blocks are counted side by side on large
  // documents, each thread through a buffer of its own.
  const unsigned threads = ThreadsFor(size);
  const size_t bufferSize = static_cast<size_t>(std::min(kBufferSize, size));
  std::vector<std::vector<uint8_t>> buffers(threads, std::vector<uint8_t>(bufferSize));
  std::vector<Tally> tallies(static_cast<size_t>(blocks));
  std::atomic<int64_t> nextBlock{0};
  auto countBlocks = [&](std::span<uint8_t> buffer) {
    for (int64_t i; (i = nextBlock.fetch_add(1)) < blocks;) {
      const int64_t start = i * blockSize;
      tallies[static_cast<size_t>(i)] = CountRange(*doc, start, std::min(blockSize, size - start), buffer);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(countBlocks, std::span(buffers[t]));
      } catch (const std::system_error&) {
        break;  // the threads already running and this one share the work
      }
    }
    countBlocks(buffers[0]);
  }

  result.Profile.assign(static_cast<size_t>(kProfileBlocks), 0.0);
  Counts whole{};
  bool stopped = false;
  for (size_t i = 0; i < tallies.size(); ++i) {
    const Tally& tally = tallies[i];
    result.Profile[i] = EntropyOfCounts(tally.counts, tally.delivered);
    if (stopped) continue;
    // The whole-document count ends where a read first fell short, exactly as
    // one read after another from the start would.
    for (size_t v = 0; v < 256; ++v) whole[v] += tally.counts[v];
    stopped = !tally.complete;
  }
  const int64_t covered = blocks * blockSize;
  if (!stopped && covered < size) {
    Tally tail = CountRange(*doc, covered, size - covered, buffers[0]);
    for (size_t v = 0; v < 256; ++v) whole[v] += tail.counts[v];
  }
  // Divided by the size taken at the start, whatever was counted.
  result.Global = EntropyOfCounts(whole, size);
  return result;
}

Result<std::vector<DuplicateRun>> FindDuplicateRuns(Document* doc, int64_t bytesPerRow) {
  if (doc == nullptr) return std::vector<DuplicateRun>();
  if (bytesPerRow <= 0) return Error::New("invalid bytesPerRow");

  const int64_t size = doc->Size();
  if (size / bytesPerRow < 3) return std::vector<DuplicateRun>();

  RunTracker tracker(bytesPerRow);
  if (bytesPerRow <= kBufferSize) {
    ScanNarrowRows(*doc, size, bytesPerRow, tracker);
  } else {
    ScanWideRows(*doc, size, bytesPerRow, tracker);
  }
  tracker.Close();
  return tracker.TakeRuns();
}

}  // namespace tarvolen
