// Signature scan speed: Document::ScanMagic over a file with no signature,
// over random bytes, over a file of many small zlib streams and over a ZIP of
// many entries; with time, bytes read from files (the process's read count),
// peak resident memory and the number of matches. For reference the same kinds
// of files are scanned by Debian's binwalk when it is installed; a summary
// prints both side by side.
//
// Sizes (environment):
//   TARVOLEN_MAGIC_EMPTY_SIZE    bytes of the file with no signature (1 GiB)
//   TARVOLEN_MAGIC_RANDOM_SIZE   bytes of the random file (256 MiB)
//   TARVOLEN_MAGIC_ZLIB_STREAMS  number of zlib streams (10000)
//   TARVOLEN_MAGIC_ZIP_ENTRIES   number of ZIP entries (5000)
//   TARVOLEN_MAGIC_BINWALK_SAMPLE  binwalk is slow: for the two big files it
//                                scans a file of the same kind of this many
//                                bytes (32 MiB); 0 scans the full files.

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "editor/document.h"
#include "editor/magic.h"

namespace tarvolen::bench {
namespace {

int64_t EnvSize(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoll(v, nullptr, 10);
}

// Bytes this process has read through read-like system calls.
int64_t ReadChars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Resets the peak resident size so that the next reading covers one run.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

int64_t PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string EmptyFile(int64_t size) {
  return SparseFile("tarvolen-magic-empty-" + std::to_string(size) + ".bin", size);
}

std::string NoiseFile(int64_t size) {
  return RandomFile("tarvolen-magic-random-" + std::to_string(size) + ".bin", size, 3);
}

std::vector<uint8_t> StreamText(int64_t i) {
  std::string text;
  for (int line = 0; line < 40; ++line) {
    text += "stream " + std::to_string(i) + " line " + std::to_string(line) + " of some compressible text\n";
  }
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string ZlibFile(int64_t streams) {
  const std::string path = ScratchDir() + "/tarvolen-magic-zlib-" + std::to_string(streams) + ".bin";
  if (FileSize(path) > 0) return path;
  std::vector<uint8_t> out;
  const std::vector<uint8_t> gap(64, '.');
  for (int64_t i = 0; i < streams; ++i) {
    const std::vector<uint8_t> text = StreamText(i);
    uLongf len = compressBound(static_cast<uLong>(text.size()));
    std::vector<uint8_t> z(len);
    if (compress2(z.data(), &len, text.data(), static_cast<uLong>(text.size()), 6) != Z_OK) {
      throw std::runtime_error("compress2");
    }
    out.insert(out.end(), z.begin(), z.begin() + static_cast<ptrdiff_t>(len));
    out.insert(out.end(), gap.begin(), gap.end());
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string ZipFile(int64_t entries) {
  const std::string path = ScratchDir() + "/tarvolen-magic-zip-" + std::to_string(entries) + ".zip";
  if (FileSize(path) > 0) return path;
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error("zip_open");
  std::vector<std::vector<uint8_t>> texts;
  texts.reserve(static_cast<size_t>(entries));
  for (int64_t i = 0; i < entries; ++i) {
    texts.push_back(StreamText(i));
    zip_source_t* src = zip_source_buffer(za, texts.back().data(), texts.back().size(), 0);
    const std::string name = "entry-" + std::to_string(i) + ".txt";
    if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      zip_discard(za);
      throw std::runtime_error("zip_file_add");
    }
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    throw std::runtime_error("zip_close");
  }
  return path;
}

struct Figures {
  int64_t bytes = 0;
  double seconds = 0;
};
// What each data set's runs measured, for the closing summary.
std::map<std::string, Figures>& Ours() {
  static std::map<std::string, Figures> m;
  return m;
}
std::map<std::string, Figures>& Theirs() {
  static std::map<std::string, Figures> m;
  return m;
}

// Reads the file once so that every timed run finds it in the page cache,
// the first one included.
void WarmUp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
  }
}

void ScanFile(benchmark::State& state, const std::string& label, const std::string& path) {
  WarmUp(path);
  auto opened = OpenDocument(path);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto doc = opened.value();
  const int64_t size = doc->Size();
  int64_t matches = 0;
  int64_t readBytes = 0;
  int64_t peak = 0;
  double seconds = 0;
  for (auto _ : state) {
    ResetPeak();
    const int64_t before = ReadChars();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = doc->ScanMagic(0, size);
    const auto t1 = std::chrono::steady_clock::now();
    readBytes = ReadChars() - before;
    peak = PeakKiB();
    seconds += std::chrono::duration<double>(t1 - t0).count();
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    matches = r.value() ? static_cast<int64_t>(r.value()->size()) : 0;
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["read_MiB"] = static_cast<double>(readBytes) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["matches"] = static_cast<double>(matches);
  Ours()[label] = Figures{size * state.iterations(), seconds};
}

// binwalk's path from PATH, or "" when it is not installed.
std::string FindBinwalk() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/binwalk";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs binwalk's default signature scan on path, its output discarded.
bool RunBinwalk(const std::string& binwalk, const std::string& path) {
  return RunQuiet({binwalk, "--signature", path});
}

void BinwalkFile(benchmark::State& state, const std::string& label, const std::string& path) {
  const std::string binwalk = FindBinwalk();
  if (binwalk.empty()) {
    state.SkipWithError("binwalk is not installed");
    return;
  }
  const int64_t size = FileSize(path);
  WarmUp(path);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!RunBinwalk(binwalk, path)) {
      state.SkipWithError("binwalk failed");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
  Theirs()[label] = Figures{size * state.iterations(), seconds};
}

int64_t BinwalkSize(int64_t full) {
  const int64_t sample = EnvSize("TARVOLEN_MAGIC_BINWALK_SAMPLE", 32 << 20);
  return sample <= 0 ? full : std::min(full, sample);
}

void RegisterAll() {
  const int64_t emptySize = EnvSize("TARVOLEN_MAGIC_EMPTY_SIZE", int64_t{1} << 30);
  const int64_t randomSize = EnvSize("TARVOLEN_MAGIC_RANDOM_SIZE", int64_t{256} << 20);
  const int64_t streams = EnvSize("TARVOLEN_MAGIC_ZLIB_STREAMS", 10000);
  const int64_t entries = EnvSize("TARVOLEN_MAGIC_ZIP_ENTRIES", 5000);

  struct Set {
    std::string label;
    std::function<std::string()> ours;
    std::function<std::string()> theirs;
  };
  const std::vector<Set> sets = {
      {"no_signature", [=] { return EmptyFile(emptySize); }, [=] { return EmptyFile(BinwalkSize(emptySize)); }},
      {"random", [=] { return NoiseFile(randomSize); }, [=] { return NoiseFile(BinwalkSize(randomSize)); }},
      {"zlib_streams", [=] { return ZlibFile(streams); }, [=] { return ZlibFile(streams); }},
      {"zip_entries", [=] { return ZipFile(entries); }, [=] { return ZipFile(entries); }},
  };
  for (const auto& set : sets) {
    benchmark::RegisterBenchmark(("ScanMagic/" + set.label).c_str(),
                                 [set](benchmark::State& st) { ScanFile(st, set.label, set.ours()); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark(("binwalk/" + set.label).c_str(),
                                 [set](benchmark::State& st) { BinwalkFile(st, set.label, set.theirs()); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
}

void PrintSummary() {
  std::printf("\n%-14s %14s %14s %10s\n", "data set", "ScanMagic MB/s", "binwalk MB/s", "ratio");
  for (const auto& [label, ours] : Ours()) {
    const double ourRate = ours.seconds > 0 ? static_cast<double>(ours.bytes) / ours.seconds / 1e6 : 0;
    auto it = Theirs().find(label);
    if (it == Theirs().end() || it->second.seconds <= 0) {
      std::printf("%-14s %14.1f %14s %10s\n", label.c_str(), ourRate, "-", "-");
      continue;
    }
    const double theirRate = static_cast<double>(it->second.bytes) / it->second.seconds / 1e6;
    std::printf("%-14s %14.1f %14.1f %9.1fx\n", label.c_str(), ourRate, theirRate, ourRate / theirRate);
  }
}

}  // namespace
}  // namespace tarvolen::bench

int main(int argc, char** argv) {
  tarvolen::bench::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarvolen::bench::PrintSummary();
  return 0;
}
