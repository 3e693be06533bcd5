// Peak memory of the large answers, all the way to the line the bridge sends:
// each case runs one tarvolen-bridge process that opens a document and
// answers one call, and reads the process's peak resident size (wait4's
// ru_maxrss) beside the size of the answer's line.
//
//   DisassembleRange   MiB of 0x90 on "x86 (64-bit)" (one instruction a byte);
//                      1 MiB is the most one call decodes
//   ScanMagicSignature MiB of "MZ" (one match every two bytes)
//   ScanStrings        MiB of "this\n" (one string every five bytes)
//   ReadRange          MiB of a sparse file, read whole
//
// Counters: peak_MiB, answer_MiB, and peak_over_answer (the goal for the
// lists: at most 2 x answer + 64 MiB) or, for ReadRange, peak_over_range
// (the goal: at most 5). The argument is the size in MiB; the 1 MiB cases
// serve to measure another build (scale up to compare): TARVOLEN_BRIDGE
// names the bridge to run, by default the one built with this program.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"

extern char** environ;

namespace tarvolen::bench {
namespace {

struct Run {
  int64_t peakBytes = 0;
  int64_t answerBytes = 0;
  std::string answerStart;
};

std::string BridgePath() {
  const char* v = std::getenv("TARVOLEN_BRIDGE");
  return v && *v ? v : TARVOLEN_BRIDGE_PATH;
}

// Runs the bridge on the two request lines and measures the second answer.
Run RunBridge(const std::string& path, const nlohmann::json& call) {
  std::string input = nlohmann::json{{"method", "OpenFileAtPath"}, {"args", {path}}}.dump() + "\n" +
                      call.dump() + "\n";
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // A home of its own: the settings and the dictionary go there.
  std::string home = ScratchDir() + "/tarvolen-answer-bench-home";
  ::mkdir(home.c_str(), 0755);
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = BridgePath();
  std::vector<char*> argv = {program.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("cannot write to the bridge");
  }
  ::close(in[1]);

  Run run;
  int line = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ++line;
      } else if (line == 1) {
        if (run.answerStart.size() < 80) run.answerStart.push_back(buf[i]);
        ++run.answerBytes;
      }
    }
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the bridge failed");
  run.peakBytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;
  return run;
}

void Report(benchmark::State& state, const Run& run, int64_t rangeBytes) {
  constexpr double kMiB = 1 << 20;
  state.counters["peak_MiB"] = static_cast<double>(run.peakBytes) / kMiB;
  state.counters["answer_MiB"] = static_cast<double>(run.answerBytes) / kMiB;
  if (rangeBytes > 0) {
    state.counters["peak_over_range"] = static_cast<double>(run.peakBytes) / static_cast<double>(rangeBytes);
  } else {
    state.counters["peak_over_answer"] = static_cast<double>(run.peakBytes) / static_cast<double>(run.answerBytes);
  }
  state.SetLabel(run.answerStart.substr(0, 40));
}

void MeasureList(benchmark::State& state, const std::string& name, const std::string& pattern,
                 const std::string& method, nlohmann::json extra) {
  const int64_t size = state.range(0) << 20;
  std::string path = PatternFile(name + "-" + std::to_string(state.range(0)), size, pattern);
  nlohmann::json args = {0, size};
  for (auto& a : extra) args.push_back(a);
  Run run;
  for (auto _ : state) run = RunBridge(path, {{"method", method}, {"args", args}});
  Report(state, run, 0);
}

void BM_DisassembleNops(benchmark::State& state) {
  MeasureList(state, "answer-bench-nops", "\x90", "DisassembleRange", {"x86 (64-bit)"});
}
void BM_ScanMagicMZ(benchmark::State& state) {
  MeasureList(state, "answer-bench-mz", "MZ", "ScanMagicSignature", nlohmann::json::array());
}
void BM_ScanStringsWords(benchmark::State& state) {
  MeasureList(state, "answer-bench-this", "this\n", "ScanStrings", nlohmann::json::array());
}

void BM_ReadRange(benchmark::State& state) {
  const int64_t size = state.range(0) << 20;
  std::string path = SparseFile("answer-bench-sparse", size);
  Run run;
  for (auto _ : state) run = RunBridge(path, {{"method", "ReadRange"}, {"args", {0, size}}});
  Report(state, run, size);
}

BENCHMARK(BM_DisassembleNops)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanMagicMZ)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanStringsWords)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRange)->Arg(1)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvolen::bench

BENCHMARK_MAIN();
