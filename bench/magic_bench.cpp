// Signature scan speed: Document::ScanMagic over a file with no signature,
// over random bytes, over a file of many small zlib streams and over a ZIP of
// many entries; with time, bytes read from files (the process's read count),
// peak resident memory and the number of matches.
//
// ZIP costs: a real archive of shared libraries made with `zip -1` at
// benchmark time in a temporary directory, scanned and tested with `unzip -t`
// side by side; and a file of a repeated local header signature "PK\x03\x04"
// against random bytes of the same size.
//
// Sizes (environment):
//   TARVOLEN_MAGIC_EMPTY_SIZE    bytes of the file with no signature (1 GiB)
//   TARVOLEN_MAGIC_RANDOM_SIZE   bytes of the random file (256 MiB)
//   TARVOLEN_MAGIC_ZLIB_STREAMS  number of zlib streams (10000)
//   TARVOLEN_MAGIC_ZIP_ENTRIES   number of ZIP entries (5000)
//   TARVOLEN_MAGIC_SOLIB_INPUT   bytes of shared libraries put in the archive
//                                (740000000, about 290 MB zipped); 0 skips it
//   TARVOLEN_MAGIC_PK_SIZE       bytes of the repeated "PK\x03\x04" file and
//                                of its random counterpart (16 MiB)
//   TARVOLEN_MAGIC_PK_BEFORE_ZIP_SIZE  bytes of repeated "PK\x03\x04" put
//                                before a small archive (1 MiB)
//
// Local headers in front of end records, at 1 MiB and 2 MiB (the last shape
// also at 4 MiB), each beside a scan of random bytes of the same size: every
// header is a candidate whose archive ends at the same end record, so what
// one candidate learns of that end serves all of them.
//   zip_empty_end     "PK\x03\x04" over and over, then the end record of an
//                     archive without entries
//   zip_nested_end    the same headers, then an archive whose last entry is
//                     another archive, stored: two end records in the tail
//   zip_many_ends     N / 8 headers, then N / 44 empty end records
//   zip_many_refused_ends  the same with end records of one entry whose
//                     directory would begin at the candidate, among headers
//   zip_locator_end   the headers, then the end record of an archive without
//                     entries with a ZIP64 locator in front of it, which
//                     points at the candidate's first byte
//   zip_directory_offsets  the headers, then 2,900 end records of one entry
//                     whose directories lie at 2,900 distinct offsets from
//                     the candidate
//   zip_directory_offsets_among_entries  the same behind directory entry
//                     signatures: "PK\x01\x02PK\x03\x04" over and over, the
//                     offsets chosen so that no directory lands on one
//   zip_entry_directories  "PK\x03\x04PK\x01\x02" over and over, then an end
//                     record of one entry whose directory lies 4 bytes after
//                     the candidate: on a directory entry signature, so that
//                     libzip reads every candidate's directory (seconds a MiB)

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes bytes to name in the scratch directory unless a file of that size is
// there already; answers its path.
std::string BytesFile(const std::string& name, const std::string& bytes) {
  const std::string path = ScratchDir() + "/" + name;
  if (FileSize(path) == static_cast<int64_t>(bytes.size())) return path;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
  return path;
}

// The local header signature "PK\x03\x04" over and over, size bytes.
std::string LocalHeaders(int64_t size) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(size) + 4);
  while (static_cast<int64_t>(bytes.size()) < size) bytes.append("PK\x03\x04", 4);
  bytes.resize(static_cast<size_t>(size));
  return bytes;
}

// size bytes of the local header signature "PK\x03\x04" over and over: every
// fourth byte is a ZIP candidate that finds no end record.
std::string RepeatedLocalHeaderFile(int64_t size) {
  return PatternFile("tarvolen-magic-pk-" + std::to_string(size) + ".bin", size, std::string("PK\x03\x04", 4));
}

