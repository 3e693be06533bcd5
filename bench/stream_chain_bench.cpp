// Signature scan over chains of compressed streams and over crafted gzip
// headers, each timed side by side with a reference in the same run:
//   - empty gzip members back to back, against `gzip -t` on the same file;
//   - empty XZ streams back to back, against `xz -t`;
//   - empty bzip2 streams back to back, against `bzip2 -t`;
//   - a repeated gzip header whose name field never ends, against a scan of
//     random bytes of the same size.
// Every candidate of a chain is a stream whose members run on to the file's
// end, and every candidate of the repeated header reads a name field that
// never ends: the scan's cost there is what these figures show.
//
// Crafted files, each against a scan of random bytes of its own size, at two
// or three sizes so that the growth shows:
//   - gzip headers "1F 8B 08 08" repeated, then one zero byte: every name ends
//     at that byte (gzip_far_name), and the same with a header checksum
//     (gzip_far_name_hcrc);
//   - gzip headers with a name and a comment, "1F 8B 08 18" repeated, one zero
//     byte and a comment that never ends (gzip_name_comment);
//   - a gzip member holding eight nested stored members, repeated
//     (gzip_nested);
//   - empty gzip members before a member whose name runs past the read limit
//     (gzip_past_limit), and empty XZ streams before zero padding that does
//     (xz_past_limit) or before a stream of empty blocks that does
//     (xz_blocks_past_limit);
//   - 30 and 60 MiB of empty gzip members (gzip_tiny_members): the chain
//     they make runs past every candidate's input.
//   - XZ streams asking for a 64 MiB dictionary, each holding a bzip2
//     signature (xz_large_dictionaries);
//   - gzip members that each begin inside another's data and end inside
//     the next one's (gzip_overlapping).
//
// Sizes (environment):
//   TARVOLEN_CHAIN_GZIP_MEMBERS   gzip members (50000, 1 MB)
//   TARVOLEN_CHAIN_XZ_STREAMS     XZ streams (32768, 1 MiB)
//   TARVOLEN_CHAIN_BZIP2_STREAMS  bzip2 streams (50000, 700 kB)
//   TARVOLEN_GZIP_HEADER_SIZE     bytes of the repeated header and of the
//                                 random file (16 MiB)

#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "compress_fixtures.h"
#include "editor/document.h"
#include "editor/magic.h"

namespace tarvolen::bench {
namespace {

using Bytes = std::vector<uint8_t>;

int64_t EnvCount(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoll(v, nullptr, 10);
}

Bytes EmptyGzipMember() { return testing::GzipMember({}); }

Bytes EmptyXzStream() {
  Bytes out(128);
  size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, nullptr, 0, out.data(), &pos, out.size()) != LZMA_OK) {
    throw std::runtime_error("xz");
  }
  out.resize(pos);
  return out;
}

Bytes EmptyBzip2Stream() {
  char none = 0;
  unsigned int len = 128;
  Bytes out(len);
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len, &none, 0, 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2");
  }
  out.resize(len);
  return out;
}

// Writes (once) a file of count copies of unit, cut to at most limit bytes.
std::string RepeatFile(const std::string& name, const Bytes& unit, int64_t count, int64_t limit = -1) {
  const std::string path = ScratchDir() + "/" + name;
  int64_t size = static_cast<int64_t>(unit.size()) * count;
  if (limit >= 0 && size > limit) size = limit;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size == size) return path;
  Bytes all;
  all.reserve(static_cast<size_t>(size));
  while (static_cast<int64_t>(all.size()) < size) all.insert(all.end(), unit.begin(), unit.end());
  all.resize(static_cast<size_t>(size));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
  return path;
}

