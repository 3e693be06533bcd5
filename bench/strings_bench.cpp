// The strings scan against GNU strings, and the first dictionary loading.
//
// The scanned file is half random bytes and half concatenated system binaries
// (1 GiB; TARVOLEN_STRINGS_BENCH_BYTES overrides the size). Ours filters every
// candidate run through the English-text filter; `strings -a -n 4` prints every
// run. Both write to /dev/null, in the same run, over the same cached file.
// The dictionary is kept under a scratch home directory, not the user's.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/cli_strings.h"
#include "bench_util.h"
#include "editor/document.h"
#include "editor/english.h"
#include "editor/strings.h"

extern char** environ;

namespace tarvolen::bench {
namespace {

int64_t BenchBytes() {
  const char* v = std::getenv("TARVOLEN_STRINGS_BENCH_BYTES");
  if (v && *v) return std::max<int64_t>(std::atoll(v), 1 << 20);
  return int64_t{1} << 30;
}

// Appends regular files of the system's binary directories to fd until want
// bytes are written, going round again if they hold less.
bool AppendBinaries(int fd, int64_t want) {
  const char* dirs[] = {"/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/sbin"};
  std::vector<char> buf(1 << 20);
  int64_t written = 0;
  for (int round = 0; round < 64 && written < want; ++round) {
    int64_t before = written;
    for (const char* dir : dirs) {
      DIR* d = opendir(dir);
      if (!d) continue;
      while (dirent* e = readdir(d)) {
        if (written >= want) break;
        std::string path = std::string(dir) + "/" + e->d_name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) continue;
        ssize_t r;
        while (written < want && (r = ::read(in, buf.data(), buf.size())) > 0) {
          size_t n = static_cast<size_t>(std::min<int64_t>(r, want - written));
          if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
            ::close(in);
            closedir(d);
            return false;
          }
          written += static_cast<int64_t>(n);
        }
        ::close(in);
      }
      closedir(d);
    }
    if (written == before) return false;  // nothing readable at all
  }
  return written >= want;
}

const std::string& BenchFile() {
  static const std::string path = [] {
    int64_t size = BenchBytes();
    std::string p = ScratchDir() + "/tarvolen-strings-" + std::to_string(size) + ".bin";
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || st.st_size != size) {
      std::string random = RandomFile("tarvolen-strings-random.tmp", size / 2, 42);
      std::string tmp = p + ".tmp";
      int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int in = ::open(random.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<char> buf(1 << 20);
      ssize_t r;
      bool ok = out >= 0 && in >= 0;
      while (ok && (r = ::read(in, buf.data(), buf.size())) > 0) ok = ::write(out, buf.data(), r) == r;
      ok = ok && AppendBinaries(out, size - size / 2);
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
      ::unlink(random.c_str());
      if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) {
        std::fprintf(stderr, "cannot build %s\n", p.c_str());
        std::exit(1);
      }
    }
    // Read it once so that both contenders start with the file cached.
    std::ifstream warm(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (warm.read(buf.data(), static_cast<std::streamsize>(buf.size())) || warm.gcount() > 0) {
    }
    return p;
  }();
  return path;
}

const std::string& BenchHome() {
  static const std::string home = [] {
    std::string h = ScratchDir() + "/tarvolen-bench-home";
    ::mkdir(h.c_str(), 0755);
    return h;
  }();
  return home;
}

void EnsureDictionary(benchmark::State& state) {
  static const Error err = [] {
    setenv("HOME", BenchHome().c_str(), 1);
    return InitializeDictionary();
  }();
  if (err) state.SkipWithError(err.message().c_str());
}

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

// A first loading of a process: cold unpacks the built-in list into a cache
// that does not exist yet (and flushes it to disk) before reading it; warm
// finds the cache in place. Registered first, so that the resident-memory
// growth of the first loading is measured in a process that has not yet
// freed memory it could reuse.
void DictionaryLoad(benchmark::State& state, bool cold) {
  std::string home = ScratchDir() + "/tarvolen-bench-dict";
  std::string cache = home + "/.tarvolen/words_alpha.txt";
  size_t words = 0, setBytes = 0;
  int64_t rssGrowth = 0;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    if (cold) {
      ::unlink(cache.c_str());
    } else {
      struct stat st;
      if (::stat(cache.c_str(), &st) != 0) {
        WordSet warmup;
        (void)loadDictionary(home.c_str(), embeddedDictionary(), &warmup);
      }
    }
    auto set = std::make_unique<WordSet>();
    int64_t before = ResidentBytes();
    state.ResumeTiming();
    Error err = loadDictionary(home.c_str(), embeddedDictionary(), set.get());
    state.PauseTiming();
    if (err) state.SkipWithError(err.message().c_str());
    if (first) rssGrowth = ResidentBytes() - before;
    first = false;
    words = set->size();
    setBytes = set->MemoryBytes();
    set.reset();
    state.ResumeTiming();
  }
  state.counters["words"] = static_cast<double>(words);
  state.counters["set_MiB"] = static_cast<double>(setBytes) / (1 << 20);
  state.counters["rss_growth_MiB"] = static_cast<double>(rssGrowth) / (1 << 20);
}
void BM_DictionaryLoadCold(benchmark::State& state) { DictionaryLoad(state, true); }
void BM_DictionaryLoadWarm(benchmark::State& state) { DictionaryLoad(state, false); }
BENCHMARK(BM_DictionaryLoadCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DictionaryLoadWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command-line strings mode, streaming the file in 4 KiB reads.
void BM_TarvolenStringsMode(benchmark::State& state) {
  EnsureDictionary(state);
  const std::string& path = BenchFile();
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    if (runCLIStrings(path, devnull, STDERR_FILENO) != 0) state.SkipWithError("strings mode failed");
  }
  ::close(devnull);
  state.SetBytesProcessed(state.iterations() * BenchBytes());
}
BENCHMARK(BM_TarvolenStringsMode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// GNU strings over the same file, as a child process writing to /dev/null.
void BM_GnuStrings(benchmark::State& state) {
  const std::string& path = BenchFile();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"strings", "-a", "-n", "4", path.c_str(), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "strings", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      state.SkipWithError("GNU strings not found (Debian package binutils)");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("GNU strings failed");
  }
  state.SetBytesProcessed(state.iterations() * BenchBytes());
}
BENCHMARK(BM_GnuStrings)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The document scan of the whole file, in bounded pieces, collecting results.
void BM_DocumentScanStrings(benchmark::State& state) {
  EnsureDictionary(state);
  auto doc = Document::Open(BenchFile());
  if (!doc.ok()) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    auto r = doc.value()->ScanStrings(0, BenchBytes());
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    found = r.ok() && r.value() ? r.value()->size() : 0;
  }
  state.counters["strings"] = static_cast<double>(found);
  state.SetBytesProcessed(state.iterations() * BenchBytes());
}
BENCHMARK(BM_DocumentScanStrings)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvolen::bench

BENCHMARK_MAIN();
