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
// Creates a sparse file of the given size (no data blocks).
std::string SparseFile(const std::string& name, int64_t size);
// Runs the program argv[0] (looked up in PATH) with the arguments, never
// through a shell, its standard streams on the null device, and waits for it.
// True when it ran and exited with status 0.
bool RunQuiet(const std::vector<std::string>& argv);

}  // namespace tarvolen::bench

#endif  // TARVOLEN_BENCH_BENCH_UTIL_H_
