#include "editor/stream_memo.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <span>

#include "util/stretches.h"

namespace tarvolen {

namespace {

// Chain slots: the three kinds' member chains, and gzip bodies (what follows
// a candidate's own header).
enum Slot : int { kGzip = 0, kBzip2 = 1, kXz = 2, kGzipBody = 3 };

const char* const kTypes[] = {"GZIP Compressed", "BZIP2 Compressed", "XZ Compressed"};

// What a chain costs besides its nodes and its stopped decoder.
constexpr int64_t kChainCost = 256;
// How many chains a lookup passes over for the one that holds a position.
constexpr int kLookBack = 64;
// The zero-byte search and the CRC-32 read this much at a time.
constexpr int64_t kPiece = 65536;
// The running CRC-32 keeps a value every this many bytes.
constexpr int64_t kCrcStep = 128;

ProbeResult Fail(Error err) { return ProbeResult{0, 0, std::move(err)}; }

// Stops a decoder where its first member ends, if more input follows.
class FirstMember final : public MemberObserver {
 public:
  bool NextMember(int64_t position, int64_t decoded) override {
    end = position;
    produced = decoded;
    return true;
  }
  int64_t end = -1;  // -1: the decoder never stopped
  int64_t produced = 0;
};

// Reads [from, from + p.size()) of the document through in, which holds it
// from offset on. Answers the source's error when the read fails, and the
// end of file when the source holds fewer bytes than it said.
Error ReadDocument(ByteSource& in, int64_t offset, int64_t from, std::span<uint8_t> p) {
  int64_t n = 0;
  Error err = in.ReadAt(p, from - offset, &n);
  if (err && !err.IsEndOfFile()) return err;
  return n == static_cast<int64_t>(p.size()) ? Error() : Error::EndOfFile();
}

}  // namespace

// ---------------------------------------------------------------------------
// Zero bytes

// Each known stretch holds no zero byte and ends either at a zero byte or
// where its search stopped; the stretches are disjoint, and a byte inside one
// is never read again.
class StreamScanMemo::ZeroBytes {
 public:
  // The document offset of the first zero byte in [from, end) of in, which
  // holds the document from offset on; -1 when there is none. The error of
  // ReadDocument when the bytes cannot be read.
  Result<int64_t> Next(ByteSource& in, int64_t offset, int64_t from, int64_t end, std::vector<uint8_t>& buf) {
    int64_t pos = from;
    for (;;) {
      auto next = known_.upper_bound(pos);
      if (next != known_.begin()) {
        const auto at = std::prev(next);
        if (pos <= at->second.end) {
          if (at->second.zero) return at->second.end < end ? at->second.end : int64_t{-1};
          pos = at->second.end;  // searched up to here: go on from its end
        }
      }
      if (pos >= end) return int64_t{-1};
      // Search the gap up to the next known stretch.
      const int64_t stop = next == known_.end() ? end : std::min(end, next->first);
      const int64_t start = pos;
      while (pos < stop) {
        const int64_t want = std::min(kPiece, stop - pos);
        auto piece = std::span<uint8_t>(buf).first(static_cast<size_t>(want));
        if (Error err = ReadDocument(in, offset, pos, piece)) {
          if (pos > start) record(start, pos, false);
          return err;
        }
        if (const void* z = std::memchr(piece.data(), 0, piece.size())) {
          const int64_t zero = pos + (static_cast<const uint8_t*>(z) - piece.data());
          record(start, zero, true);
          return zero;
        }
        pos += want;
      }
      record(start, stop, false);
    }
  }

  // Stretches that end before before serve no later candidate.
  void Forget(int64_t before) {
    while (!known_.empty() && known_.begin()->second.end < before) known_.erase(known_.begin());
  }

 private:
  struct Stretch {
    int64_t end;  // [key, end) holds no zero byte
    bool zero;    // the byte at end is a zero byte; else the search stopped there
  };

  // Records [first, end) as searched, joined to the stretches it touches.
  void record(int64_t first, int64_t end, bool zero) {
    auto next = known_.lower_bound(first);
    if (next != known_.begin()) {
      auto before = std::prev(next);
      if (!before->second.zero && before->second.end == first) {
        first = before->first;
        known_.erase(before);
      }
    }
    if (!zero && next != known_.end() && next->first == end) {
      end = next->second.end;
      zero = next->second.zero;
      known_.erase(next);
    }
    known_[first] = Stretch{end, zero};
  }