// size bytes of repeated local header signatures followed by a small archive
// of five entries: every signature sees the archive's end record.
std::string HeadersBeforeArchiveFile(int64_t size) {
  return BytesFile("tarvolen-magic-pk-zip-" + std::to_string(size) + ".bin",
                   LocalHeaders(size) + ReadWhole(ZipFile(5)));
}

// The end record of an archive without entries.
std::string EmptyEndRecord() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

// An archive of a deflated text followed by a stored archive of three
// entries: its tail holds the inner archive's end record and its own.
std::string NestedArchive() {
  const std::string inner = ReadWhole(ZipFile(3));
  const std::vector<uint8_t> text = StreamText(0);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* za = out ? zip_open_from_source(out, ZIP_TRUNCATE, &error) : nullptr;
  zip_error_fini(&error);
  if (!za) throw std::runtime_error("zip_open_from_source");
  zip_source_keep(out);
  zip_source_t* a = zip_source_buffer(za, text.data(), text.size(), 0);
  zip_source_t* b = zip_source_buffer(za, inner.data(), inner.size(), 0);
  zip_int64_t ia = a ? zip_file_add(za, "a.txt", a, 0) : -1;
  zip_int64_t ib = b ? zip_file_add(za, "inner.zip", b, 0) : -1;
  if (ia < 0 || ib < 0 || zip_set_file_compression(za, static_cast<zip_uint64_t>(ib), ZIP_CM_STORE, 0) != 0 ||
      zip_close(za) != 0) {
    throw std::runtime_error("nested archive");
  }
  std::string bytes;
  zip_stat_t st;
  if (zip_source_stat(out, &st) == 0 && zip_source_open(out) == 0) {
    bytes.resize(st.size);
    if (zip_source_read(out, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size)) bytes.clear();
    zip_source_close(out);
  }
  zip_source_free(out);
  if (bytes.empty()) throw std::runtime_error("nested archive");
  return bytes;
}

// The crafted ZIP shapes of about size bytes.
std::string EmptyEndFile(int64_t size) {
  return BytesFile("tarvolen-magic-zip-empty-end-" + std::to_string(size) + ".bin",
                   LocalHeaders(size - 22) + EmptyEndRecord());
}

std::string NestedEndFile(int64_t size) {
  const std::string archive = NestedArchive();
  return BytesFile("tarvolen-magic-zip-nested-end-" + std::to_string(size) + ".bin",
                   LocalHeaders(size - static_cast<int64_t>(archive.size())) + archive);
}

std::string ManyEndsFile(int64_t size, const std::string& name, const std::string& record) {
  std::string bytes = LocalHeaders(size / 8 * 4);
  for (int64_t i = 0; i < size / 44; ++i) bytes += record;
  return BytesFile("tarvolen-magic-zip-" + name + "-" + std::to_string(size) + ".bin", bytes);
}

std::string ManyEmptyEndsFile(int64_t size) { return ManyEndsFile(size, "many-ends", EmptyEndRecord()); }

std::string LocatorEndFile(int64_t size) {
  const std::string locator = std::string("PK\x06\x07", 4) + std::string(16, '\0');
  return BytesFile("tarvolen-magic-zip-locator-end-" + std::to_string(size) + ".bin",
                   LocalHeaders(size - 42) + locator + EmptyEndRecord());
}

// The end record of one entry whose 46 directory bytes lie at offset.
std::string OneEntryRecord(uint32_t offset) {
  std::string record = std::string("PK\x05\x06", 4) + std::string("\0\0\0\0\1\0\1\0\x2e\0\0\0", 12);
  for (int i = 0; i < 4; ++i) record += static_cast<char>(offset >> (8 * i));
  return record + std::string(2, '\0');
}

std::string ManyRefusedEndsFile(int64_t size) { return ManyEndsFile(size, "many-refused-ends", OneEntryRecord(0)); }

