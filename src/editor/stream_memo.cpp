#include "editor/stream_memo.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace tarvolen {

namespace {

// At most this many chains are kept; a scan rarely follows more than one of
// each kind at a time.
constexpr size_t kMaxChains = 8;
// The zero-byte search reads this much at a time.
constexpr int64_t kZeroPiece = 65536;

const char kGzip[] = "GZIP Compressed";

// The bytes of a source from position from on.
class TailSource final : public ByteSource {
 public:
  TailSource(ByteSource& in, int64_t from) : in_(in), from_(from) {}
  int64_t Size() const override { return in_.Size() - from_; }
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) override {
    Error err = in_.ReadAt(p, from_ + off, n);
    if (err && !err.IsEndOfFile()) failed_ = true;
    return err;
  }
  // True once a read has failed with an error other than the end of file.
  bool failed() const { return failed_; }

 private:
  ByteSource& in_;
  int64_t from_;
  bool failed_ = false;
};

// Stops a decoder where its first member ends, if more input follows.
class FirstMember final : public MemberObserver {
 public:
  bool NextMember(int64_t position, int64_t produced) override {
    end = position;
    this->produced = produced;
    return true;
  }
  int64_t end = -1;  // -1: the decoder never stopped
  int64_t produced = 0;
};

ProbeResult Fail(Error err) { return ProbeResult{0, 0, std::move(err)}; }

}  // namespace

// A chain of members: nodes[k] is where a member begins, in document order,
// and the member that begins at nodes[k] ends where nodes[k + 1] begins,
// decoded without error and with more input after it, whatever the window.
// The tail says what decoding from the last node gives.
struct StreamScanMemo::Chain {
  struct Node {
    int64_t position = 0;  // document offset
    int64_t produced = 0;  // bytes decoded from nodes[0] up to here
  };
  struct Tail {
    enum Kind { kUnknown, kEnds, kFails, kExceeds } kind = kUnknown;
    // kEnds, kFails: bytes decoded after the last node; kExceeds: more than
    // this many bytes are decoded after the last node, the limit being met
    // before any error the decoder reports with them (as a plain probe meets it).
    int64_t produced = 0;
    Error error;          // kFails
    int64_t window = -1;  // the input's end when the decoding met it, else -1
    int64_t extent = 0;   // the document offset up to which it read
  };

  std::string type;
  std::vector<Node> nodes;  // the first head nodes lie behind the scan
  size_t head = 0;
  Tail tail;
  uint64_t lastUse = 0;

  // Index of the node at position, or -1.
  int64_t find(int64_t position) const {
    auto it = std::lower_bound(nodes.begin() + static_cast<ptrdiff_t>(head), nodes.end(), position,
                               [](const Node& n, int64_t p) { return n.position < p; });
    if (it == nodes.end() || it->position != position) return -1;
    return it - nodes.begin();
  }

  // Decodes on from the last node with the input window of in (which holds the
  // document from offset on), recording the members it passes and what the
  // decoding ends in. More than allowance decoded bytes stop it. Answers the
  // error of a failed read, which teaches nothing.
  Error extend(ByteSource& in, int64_t offset, int64_t allowance) {
    class Growth final : public MemberObserver {
     public:
      Growth(Chain& chain, Node start) : chain_(chain), start_(start) {}
      bool NextMember(int64_t position, int64_t produced) override {
        chain_.nodes.push_back(Node{start_.position + position, start_.produced + produced});
        return false;
      }

     private:
      Chain& chain_;
      Node start_;
    };
    const Node start = nodes.back();
    TailSource rest(in, start.position - offset);
    Growth growth(*this, start);
    StreamRun run = RunStreamDecoder(rest, type, true, &growth, allowance);
    tail = Tail{};
    if (rest.failed()) return run.error ? run.error : Error::New("read failed");
    const int64_t passed = nodes.back().produced - start.produced;
    tail.window = run.taken >= rest.Size() ? offset + in.Size() : -1;
    tail.extent = start.position + run.taken;
    if (run.exceeded) {
      tail.kind = Tail::kExceeds;
      tail.produced = allowance - passed;
    } else if (run.error) {
      tail.kind = Tail::kFails;
      tail.error = run.error;
      tail.produced = run.produced - passed;
    } else {
      tail.kind = Tail::kEnds;
      tail.produced = run.produced - passed;
    }
    return Error();
  }
};

StreamScanMemo::StreamScanMemo() : buf_(static_cast<size_t>(kZeroPiece)), truncatedGzip_(UnexpectedEnd("gzip")) {}
StreamScanMemo::~StreamScanMemo() = default;

bool StreamScanMemo::Chains(const std::string& type) {
  return type == kGzip || type == "BZIP2 Compressed" || type == "XZ Compressed";
}

ProbeResult StreamScanMemo::Probe(ByteSource& in, const std::string& type, int64_t offset) {
  forget(offset);
  if (type == kGzip && gzipHeaderNeverEnds(in, offset)) return Fail(truncatedGzip_);
  FirstMember first;
  StreamRun own = RunStreamDecoder(in, type, false, &first, decompressionLimit);
  if (own.error) return Fail(own.error);
  if (first.end < 0) return ProbeResult{std::min(own.taken, in.Size()), own.produced, Error()};
  return follow(in, type, offset, offset + first.end, first.produced);
}