  std::map<int64_t, Stretch> known_;
};

// ---------------------------------------------------------------------------
// Readable bytes

// Stretches of the document known to read without error, disjoint and apart:
// a byte in one is never read again.
class StreamScanMemo::ReadableBytes {
 public:
  // Reads what is not known yet of [from, to) of in, which holds the
  // document from offset on; the error of ReadDocument when some of it
  // cannot be read.
  Error Check(ByteSource& in, int64_t offset, int64_t from, int64_t to, std::vector<uint8_t>& buf) {
    int64_t pos = from;
    while (pos < to) {
      if (const auto at = known_.LastFrom(pos); at && at->end > pos) {
        pos = at->end;
        continue;
      }
      const int64_t stop = std::min(to, known_.NextFirst(pos));
      const int64_t start = pos;
      for (; pos < stop; pos += kPiece) {
        const int64_t want = std::min(kPiece, stop - pos);
        if (Error err = ReadDocument(in, offset, pos, std::span<uint8_t>(buf).first(static_cast<size_t>(want)))) {
          known_.Add(start, pos);
          return err;
        }
      }
      known_.Add(start, stop);
      pos = stop;
    }
    return Error();
  }

  // Stretches that end by before serve no later candidate.
  void Forget(int64_t before) { known_.Forget(before); }

 private:
  Stretches known_;  // read without error
};

// ---------------------------------------------------------------------------
// Running CRC-32

// The CRC-32 of a stretch [a, b) follows from the CRC-32 values of [o, a) and
// [o, b) for any origin o: it is R(b) ^ X(R(a)), X being multiplication by a
// power of x that depends on b - a alone (the combination zlib provides).
// Values are kept every kCrcStep bytes over the stretch read so far, so a
// stretch costs at most two steps of reading and one combination.
class StreamScanMemo::RunningCrc {
 public:
  // The CRC-32 of [from, to) of the document; in holds it from offset on, and
  // from >= offset.
  Result<uint32_t> Of(ByteSource& in, int64_t offset, int64_t from, int64_t to, std::vector<uint8_t>& buf) {
    if (to - from <= 2 * kCrcStep) return Plain(in, offset, from, to, 0, buf);
    // Values that begin a step or more after from, or end before it, serve
    // no stretch from there: begin afresh at from.
    if (marks_.empty() || from <= first_ - kCrcStep || last() < from) {
      first_ = from;
      marks_.assign(1, 0);
    }
    // The first value at or after from.
    const int64_t k = from <= first_ ? first_ : first_ + (from - first_ + kCrcStep - 1) / kCrcStep * kCrcStep;
    Result<uint32_t> head = Plain(in, offset, from, k, 0, buf);
    if (!head.ok()) return head;
    Result<uint32_t> end = at(in, offset, to, buf);
    if (!end.ok()) return end;
    const uint32_t atK = marks_[static_cast<size_t>((k - first_) / kCrcStep)];
    if (opLength_ != to - k) {
      opLength_ = to - k;
      op_ = crc32_combine_gen64(opLength_);
    }
    return static_cast<uint32_t>(crc32_combine_op(head.value() ^ atK, 0, op_) ^ end.value());
  }

  // Values before before serve no later candidate.
  void Forget(int64_t before) {
    while (!marks_.empty() && first_ < before) {
      marks_.pop_front();
      first_ += kCrcStep;
    }
  }

 private:
  int64_t last() const { return first_ + static_cast<int64_t>(marks_.size() - 1) * kCrcStep; }

  // The value at to, with values kept up to it.
  Result<uint32_t> at(ByteSource& in, int64_t offset, int64_t to, std::vector<uint8_t>& buf) {
    while (last() + kCrcStep <= to) {
      // Several steps a read.
      const int64_t steps = std::min<int64_t>((to - last()) / kCrcStep, kPiece / kCrcStep);
      const int64_t from = last();
      auto piece = std::span<uint8_t>(buf).first(static_cast<size_t>(steps * kCrcStep));
      if (Error err = ReadDocument(in, offset, from, piece)) return err;
      uint32_t crc = marks_.back();
      for (int64_t i = 0; i < steps; ++i) {
        crc = static_cast<uint32_t>(crc32(crc, piece.data() + i * kCrcStep, static_cast<uInt>(kCrcStep)));
        marks_.push_back(crc);
      }
    }
    const int64_t j = (to - first_) / kCrcStep;
    return Plain(in, offset, first_ + j * kCrcStep, to, marks_[static_cast<size_t>(j)], buf);
  }

  // crc continued over [from, to) of the document, read at once.
  static Result<uint32_t> Plain(ByteSource& in, int64_t offset, int64_t from, int64_t to, uint32_t crc,
                                std::vector<uint8_t>& buf) {
    auto piece = std::span<uint8_t>(buf).first(static_cast<size_t>(to - from));
    if (Error err = ReadDocument(in, offset, from, piece)) return err;
    return static_cast<uint32_t>(crc32(crc, piece.data(), static_cast<uInt>(piece.size())));
  }

