// The probes of one scan share what they learn about chains of gzip members,
// bzip2 streams and XZ streams, and about gzip headers whose fields never end:
// checked here against probes that share nothing, probe for probe (sizes and
// error texts) and scan for scan (every match).

#include "editor/stream_memo.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lzma.h>

#include "compress_fixtures.h"
#include "editor/byte_array.h"
#include "editor/document.h"
#include "editor/magic.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::Bytes;
using testing::ByteVec;
using testing::Bzip2Stream;
using testing::Concat;
using testing::Filler;
using testing::GzipBody;
using testing::GzipHeader;
using testing::GzipHeaderSpec;
using testing::GzipMember;
using testing::MemoryDocument;
using testing::Noise;
using testing::Repeat;
using testing::Size;
using testing::XzStream;

constexpr size_t kMiB = 1 << 20;
const std::string kGzip = "GZIP Compressed";
const std::string kBzip2 = "BZIP2 Compressed";
const std::string kXz = "XZ Compressed";

ByteVec Text(size_t i) {
  std::string t;
  for (size_t k = 0; k < 1 + i % 7; ++k) t += "member " + std::to_string(i) + " line " + std::to_string(k) + "\n";
  return Bytes(t);
}

// n members made by member(i), back to back.
ByteVec Chain(size_t n, const std::function<ByteVec(size_t)>& member) {
  ByteVec out;
  for (size_t i = 0; i < n; ++i) {
    const ByteVec m = member(i);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

ByteVec Cut(ByteVec v, size_t drop) {
  v.resize(v.size() - drop);
  return v;
}

// A gzip member of size bytes (at least 31) that decodes to nothing: its
// header carries a long name.
ByteVec HollowGzipMember(size_t size) {
  ByteVec out = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3};
  out.resize(size - 11, 'a');
  out.insert(out.end(), {0x00, 0x03, 0x00});  // the name's end, an empty final block
  out.insert(out.end(), 8, 0x00);             // CRC-32 and length of no bytes
  return out;
}

ByteVec Zeros(size_t n) { return ByteVec(n, 0); }

// A stream of kind that decodes to n zero bytes.
ByteVec StreamOfZeros(const std::string& type, size_t n) {
  if (type == kGzip) return GzipMember(Zeros(n), 9);
  if (type == kBzip2) return Bzip2Stream(Zeros(n));
  return XzStream(Zeros(n));
}

struct Outcome {
  int64_t compressed;
  int64_t decompressed;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << o.compressed << ", " << o.decompressed << ", \"" << o.error << "\"}";
}

Outcome Of(const ProbeResult& r) { return Outcome{r.compressedSize, r.decompressedSize, r.error.message()}; }

struct Candidate {
  int64_t offset;
  std::string type;
};

// Where a gzip, bzip2 or XZ signature begins, in document order.
std::vector<Candidate> Candidates(const ByteVec& bytes) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {std::string("\x1F\x8B", 2), kGzip}, {"BZh", kBzip2}, {std::string("\xFD" "7zXZ\0", 6), kXz}};
  std::vector<Candidate> out;
  for (const auto& [magic, type] : rows) {
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    for (const char* at = data; at != nullptr;) {
      at = static_cast<const char*>(
          ::memmem(at, bytes.size() - static_cast<size_t>(at - data), magic.data(), magic.size()));
      if (at == nullptr) break;
      out.push_back({at - data, type});
      ++at;
    }
  }
  // Signatures of different rows begin with different bytes.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.offset < b.offset; });
  return out;
}

// Every candidate probed as the scan probes it (its bytes up to readLimit)
// agrees with and without a memo shared across the candidates, taken in
// document order or, with reversed, backwards; and with a memo that keeps no
// chain but the one in use. Answers the outcomes.
std::vector<Outcome> ExpectSameProbes(const ByteVec& bytes, bool reversed = false,
                                      int64_t readLimit = compressedReadLimit) {
  std::vector<Candidate> candidates = Candidates(bytes);
  if (reversed) std::reverse(candidates.begin(), candidates.end());
  StreamScanMemo memo;
  StreamScanMemo forgetful(0);
  std::vector<Outcome> outcomes;
  for (const Candidate& c : candidates) {
    const auto length = std::min<int64_t>(static_cast<int64_t>(bytes.size()) - c.offset, readLimit);
    const auto window = std::span<const uint8_t>(bytes).subspan(static_cast<size_t>(c.offset), static_cast<size_t>(length));
    MemorySource plainSource(window);
    MemorySource sharedSource(window);
    const Outcome plain = Of(TryDecompressSource(plainSource, c.type));
    const Outcome shared = Of(TryDecompressSource(sharedSource, c.type, {.streams = &memo}, c.offset));
    EXPECT_EQ(shared, plain) << c.type << " at " << c.offset;
    const Outcome alone = Of(TryDecompressSource(sharedSource, c.type, {.streams = &forgetful}, c.offset));
    EXPECT_EQ(alone, plain) << c.type << " at " << c.offset << ", no chain kept";
    outcomes.push_back(plain);
  }
  return outcomes;
}

// The scan with shared probing answers match for match what it answers with
// every probe on its own.
void ExpectSameScan(const ByteVec& bytes) {
  auto doc = MemoryDocument(bytes);
  auto shared = doc->ScanMagic(0, doc->Size());
  ByteArray content;
  content.Insert(0, bytes);
  auto plain = ScanMagicContent(content, 0, content.Size(), false);
  ASSERT_TRUE(shared.ok() && plain.ok());
  ASSERT_EQ(shared.value().has_value(), plain.value().has_value());
  if (!plain.value()) return;
  const auto& a = *shared.value();
  const auto& b = *plain.value();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].Offset, b[i].Offset);
    EXPECT_EQ(a[i].Type, b[i].Type);
    EXPECT_EQ(a[i].Description, b[i].Description);
    EXPECT_EQ(a[i].CompressedSize, b[i].CompressedSize);
    EXPECT_EQ(a[i].DecompressedSize, b[i].DecompressedSize);
    EXPECT_EQ(a[i].IsFalsePositive, b[i].IsFalsePositive);
  }
}

int Valid(const std::vector<Outcome>& outcomes) {
  return static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.error.empty(); }));
}

// Each further member is reported where it begins, with what the members
// before it decode to; a stop there ends the decoding with those bytes.
TEST(MemberObserverTest, ReportsEachFurtherMember) {
  struct Case {
    std::string type;
    std::function<ByteVec(const ByteVec&)> make;
    size_t padding;  // zero bytes after each member
  };
  const std::vector<Case> cases = {
      {kGzip, [](const ByteVec& d) { return GzipMember(d); }, 0},
      {kBzip2, Bzip2Stream, 0},
      {kXz, XzStream, 0},
      {kXz, XzStream, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " padding " + std::to_string(c.padding));
    ByteVec input;
    std::vector<std::pair<int64_t, int64_t>> want;
    int64_t produced = 0;
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) want.emplace_back(static_cast<int64_t>(input.size()), produced);
      const ByteVec data = i == 2 ? ByteVec{} : Text(i * 40);
      input = Concat({input, c.make(data), Zeros(c.padding)});
      produced += static_cast<int64_t>(data.size());
    }
    class Recorder final : public MemberObserver {
     public:
      bool NextMember(int64_t position, int64_t produced) override {
        seen.emplace_back(position, produced);
        return stopAt == seen.size();
      }
      std::vector<std::pair<int64_t, int64_t>> seen;
      size_t stopAt = 0;
    };
    MemorySource source(input);
    Recorder all;
    StreamRun run = RunStreamDecoder(source, c.type, false, &all, decompressionLimit);
    EXPECT_FALSE(run.error) << run.error.message();
    EXPECT_EQ(run.produced, produced);
    EXPECT_EQ(all.seen, want);

    Recorder second;
    second.stopAt = 2;
    run = RunStreamDecoder(source, c.type, false, &second, decompressionLimit);
    EXPECT_FALSE(run.error) << run.error.message();
    EXPECT_EQ(run.produced, want[1].second);

    // Begun where the second member begins, it reports the later ones only.
    MemorySource rest(std::span<const uint8_t>(input).subspan(static_cast<size_t>(want[0].first)));
    Recorder later;
    run = RunStreamDecoder(rest, c.type, true, &later, decompressionLimit);
    EXPECT_FALSE(run.error) << run.error.message();
    ASSERT_EQ(later.seen.size(), 2u);
    EXPECT_EQ(later.seen[0].first, want[1].first - want[0].first);
    EXPECT_EQ(later.seen[0].second, want[1].second - want[0].second);
  }
}

