// Helpers shared by the benchmarks: large scratch files.

#ifndef TARVOLEN_BENCH_BENCH_UTIL_H_
#define TARVOLEN_BENCH_BENCH_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tarvolen::bench {

// Directory for benchmark files: $TARVOLEN_BENCH_DIR, else $TMPDIR, else /tmp.
std::string ScratchDir();
// Creates (once) a file of size bytes of pseudo-random data named name in the
// scratch directory and answers its path. The same seed gives the same bytes.
std::string RandomFile(const std::string& name, int64_t size, uint64_t seed = 1);
// Creates (once) a file of size zero bytes with real data blocks, so that
// reading it goes through the page cache like any other file.
std::string ZeroFile(const std::string& name, int64_t size);
// Creates (once) a file of size bytes holding pattern over and over.
std::string PatternFile(const std::string& name, int64_t size, const std::string& pattern);
// Creates a sparse file of the given size (no data blocks).
std::string SparseFile(const std::string& name, int64_t size);
// Runs the program args[0] (looked up in PATH) with the arguments that follow,
// never through a shell, its standard input read from input and its output
// discarded. True when it ran and exited with status 0.
bool RunQuietly(const std::vector<std::string>& args, const std::string& input = "/dev/null");

// A benchmark program's main: registerAll adds the benchmarks, the command
// line picks which run, printSummary prints what they measured side by side.
int RunWithSummary(int argc, char** argv, void (*registerAll)(), void (*printSummary)());

}  // namespace tarvolen::bench

#endif  // TARVOLEN_BENCH_BENCH_UTIL_H_