// unit over and over, then 2,900 records of one entry whose directories lie
// at the offsets first, first + step, first + 2 step, ...
std::string DirectoryOffsets(int64_t size, const std::string& unit, uint32_t first, uint32_t step) {
  constexpr int kRecords = 2900;
  std::string bytes;
  const int64_t head = size - int64_t{kRecords} * 22;
  while (static_cast<int64_t>(bytes.size()) < head) bytes += unit;
  bytes.resize(static_cast<size_t>(head));
  for (uint32_t i = 0; i < kRecords; ++i) bytes += OneEntryRecord(first + i * step);
  return bytes;
}

std::string DirectoryOffsetsFile(int64_t size) {
  return BytesFile("tarvolen-magic-zip-directory-offsets-" + std::to_string(size) + ".bin",
                   DirectoryOffsets(size, std::string("PK\x03\x04", 4), 0, 1));
}

// Candidates lie 4 bytes past a multiple of 8, directory entry signatures at
// multiples of 8, and the directories 1 byte past one.
std::string DirectoryOffsetsAmongEntriesFile(int64_t size) {
  return BytesFile("tarvolen-magic-zip-directory-offsets-among-entries-" + std::to_string(size) + ".bin",
                   DirectoryOffsets(size, std::string("PK\x01\x02PK\x03\x04", 8), 1, 8));
}

std::string EntryDirectoriesFile(int64_t size) {
  std::string bytes;
  while (static_cast<int64_t>(bytes.size()) < size - 22) bytes.append("PK\x03\x04PK\x01\x02", 8);
  bytes.resize(static_cast<size_t>(size - 22));
  return BytesFile("tarvolen-magic-zip-entry-directories-" + std::to_string(size) + ".bin", bytes + OneEntryRecord(4));
}

// A `zip -1` archive of the shared libraries under /usr/lib/x86_64-linux-gnu,
// taken in name order until their sizes add up to the input asked for. It is
// made on first use in a new temporary directory, removed when the program
// ends; path() is empty when zip failed.
class SolibArchive {
 public:
  static SolibArchive& Get(int64_t inputBytes) {
    static SolibArchive archive(inputBytes);
    return archive;
  }
  ~SolibArchive() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }
  int64_t files() const { return files_; }
  int64_t input() const { return input_; }

 private:
  explicit SolibArchive(int64_t inputBytes) {
    namespace fs = std::filesystem;
    std::vector<fs::path> libs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/lib/x86_64-linux-gnu",
                                                    fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && name.find(".so") != std::string::npos) {
        libs.push_back(it->path());
      }
    }
    std::sort(libs.begin(), libs.end());
    std::string pattern = ScratchDir() + "/tarvolen-magic-solib-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    const std::string list = dir_ + "/files.txt";
    std::ofstream out(list);
    for (const fs::path& lib : libs) {
      if (input_ >= inputBytes) break;
      out << lib.string() << "\n";
      input_ += static_cast<int64_t>(fs::file_size(lib, ec));
      ++files_;
    }
    out.close();
    const std::string archive = dir_ + "/solib.zip";
    if (RunQuietly({"zip", "-1", "-q", archive, "-@"}, list)) path_ = archive;
  }

  std::string dir_;
  std::string path_;
  int64_t files_ = 0;
  int64_t input_ = 0;
};

struct ZipShape {
  const char* name;
  std::string (*make)(int64_t size);
  std::vector<int> mib;  // sizes benchmarked
};

const std::vector<ZipShape>& ZipShapes() {
  static const std::vector<ZipShape> shapes = {
      {"zip_empty_end", EmptyEndFile, {1, 2}},
      {"zip_nested_end", NestedEndFile, {1, 2}},
      {"zip_many_ends", ManyEmptyEndsFile, {1, 2, 4}},
      {"zip_many_refused_ends", ManyRefusedEndsFile, {1, 2}},
      {"zip_locator_end", LocatorEndFile, {1, 2}},
      {"zip_directory_offsets", DirectoryOffsetsFile, {1, 2}},
      {"zip_directory_offsets_among_entries", DirectoryOffsetsAmongEntriesFile, {1, 2}},
      {"zip_entry_directories", EntryDirectoriesFile, {1, 2}},
  };
  return shapes;
}