// A decoder begun after a member answers what the decoder that decoded that
// member answers for the rest of its input, whatever the rest holds.
TEST(MemberObserverTest, ContinuingDecidesAsTheDecoderBefore) {
  struct Kind {
    std::string type;
    ByteVec member;
  };
  const std::vector<Kind> kinds = {
      {kGzip, GzipMember(Text(4))}, {kBzip2, Bzip2Stream(Text(4))}, {kXz, XzStream(Text(4))}};
  for (const Kind& k : kinds) {
    const std::vector<ByteVec> rests = {
        Bytes("x"),
        Bytes("0123456789"),
        Bytes("0123456789ABCDEF"),
        Zeros(3),
        Zeros(16),
        Concat({Zeros(4), k.member}),
        ByteVec(k.member.begin(), k.member.begin() + 3),
        ByteVec(k.member.begin(), k.member.begin() + 11),
        Cut(k.member, 1),
        Concat({k.member, Bytes("tail")}),
        Concat({k.member, k.member}),
    };
    for (size_t i = 0; i < rests.size(); ++i) {
      // An XZ decoder continues where padding ends.
      if (k.type == kXz && rests[i][0] == 0) continue;
      SCOPED_TRACE(k.type + " rest " + std::to_string(i));
      const ByteVec whole = Concat({k.member, rests[i]});
      MemorySource all(whole);
      MemorySource rest(rests[i]);
      const StreamRun a = RunStreamDecoder(all, k.type, false, nullptr, decompressionLimit);
      const StreamRun b = RunStreamDecoder(rest, k.type, true, nullptr, decompressionLimit);
      EXPECT_EQ(b.error.message(), a.error.message());
      if (!a.error) {
        EXPECT_EQ(b.produced + static_cast<int64_t>(Text(4).size()), a.produced);
      }
    }
  }
}

enum class Entry { kStart, kContinue, kBody };

// Counts what it is given.
class CountingWriter final : public Writer {
 public:
  Error Write(std::span<const uint8_t> p, int64_t* n) override {
    *n = static_cast<int64_t>(p.size());
    written += *n;
    return Error();
  }
  int64_t written = 0;
};

Error Begin(StreamDecoder& d, Entry entry) {
  switch (entry) {
    case Entry::kStart:
      return d.Start();
    case Entry::kContinue:
      return d.Continue();
    case Entry::kBody:
      return d.ContinueBody();
  }
  return Error();
}

// input decoded whole by a decoder of type begun by entry: its error and the
// bytes it decoded.
std::pair<std::string, int64_t> Decode(const ByteVec& input, const std::string& type, Entry entry) {
  MemorySource source(input);
  SourceReader reader(source);
  std::unique_ptr<StreamDecoder> d = NewStreamDecoder(type, reader);
  CountingWriter out;
  Error err = Begin(*d, entry);
  if (!err) err = CopyAll(*d, out);
  return {err.message(), out.written};
}

// A decoder begun after a gzip header decides what follows exactly as the
// decoder that read the header, whatever the header held.
TEST(MemberObserverTest, AfterAHeaderDecidesAsTheDecoderThatReadIt) {
  const std::vector<GzipHeaderSpec> headers = {
      {},
      {.flags = 0x01},
      {.name = "name.txt"},
      {.comment = "a comment"},
      {.extra = ByteVec(7, 'e')},
      {.flags = 0x01, .extra = ByteVec(3, 0), .name = "n", .comment = "c", .checksum = true},
  };
  const ByteVec data = Text(6);
  const ByteVec body = GzipBody(data);
  auto flip = [](ByteVec v, size_t at) {
    v[at] ^= 0x55;
    return v;
  };
  const std::vector<ByteVec> rests = {
      {},
      body,
      Concat({body, GzipMember(Text(2))}),
      Concat({body, Bytes("0123456789")}),
      Concat({body, ByteVec(3, 0x1F)}),
      Cut(body, 3),
      flip(body, 2),
      flip(body, body.size() - 8),  // the CRC-32
      flip(body, body.size() - 2),  // the length
      GzipBody(Zeros(300000), 1),
  };
  for (size_t h = 0; h < headers.size(); ++h) {
    for (size_t r = 0; r < rests.size(); ++r) {
      SCOPED_TRACE("header " + std::to_string(h) + " rest " + std::to_string(r));
      const ByteVec header = GzipHeader(headers[h]);
      EXPECT_EQ(Decode(rests[r], kGzip, Entry::kBody), Decode(Concat({header, rests[r]}), kGzip, Entry::kStart));
    }
  }
  // Other kinds have no body to go on with.
  EXPECT_NE(Decode(Bzip2Stream(data), kBzip2, Entry::kBody).first, "");
}

// Hands out its input up to a stop, then answers an error of its own until
// the stop moves on; at the input's end, the end of file unless it waits
// there too.
class PausingReader final : public Reader {
 public:
  explicit PausingReader(const ByteVec& input, bool waitAtEnd = false) : input_(input), waitAtEnd_(waitAtEnd) {}
  void StopAt(size_t stop) { stop_ = stop; }
  Error Read(std::span<uint8_t> p, int64_t* n) override {
    *n = 0;
    if (pos_ >= input_.size() && !waitAtEnd_) return Error::EndOfFile();
    if (pos_ >= stop_) return Error::New("wait");
    const size_t k = std::min(p.size(), stop_ - pos_);
    std::memcpy(p.data(), input_.data() + pos_, k);
    pos_ += k;
    *n = static_cast<int64_t>(k);
    return Error();
  }

 private:
  const ByteVec& input_;
  const bool waitAtEnd_;
  size_t pos_ = 0;
  size_t stop_ = 0;
};