  int64_t first_ = 0;           // position of marks_[0]
  std::deque<uint32_t> marks_;  // marks_[i]: the CRC-32 from the origin to first_ + i * kCrcStep
  int64_t opLength_ = -1;       // the length whose combination op_ is
  uLong op_ = 0;
};

// ---------------------------------------------------------------------------
// Nodes

struct StreamScanMemo::Node {
  int64_t position = 0;  // document offset
  int64_t produced = 0;  // bytes decoded from the chain's first node up to here
};

// A chain's nodes in document order, at about eight bytes each: blocks of
// them hold their first node whole and the others as 32-bit distances from
// it. Nodes dropped from the front free their block once the whole block
// has gone, so the list holds at most a block more than its live nodes need.
class StreamScanMemo::NodeList {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Node front() const { return at(blocks_.front(), skip_); }
  Node back() const { return at(blocks_.back(), blocks_.back().rest.size()); }
  // What the list holds, in bytes.
  int64_t bytes() const { return bytes_; }

  // position and produced are at least those of back().
  void push_back(Node n) {
    if (!blocks_.empty()) {
      Block& b = blocks_.back();
      const int64_t position = n.position - b.first.position;
      const int64_t produced = n.produced - b.first.produced;
      if (b.rest.size() + 1 < kBlock && position <= UINT32_MAX && produced <= UINT32_MAX) {
        const size_t capacity = b.rest.capacity();
        b.rest.push_back(Distance{static_cast<uint32_t>(position), static_cast<uint32_t>(produced)});
        bytes_ += static_cast<int64_t>((b.rest.capacity() - capacity) * sizeof(Distance));
        ++size_;
        return;
      }
    }
    blocks_.push_back(Block{n, {}});
    bytes_ += static_cast<int64_t>(sizeof(Block));
    ++size_;
  }

  // Drops the nodes that lie before position.
  void DropBefore(int64_t position) {
    while (!blocks_.empty() && at(blocks_.front(), blocks_.front().rest.size()).position < position) {
      const Block& b = blocks_.front();
      size_ -= b.rest.size() + 1 - skip_;
      bytes_ -= static_cast<int64_t>(sizeof(Block) + b.rest.capacity() * sizeof(Distance));
      blocks_.pop_front();
      skip_ = 0;
    }
    if (blocks_.empty()) return;
    const size_t first = lowerBound(blocks_.front(), skip_, position);
    size_ -= first - skip_;
    skip_ = first;
  }

  // The node at position, if it is one.
  std::optional<Node> Find(int64_t position) const {
    auto next = std::upper_bound(blocks_.begin(), blocks_.end(), position,
                                 [](int64_t p, const Block& b) { return p < b.first.position; });
    if (next == blocks_.begin()) return std::nullopt;
    const Block& b = *std::prev(next);
    const size_t k = lowerBound(b, next == std::next(blocks_.begin()) ? skip_ : 0, position);
    if (k > b.rest.size()) return std::nullopt;
    const Node node = at(b, k);
    if (node.position != position) return std::nullopt;
    return node;
  }

 private:
  static constexpr size_t kBlock = 4096;
  struct Distance {
    uint32_t position;
    uint32_t produced;
  };
  struct Block {
    Node first;
    std::vector<Distance> rest;  // the nodes after first
  };

  // Node k of b: its first, then the rest.
  static Node at(const Block& b, size_t k) {
    if (k == 0) return b.first;
    const Distance& d = b.rest[k - 1];
    return Node{b.first.position + d.position, b.first.produced + d.produced};
  }
  // The first k >= from whose node lies at or after position; past the
  // block's last node when none does.
  static size_t lowerBound(const Block& b, size_t from, int64_t position) {
    if (from == 0) {
      if (b.first.position >= position) return 0;
      from = 1;
    }
    const int64_t want = position - b.first.position;
    auto it = std::lower_bound(b.rest.begin() + static_cast<ptrdiff_t>(from - 1), b.rest.end(), want,
                               [](const Distance& d, int64_t p) { return static_cast<int64_t>(d.position) < p; });
    return static_cast<size_t>(it - b.rest.begin()) + 1;
  }

  std::deque<Block> blocks_;
  size_t skip_ = 0;  // nodes of the first block that have been dropped
  size_t size_ = 0;
  int64_t bytes_ = 0;
};

// ---------------------------------------------------------------------------
// Chains

// A chain of members: each node is where a member begins, in document order,
// and the member that begins at a node ends where the next node begins,
// decoded without error and with more input after it, whatever the window.
// The tail says what decoding from the last node gives.
//
// A gzip body chain begins instead where a candidate's own header ends (its
// first node), and holds at most one more node: where that member ends. The
// members after it are another chain's.
struct StreamScanMemo::Chain {
  struct Tail {
    enum Kind { kUnknown, kEnds, kFails, kExceeds } kind = kUnknown;
    // kEnds, kFails: bytes decoded after the last node; kExceeds: more than
    // this many bytes are decoded after the last node, the limit being met
    // before any error the decoder reports with them (as a plain probe meets it).
    int64_t produced = 0;
    Error error;          // kFails
    int64_t window = -1;  // the input's end when the decoding met it, else -1
    // With window -1: the tail holds for inputs that end at or after extent.
    int64_t extent = 0;
    // gzip, for the input ending at lossWindow: the decoding ends in what the
    // last byte gives, held decoded bytes after that byte was wanted, then
    // the end, or the error (heldEndsBadly: one that a full output buffer
    // keeps the decoder from meeting). A probe on its own may stop short of
    // them where its output buffer fills (see tailAnswers).
    int64_t lossWindow = -1;
    int64_t held = 0;
    bool heldEndsBadly = false;
  };