// The candidate at offset decoded produced bytes up to its first member's end
// at, where more input follows.
ProbeResult StreamScanMemo::follow(ByteSource& in, const std::string& type, int64_t offset, int64_t at,
                                   int64_t produced) {
  const int64_t window = offset + in.Size();
  size_t index = 0;
  Chain& chain = chainAt(type, at, &index);
  // Bytes decoded from the candidate up to a node: base + its produced.
  const int64_t base = produced - chain.nodes[index].produced;
  for (int round = 0; round < 2; ++round) {
    const Chain::Node& last = chain.nodes.back();
    if (last.position >= window) break;  // the candidate's input ends inside the chain
    const int64_t before = base + last.produced;
    // The members up to the last node decode without error: past the limit
    // there, the candidate is past it whatever follows.
    if (before > decompressionLimit) return Fail(LimitExceeded());
    const Chain::Tail& tail = chain.tail;
    const bool applies = tail.kind != Chain::Tail::kUnknown &&
                         (tail.window >= 0 ? tail.window == window : tail.extent <= window);
    if (applies) {
      switch (tail.kind) {
        case Chain::Tail::kEnds:
          if (before + tail.produced > decompressionLimit) return Fail(LimitExceeded());
          return ProbeResult{in.Size(), before + tail.produced, Error()};
        case Chain::Tail::kFails:
          if (before + tail.produced > decompressionLimit) return Fail(LimitExceeded());
          return Fail(tail.error);
        case Chain::Tail::kExceeds:
          if (tail.produced >= decompressionLimit - before) return Fail(LimitExceeded());
          break;
        case Chain::Tail::kUnknown:
          break;
      }
    }
    if (round == 0) {
      if (Error err = chain.extend(in, offset, decompressionLimit - before)) return Fail(err);
    }
  }
  // What the chain knows does not decide this candidate: decode it afresh.
  return TryDecompressSource(in, type);
}

StreamScanMemo::Chain& StreamScanMemo::chainAt(const std::string& type, int64_t at, size_t* index) {
  for (auto& chain : chains_) {
    if (chain->type != type) continue;
    const int64_t i = chain->find(at);
    if (i >= 0) {
      chain->lastUse = ++clock_;
      *index = static_cast<size_t>(i);
      return *chain;
    }
  }
  if (chains_.size() >= kMaxChains) {
    auto oldest = std::min_element(chains_.begin(), chains_.end(),
                                   [](const auto& a, const auto& b) { return a->lastUse < b->lastUse; });
    chains_.erase(oldest);
  }
  auto chain = std::make_unique<Chain>();
  chain->type = type;
  chain->nodes.push_back(Chain::Node{at, 0});
  chain->lastUse = ++clock_;
  chains_.push_back(std::move(chain));
  *index = 0;
  return *chains_.back();
}

// Candidates come in document order: nodes before the current one serve no
// later candidate.
void StreamScanMemo::forget(int64_t before) {
  for (auto it = chains_.begin(); it != chains_.end();) {
    Chain& c = **it;
    while (c.head < c.nodes.size() && c.nodes[c.head].position < before) ++c.head;
    if (c.head == c.nodes.size()) {
      it = chains_.erase(it);
      continue;
    }
    if (c.head > 4096 && c.head > c.nodes.size() / 2) {
      c.nodes.erase(c.nodes.begin(), c.nodes.begin() + static_cast<ptrdiff_t>(c.head));
      c.head = 0;
    }
    ++it;
  }
}

// True when the gzip header at the start of in passes every check the decoder
// makes before its name or comment field, and that field does not end before
// the input does: the decoder then reads to the input's end and fails there,
// whatever the bytes hold.
bool StreamScanMemo::gzipHeaderNeverEnds(ByteSource& in, int64_t offset) {
  uint8_t h[12];
  int64_t n = 0;
  Error err = in.ReadAt(h, 0, &n);
  if ((err && !err.IsEndOfFile()) || n < 10) return false;
  // Magic, method and reserved flag bits, as the decoder checks them.
  if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || (h[3] & 0xE0) != 0) return false;
  const uint8_t flags = h[3];
  int64_t pos = 10;
  if (flags & 0x04) {  // an extra field of a stated length
    if (n < 12) return false;
    pos = 12 + (h[10] | (h[11] << 8));
  }
  for (uint8_t field : {uint8_t{0x08}, uint8_t{0x10}}) {  // the name, then the comment
    if ((flags & field) == 0) continue;
    if (pos >= in.Size()) return true;
    const int64_t zero = nextZero(in, offset, offset + pos);
    if (zero == -1) return true;
    if (zero < 0) return false;
    pos = zero - offset + 1;
  }
  return false;
}

// The document offset of the first zero byte at or after from in the input
// (which holds the document from offset on); -1 when there is none, -2 when
// the bytes cannot be read. Candidates near each other ask about the same
// bytes, so each byte is looked at once while the asked positions go forward.
int64_t StreamScanMemo::nextZero(ByteSource& in, int64_t offset, int64_t from) {
  const int64_t end = offset + in.Size();
  if (from < zeroFreeFrom_ || from > zeroFreeTo_) {
    zeroFreeFrom_ = zeroFreeTo_ = from;
    zeroAt_ = -1;
  }
  if (zeroAt_ >= 0) return zeroAt_ < end ? zeroAt_ : -1;
  while (zeroFreeTo_ < end) {
    const int64_t want = std::min(kZeroPiece, end - zeroFreeTo_);
    int64_t n = 0;
    Error err = in.ReadAt(std::span<uint8_t>(buf_).first(static_cast<size_t>(want)), zeroFreeTo_ - offset, &n);
    if ((err && !err.IsEndOfFile()) || n <= 0) return -2;
    if (const void* z = std::memchr(buf_.data(), 0, static_cast<size_t>(n))) {
      zeroAt_ = zeroFreeTo_ + (static_cast<const uint8_t*>(z) - buf_.data());
      zeroFreeTo_ = zeroAt_;
      return zeroAt_;
    }
    zeroFreeTo_ += n;
  }
  return -1;
}

}  // namespace tarvolen