// gzip, bzip2 and XZ decoders fed in parts answer as when fed at once;
// stopped for want of input, they say what the input's end there would give.
TEST(MemberObserverTest, FedInPartsDecidesAsFedAtOnce) {
  struct Case {
    std::string name;
    std::string type;
    Entry entry;
    ByteVec input;
  };
  const ByteVec gz = GzipMember(Text(3));
  const ByteVec bz = Bzip2Stream(Text(3));
  const ByteVec xz = XzStream(Text(3));
  const std::vector<Case> cases = {
      {"gzip members", kGzip, Entry::kContinue, Concat({gz, GzipMember({}), GzipMember(Text(5), 0)})},
      {"gzip members and junk", kGzip, Entry::kContinue, Concat({gz, Bytes("junk at the end")})},
      {"gzip body", kGzip, Entry::kBody, Concat({GzipBody(Text(8)), gz})},
      {"gzip header fields", kGzip, Entry::kContinue,
       Concat({GzipHeader({.extra = ByteVec(5, 1), .name = "nm", .comment = "cm", .checksum = true}), GzipBody(Text(1))})},
      {"bzip2 streams", kBzip2, Entry::kContinue, Concat({bz, Bzip2Stream({}), bz})},
      {"bzip2 stream and junk", kBzip2, Entry::kContinue, Concat({bz, Bytes("BZ junk")})},
      {"xz streams and padding", kXz, Entry::kContinue,
       Concat({xz, Zeros(4), XzStream({}), XzStream(Text(40)), Zeros(12)})},
      {"xz padding not in fours", kXz, Entry::kContinue, Concat({xz, Zeros(6), xz})},
      {"xz stream and junk", kXz, Entry::kContinue, Concat({xz, Bytes("junk")})},
      {"xz stream of empty blocks", kXz, Entry::kContinue, Concat({testing::XzEmptyBlocks(6), Zeros(8)})},
  };
  for (const Case& c : cases) {
    const auto whole = Decode(c.input, c.type, c.entry);
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      SCOPED_TRACE(c.name + ", stopped at " + std::to_string(cut));
      PausingReader reader(c.input);
      std::unique_ptr<StreamDecoder> d = NewStreamDecoder(c.type, reader);
      ASSERT_FALSE(Begin(*d, c.entry));
      CountingWriter out;
      // Stopped at cut, and then at every seventh byte after it.
      for (size_t stop = cut;; stop = std::min(stop + 7, c.input.size())) {
        reader.StopAt(stop);
        const Error err = CopyAll(*d, out);
        if (err.message() != "wait") {
          EXPECT_EQ(std::make_pair(err.message(), out.written), whole);
          break;
        }
        uint8_t room[512];
        for (int64_t n = 1; n > 0;) {
          ASSERT_FALSE(d->Drain(room, &n));
          out.written += n;
        }
        const Error end = d->EndHere();
        const ByteVec head(c.input.begin(), c.input.begin() + static_cast<ptrdiff_t>(stop));
        const auto cutThere = Decode(head, c.type, c.entry);
        EXPECT_EQ(std::make_pair(end.message(), out.written), cutThere) << "stopped at " << stop;
        if (stop == c.input.size()) {
          ADD_FAILURE() << "waits at the input's end";
          break;
        }
      }
    }
  }
}

// What liblzma's own decoder of concatenated streams makes of input, given
// whole: its error in the probes' words (none at the end of the data), and
// on success the bytes decoded.
std::pair<std::string, int64_t> ConcatenatedXz(const ByteVec& input) {
  lzma_stream xs = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_stream_decoder(&xs, 256 << 20, LZMA_CONCATENATED), LZMA_OK);
  xs.next_in = input.data();
  xs.avail_in = input.size();
  ByteVec out(1 << 16);
  int64_t produced = 0;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    xs.next_out = out.data();
    xs.avail_out = out.size();
    ret = lzma_code(&xs, LZMA_FINISH);
    produced += static_cast<int64_t>(out.size() - xs.avail_out);
  }
  lzma_end(&xs);
  switch (ret) {
    case LZMA_STREAM_END:
      return {"", produced};
    case LZMA_BUF_ERROR:
      return {"xz: unexpected end of data", 0};
    case LZMA_DATA_ERROR:
      return {"xz: corrupt data", 0};
    case LZMA_OPTIONS_ERROR:
      return {"xz: unsupported options", 0};
    default:
      return {"liblzma answered " + std::to_string(ret), 0};
  }
}

// The XZ decoder reads the padding between streams and the start of each
// further stream itself: it answers what liblzma's decoder of concatenated
// streams answers, on streams with padding of every length, junk, cuts and
// damaged bytes.
TEST(MemberObserverTest, XzDecoderReadsStreamsAsLiblzmaDoes) {
  std::mt19937_64 rng(41);
  auto pick = [&rng](uint64_t n) { return static_cast<size_t>(rng() % n); };
  const ByteVec first = XzStream(Text(5));
  for (int doc = 0; doc < 2000; ++doc) {
    ByteVec input = first;
    for (size_t parts = pick(6); parts > 0; --parts) {
      switch (pick(6)) {
        case 0:
          input = Concat({input, XzStream(Text(pick(60)))});
          break;
        case 1:
          input = Concat({input, Zeros(pick(10))});
          break;
        case 2:
          input = Concat({input, testing::XzEmptyBlocks(1 + pick(5))});
          break;
        case 3:
          input = Concat({input, Noise(1 + pick(4), rng())});
          break;
        case 4:
          input = Concat({input, XzStream({})});
          break;
        case 5:
          input = Concat({input, Zeros(4 * pick(3))});
          break;
      }
    }
    if (pick(3) == 0) input.resize(first.size() + pick(input.size() - first.size() + 1));
    if (pick(3) == 0) input[first.size() + pick(input.size() - first.size() + 1) - 1] ^= static_cast<uint8_t>(1 + pick(255));
    SCOPED_TRACE("input " + std::to_string(doc));
    const auto want = ConcatenatedXz(input);
    auto got = Decode(input, kXz, Entry::kStart);
    if (!got.first.empty()) got.second = 0;
    EXPECT_EQ(got, want);
  }
}

