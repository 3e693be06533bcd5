// Byte search over a large document whose file sits in the page cache, beside
// a plain memmem loop over the same bytes held in memory.
//
// The file holds TARVOLEN_BENCH_SIZE bytes (default 1 GiB) of pseudo-random
// data; the patterns occur nowhere in it, so every search covers the whole
// content. Run with --benchmark_filter to pick cases.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"
#include "editor/document.h"

namespace tarvolen::bench {
namespace {

int64_t BenchSize() {
  const char* v = std::getenv("TARVOLEN_BENCH_SIZE");
  if (v && *v) {
    long long n = std::atoll(v);
    if (n > 0) return n;
  }
  return int64_t{1} << 30;
}

// The document, the same bytes in memory, and one absent pattern per length.
struct Corpus {
  std::shared_ptr<Document> doc;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> pattern4;
  std::vector<uint8_t> pattern16;
};

bool Occurs(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& p) {
  return ::memmem(hay.data(), hay.size(), p.data(), p.size()) != nullptr;
}

std::vector<uint8_t> AbsentPattern(const std::vector<uint8_t>& hay, size_t length, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::vector<uint8_t> p(length);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    if (!Occurs(hay, p)) return p;
  }
  throw std::runtime_error("no absent pattern found");
}

const Corpus& GetCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    const int64_t size = BenchSize();
    std::string path = RandomFile("tarvolen-search-bench-" + std::to_string(size), size, 42);
    // Reading the whole file also brings it into the page cache.
    c.bytes.resize(static_cast<size_t>(size));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t n = 0;
    Error err = fd < 0 ? Error::FromErrno(errno) : PreadFull(fd, c.bytes, 0, &n);
    if (fd >= 0) ::close(fd);
    if (err || n != size) throw std::runtime_error("cannot read " + path);
    auto doc = OpenDocument(path);
    if (!doc.ok()) throw std::runtime_error(doc.error().message());
    c.doc = doc.value();
    c.pattern4 = AbsentPattern(c.bytes, 4, 4);
    c.pattern16 = AbsentPattern(c.bytes, 16, 16);
    return c;
  }();
  return corpus;
}

const std::vector<uint8_t>& Pattern(const Corpus& c, int64_t length) {
  return length == 4 ? c.pattern4 : c.pattern16;
}

// Every hit with memmem, restarting one byte after each: the in-memory floor.
void BM_MemmemLoop(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  const auto& p = Pattern(c, state.range(0));
  for (auto _ : state) {
    const uint8_t* at = c.bytes.data();
    const uint8_t* end = at + c.bytes.size();
    int64_t hits = 0;
    while (static_cast<size_t>(end - at) >= p.size()) {
      const void* hit = ::memmem(at, static_cast<size_t>(end - at), p.data(), p.size());
      if (!hit) break;
      ++hits;
      at = static_cast<const uint8_t*>(hit) + 1;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.bytes.size()));
}

void BM_SearchAll(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  const auto& p = Pattern(c, state.range(0));
  for (auto _ : state) {
    auto hits = c.doc->SearchAll(p, 0);
    if (!hits.empty()) state.SkipWithError("pattern found");
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.bytes.size()));
}

void BM_SearchForward(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  const auto& p = Pattern(c, state.range(0));
  for (auto _ : state) {
    int64_t at = c.doc->Search(p, 0, true);
    if (at != -1) state.SkipWithError("pattern found");
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.bytes.size()));
}

void BM_SearchBackward(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  const auto& p = Pattern(c, state.range(0));
  for (auto _ : state) {
    int64_t at = c.doc->Search(p, INT64_MAX, false);
    if (at != -1) state.SkipWithError("pattern found");
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.bytes.size()));
}

// The in-memory baseline first, then the document searches.
BENCHMARK(BM_MemmemLoop)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAll)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchForward)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchBackward)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvolen::bench

BENCHMARK_MAIN();