  int kind = kGzip;  // kGzip, kBzip2 or kXz
  bool body = false;  // a gzip body chain (slot kGzipBody)
  // A body chain whose member's end is known.
  bool complete() const { return body && nodes.size() == 2; }

  NodeList nodes;  // those that lie behind the scan are dropped
  Tail tail;
  // The decoding of the tail, stopped where tail.window lies.
  std::unique_ptr<Run> stopped;

  int64_t cost = 0;        // as the budget counts it
  uint64_t lastProbe = 0;  // the probe that used it last
  std::list<Chain>::iterator self;
  std::multimap<std::pair<int, int64_t>, Chain*>::iterator indexed;
};

// A decoding of a chain from one of its nodes, which can stop where one
// candidate's input ends and go on from there for a later candidate's. Its
// reader hands out the document up to a stop and there answers a pause, at
// which the decoder stands still and tells what the end of the input would
// mean there.
class StreamScanMemo::Run {
 public:
  struct Outcome {
    enum Kind { kStopped, kEnded, kFailed, kExceeded, kComplete, kUnread } kind = kFailed;
    Error error;             // kFailed, kStopped (none when the input may end there), kUnread
    int64_t produced = 0;    // bytes decoded after the chain's last node
    // The source answered the end of its input before the stop: it holds
    // fewer bytes than it said.
    bool metEnd = false;
    // gzip: the outcome came with the last byte before the stop; held bytes
    // were decoded after that byte was wanted, and heldEndsBadly when the
    // error is one that a full output buffer keeps the decoder from meeting.
    bool atStop = false;
    int64_t held = 0;
    bool heldEndsBadly = false;
  };

  Run(Chain& chain, const Error& pause)
      : chain_(chain), start_(chain.nodes.back()), reader_(pause), writer_(*this), growth_(*this) {}

  // Sets up the decoder; an error teaches nothing.
  Error Begin() {
    decoder_ = NewStreamDecoder(kTypes[chain_.kind], reader_);
    decoder_->Observe(&growth_);
    reader_.pos = start_.position;
    return chain_.body && chain_.nodes.size() == 1 ? decoder_->ContinueBody() : decoder_->Continue();
  }

  // Decodes on up to stop, reading through in (which holds the document from
  // offset on), and records the members it passes in the chain. scratch
  // holds copyPiece bytes; tooFarBack is the inflater's error for a distance
  // before the member's start.
  Outcome Go(ByteSource& in, int64_t offset, int64_t stop, std::span<uint8_t> scratch, const Error& tooFarBack) {
    if (chain_.kind != kGzip) return step(in, offset, stop, scratch);
    // The last byte comes on its own, so that what it gives is known apart.
    Outcome before = step(in, offset, stop - 1, scratch);
    if (before.kind != Outcome::kStopped) return before;
    const int64_t wanted = writer_.written;
    Outcome o = step(in, offset, stop, scratch);
    if (o.kind == Outcome::kStopped || o.kind == Outcome::kFailed || o.kind == Outcome::kExceeded) {
      o.atStop = true;
      o.held = writer_.written - wanted;
      o.heldEndsBadly = o.kind == Outcome::kFailed && o.error.message() == tooFarBack.message();
    }
    return o;
  }

 private:
  Outcome step(ByteSource& in, int64_t offset, int64_t stop, std::span<uint8_t> scratch) {
    reader_.Bind(in, offset, stop);
    Error err = CopyAll(*decoder_, writer_);
    const bool paused = err && reader_.paused && !reader_.failed && !writer_.exceeded;
    // What the decoder holds back it does before any more input: done now,
    // the decoder stands where more input alone can move it.
    if (paused) err = drain(scratch);
    Outcome o;
    o.produced = writer_.written - (chain_.nodes.back().produced - start_.produced);
    o.metEnd = reader_.ended;
    if (reader_.failed) {
      o.kind = Outcome::kUnread;
      o.error = err ? err : Error::New("read failed");
    } else if (writer_.exceeded) {
      o.kind = Outcome::kExceeded;
    } else if (paused && !err) {
      o.kind = Outcome::kStopped;
      o.error = decoder_->EndHere();
    } else if (err) {
      o.kind = Outcome::kFailed;
      o.error = err;
    } else {
      o.kind = chain_.complete() ? Outcome::kComplete : Outcome::kEnded;
    }
    return o;
  }

  Error drain(std::span<uint8_t> scratch) {
    for (;;) {
      int64_t n = 0;
      const Error err = decoder_->Drain(scratch, &n);
      if (n > 0) {
        int64_t written = 0;
        if (Error refused = writer_.Write(scratch.first(static_cast<size_t>(n)), &written)) return refused;
      }
      if (err || n == 0) return err;
    }
  }