TEST(StreamScanMemoTest, ChainsAgreeWithProbesOnTheirOwn) {
  const ByteVec gz = GzipMember(Bytes("some text"));
  const ByteVec xz = XzStream(Bytes("xz text"));
  const ByteVec bz = Bzip2Stream(Bytes("bzip2 text"));
  struct Case {
    const char* name;
    ByteVec bytes;
    int valid;  // candidates that decode, as a check that the case is what it says
  };
  const std::vector<Case> cases = {
      {"empty gzip members", Repeat(GzipMember({}), 300), 300},
      {"gzip members of text",
       Chain(120, [](size_t i) { return GzipMember(Text(i), static_cast<int>(i % 10)); }), 120},
      {"bzip2 streams", Chain(30, [](size_t i) { return Bzip2Stream(Text(i)); }), 30},
      {"xz streams", Chain(60, [](size_t i) { return XzStream(Text(i)); }), 60},
      {"xz streams with padding",
       Chain(40, [](size_t i) { return Concat({XzStream(Text(i)), Zeros(4 * (i % 4))}); }), 40},
      {"xz padding of two bytes at the end", Concat({Repeat(xz, 20), Zeros(2)}), 0},
      {"xz padding of three bytes between", Concat({Repeat(xz, 10), Zeros(3), Repeat(xz, 10)}), 10},
      {"xz padding of one byte before the end", Concat({Repeat(xz, 10), Zeros(1), xz}), 1},
      {"truncated last gzip member", Concat({Repeat(gz, 40), Cut(gz, 5)}), 0},
      {"gzip header cut after three bytes", Concat({Repeat(gz, 40), {0x1F, 0x8B, 0x08}}), 0},
      {"truncated last bzip2 stream", Concat({Repeat(bz, 20), Cut(bz, 3)}), 0},
      {"truncated last xz stream", Concat({Repeat(xz, 20), Cut(xz, 9)}), 0},
      {"xz header cut short", Concat({Repeat(xz, 20), ByteVec(xz.begin(), xz.begin() + 8)}), 0},
      {"garbage between gzip members", Concat({Repeat(gz, 30), Bytes("junk!"), Repeat(gz, 30)}), 30},
      {"ten bytes after gzip members", Concat({Repeat(gz, 30), Bytes("0123456789")}), 0},
      {"garbage between bzip2 streams", Concat({Repeat(bz, 10), Bytes("x"), Repeat(bz, 10)}), 10},
      {"garbage between xz streams", Concat({Repeat(xz, 10), Bytes("1234"), Repeat(xz, 10)}), 10},
      {"kinds mixed", Concat({Repeat(gz, 10), Repeat(bz, 5), Noise(100, 3), Repeat(xz, 7), Repeat(gz, 9)}), 9},
      {"members inside a stored member",
       Concat({GzipMember(Concat({Bytes("head"), Repeat(gz, 20)}), 0), Repeat(gz, 20)}), 21},
      {"a stored member of members at the end",
       Concat({Repeat(gz, 5), GzipMember(Repeat(gz, 20), 0)}), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Outcome> outcomes = ExpectSameProbes(c.bytes);
    EXPECT_EQ(Valid(outcomes), c.valid);
    ExpectSameProbes(c.bytes, true);
    ExpectSameScan(c.bytes);
  }
}

// The memo serves probes in any order and with inputs of any length, not
// only in the scan's order with its inputs: here every candidate of a chain
// is probed with its input ending at each member's end, inside members and
// at the document's end, in shuffled order.
TEST(StreamScanMemoTest, AnyOrderAndInputLength) {
  const ByteVec gz = GzipMember(Text(2));
  std::vector<size_t> ends;
  ByteVec bytes;
  for (size_t i = 0; i < 12; ++i) {
    bytes = Concat({bytes, i == 5 ? GzipMember(Text(9)) : gz});
    ends.push_back(bytes.size());
    ends.push_back(bytes.size() - 3);
  }
  // A header with a reserved flag, found bad at its fourth byte, and then
  // more than the decoder reads ahead, so that its decoding does not reach
  // the input's end.
  bytes = Concat({bytes, {0x1F, 0x8B, 0x08, 0xE0}, testing::Filler(10000), gz});
  ends.push_back(ends[ends.size() - 2] + 2);  // inside that header
  ends.push_back(bytes.size());
  ends.push_back(bytes.size() - 4);
  // Candidates in order, each with its longest input first; then shuffled.
  std::sort(ends.rbegin(), ends.rend());
  std::vector<std::pair<int64_t, size_t>> probes;
  for (const Candidate& c : Candidates(bytes)) {
    for (size_t end : ends) {
      if (end > static_cast<size_t>(c.offset) + 18) probes.emplace_back(c.offset, end);
    }
  }
  std::vector<std::pair<int64_t, size_t>> shuffled = probes;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  for (const auto& order : {probes, shuffled}) {
    StreamScanMemo memo;
    for (const auto& [offset, end] : order) {
      const auto window = std::span<const uint8_t>(bytes).subspan(static_cast<size_t>(offset), end - offset);
      MemorySource plainSource(window);
      MemorySource sharedSource(window);
      EXPECT_EQ(Of(TryDecompressSource(sharedSource, kGzip, {.streams = &memo}, offset)),
                Of(TryDecompressSource(plainSource, kGzip)))
          << offset << " to " << end;
    }
  }
}

// Headers whose name or comment runs on (the repeated bytes 1F 8B 08 hold no
// zero byte), with the flags and extra fields that come before those fields,
// and with the zero byte that ends them somewhere.
TEST(StreamScanMemoTest, GzipHeadersAgreeWithProbesOnTheirOwn) {
  const ByteVec header = {0x1F, 0x8B, 0x08};
  auto withZeroAt = [](ByteVec v, size_t at) {
    v[at] = 0;
    return v;
  };
  struct Case {
    const char* name;
    ByteVec bytes;
  };
  const std::vector<Case> cases = {
      {"repeated header", Repeat(header, 3000)},
      {"repeated header ended by a zero", withZeroAt(Repeat(header, 3000), 6000)},
      {"repeated header with two zeros", withZeroAt(withZeroAt(Repeat(header, 3000), 3000), 3010)},
      {"name only", Repeat({0x1F, 0x8B, 0x08, 0x08}, 2000)},
      {"comment only", Repeat({0x1F, 0x8B, 0x08, 0x10}, 2000)},
      {"extra field then name", Repeat({0x1F, 0x8B, 0x08, 0x0C}, 2000)},
      {"extra field then name ended late", withZeroAt(Repeat({0x1F, 0x8B, 0x08, 0x0C}, 2000), 7001)},
      {"extra field past the end", Repeat({0x1F, 0x8B, 0x08, 0x1C, 0xFF}, 30)},
      {"header checksum", withZeroAt(Repeat({0x1F, 0x8B, 0x08, 0x1A}, 2000), 4002)},
      {"reserved flag", Repeat({0x1F, 0x8B, 0x08, 0x28}, 2000)},
      {"another method", Repeat({0x1F, 0x8B, 0x07, 0x08}, 2000)},
      {"headers before a member", Concat({Repeat(header, 500), Zeros(1), GzipMember(Text(3)), GzipMember({})})},
      {"headers after noise", Concat({Noise(5000, 9), Repeat(header, 500)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameProbes(c.bytes);
    ExpectSameProbes(c.bytes, true);
    ExpectSameScan(c.bytes);
  }
}

// Chains whose sums cross the decompressed limit, exactly at it and one byte
// past it, counted from each candidate; with the chain ending well, in an
// error, or with a member past the limit on its own.
TEST(StreamScanMemoTest, ChainsAcrossTheDecompressedLimit) {
  for (const std::string& type : {kGzip, kBzip2, kXz}) {
    SCOPED_TRACE(type);
    // From the second member on the members decode to exactly the limit;
    // from the first to one byte more.
    const ByteVec exact = Concat({StreamOfZeros(type, 1), StreamOfZeros(type, 10 * kMiB),
                                  StreamOfZeros(type, 10 * kMiB - 1), StreamOfZeros(type, 1)});
    std::vector<Outcome> outcomes = ExpectSameProbes(exact);
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].error, "decompression limit exceeded (potential zip bomb)");
    EXPECT_EQ(outcomes[1].decompressed, static_cast<int64_t>(20 * kMiB));
    ExpectSameScan(exact);
    // The same chain running into bytes that are no member.
    outcomes = ExpectSameProbes(Concat({exact, Bytes("not a member")}));
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].error, "decompression limit exceeded (potential zip bomb)");
    EXPECT_NE(outcomes[1].error, outcomes[0].error);
  }
  // A member past the limit on its own, with members before and after it.
  const ByteVec bomb = Concat({GzipMember(Text(1)), GzipMember(Text(2)), StreamOfZeros(kGzip, 21 * kMiB),
                               GzipMember(Text(3)), GzipMember({})});
  EXPECT_EQ(Valid(ExpectSameProbes(bomb)), 2);
  // Candidates with less before the big member get further into it: the
  // first is past the limit, the second is not.
  const ByteVec allowance = Concat({StreamOfZeros(kGzip, 3 * kMiB), StreamOfZeros(kGzip, kMiB),
                                    StreamOfZeros(kGzip, 18 * kMiB), GzipMember(Text(5))});
  EXPECT_EQ(Valid(ExpectSameProbes(allowance)), 3);
  ExpectSameScan(allowance);
}

// Chains longer than the read limit: each candidate's input ends 50 MiB after
// it, inside a member, at a member's end or in XZ padding.
TEST(StreamScanMemoTest, ChainsAcrossTheReadLimit) {
  const size_t limit = static_cast<size_t>(compressedReadLimit);
  struct Case {
    const char* name;
    ByteVec bytes;
    int valid;
  };
  std::vector<Case> cases;
  cases.push_back({"input ends inside a member", Repeat(HollowGzipMember(12 * kMiB), 5), 4});
  cases.push_back({"input ends where a member ends",
                   Concat({Repeat(HollowGzipMember(limit / 5), 5), HollowGzipMember(3 * kMiB)}), 6});
  // XZ streams and their padding are multiples of four bytes, so the first
  // candidate's input ends a multiple of four bytes into the padding after
  // the second stream: a valid end.
  const ByteVec xz = XzStream(Text(8));
  const size_t firstPad = 30 * kMiB;
  const size_t into = limit - 2 * xz.size() - firstPad;
  cases.push_back({"input ends in padding",
                   Concat({xz, Zeros(firstPad), xz, Zeros(into + 12 * kMiB), xz, Zeros(8), xz}), 4});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Valid(ExpectSameProbes(c.bytes)), c.valid);
    ExpectSameScan(c.bytes);
  }
}