std::string ShapeLabel(const std::string& name, int mib) { return name + "_" + std::to_string(mib) + "MiB"; }

struct Figures {
  int64_t bytes = 0;
  double seconds = 0;
  int64_t runs = 1;
};
// What each data set's runs measured, for the closing summary.
std::map<std::string, Figures>& Ours() {
  static std::map<std::string, Figures> m;
  return m;
}
// Outside tools run on the same file as our scan, by data set: the tool's
// command and its figures.
std::map<std::string, std::pair<std::string, Figures>>& References() {
  static std::map<std::string, std::pair<std::string, Figures>> m;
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
  Ours()[label] = Figures{size * state.iterations(), seconds, state.iterations()};
}

// Runs an outside tool on the data set's file (args, the file path last).
void ToolFile(benchmark::State& state, const std::string& label, std::vector<std::string> args,
              const std::string& path) {
  if (path.empty()) {
    state.SkipWithError("no file");
    return;
  }
  const std::string command = args[0] + (args.size() > 1 ? " " + args[1] : "");
  args.push_back(path);
  const int64_t size = FileSize(path);
  WarmUp(path);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!RunQuietly(args)) {
      state.SkipWithError((command + " failed").c_str());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
  References()[label] = {command, Figures{size * state.iterations(), seconds, state.iterations()}};
}