 public:
  // The document offset read up to.
  int64_t position() const { return reader_.pos; }
  int64_t memoryHeld() const { return decoder_->MemoryHeld() + static_cast<int64_t>(sizeof(*this)); }

 private:
  class WindowReader final : public Reader {
   public:
    explicit WindowReader(const Error& pause) : pause_(pause) {}
    void Bind(ByteSource& in, int64_t offset, int64_t stop) {
      in_ = &in;
      offset_ = offset;
      stop_ = stop;
      paused = false;
    }
    Error Read(std::span<uint8_t> p, int64_t* n) override {
      *n = 0;
      if (pos >= stop_) {
        paused = true;
        return pause_;
      }
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(p.size()), stop_ - pos);
      Error err = in_->ReadAt(p.first(static_cast<size_t>(want)), pos - offset_, n);
      pos += *n;
      if (err && !err.IsEndOfFile()) {
        failed = true;
        return err;
      }
      // A source that yields nothing before its announced end has shrunk.
      if (*n == 0) {
        ended = true;
        return Error::EndOfFile();
      }
      return Error();
    }

    int64_t pos = 0;  // document offset
    bool paused = false;
    bool ended = false;  // the end of the input was answered
    bool failed = false;

   private:
    const Error& pause_;
    ByteSource* in_ = nullptr;
    int64_t offset_ = 0;
    int64_t stop_ = 0;
  };

  // Counts the decoded bytes and refuses a write that takes those after the
  // chain's last node past decompressionLimit: no candidate, whatever lies
  // before that node, decodes more.
  class TailWriter final : public Writer {
   public:
    explicit TailWriter(Run& run) : run_(run) {}
    Error Write(std::span<const uint8_t> p, int64_t* n) override {
      *n = 0;
      const auto size = static_cast<int64_t>(p.size());
      const int64_t passed = run_.chain_.nodes.back().produced - run_.start_.produced;
      if (written + size - passed > decompressionLimit) {
        exceeded = true;
        return LimitExceeded();
      }
      written += size;
      *n = size;
      return Error();
    }
    int64_t written = 0;
    bool exceeded = false;

   private:
    Run& run_;
  };

  class Growth final : public MemberObserver {
   public:
    explicit Growth(Run& run) : run_(run) {}
    bool NextMember(int64_t position, int64_t produced) override {
      Chain& chain = run_.chain_;
      chain.nodes.push_back(Node{run_.start_.position + position, run_.start_.produced + produced});
      // A body chain ends with its member: what follows is another chain.
      return chain.body;
    }

   private:
    Run& run_;
  };

  Chain& chain_;
  const Node start_;
  WindowReader reader_;
  TailWriter writer_;
  Growth growth_;
  std::unique_ptr<StreamDecoder> decoder_;
};

// What the memo makes of a gzip header.
struct StreamScanMemo::GzipHeader {
  enum Verdict { kEnds, kFails, kUndecided } verdict = kUndecided;
  Error error;      // kFails
  int64_t end = 0;  // kEnds: the document offset where the header ends
};

StreamScanMemo::StreamScanMemo(int64_t budget)
    : budget_(budget),
      zeros_(std::make_unique<ZeroBytes>()),
      readable_(std::make_unique<ReadableBytes>()),
      crc_(std::make_unique<RunningCrc>()),
      buf_(static_cast<size_t>(kPiece)),
      truncatedGzip_(UnexpectedEnd("gzip")),
      pause_(Error::New("no more input for now")) {}
StreamScanMemo::~StreamScanMemo() = default;

bool StreamScanMemo::Chains(const std::string& type) {
  return type == kTypes[kGzip] || type == kTypes[kBzip2] || type == kTypes[kXz];
}

ProbeResult StreamScanMemo::Probe(ByteSource& in, const std::string& type, int64_t offset) {
  const int kind = type == kTypes[kGzip] ? kGzip : type == kTypes[kBzip2] ? kBzip2 : kXz;
  lastProbeOf_[kind] = ++probes_;
  forget(offset);
  ProbeResult answer = probe(in, kind, offset);
  keepWithinBudget();
  return answer;
}

ProbeResult StreamScanMemo::probe(ByteSource& in, int kind, int64_t offset) {
  if (kind == kGzip) {
    const GzipHeader header = readGzipHeader(in, offset);
    if (header.verdict == GzipHeader::kFails) return Fail(header.error);
    if (header.verdict == GzipHeader::kUndecided) return TryDecompressSource(in, kTypes[kGzip]);
    Chain& body = bodyChainAt(header.end);
    return resolve(body, body.nodes.front(), 0, in, offset);
  }
  FirstMember first;
  StreamRun own = RunStreamDecoder(in, kTypes[kind], false, &first, decompressionLimit);
  if (own.error) return Fail(own.error);
  if (first.end < 0) return ProbeResult{std::min(own.taken, in.Size()), own.produced, Error()};
  return follow(in, kind, offset, offset + first.end, first.produced);
}