// gzip headers whose name (and comment) fields all end at one far zero byte,
// with what follows that byte shared by every candidate: nothing, a member's
// data with more members after it, or data that fails; and with header
// checksums, of which one candidate's matches.
TEST(StreamScanMemoTest, HeadersEndingAtOneFarZero) {
  const ByteVec name = Repeat({0x1F, 0x8B, 0x08, 0x08}, 1500);
  const ByteVec both = Repeat({0x1F, 0x8B, 0x08, 0x18}, 1500);
  const ByteVec extra = Repeat({0x1F, 0x8B, 0x08, 0x0C}, 1500);
  const ByteVec after = Concat({GzipBody(Text(3)), GzipMember(Text(4)), GzipMember({})});
  // Headers with a checksum, all ending at one zero; the checksum after it
  // is the one candidate 700's header has.
  ByteVec checked = Concat({Repeat({0x1F, 0x8B, 0x08, 0x0A}, 1500), Zeros(1)});
  const uint32_t crc = static_cast<uint32_t>(crc32(0, checked.data() + 2800, static_cast<uInt>(checked.size() - 2800)));
  checked = Concat({checked, {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}, after});
  struct Case {
    const char* name;
    ByteVec bytes;
    int valid;
  };
  const std::vector<Case> cases = {
      {"names end at the document's end", Concat({name, Zeros(1)}), 0},
      // The last two headers' names begin after the zero.
      {"names end before a member's data", Concat({name, Zeros(1), after}), 1500},
      {"names end before data that fails", Concat({name, Zeros(1), Cut(after, 3)}), 0},
      {"names end before a member that runs into junk", Concat({name, Zeros(1), after, Bytes("junk")}), 0},
      {"comments end at a second zero", Concat({both, Zeros(1), Bytes("comment"), Zeros(1), after}), 1500},
      // Each extra field is 0x0C08 bytes long: the names of the first 728
      // headers begin before the zero.
      {"extra fields move the names", Concat({extra, Zeros(1), after}), 730},
      {"header checksums, one of them right", checked, 3},
      {"checked headers one after another",
       Repeat(Concat({GzipHeader({.name = std::string(300, 'n'), .checksum = true}), GzipBody(Text(1))}), 4), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Valid(ExpectSameProbes(c.bytes)), c.valid);
    ExpectSameProbes(c.bytes, true);
    ExpectSameScan(c.bytes);
  }
}

