// Document engine figures, each beside its baseline measured in the same run:
//   open   OpenDocument of a 64 GiB sparse file against a 1 KiB file
//   read   4 KiB reads at random offsets after scattered one-byte edits,
//          against a plain 4 KiB pread of the same file
//   edit   10,000 one-byte overwrites with their undo snapshots (time, memory)
//   save   a 1 GiB document with one edit in the middle, against `cp`
//
// TARVOLEN_BENCH_SIZE overrides the 1 GiB file size (bytes).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench_util.h"
#include "editor/document.h"

namespace tarvolen::bench {
namespace {

int64_t BigSize() {
  const char* v = std::getenv("TARVOLEN_BENCH_SIZE");
  return v ? std::strtoll(v, nullptr, 10) : (int64_t{1} << 30);
}

const std::string& BigFile() {
  static const std::string path = RandomFile("tarvolen-bench-doc.bin", BigSize());
  return path;
}

void BM_OpenSparse64GiB(benchmark::State& state) {
  std::string path = SparseFile("tarvolen-bench-sparse.bin", int64_t{64} << 30);
  for (auto _ : state) benchmark::DoNotOptimize(OpenDocument(path));
}
BENCHMARK(BM_OpenSparse64GiB);

void BM_OpenBaseline1KiB(benchmark::State& state) {
  std::string path = RandomFile("tarvolen-bench-1k.bin", 1024);
  for (auto _ : state) benchmark::DoNotOptimize(OpenDocument(path));
}
BENCHMARK(BM_OpenBaseline1KiB);

// Random 4 KiB reads after state.range(0) scattered one-byte overwrites.
void BM_ReadAfterEdits(benchmark::State& state) {
  auto doc = OpenDocument(BigFile()).value();
  const int64_t size = doc->Size();
  std::mt19937_64 rng(7);
  uint8_t byte = 0x5a;
  for (int64_t i = 0; i < state.range(0); ++i)
    doc->Replace(static_cast<int64_t>(rng() % static_cast<uint64_t>(size)), 1, {&byte, 1});
  std::vector<uint8_t> buf(4096);
  for (auto _ : state) {
    int64_t n = 0;
    int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size - 4096));
    benchmark::DoNotOptimize(doc->ReadAt(buf, off, &n));
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_ReadAfterEdits)->Arg(0)->Arg(1000)->Arg(10000);

void BM_ReadBaselinePread(benchmark::State& state) {
  UniqueFd fd(::open(BigFile().c_str(), O_RDONLY | O_CLOEXEC));
  const int64_t size = BigSize();
  std::mt19937_64 rng(7);
  std::vector<uint8_t> buf(4096);
  for (auto _ : state) {
    int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size - 4096));
    benchmark::DoNotOptimize(::pread(fd.get(), buf.data(), buf.size(), off));
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_ReadBaselinePread);

// Resident memory now, in MiB.
double ResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Every edit snapshots the whole piece list, so time and memory grow with the
// square of the number of edits; this measures it.
void BM_OneByteOverwritesWithSnapshots(benchmark::State& state) {
  const int64_t edits = state.range(0);
  double growth = 0;
  for (auto _ : state) {
    double before = ResidentMiB();
    auto doc = OpenDocument(BigFile()).value();
    const int64_t size = doc->Size();
    std::mt19937_64 rng(11);
    uint8_t byte = 0xa5;
    for (int64_t i = 0; i < edits; ++i)
      doc->Replace(static_cast<int64_t>(rng() % static_cast<uint64_t>(size)), 1, {&byte, 1});
    state.PauseTiming();
    growth = ResidentMiB() - before;
    while (doc->Undo()) {
    }
    doc.reset();
    state.ResumeTiming();
  }
  state.counters["resident_growth_MiB"] = growth;
  state.counters["edits"] = static_cast<double>(edits);
}
BENCHMARK(BM_OneByteOverwritesWithSnapshots)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SaveWithOneEdit(benchmark::State& state) {
  std::string target = ScratchDir() + "/tarvolen-bench-save.bin";
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = OpenDocument(BigFile()).value();
    uint8_t byte = 0x42;
    doc->Replace(doc->Size() / 2, 1, {&byte, 1});
    state.ResumeTiming();
    Error err = doc->SaveAs(target);
    if (err) state.SkipWithError(err.message().c_str());
  }
  ::unlink(target.c_str());
  state.SetBytesProcessed(state.iterations() * BigSize());
}
BENCHMARK(BM_SaveWithOneEdit)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SaveBaselineCp(benchmark::State& state) {
  std::string target = ScratchDir() + "/tarvolen-bench-cp.bin";
  std::string cmd = "cp '" + BigFile() + "' '" + target + "' && sync '" + target + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  }
  ::unlink(target.c_str());
  state.SetBytesProcessed(state.iterations() * BigSize());
}
BENCHMARK(BM_SaveBaselineCp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tarvolen::bench

BENCHMARK_MAIN();