// The candidate at offset decoded produced bytes up to its first member's end
// at, where more input follows.
ProbeResult StreamScanMemo::follow(ByteSource& in, int kind, int64_t offset, int64_t at, int64_t produced) {
  Node node;
  Chain& chain = memberChainAt(kind, at, &node);
  return resolve(chain, node, produced, in, offset);
}

// The candidate at offset decoded produced bytes up to node, one of chain's.
// No chain goes before the probe ends.
ProbeResult StreamScanMemo::resolve(Chain& chain, Node node, int64_t produced, ByteSource& in, int64_t offset) {
  const int64_t window = offset + in.Size();
  // Bytes decoded from the candidate up to a node: base + its produced.
  const int64_t base = produced - node.produced;
  for (int round = 0; round < 2; ++round) {
    if (chain.complete()) {
      const Node end = chain.nodes.back();
      if (end.position >= window) break;  // the candidate's input ends inside its own member
      return follow(in, chain.kind, offset, end.position, base + end.produced);
    }
    const Node last = chain.nodes.back();
    if (last.position >= window) break;  // the candidate's input ends inside the chain
    const int64_t before = base + last.produced;
    // The members up to the last node decode without error: past the limit
    // there, the candidate is past it whatever follows.
    if (before > decompressionLimit) return Fail(LimitExceeded());
    ProbeResult answer;
    if (tailAnswers(chain, in, offset, before, &answer)) return answer;
    if (round == 0) {
      if (Error err = extend(chain, in, offset)) return Fail(err);
    }
  }
  // What the chain knows does not decide this candidate: decode it afresh.
  return TryDecompressSource(in, kTypes[chain.kind]);
}

// True, with the answer, when the chain's tail decides the candidate whose
// input is in and which decodes before bytes up to the last node.
bool StreamScanMemo::tailAnswers(Chain& chain, ByteSource& in, int64_t offset, int64_t before, ProbeResult* answer) {
  const int64_t window = offset + in.Size();
  const Chain::Tail& tail = chain.tail;
  const bool applies =
      tail.kind != Chain::Tail::kUnknown && (tail.window >= 0 ? tail.window == window : tail.extent <= window);
  if (!applies) return false;
  if (tail.lossWindow == window) {
    // A probe on its own copies its output in pieces of copyPiece bytes and
    // asks for input before it lets the inflater go on: where a piece fills
    // once the last byte has been wanted, it stops there, and the input's end
    // is all it meets. Its first member's header is read with no room for
    // output at all: that counts as a piece that fills at once, where the
    // header's last read of streamReadAhead bytes reaches the input's end.
    const int64_t full = before + tail.produced;
    const int64_t wanted = full - tail.held;
    int64_t filled = (wanted + copyPiece - 1) / copyPiece * copyPiece;
    if (filled == 0) {
      const int64_t headerEnd = chain.nodes.front().position;
      const int64_t lastRead = offset + ((headerEnd - 1 - offset) / streamReadAhead + 1) * streamReadAhead;
      if (!chain.body || window > lastRead) filled = copyPiece;
    }
    if (filled < full || (filled == full && tail.heldEndsBadly)) {
      *answer = Fail(filled > decompressionLimit ? LimitExceeded() : truncatedGzip_);
      return true;
    }
  }
  switch (tail.kind) {
    case Chain::Tail::kEnds:
      *answer = before + tail.produced > decompressionLimit ? Fail(LimitExceeded())
                                                            : ProbeResult{in.Size(), before + tail.produced, Error()};
      return true;
    case Chain::Tail::kFails:
      *answer = Fail(before + tail.produced > decompressionLimit ? LimitExceeded() : tail.error);
      return true;
    case Chain::Tail::kExceeds:
      if (tail.produced < decompressionLimit - before) return false;
      *answer = Fail(LimitExceeded());
      return true;
    case Chain::Tail::kUnknown:
      break;
  }
  return false;
}