// Headers with a name and a comment, one zero byte ending every name, and
// comments that end late or never.
TEST(StreamScanMemoTest, NamesAndCommentsAroundOneZero) {
  const ByteVec both = Repeat({0x1F, 0x8B, 0x08, 0x18}, 1500);
  const ByteVec tail = Filler(6000, 'x');
  struct Case {
    const char* name;
    ByteVec bytes;
  };
  const std::vector<Case> cases = {
      {"comments never end", Concat({both, Zeros(1), tail})},
      {"comments end late", Concat({both, Zeros(1), tail, Zeros(1), GzipBody({})})},
      {"zeros among the headers", Concat({both, Zeros(1), both, Zeros(1), tail})},
      {"names never end", both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameProbes(c.bytes);
    ExpectSameProbes(c.bytes, true);
    ExpectSameScan(c.bytes);
  }
}

// A gzip member of stored blocks holding depth - 1 more, the innermost
// decoding to data.
ByteVec Nested(int depth, const ByteVec& data = {}) {
  ByteVec m = GzipMember(data, 0);
  for (int i = 1; i < depth; ++i) m = GzipMember(m, 0);
  return m;
}

// Members holding members: every level of nesting is a chain of its own,
// live while the scan passes through it, however deep.
TEST(StreamScanMemoTest, NestedMembersKeepTheirChains) {
  struct Case {
    const char* name;
    ByteVec bytes;
  };
  const std::vector<Case> cases = {
      {"eight nested stored members, repeated", Repeat(Nested(9), 25)},
      {"twenty nested stored members, repeated", Repeat(Nested(21, Text(2)), 8)},
      {"nested members between plain ones",
       Concat({Repeat(GzipMember(Text(1)), 5), Nested(12), Repeat(GzipMember({}), 5), Nested(12, Text(3))})},
      {"members that begin inside others", testing::OverlappingMembers(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameProbes(c.bytes);
    ExpectSameScan(c.bytes);
  }
}

// Long members past the read limit: each candidate before it sees it cut at a
// different place, inside a gzip name or in XZ padding.
TEST(StreamScanMemoTest, LongMembersPastTheReadLimit) {
  const size_t limit = static_cast<size_t>(compressedReadLimit);
  const ByteVec longName = Concat({GzipHeader({.name = std::string(limit + kMiB, 'a')}), GzipBody({})});
  struct Case {
    const char* name;
    ByteVec bytes;
    int valid;
  };
  const std::vector<Case> cases = {
      {"gzip name", Concat({Repeat(GzipMember({}), 4), longName}), 0},
      {"xz padding", Concat({Repeat(XzStream({}), 4), Zeros(limit + kMiB)}), 4},
      {"xz padding after text", Concat({Repeat(XzStream(Text(3)), 3), Zeros(limit + 12)}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Valid(ExpectSameProbes(c.bytes)), c.valid);
    ExpectSameScan(c.bytes);
  }
}

// A gzip member whose data is count empty stored blocks: long, decoding to
// nothing.
ByteVec EmptyBlocksMember(size_t count) {
  ByteVec out = GzipHeader({});
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
  out.insert(out.end(), {0x01, 0x00, 0x00, 0xFF, 0xFF});
  out.insert(out.end(), 8, 0x00);  // CRC-32 and length of no bytes
  return out;
}

// Long members that run past the candidates' inputs, each input ending at a
// place of its own inside them: read limits far below the real one show it
// in small documents.
TEST(StreamScanMemoTest, LongMembersPastShortInputs) {
  struct Case {
    const char* name;
    ByteVec bytes;
  };
  const std::vector<Case> cases = {
      {"xz stream of empty blocks", Concat({Repeat(XzStream({}), 60), testing::XzEmptyBlocks(600)})},
      {"xz stream of empty blocks cut", Cut(Concat({Repeat(XzStream(Text(2)), 30), testing::XzEmptyBlocks(600)}), 9)},
      {"xz padding", Concat({Repeat(XzStream({}), 60), Zeros(9000)})},
      {"xz padding and a stream", Concat({Repeat(XzStream({}), 60), Zeros(6000), XzStream(Text(1))})},
      {"gzip name", Concat({Repeat(GzipMember({}), 60), GzipHeader({.name = std::string(9000, 'a')}), GzipBody({})})},
      {"gzip empty blocks", Concat({Repeat(GzipMember({}), 60), EmptyBlocksMember(2000)})},
      {"bzip2 stream", Concat({Repeat(Bzip2Stream({}), 60), Bzip2Stream(Noise(9000))})},
      {"xz streams with a large dictionary",
       Concat({Repeat(testing::XzStoredStream(Concat({Noise(40, 5), {'B', 'Z', 'h', '9'}}), 64 << 20), 20),
               testing::XzStoredStream(Noise(9000, 3), 64 << 20)})},
  };
  for (const Case& c : cases) {
    for (int64_t readLimit : {1000, 2222, 5000}) {
      SCOPED_TRACE(std::string(c.name) + ", read limit " + std::to_string(readLimit));
      ExpectSameProbes(c.bytes, false, readLimit);
      ExpectSameProbes(c.bytes, true, readLimit);
    }
  }
}

// Reads from a source, counting them in a total.
class CountedSource final : public ByteSource {
 public:
  CountedSource(ByteSource& in, int64_t& total) : in_(in), total_(total) {}
  int64_t Size() const override { return in_.Size(); }
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) override {
    Error err = in_.ReadAt(p, off, n);
    total_ += *n;
    return err;
  }

 private:
  ByteSource& in_;
  int64_t& total_;
};

// The bytes the shared probes of every candidate read, in document order,
// with a memo of budget and inputs cut readLimit bytes after each candidate.
int64_t SharedReads(const ByteVec& bytes, int64_t budget, int64_t readLimit = compressedReadLimit) {
  StreamScanMemo memo(budget);
  int64_t total = 0;
  for (const Candidate& c : Candidates(bytes)) {
    const auto length = std::min<int64_t>(static_cast<int64_t>(bytes.size()) - c.offset, readLimit);
    MemorySource window(std::span<const uint8_t>(bytes).subspan(static_cast<size_t>(c.offset), static_cast<size_t>(length)));
    CountedSource counted(window, total);
    TryDecompressSource(counted, c.type, {.streams = &memo}, c.offset);
  }
  return total;
}

// What one candidate reads of its own: its header, the read-ahead of the
// decoder of its first member and that of the chain after it.
constexpr int64_t kOwnReads = 2 * 4096 + 64;

// The shared probes read each byte a bounded number of times, where probes on
// their own read it once for every candidate before it.
TEST(StreamScanMemoTest, SharedProbesReadEachByteBoundedTimes) {
  const size_t limit = static_cast<size_t>(compressedReadLimit);
  const ByteVec bigDictionary = testing::XzStoredStream(Concat({Noise(40, 5), {'B', 'Z', 'h', '9'}, Noise(40, 6)}), 64 << 20);
  constexpr int64_t kFull = StreamScanMemo::kDefaultBudget;
  struct Case {
    const char* name;
    ByteVec bytes;
    int64_t budget;
    int64_t readLimit = compressedReadLimit;
  };
  const std::vector<Case> cases = {
      {"names ending at one zero", Concat({Repeat({0x1F, 0x8B, 0x08, 0x08}, 50000), Zeros(1), GzipBody({})}), kFull},
      {"checked names ending at one zero", Concat({Repeat({0x1F, 0x8B, 0x08, 0x0A}, 50000), Zeros(3)}), kFull},
      {"comments that never end",
       Concat({Repeat({0x1F, 0x8B, 0x08, 0x18}, 25000), Zeros(1), Filler(100000, 'x')}), kFull},
      // Each header's extra field is 0xFFFF bytes long.
      {"extra fields", Repeat({0x1F, 0x8B, 0x08, 0x04, 0xFF, 0xFF}, 50000), kFull},
      {"nested members", Repeat(Nested(9, Filler(2000)), 2000), kFull},
      {"gzip name past the read limit",
       Concat({Repeat(GzipMember({}), 40), GzipHeader({.name = std::string(limit + kMiB, 'a')}), GzipBody({})}), kFull},
      {"xz padding past the read limit", Concat({Repeat(XzStream({}), 40), Zeros(limit + kMiB)}), kFull},
      // The chain in use stays, whatever the budget: each candidate adds a
      // chain of its own after its header, which must not push it out.
      {"empty gzip members, no budget", Repeat(GzipMember({}), 20000), 0},
      // Each candidate's input ends inside the long stream, at a place of
      // its own.
      {"xz stream of empty blocks past the read limit",
       Concat({Repeat(XzStream({}), 2000), testing::XzEmptyBlocks(20000)}), kFull, 128 << 10},
      // A decoder that asks for a 64 MiB dictionary costs more than the whole
      // budget: a bzip2 probe between two XZ candidates must not push it
      // out, nor the chain it decodes.
      {"xz streams with a large dictionary among bzip2 candidates", Repeat(bigDictionary, 1000), kFull},
      {"xz streams with a large dictionary before one past the read limit",
       Concat({Repeat(bigDictionary, 500), testing::XzStoredStream(Noise(600000, 3), 64 << 20)}), kFull, 128 << 10},
      {"members that begin inside others", testing::OverlappingMembers(4000), kFull},
  };
  for (const Case& c : cases) {
    const int64_t size = static_cast<int64_t>(c.bytes.size());
    const auto candidates = static_cast<int64_t>(Candidates(c.bytes).size());
    EXPECT_LE(SharedReads(c.bytes, c.budget, c.readLimit), 4 * size + kOwnReads * candidates) << c.name;
  }
}

// Deflate data written bit by bit, with the fixed codes.
class FixedBlock {
 public:
  FixedBlock() { bits(1, 1), bits(1, 2); }  // the final block, fixed codes
  FixedBlock& Literal(uint8_t v) {
    return v < 144 ? code(0x30 + v, 8) : code(0x190 + v - 144, 9);
  }
  // A match of length 3 at distance (at most 256, at least 193, or 1).
  FixedBlock& Match(int distance) {
    code(1, 7);  // length 3
    if (distance == 1) return code(0, 5);
    code(15, 5);
    return bits(static_cast<uint32_t>(distance - 193), 6);
  }
  // The bytes so far; the last one holds the last code's last bit.
  ByteVec Bytes() const { return out_; }

 private:
  FixedBlock& bits(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) put((v >> i) & 1);
    return *this;
  }
  FixedBlock& code(uint32_t c, int n) {
    for (int i = n - 1; i >= 0; --i) put((c >> i) & 1);
    return *this;
  }
  void put(uint32_t bit) {
    if (count_ % 8 == 0) out_.push_back(0);
    out_.back() |= static_cast<uint8_t>(bit << (count_ % 8));
    ++count_;
  }
  ByteVec out_;
  int count_ = 0;
};

// A gzip decoder whose output buffer fills as its input runs out holds
// decoded work back; Drain does it, and the decoder then answers as one that
// never ran short of room.
TEST(MemberObserverTest, DrainDoesTheWorkHeldBack) {
  FixedBlock block;
  for (int i = 0; i < 40; ++i) block.Literal('a');
  for (const ByteVec& data : {block.Match(1).Bytes(), block.Match(1).Literal('z').Bytes()}) {
    const ByteVec input = Concat({GzipHeader({.name = "n"}), data});
    const auto whole = Decode(input, kGzip, Entry::kStart);
    ASSERT_EQ(whole.first, "gzip: unexpected end of data");
    PausingReader reader(input, true);
    reader.StopAt(input.size());
    std::unique_ptr<StreamDecoder> d = NewStreamDecoder(kGzip, reader);
    ASSERT_FALSE(d->Start());
    // One byte at a time: the buffer is full whenever the inflater stops.
    int64_t produced = 0;
    uint8_t one = 0;
    for (;;) {
      int64_t n = 0;
      const Error err = d->Read(std::span<uint8_t>(&one, 1), &n);
      produced += n;
      if (err) {
        ASSERT_EQ(err.message(), "wait");
        break;
      }
    }
    EXPECT_LT(produced, whole.second);
    uint8_t room[512];
    int64_t n = 0;
    EXPECT_FALSE(d->Drain(room, &n));
    EXPECT_EQ(produced + n, whole.second);
    EXPECT_FALSE(d->Drain(room, &n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(d->EndHere().message(), whole.first);
  }
}

// Cut members whose last byte leaves decoded work behind: a probe on its own
// meets the cut without doing that work where its output buffer is full just
// then, so the answer depends on where the candidate's output buffers end.
// The shared probes answer as each candidate's own buffers give.
TEST(StreamScanMemoTest, CutMembersAnswerAsTheirOwnBuffersGive) {
  // 100 literals, one more, and a match reaching before the member's start,
  // cut after the match.
  FixedBlock block;
  for (int i = 0; i < 100; ++i) block.Literal('a');
  const ByteVec cut = Concat({GzipHeader({}), block.Literal('b').Match(200).Bytes()});
  std::set<std::string> firstAnswers;
  for (size_t before = copyPiece - 104; before <= copyPiece - 98; ++before) {
    SCOPED_TRACE("decoded before the cut member: " + std::to_string(before));
    const ByteVec bytes = Concat({GzipMember(Filler(before, 'q')), cut});
    const std::vector<Outcome> outcomes = ExpectSameProbes(bytes);
    ASSERT_FALSE(outcomes.empty());
    firstAnswers.insert(outcomes[0].error);
    ExpectSameScan(bytes);
  }
  EXPECT_EQ(firstAnswers, (std::set<std::string>{"gzip: unexpected end of data", "gzip: invalid distance too far back"}));

  // A valid match whose code the last byte ends: with the decompressed limit
  // reached just before it, a probe on its own stops at the limit, not past.
  FixedBlock valid;
  for (int i = 0; i < 100; ++i) valid.Literal('a');
  const ByteVec atLimit = Concat({GzipHeader({}), valid.Match(1).Bytes()});
  firstAnswers.clear();
  for (int64_t before = decompressionLimit - 101; before <= decompressionLimit - 99; ++before) {
    SCOPED_TRACE("decoded before the cut member: " + std::to_string(before));
    const std::vector<Outcome> outcomes =
        ExpectSameProbes(Concat({GzipMember(Zeros(static_cast<size_t>(before)), 9), atLimit}));
    ASSERT_FALSE(outcomes.empty());
    firstAnswers.insert(outcomes[0].error);
  }
  EXPECT_EQ(firstAnswers, (std::set<std::string>{"gzip: unexpected end of data",
                                                 "decompression limit exceeded (potential zip bomb)"}));

  // Headers whose member data begins with such a match, cut after it: the
  // header is read with no room for output, and where the cut falls in the
  // header's last read the match is never met. Units of four and five bytes
  // put the headers' ends at every distance from their reads' ends.
  const ByteVec start = FixedBlock().Match(1).Bytes();
  ByteVec headers;
  for (int i = 0; i < 1200; ++i) headers = Concat({headers, {0x1F, 0x8B, 0x08, 0x08}, i % 3 == 0 ? Bytes("x") : ByteVec{}});
  std::set<std::string> answers;
  for (const ByteVec& bytes : {Concat({headers, Zeros(1), start}), Concat({headers, Zeros(1), start, Bytes("z")})}) {
    for (const Outcome& o : ExpectSameProbes(bytes)) answers.insert(o.error);
    ExpectSameScan(bytes);
  }
  EXPECT_TRUE(answers.count("gzip: unexpected end of data"));
  EXPECT_TRUE(answers.count("gzip: invalid distance too far back"));
}

// A random document of members of the three kinds, with every gzip header
// field, runs of bare headers, zero bytes, padding, cut and nested members
// and junk.
ByteVec RandomDocument(std::mt19937_64& rng) {
  auto pick = [&rng](uint64_t n) { return static_cast<size_t>(rng() % n); };
  auto text = [&](size_t max) {
    ByteVec t = Text(pick(40));
    t.resize(pick(max + 1), static_cast<uint8_t>('a' + pick(3)));
    return t;
  };
  auto field = [&]() -> std::optional<std::string> {
    if (pick(2) == 0) return std::nullopt;
    return std::string(pick(4) == 0 ? 200 + pick(400) : pick(12), static_cast<char>('m' + pick(3)));
  };
  ByteVec bytes;
  const size_t parts = 1 + pick(20);
  for (size_t p = 0; p < parts; ++p) {
    ByteVec part;
    // Mostly members that decode, so that chains form.
    constexpr int kKinds[] = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10, 11, 11, 12};
    switch (kKinds[pick(19)]) {
      case 0: {
        GzipHeaderSpec h{.flags = static_cast<uint8_t>(pick(2)), .name = field(), .comment = field()};
        if (pick(3) == 0) h.extra = text(30);
        h.checksum = pick(3) == 0;
        h.wrongChecksum = h.checksum && pick(2) == 0;
        part = Concat({GzipHeader(h), GzipBody(text(1500), static_cast<int>(pick(10)))});
        break;
      }
      case 1: {
        const uint8_t flags[] = {0x08, 0x18, 0x0A, 0x0C, 0x1A, 0x02, 0x10, 0x1E, 0x0E, 0x04};
        part = Repeat({0x1F, 0x8B, 0x08, flags[pick(10)]}, 1 + pick(40));
        break;
      }
      case 2:
        part = Zeros(1 + pick(pick(2) == 0 ? 3 : 20));
        break;
      case 3:
        part = Noise(1 + pick(40), rng());
        break;
      case 4:
        part = Bzip2Stream(text(300));
        break;
      case 5:
        part = Concat({XzStream(text(300)), Zeros(pick(3) == 0 ? 1 + pick(3) : 4 * pick(4))});
        break;
      case 6: {
        const ByteVec whole = pick(3) == 0 ? Bzip2Stream(text(200)) : pick(2) == 0 ? XzStream(text(200)) : GzipMember(text(200));
        part = Cut(whole, 1 + pick(whole.size() - 1));
        break;
      }
      case 7:
        part = Nested(2 + static_cast<int>(pick(4)), text(100));
        break;
      case 8:
        part = EmptyBlocksMember(pick(400));
        break;
      case 9:
        part = Filler(pick(3000), 'x');
        break;
      case 10: {
        // Past the copy buffer's size, and often cut: where the buffers
        // fill matters at the cut.
        const size_t size = 20000 + pick(60000);
        ByteVec data = pick(2) == 0 ? Noise(size, rng()) : Repeat(Text(pick(50)), size / 100);
        const ByteVec whole = GzipMember(data, static_cast<int>(pick(10)));
        part = pick(2) == 0 ? whole : Cut(whole, 1 + pick(whole.size() - 1));
        break;
      }
      case 11: {
        // A member cut after a match, where the decoded bytes before it come
        // near the end of a copy buffer.
        FixedBlock block;
        const int literals = 90 + static_cast<int>(pick(20));
        for (int i = 0; i < literals; ++i) block.Literal('a');
        if (pick(2) == 0) block.Literal('b');
        const ByteVec cut = pick(2) == 0 ? block.Match(200).Bytes() : block.Match(1).Bytes();
        part = Concat({GzipMember(Filler(copyPiece - 120 + pick(40), 'q')), GzipHeader({}), cut});
        break;
      }
      case 12: {
        // A long XZ stream that decodes to nothing, often cut.
        const ByteVec whole = testing::XzEmptyBlocks(1 + pick(300));
        part = pick(2) == 0 ? whole : Cut(whole, 1 + pick(whole.size() - 1));
        break;
      }
    }
    bytes = Concat({bytes, part});
  }
  return bytes;
}

// Random documents probed with read limits that cut members at every scale.
TEST(StreamScanMemoTest, RandomDocumentsAgreeWithProbesOnTheirOwn) {
  std::mt19937_64 rng(23);
  for (int doc = 0; doc < 300; ++doc) {
    const ByteVec bytes = RandomDocument(rng);
    const int64_t limits[] = {40, 300, 2000, compressedReadLimit};
    const int64_t limit = limits[rng() % 4];
    SCOPED_TRACE("document " + std::to_string(doc) + ", read limit " + std::to_string(limit));
    ExpectSameProbes(bytes, false, limit);
    ExpectSameProbes(bytes, true, limit);
  }
}

struct Probe {
  int64_t offset;
  int64_t end;  // where the candidate's input ends
  std::string type;
};

// Each probe answers with the memo what it answers on its own.
void ExpectSameInOrder(const ByteVec& bytes, const std::vector<Probe>& probes, StreamScanMemo& memo) {
  for (const Probe& p : probes) {
    const auto window =
        std::span<const uint8_t>(bytes).subspan(static_cast<size_t>(p.offset), static_cast<size_t>(p.end - p.offset));
    MemorySource plainSource(window);
    MemorySource sharedSource(window);
    EXPECT_EQ(Of(TryDecompressSource(sharedSource, p.type, {.streams = &memo}, p.offset)),
              Of(TryDecompressSource(plainSource, p.type)))
        << p.type << " at " << p.offset << " to " << p.end;
  }
}

// Random documents, each candidate probed with inputs that end anywhere,
// the probes in document order or shuffled, under budgets that keep every
// chain, none but those in use, or some.
TEST(StreamScanMemoTest, RandomInputEndsOrdersAndBudgets) {
  std::mt19937_64 rng(29);
  for (int doc = 0; doc < 300; ++doc) {
    const ByteVec bytes = RandomDocument(rng);
    const int64_t size = Size(bytes);
    const bool shuffled = rng() % 2 == 0;
    std::vector<Probe> probes;
    for (const Candidate& c : Candidates(bytes)) {
      for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
        const int64_t span = size - c.offset;
        const int64_t ends[] = {size, size - static_cast<int64_t>(rng() % static_cast<uint64_t>(std::min<int64_t>(span, 50))),
                                c.offset + 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(span)),
                                std::min(size, c.offset + 2000 + static_cast<int64_t>(rng() % 300))};
        probes.push_back({c.offset, ends[rng() % 4], c.type});
      }
    }
    if (shuffled) std::shuffle(probes.begin(), probes.end(), rng);
    const int64_t budgets[] = {StreamScanMemo::kDefaultBudget, 0, 60000, 300000};
    const int64_t budget = budgets[rng() % 4];
    SCOPED_TRACE("document " + std::to_string(doc) + (shuffled ? ", shuffled" : ", in order") + ", budget " +
                 std::to_string(budget));
    StreamScanMemo memo(budget);
    ExpectSameInOrder(bytes, probes, memo);
  }
}

// A gzip decoding that meets an error before its input's last byte meets it
// with any input that goes on past what it read; an input that ends just
// there may stop short of the error where its output buffer is full. Here
// the member cut after a match is probed with inputs ending around it,
// longest first, shortest first and shuffled.
TEST(StreamScanMemoTest, ErrorsBeforeTheLastByteHoldForLongerInputsOnly) {
  std::mt19937 rng(77);
  for (size_t before = copyPiece - 110; before <= copyPiece - 90; ++before) {
    for (int distance : {200, 1}) {
      FixedBlock block;
      for (int i = 0; i < 100; ++i) block.Literal('a');
      const ByteVec cut = Concat({GzipHeader({}), block.Literal('b').Match(distance).Bytes()});
      const ByteVec bytes = Concat({GzipMember(Filler(before, 'q')), cut, Bytes("zzzz")});
      std::vector<Probe> probes;
      for (const Candidate& c : Candidates(bytes)) {
        for (int64_t end = Size(bytes); end > Size(bytes) - 30; --end) probes.push_back({c.offset, end, c.type});
      }
      for (int order = 0; order < 3; ++order) {
        if (order == 1) std::reverse(probes.begin(), probes.end());
        if (order == 2) std::shuffle(probes.begin(), probes.end(), rng);
        SCOPED_TRACE("decoded before the cut member: " + std::to_string(before) + ", distance " +
                     std::to_string(distance) + ", order " + std::to_string(order));
        StreamScanMemo memo;
        ExpectSameInOrder(bytes, probes, memo);
      }
    }
  }
}

// Fails every read that touches [badFrom, badTo) of the document.
class FaultySource final : public ByteSource {
 public:
  FaultySource(std::span<const uint8_t> window, int64_t offset, int64_t badFrom, int64_t badTo)
      : in_(window), offset_(offset), badFrom_(badFrom), badTo_(badTo) {}
  int64_t Size() const override { return in_.Size(); }
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) override {
    const int64_t from = offset_ + off;
    const int64_t to = from + std::min<int64_t>(static_cast<int64_t>(p.size()), Size() - off);
    if (to > badFrom_ && from < badTo_) {
      *n = 0;
      return Error::New("bad sector");
    }
    return in_.ReadAt(p, off, n);
  }

 private:
  MemorySource in_;
  int64_t offset_;
  int64_t badFrom_;
  int64_t badTo_;
};

