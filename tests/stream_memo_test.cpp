// The probes of one scan share what they learn about chains of gzip members,
// bzip2 streams and XZ streams, and about gzip headers whose fields never end:
// checked here against probes that share nothing, probe for probe (sizes and
// error texts) and scan for scan (every match).

#include "editor/stream_memo.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
using testing::GzipMember;
using testing::MemoryDocument;
using testing::Noise;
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

ByteVec Repeat(const ByteVec& unit, size_t n) {
  return Chain(n, [&unit](size_t) { return unit; });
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

// Every candidate probed as the scan probes it (its bytes up to the read
// limit) agrees with and without a memo shared across the candidates, taken
// in document order or, with reversed, backwards. Answers the outcomes.
std::vector<Outcome> ExpectSameProbes(const ByteVec& bytes, bool reversed = false) {
  std::vector<Candidate> candidates = Candidates(bytes);
  if (reversed) std::reverse(candidates.begin(), candidates.end());
  StreamScanMemo memo;
  std::vector<Outcome> outcomes;
  for (const Candidate& c : candidates) {
    const auto length = std::min<int64_t>(static_cast<int64_t>(bytes.size()) - c.offset, compressedReadLimit);
    const auto window = std::span<const uint8_t>(bytes).subspan(static_cast<size_t>(c.offset), static_cast<size_t>(length));
    MemorySource plainSource(window);
    MemorySource sharedSource(window);
    const Outcome plain = Of(TryDecompressSource(plainSource, c.type));
    const Outcome shared = Of(TryDecompressSource(sharedSource, c.type, {.streams = &memo}, c.offset));
    EXPECT_EQ(shared, plain) << c.type << " at " << c.offset;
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

}  // namespace
}  // namespace tarvolen