Bytes Repeat(const Bytes& unit, int64_t count) {
  Bytes out;
  out.reserve(unit.size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Writes (once) the bytes that make answers to the scratch file name.
std::string CraftedFile(const std::string& name, const std::function<Bytes()>& make) {
  const std::string path = ScratchDir() + "/" + name;
  const Bytes bytes = make();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size == static_cast<int64_t>(bytes.size())) return path;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
  return path;
}

// size bytes of headers "1F 8B 08 flags" and what follows them.
Bytes FarName(int64_t size, uint8_t flags) {
  Bytes out = Repeat({0x1F, 0x8B, 0x08, flags}, (size - 1) / 4);
  out.push_back(0);
  return out;
}

Bytes NameAndComment(int64_t size) {
  Bytes out = Repeat({0x1F, 0x8B, 0x08, 0x18}, size / 8);
  out.push_back(0);
  out.resize(static_cast<size_t>(size), 'x');
  return out;
}

// A gzip member of stored blocks holding depth - 1 more, the innermost empty.
Bytes Nested(int depth) {
  Bytes m = testing::GzipMember({}, 0);
  for (int i = 1; i < depth; ++i) m = testing::GzipMember(m, 0);
  return m;
}

constexpr int64_t kPastLimit = 52 << 20;

Bytes GzipPastLimit(int64_t candidates) {
  Bytes out = Repeat(EmptyGzipMember(), candidates);
  const Bytes head = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3};
  out.insert(out.end(), head.begin(), head.end());
  out.resize(out.size() + kPastLimit, 'a');
  const Bytes end = {0x00, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};  // the name's end, an empty block, the trailer
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

Bytes XzPastLimit(int64_t candidates) {
  Bytes out = Repeat(EmptyXzStream(), candidates);
  out.resize(out.size() + kPastLimit, 0);
  return out;
}

Bytes XzBlocksPastLimit(int64_t candidates) {
  Bytes out = Repeat(EmptyXzStream(), candidates);
  // An empty block takes sixteen bytes: the blocks alone run past the limit.
  const Bytes blocks = testing::XzEmptyBlocks(kPastLimit / 16);
  out.insert(out.end(), blocks.begin(), blocks.end());
  return out;
}

// XZ streams whose blocks ask for a 64 MiB dictionary, each holding a bzip2
// signature: a bzip2 probe comes between every two XZ candidates.
Bytes XzLargeDictionaries(int64_t streams) {
  const Bytes unit = testing::XzStoredStream(testing::Concat({testing::Noise(40, 5), {'B', 'Z', 'h', '9'},
                                                              testing::Noise(40, 6)}),
                                             64 << 20);
  return Repeat(unit, streams);
}

struct Figures {
  double seconds = 0;  // per run
  int64_t matches = 0;
};
// What each run measured, by data set and by who ran it, for the summary.
std::map<std::string, std::map<std::string, Figures>>& Results() {
  static std::map<std::string, std::map<std::string, Figures>> m;
  return m;
}

// The crafted data sets in the order they were registered.
std::vector<std::string>& Crafts() {
  static std::vector<std::string> v;
  return v;
}

void ScanFile(benchmark::State& state, const std::string& label, const std::string& path) {
  auto opened = OpenDocument(path);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto doc = opened.value();
  int64_t matches = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = doc->ScanMagic(0, doc->Size());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    matches = r.value() ? static_cast<int64_t>(r.value()->size()) : 0;
  }
  state.SetBytesProcessed(state.iterations() * doc->Size());
  state.counters["matches"] = static_cast<double>(matches);
  Results()[label]["ScanMagic"] = Figures{seconds / static_cast<double>(state.iterations()), matches};
}

// Runs the format's own test on the file; it must pass.
void TestFile(benchmark::State& state, const std::string& label, const std::string& tool, const std::string& path) {
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!RunQuietly({tool, "-t", path})) {
      state.SkipWithError((tool + " -t failed").c_str());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Results()[label][tool + " -t"] = Figures{seconds / static_cast<double>(state.iterations()), 0};
}

void Register(const std::string& name, std::function<void(benchmark::State&)> run) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(run))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(0.5);
}

