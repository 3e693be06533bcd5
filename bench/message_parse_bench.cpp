// Parsing of a page or bridge message (ParseMessage, with its depth limit)
// against the JSON library's plain parse of the same text, which builds the
// same value without any limit.
//
//   empty_objects  {"method":"GetStatus","args":[{},{},...]}, 160,000 objects
//   keys           {"method":"GetStatus","args":[{"k0":{},"k1":{},...}]},
//                  60,000 keys in one object, each holding an object
//
// The summary prints each time and ParseMessage's over the plain parse's; the
// goal is at most 2 for both texts.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge.h"
#include "bench_util.h"

namespace tarvolen::bench {
namespace {

std::string EmptyObjects(int count) {
  std::string text = R"({"method":"GetStatus","args":[)";
  for (int i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]}";
}

std::string Keys(int count) {
  std::string text = R"({"method":"GetStatus","args":[{)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":{}";
  }
  return text + "}]}";
}

struct Text {
  const char* label;
  std::string (*make)(int);
  int count;
};

constexpr Text kTexts[] = {
    {"empty_objects", EmptyObjects, 160000},
    {"keys", Keys, 60000},
};

// Seconds per parse, by text and then by parser.
std::map<std::string, std::map<std::string, double>>& Seconds() {
  static std::map<std::string, std::map<std::string, double>> seconds;
  return seconds;
}

template <typename Parse>
void Measure(benchmark::State& state, const Text& t, const char* parser, Parse parse) {
  const std::string text = t.make(t.count);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto value = parse(text);
    if (value.is_discarded()) state.SkipWithError("the text did not parse");
    benchmark::DoNotOptimize(value);
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["text_KiB"] = static_cast<double>(text.size()) / 1024;
  // The last run of each pair is the one the report shows.
  Seconds()[t.label][parser] = spent.count() / static_cast<double>(state.iterations());
}

void RegisterAll() {
  for (const Text& t : kTexts) {
    benchmark::RegisterBenchmark((std::string("ParseMessage/") + t.label).c_str(), [&t](benchmark::State& st) {
      Measure(st, t, "ParseMessage", [](const std::string& text) { return ParseMessage(text).value; });
    })->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("json_parse/") + t.label).c_str(), [&t](benchmark::State& st) {
      Measure(st, t, "json::parse", [](const std::string& text) {
        return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
      });
    })->Unit(benchmark::kMillisecond)->UseRealTime();
  }
}

void PrintSummary() {
  std::printf("\n%-14s %16s %16s %8s\n", "text", "ParseMessage ms", "json::parse ms", "ratio");
  for (const Text& t : kTexts) {
    auto& row = Seconds()[t.label];
    if (!row.contains("ParseMessage") || !row.contains("json::parse")) continue;
    const double ours = row["ParseMessage"], plain = row["json::parse"];
    std::printf("%-14s %16.1f %16.1f %8.2f\n", t.label, ours * 1e3, plain * 1e3, plain > 0 ? ours / plain : 0);
  }
}

}  // namespace
}  // namespace tarvolen::bench

int main(int argc, char** argv) {
  return tarvolen::bench::RunWithSummary(argc, argv, tarvolen::bench::RegisterAll, tarvolen::bench::PrintSummary);
}