// Decodes on from the chain's last node up to the end of in (which holds the
// document from offset on), going on with the decoding stopped in the chain
// where there is one. Answers the error of a failed read, which teaches
// nothing.
Error StreamScanMemo::extend(Chain& chain, ByteSource& in, int64_t offset) {
  const int64_t window = offset + in.Size();
  chain.tail = Chain::Tail{};
  if (chain.stopped && chain.stopped->position() >= window) chain.stopped.reset();
  if (!chain.stopped) {
    chain.stopped = std::make_unique<Run>(chain, pause_);
    if (Error err = chain.stopped->Begin()) {
      chain.stopped.reset();
      return err;
    }
  }
  const Run::Outcome o = chain.stopped->Go(in, offset, window, std::span<uint8_t>(buf_).first(copyPiece),
                                            tooFarBackError());
  const int64_t extent = chain.stopped->position();
  Chain::Tail& tail = chain.tail;
  tail.produced = o.produced;
  tail.extent = extent;
  if (o.atStop) {
    tail.lossWindow = window;
    tail.held = o.held;
    tail.heldEndsBadly = o.heldEndsBadly;
  }
  switch (o.kind) {
    case Run::Outcome::kUnread:
      chain.tail = Chain::Tail{};
      chain.stopped.reset();
      account(chain);
      return o.error;
    case Run::Outcome::kComplete:
      chain.tail = Chain::Tail{};
      break;
    case Run::Outcome::kStopped:
      tail.kind = o.error ? Chain::Tail::kFails : Chain::Tail::kEnds;
      tail.error = o.error;
      tail.window = window;
      break;
    case Run::Outcome::kEnded:
      tail.kind = Chain::Tail::kEnds;
      tail.window = window;  // only a source that ends early ends a chain
      break;
    case Run::Outcome::kFailed:
      tail.kind = Chain::Tail::kFails;
      tail.error = o.error;
      // An error met in the bytes read, not at their end, is met with any
      // input that holds them.
      tail.window = o.metEnd ? window : -1;
      break;
    case Run::Outcome::kExceeded:
      if (o.atStop) {
        // The limit passed in what the last byte gave: rare enough to leave
        // to the probe on its own.
        chain.tail = Chain::Tail{};
        break;
      }
      // More is decoded with more input, never less: later windows exceed too.
      tail.kind = Chain::Tail::kExceeds;
      tail.produced = decompressionLimit;
      break;
  }
  // A gzip probe whose input ends just where this decoding read up to may
  // stop short of what the last byte gives, where its output buffer fills
  // then (see tailAnswers): what the decoding met before the last byte holds
  // only for inputs that go on past what it read.
  if (chain.kind == kGzip && tail.window < 0 && !o.atStop) tail.extent = extent + 1;
  if (o.kind != Run::Outcome::kStopped) chain.stopped.reset();
  account(chain);
  return Error();
}

StreamScanMemo::Chain& StreamScanMemo::memberChainAt(int kind, int64_t at, Node* node) {
  // Most lookups meet the first live node of a chain, or a later node of the
  // chain whose first live node comes last before at.
  auto [lo, hi] = index_.equal_range({kind, at});
  if (lo != hi) {
    *node = lo->second->nodes.front();
    touch(*lo->second);
    return *lo->second;
  }
  // A member that began inside another's data may have put a chain of its
  // own between them: look a few chains further back. Past those a new
  // chain answers the same, only decoding again what another holds.
  auto before = lo;
  for (int looked = 0; looked < kLookBack && before != index_.begin(); ++looked) {
    --before;
    if (before->first.first != kind) break;
    Chain& chain = *before->second;
    if (const std::optional<Node> found = chain.nodes.Find(at)) {
      *node = *found;
      touch(chain);
      return chain;
    }
  }
  *node = Node{at, 0};
  return add(kind, at);
}

StreamScanMemo::Chain& StreamScanMemo::bodyChainAt(int64_t at) {
  auto it = index_.find({kGzipBody, at});
  if (it != index_.end()) {
    touch(*it->second);
    return *it->second;
  }
  return add(kGzipBody, at);
}

StreamScanMemo::Chain& StreamScanMemo::add(int slot, int64_t at) {
  Chain& chain = chains_.emplace_front();
  chain.self = chains_.begin();
  chain.lastProbe = probes_;
  chain.kind = slot == kGzipBody ? kGzip : slot;
  chain.body = slot == kGzipBody;
  chain.nodes.push_back(Node{at, 0});
  chain.indexed = index_.emplace(std::make_pair(slot, at), &chain);
  account(chain);
  return chain;
}

void StreamScanMemo::touch(Chain& chain) {
  chains_.splice(chains_.begin(), chains_, chain.self);
  chain.lastProbe = probes_;
}

void StreamScanMemo::account(Chain& chain) {
  int64_t cost = kChainCost + chain.nodes.bytes();
  if (chain.stopped) cost += chain.stopped->memoryHeld();
  cost_ += cost - chain.cost;
  chain.cost = cost;
}

void StreamScanMemo::drop(Chain& chain) {
  cost_ -= chain.cost;
  index_.erase(chain.indexed);
  chains_.erase(chain.self);
}

// While the chains cost more than the budget, stopped decodings go first,
// least recently used first: a chain without one still answers every input
// its tail covers, and decodes on from its last node for a longer one. Then
// whole chains go. The chains that the last probe of each kind used stay
// whatever they cost, decodings and all: the next candidate of that kind
// most likely goes on with them, and a probe of another kind in between
// must not undo that (an XZ decoding may hold more than the whole budget).
void StreamScanMemo::keepWithinBudget() {
  const auto spared = [this](const Chain& c) { return c.lastProbe == lastProbeOf_[c.kind]; };
  for (auto it = chains_.rbegin(); cost_ > budget_ && it != chains_.rend(); ++it) {
    if (it->stopped && !spared(*it)) {
      it->stopped.reset();
      account(*it);
    }
  }
  for (auto it = chains_.end(); cost_ > budget_ && it != chains_.begin();) {
    const auto victim = std::prev(it);
    if (spared(*victim)) {
      it = victim;
    } else {
      drop(*victim);
    }
  }
}

