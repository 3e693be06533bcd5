/*
 * Builds the scratch files the benchmarks read and runs the outside programs they are compared
 * against. RandomFile, ZeroFile and PatternFile stat the path first and keep a file already of the
 * asked size, so later runs skip the writing. SparseFile recreates its file on every call. Every
 * writer closes the descriptor before throwing on a short write. RunQuietly and RunWithSummary
 * serve programs that time other tools and print a summary once all benchmarks have run.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tarvolen::bench {

std::string ScratchDir() {
  // TARVOLEN_BENCH_DIR wins over TMPDIR; a variable that is unset or empty falls through to the
  // next choice.
  for (const char* var : {"TARVOLEN_BENCH_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "/tmp";
}

namespace {

// Writes size bytes to path, fill supplying each block of up to 1 MiB.
template <typename Fill>
void WriteBlocks(const std::string& path, int64_t size, Fill fill) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // 1 << 17 words of 8 bytes make 1 MiB; fill runs before every write, and the last write takes
  // only what is left, e.g. 1.5 MiB is written as 1 MiB, then 512 KiB.
  std::vector<uint64_t> block(1 << 17);
  for (int64_t left = size; left > 0;) {
    fill(block);
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8)));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    left -= static_cast<int64_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string RandomFile(const std::string& name, int64_t size, uint64_t seed) {
  std::string path = ScratchDir() + "/" + name;
  struct stat st;
  // Only the size is compared, so a same-sized file written with another seed is kept as it is.
  if (::stat(path.c_str(), &st) == 0 && st.st_size == size) return path;
  std::mt19937_64 rng(seed);
  WriteBlocks(path, size, [&rng](std::vector<uint64_t>& block) {
    for (auto& w : block) w = rng();
  });
  return path;
}

std::string ZeroFile(const std::string& name, int64_t size) {
  std::string path = ScratchDir() + "/" + name;
  struct stat st;
  // The block count turns away a sparse file of the same size, which holds no data blocks, and
  // rewrites it with real zeros.
  if (::stat(path.c_str(), &st) == 0 && st.st_size == size && st.st_blocks * 512 >= size) return path;
  WriteBlocks(path, size, [](std::vector<uint64_t>&) {});  // the block starts zeroed
  return path;
}

std::string PatternFile(const std::string& name, int64_t size, const std::string& pattern) {
  std::string path = ScratchDir() + "/" + name;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size == size) return path;
  // A whole number of patterns a write, so the pattern runs on across writes.
  std::string block;
  while (block.size() < (size_t{1} << 20)) block += pattern;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  for (int64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    left -= static_cast<int64_t>(n);
  }
  ::close(fd);
  return path;
}

std::string SparseFile(const std::string& name, int64_t size) {
  std::string path = ScratchDir() + "/" + name;
  // O_TRUNC drops any old data before ftruncate sets the size, leaving a file without data blocks.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  bool sized = ::ftruncate(fd, size) == 0;
  ::close(fd);
  if (!sized) throw std::runtime_error("cannot size " + path);
  return path;
}

bool RunQuietly(const std::vector<std::string>& args, const std::string& input) {
  if (args.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // If input cannot be opened, either the spawn fails or the child does not exit with 0; both end
  // in false.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The copy gives writable char pointers for argv without touching the caller's strings.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int RunWithSummary(int argc, char** argv, void (*registerAll)(), void (*printSummary)()) {
  // Registration comes first, so RunSpecifiedBenchmarks can choose among these benchmarks by the
  // command line.
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The summary runs after Shutdown, from the figures the benchmarks stored while they ran.
  printSummary();
  return 0;
}

}  // namespace tarvolen::bench
