// Whole-document passes (entropy profile, runs of identical 16-byte rows) over
// a large file held in the page cache, each next to the time `cat` takes to
// read the same file to /dev/null in the same run (counter "vs_cat": pass time
// over cat time). Also the time of one disassembly of 64 bytes of x86-64 code.
//
// TARVOLEN_ANALYSIS_BENCH_SIZE sets the file size in bytes (default 1 GiB).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"
#include "editor/disasm.h"
#include "editor/document.h"
#include "editor/entropy.h"

extern char** environ;

namespace tarvolen::bench {
namespace {

int64_t FileSize() {
  const char* v = std::getenv("TARVOLEN_ANALYSIS_BENCH_SIZE");
  if (v && *v) return std::strtoll(v, nullptr, 10);
  return int64_t{1} << 30;
}

std::string FileFor(const std::string& kind) {
  const int64_t size = FileSize();
  if (kind == "zeros") return ZeroFile("analysis-bench-zeros", size);
  return RandomFile("analysis-bench-random", size);
}

// Seconds that `cat path > /dev/null` takes; the path goes to cat as an
// argument, never through a shell.
double CatSeconds(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "cat";
  std::vector<char*> argv = {program.data(), const_cast<char*>(path.c_str()), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start cat");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("cat failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of a few cat runs per file, measured once (the first run also
// brings the file into the page cache).
double CatBaseline(const std::string& path) {
  static std::map<std::string, double> cache;
  auto it = cache.find(path);
  if (it != cache.end()) return it->second;
  double best = CatSeconds(path);
  for (int i = 0; i < 3; ++i) best = std::min(best, CatSeconds(path));
  return cache[path] = best;
}

template <typename Pass>
void RunPass(benchmark::State& state, const std::string& kind, Pass pass) {
  const std::string path = FileFor(kind);
  const double cat = CatBaseline(path);
  auto opened = OpenDocument(path);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto doc = opened.value();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pass(doc.get());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double perPass = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * doc->Size());
  state.counters["cat_ms"] = cat * 1000;
  state.counters["vs_cat"] = perPass / cat;
}

void BM_GetFileEntropy(benchmark::State& state, const char* kind) {
  RunPass(state, kind, [](Document* doc) {
    auto r = GetFileEntropy(doc);
    benchmark::DoNotOptimize(r);
  });
}

void BM_FindDuplicateRuns16(benchmark::State& state, const char* kind) {
  RunPass(state, kind, [](Document* doc) {
    auto r = FindDuplicateRuns(doc, 16);
    benchmark::DoNotOptimize(r);
  });
}

BENCHMARK_CAPTURE(BM_GetFileEntropy, random, "random")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_GetFileEntropy, zeros, "zeros")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FindDuplicateRuns16, random, "random")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FindDuplicateRuns16, zeros, "zeros")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The page's default request: 64 bytes at the cursor.
void BM_Disassemble64BytesX86_64(benchmark::State& state) {
  // A function body repeated: prologue, moves, arithmetic, calls, epilogue.
  const std::vector<uint8_t> body = {
      0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20, 0x89, 0x7D, 0xEC, 0x48, 0x89, 0x75, 0xE0,
      0x8B, 0x45, 0xEC, 0x83, 0xC0, 0x01, 0x89, 0x45, 0xFC, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x8B,
      0x45, 0xFC, 0x48, 0x8D, 0x05, 0x10, 0x00, 0x00, 0x00, 0x0F, 0xAF, 0xC2, 0xC9, 0xC3};
  std::vector<uint8_t> code;
  while (code.size() < 4096) code.insert(code.end(), body.begin(), body.end());
  auto doc = NewEmptyDocument();
  doc->Insert(0, code);
  size_t decoded = 0;
  for (auto _ : state) {
    auto r = DisassembleRange(doc.get(), 0, 64, "x86 (64-bit)");
    decoded = r.ok() && r.value() ? r.value()->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["instructions"] = static_cast<double>(decoded);
}
BENCHMARK(BM_Disassemble64BytesX86_64)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvolen::bench

BENCHMARK_MAIN();