// Candidates come in document order: nodes before the current one serve no
// later candidate, and a header that ends before it belongs to no later
// candidate.
void StreamScanMemo::forget(int64_t before) {
  zeros_->Forget(before);
  readable_->Forget(before);
  crc_->Forget(before);
  for (int slot : {kGzip, kBzip2, kXz, kGzipBody}) {
    for (;;) {
      auto it = index_.lower_bound({slot, INT64_MIN});
      if (it == index_.end() || it->first.first != slot || it->first.second >= before) break;
      Chain& c = *it->second;
      if (!c.body) c.nodes.DropBefore(before);
      if (c.body || c.nodes.empty()) {
        drop(c);
        continue;
      }
      index_.erase(it);
      c.indexed = index_.emplace(std::make_pair(slot, c.nodes.front().position), &c);
      account(c);
    }
  }
}

// Reads the gzip header at the start of in as the decoder reads it, with the
// same checks in the same order. Headers that fail in their first four bytes
// (magic, method, flags) are left undecided: the decoder fails on them at
// once, with its own message. So are headers that meet the end of a source
// that holds fewer bytes than it said.
//
// A header whose bytes cannot all be read fails with the error of the read
// that failed: a probe on its own reads every byte of its input before it
// can succeed, so it fails too, though maybe with a data error met before
// those bytes or with the error of a read of other bytes.
StreamScanMemo::GzipHeader StreamScanMemo::readGzipHeader(ByteSource& in, int64_t offset) {
  GzipHeader header;
  uint8_t h[12];
  int64_t n = 0;
  Error err = in.ReadAt(h, 0, &n);
  if ((err && !err.IsEndOfFile()) || n < 12) return header;
  if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || (h[3] & 0xE0) != 0) return header;
  const uint8_t flags = h[3];
  const int64_t window = offset + in.Size();
  const auto fails = [&header](Error e) {
    header.verdict = GzipHeader::kFails;
    header.error = std::move(e);
    return header;
  };
  const auto unread = [&](Error e) { return e.IsEndOfFile() ? header : fails(std::move(e)); };
  int64_t pos = offset + 10;
  if (flags & 0x04) {
    // An extra field of a stated length, whose bytes are read but once in a
    // scan: many headers may hold the same bytes in theirs.
    pos = offset + 12 + (h[10] | (h[11] << 8));
    if (Error e = readable_->Check(in, offset, offset + 12, std::min(pos, window), buf_)) return unread(e);
  }
  for (uint8_t field : {uint8_t{0x08}, uint8_t{0x10}}) {  // the name, then the comment
    if ((flags & field) == 0) continue;
    if (pos >= window) return fails(truncatedGzip_);
    const Result<int64_t> zero = zeros_->Next(in, offset, pos, window, buf_);
    if (!zero.ok()) return unread(zero.error());
    if (zero.value() < 0) return fails(truncatedGzip_);
    pos = zero.value() + 1;
  }
  if (flags & 0x02) {  // a checksum of the header's bytes so far
    if (pos + 2 > window) return fails(truncatedGzip_);
    uint8_t stored[2];
    if (Error e = ReadDocument(in, offset, pos, stored)) return unread(e);
    Result<uint32_t> crc = crc_->Of(in, offset, offset, pos, buf_);
    if (!crc.ok()) return unread(crc.error());
    if ((crc.value() & 0xFFFF) != (uint32_t{stored[0]} | (uint32_t{stored[1]} << 8))) return fails(headerChecksumError());
    pos += 2;
  }
  // The member's data must follow.
  if (pos >= window) return fails(truncatedGzip_);
  header.verdict = GzipHeader::kEnds;
  header.end = pos;
  return header;
}

// The inflater's own message for a distance that reaches before the member's
// start, had from data made to fail that way: a match at its very start.
const Error& StreamScanMemo::tooFarBackError() {
  if (!tooFarBack_) {
    const uint8_t bad[20] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0x02};
    tooFarBack_ = TryDecompressData(bad, kTypes[kGzip]).error;
  }
  return tooFarBack_;
}

// The decoder's own message for a header checksum that does not match, had
// from a header made to fail that way.
const Error& StreamScanMemo::headerChecksumError() {
  if (!headerChecksum_) {
    uint8_t bad[20] = {0x1F, 0x8B, 0x08, 0x02, 0, 0, 0, 0, 0, 0xFF};
    const uint32_t crc = static_cast<uint32_t>(crc32(0, bad, 10));
    bad[10] = static_cast<uint8_t>(~crc);
    bad[11] = static_cast<uint8_t>(~crc >> 8);
    headerChecksum_ = TryDecompressData(bad, kTypes[kGzip]).error;
  }
  return headerChecksum_;
}

}  // namespace tarvolen