void RegisterAll() {
  const int64_t emptySize = EnvSize("TARVOLEN_MAGIC_EMPTY_SIZE", int64_t{1} << 30);
  const int64_t randomSize = EnvSize("TARVOLEN_MAGIC_RANDOM_SIZE", int64_t{256} << 20);
  const int64_t streams = EnvSize("TARVOLEN_MAGIC_ZLIB_STREAMS", 10000);
  const int64_t entries = EnvSize("TARVOLEN_MAGIC_ZIP_ENTRIES", 5000);

  struct Set {
    std::string label;
    std::function<std::string()> file;
  };
  const std::vector<Set> sets = {
      {"no_signature", [=] { return EmptyFile(emptySize); }},
      {"random", [=] { return NoiseFile(randomSize); }},
      {"zlib_streams", [=] { return ZlibFile(streams); }},
      {"zip_entries", [=] { return ZipFile(entries); }},
  };
  for (const auto& set : sets) {
    benchmark::RegisterBenchmark(("ScanMagic/" + set.label).c_str(),
                                 [set](benchmark::State& st) { ScanFile(st, set.label, set.file()); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
  }

  const int64_t solibInput = EnvSize("TARVOLEN_MAGIC_SOLIB_INPUT", 740000000);
  const int64_t pkSize = EnvSize("TARVOLEN_MAGIC_PK_SIZE", int64_t{16} << 20);
  const auto scan = [](const std::string& label, std::function<std::string()> file) {
    benchmark::RegisterBenchmark(("ScanMagic/" + label).c_str(),
                                 [label, file](benchmark::State& st) {
                                   const std::string path = file();
                                   if (path.empty()) {
                                     st.SkipWithError("no file");
                                     return;
                                   }
                                   ScanFile(st, label, path);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
  };
  if (solibInput > 0) {
    const auto archive = [=] {
      SolibArchive& a = SolibArchive::Get(solibInput);
      if (!a.path().empty()) {
        std::printf("shared-library archive: %lld files, %.1f MB in, %.1f MB zipped\n",
                    static_cast<long long>(a.files()), static_cast<double>(a.input()) / 1e6,
                    static_cast<double>(FileSize(a.path())) / 1e6);
      }
      return a.path();
    };
    scan("solib_zip", archive);
    benchmark::RegisterBenchmark("unzip_t/solib_zip",
                                 [archive](benchmark::State& st) {
                                   ToolFile(st, "solib_zip", {"unzip", "-tqq"}, archive());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  scan("pk_repeat", [=] { return RepeatedLocalHeaderFile(pkSize); });
  scan("pk_random", [=] { return NoiseFile(pkSize); });
  const int64_t pkBeforeSize = EnvSize("TARVOLEN_MAGIC_PK_BEFORE_ZIP_SIZE", int64_t{1} << 20);
  scan("pk_before_zip", [=] { return HeadersBeforeArchiveFile(pkBeforeSize); });

  for (const auto& shape : ZipShapes()) {
    for (int mib : shape.mib) {
      const int64_t size = int64_t{mib} << 20;
      const auto make = shape.make;
      scan(ShapeLabel(shape.name, mib), [=] { return make(size); });
    }
  }
  for (int mib : {1, 2, 4}) scan(ShapeLabel("random", mib), [=] { return NoiseFile(int64_t{mib} << 20); });
}

void PrintSummary() {
  std::printf("\n%-42s %14s\n", "data set", "ScanMagic MB/s");
  for (const auto& [label, ours] : Ours()) {
    const double ourRate = ours.seconds > 0 ? static_cast<double>(ours.bytes) / ours.seconds / 1e6 : 0;
    std::printf("%-42s %14.1f\n", label.c_str(), ourRate);
  }

  std::printf("\n%-14s %14s %-14s %10s\n", "data set", "ScanMagic s", "reference", "s");
  for (const auto& [label, ref] : References()) {
    auto it = Ours().find(label);
    if (it == Ours().end()) continue;
    std::printf("%-14s %14.3f %-14s %10.3f\n", label.c_str(), it->second.seconds / static_cast<double>(it->second.runs),
                ref.first.c_str(), ref.second.seconds / static_cast<double>(ref.second.runs));
  }
  const auto repeated = Ours().find("pk_repeat");
  const auto random = Ours().find("pk_random");
  if (repeated != Ours().end() && random != Ours().end() && random->second.seconds > 0) {
    // Per byte, as the two ran different numbers of iterations.
    const double ratio = (repeated->second.seconds / static_cast<double>(repeated->second.bytes)) /
                         (random->second.seconds / static_cast<double>(random->second.bytes));
    std::printf("repeated \"PK\\x03\\x04\" / random bytes of the same size: %.1fx\n", ratio);
  }

  // Each crafted shape against random bytes of its size, and against itself
  // at half the size.
  const auto secondsOf = [](const std::string& label) {
    auto it = Ours().find(label);
    return it == Ours().end() ? 0.0 : it->second.seconds / static_cast<double>(it->second.runs);
  };
  bool header = false;
  for (const auto& shape : ZipShapes()) {
    for (int mib : shape.mib) {
      const double t = secondsOf(ShapeLabel(shape.name, mib));
      const double noise = secondsOf(ShapeLabel("random", mib));
      if (t <= 0 || noise <= 0) continue;
      if (!header) {
        std::printf("\n%-42s %12s %12s %10s %10s\n", "crafted ZIP shape", "ScanMagic s", "random s", "x random",
                    "x half");
        header = true;
      }
      const double half = secondsOf(ShapeLabel(shape.name, mib / 2));
      std::printf("%-42s %12.4f %12.4f %10.1f", ShapeLabel(shape.name, mib).c_str(), t, noise, t / noise);
      if (half > 0) {
        std::printf(" %10.2f\n", t / half);
      } else {
        std::printf(" %10s\n", "-");
      }
    }
  }
}

}  // namespace
}  // namespace tarvolen::bench

int main(int argc, char** argv) {
  return tarvolen::bench::RunWithSummary(argc, argv, tarvolen::bench::RegisterAll, tarvolen::bench::PrintSummary);
}