void RegisterAll() {
  const int64_t gzipMembers = EnvCount("TARVOLEN_CHAIN_GZIP_MEMBERS", 50000);
  const int64_t xzStreams = EnvCount("TARVOLEN_CHAIN_XZ_STREAMS", 32768);
  const int64_t bzip2Streams = EnvCount("TARVOLEN_CHAIN_BZIP2_STREAMS", 50000);
  const int64_t headerSize = EnvCount("TARVOLEN_GZIP_HEADER_SIZE", 16 << 20);

  struct Chain {
    std::string label;
    std::string tool;
    std::function<Bytes()> unit;
    int64_t count;
  };
  const std::vector<Chain> chains = {
      {"gzip_chain", "gzip", EmptyGzipMember, gzipMembers},
      {"xz_chain", "xz", EmptyXzStream, xzStreams},
      {"bzip2_chain", "bzip2", EmptyBzip2Stream, bzip2Streams},
  };
  for (const auto& c : chains) {
    auto path = [c] { return RepeatFile("tarvolen-chain-" + c.label + "-" + std::to_string(c.count), c.unit(), c.count); };
    Register("ScanMagic/" + c.label, [c, path](benchmark::State& st) { ScanFile(st, c.label, path()); });
    Register(c.tool + "_test/" + c.label, [c, path](benchmark::State& st) { TestFile(st, c.label, c.tool, path()); });
  }
  auto headers = [headerSize] {
    return RepeatFile("tarvolen-gzip-headers-" + std::to_string(headerSize), Bytes{0x1F, 0x8B, 0x08},
                      headerSize / 3 + 1, headerSize);
  };
  auto random = [headerSize] { return RandomFile("tarvolen-chain-random-" + std::to_string(headerSize), headerSize, 5); };
  Register("ScanMagic/gzip_headers", [headers](benchmark::State& st) { ScanFile(st, "gzip_headers", headers()); });
  Register("ScanMagic/random", [random](benchmark::State& st) { ScanFile(st, "random", random()); });

  // Each crafted file, then random bytes of its size right after it, so that
  // the two meet the same machine load.
  struct Crafted {
    std::string label;
    std::function<Bytes()> make;
  };
  const std::vector<Crafted> crafted = {
      {"gzip_far_name_1MiB", [] { return FarName(1 << 20, 0x08); }},
      {"gzip_far_name_2MiB", [] { return FarName(2 << 20, 0x08); }},
      {"gzip_far_name_hcrc_1MiB", [] { return FarName(1 << 20, 0x0A); }},
      {"gzip_far_name_hcrc_2MiB", [] { return FarName(2 << 20, 0x0A); }},
      {"gzip_name_comment_1MiB", [] { return NameAndComment(1 << 20); }},
      {"gzip_name_comment_2MiB", [] { return NameAndComment(2 << 20); }},
      {"gzip_nested_2000", [] { return Repeat(Nested(9), 2000); }},
      {"gzip_nested_4000", [] { return Repeat(Nested(9), 4000); }},
      {"gzip_nested_8000", [] { return Repeat(Nested(9), 8000); }},
      {"gzip_past_limit_100", [] { return GzipPastLimit(100); }},
      {"gzip_past_limit_400", [] { return GzipPastLimit(400); }},
      {"xz_past_limit_100", [] { return XzPastLimit(100); }},
      {"xz_past_limit_400", [] { return XzPastLimit(400); }},
      {"xz_blocks_past_limit_50", [] { return XzBlocksPastLimit(50); }},
      {"xz_blocks_past_limit_100", [] { return XzBlocksPastLimit(100); }},
      {"xz_blocks_past_limit_400", [] { return XzBlocksPastLimit(400); }},
      {"gzip_tiny_members_30MiB", [] { return Repeat(EmptyGzipMember(), (30 << 20) / 20); }},
      {"gzip_tiny_members_60MiB", [] { return Repeat(EmptyGzipMember(), (60 << 20) / 20); }},
      {"xz_large_dictionaries_4000", [] { return XzLargeDictionaries(4000); }},
      {"xz_large_dictionaries_8000", [] { return XzLargeDictionaries(8000); }},
      {"gzip_overlapping_8000", [] { return testing::OverlappingMembers(8000); }},
      {"gzip_overlapping_16000", [] { return testing::OverlappingMembers(16000); }},
  };
  for (const Crafted& c : crafted) {
    // Made when a benchmark of the pair first runs, and only then: a filter
    // that picks other benchmarks builds none of them.
    const auto path = [c, made = std::make_shared<std::string>()] {
      if (made->empty()) *made = CraftedFile("tarvolen-crafted-" + c.label, c.make);
      return *made;
    };
    Register("ScanMagic/" + c.label, [c, path](benchmark::State& s) { ScanFile(s, c.label, path()); });
    const std::string yardstick = c.label + "_random";
    Register("ScanMagic/" + yardstick, [yardstick, path](benchmark::State& s) {
      struct stat st;
      if (::stat(path().c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path());
      const int64_t size = st.st_size;
      ScanFile(s, yardstick, RandomFile("tarvolen-crafted-random-" + std::to_string(size), size, 11));
    });
    Crafts().push_back(c.label);
  }
}

void PrintSummary() {
  std::printf("\n%-26s %12s %-26s %12s %9s\n", "data set", "ScanMagic s", "reference", "reference s", "ratio");
  auto row = [](const std::string& label, const std::string& refLabel, const std::string& ref) {
    auto& ours = Results()[label];
    auto& theirs = Results()[refLabel];
    if (!ours.count("ScanMagic") || !theirs.count(ref)) return;
    const double a = ours["ScanMagic"].seconds;
    const double b = theirs[ref].seconds;
    std::printf("%-26s %12.4f %-26s %12.4f %8.1fx\n", label.c_str(), a, (ref == "ScanMagic" ? refLabel : ref).c_str(),
                b, b > 0 ? a / b : 0.0);
  };
  row("gzip_chain", "gzip_chain", "gzip -t");
  row("xz_chain", "xz_chain", "xz -t");
  row("bzip2_chain", "bzip2_chain", "bzip2 -t");
  row("gzip_headers", "random", "ScanMagic");
  for (const std::string& label : Crafts()) row(label, label + "_random", "ScanMagic");
  // Growth: each crafted set against the one before it with the same name.
  std::printf("\n%-26s %-26s %9s\n", "data set", "against", "time x");
  std::string previous;
  for (const std::string& label : Crafts()) {
    const std::string family = label.substr(0, label.rfind('_'));
    if (!previous.empty() && previous.substr(0, previous.rfind('_')) == family && Results()[label].count("ScanMagic") &&
        Results()[previous].count("ScanMagic") && Results()[previous]["ScanMagic"].seconds > 0) {
      std::printf("%-26s %-26s %8.2fx\n", label.c_str(), previous.c_str(),
                  Results()[label]["ScanMagic"].seconds / Results()[previous]["ScanMagic"].seconds);
    }
    previous = label;
  }
}

}  // namespace
}  // namespace tarvolen::bench

int main(int argc, char** argv) {
  return tarvolen::bench::RunWithSummary(argc, argv, tarvolen::bench::RegisterAll, tarvolen::bench::PrintSummary);
}