// Each candidate probed through a source whose reads fail at [badFrom,
// badTo) succeeds with the memo exactly when it succeeds on its own, with
// the same sizes; failures may differ in their text (see stream_memo.h).
void ExpectSameSuccess(const ByteVec& bytes, int64_t badFrom, int64_t badTo) {
  StreamScanMemo memo;
  for (const Candidate& c : Candidates(bytes)) {
    const auto window = std::span<const uint8_t>(bytes).subspan(static_cast<size_t>(c.offset));
    FaultySource plainSource(window, c.offset, badFrom, badTo);
    FaultySource sharedSource(window, c.offset, badFrom, badTo);
    const Outcome plain = Of(TryDecompressSource(plainSource, c.type));
    Outcome shared = Of(TryDecompressSource(sharedSource, c.type, {.streams = &memo}, c.offset));
    if (!plain.error.empty() && !shared.error.empty()) shared.error = plain.error;
    EXPECT_EQ(shared, plain) << c.type << " at " << c.offset << ", unreadable " << badFrom << " to " << badTo;
  }
}

TEST(StreamScanMemoTest, ReadErrorsFailAsOnTheirOwn) {
  // Bytes the memo need not read to find where a header ends: an extra
  // field, shared by many headers, and the bytes of a long name.
  const ByteVec extra = Concat({GzipHeader({.extra = ByteVec(200, 'e')}), GzipBody(Text(3))});
  const ByteVec extras = Concat({Repeat({0x1F, 0x8B, 0x08, 0x04}, 300), GzipBody(Text(3))});
  const ByteVec names = Concat({Repeat({0x1F, 0x8B, 0x08, 0x08}, 300), Zeros(1), GzipBody(Text(3))});
  const ByteVec checked = Concat({Repeat({0x1F, 0x8B, 0x08, 0x0A}, 300), Zeros(3)});
  const ByteVec chain = Repeat(GzipMember(Text(2)), 40);
  struct Case {
    const char* name;
    ByteVec bytes;
    int64_t badFrom;
    int64_t badTo;
  };
  const std::vector<Case> cases = {
      {"inside an extra field", extra, 100, 110},
      {"inside shared extra fields", extras, 1100, 1101},
      {"inside names", names, 600, 601},
      {"inside checked names", checked, 1000, 1010},
      {"inside a chain", chain, Size(chain) / 2, Size(chain) / 2 + 1},
      {"at the end of a chain", chain, Size(chain) - 1, Size(chain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameSuccess(c.bytes, c.badFrom, c.badTo);
  }
  std::mt19937_64 rng(31);
  for (int doc = 0; doc < 300; ++doc) {
    const ByteVec bytes = RandomDocument(rng);
    const int64_t badFrom = static_cast<int64_t>(rng() % bytes.size());
    const int64_t badTo = badFrom + 1 + static_cast<int64_t>(rng() % 64);
    SCOPED_TRACE("document " + std::to_string(doc));
    ExpectSameSuccess(bytes, badFrom, badTo);
  }
}

}  // namespace
}  // namespace tarvolen
