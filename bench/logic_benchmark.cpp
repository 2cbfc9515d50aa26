// The pure logic's cost against the size of its input, up to the largest
// inputs the launcher accepts. Google Benchmark fits each to O(N) and
// reports the cost per character.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "argument_tail.h"
#include "launch_layout.h"

namespace {

// The worst case for the tail: a quoted program name that runs on to the
// end, so every character is looked at.
void ExtractArgumentTailQuotedName(benchmark::State& state) {
  const std::u16string commandLine =
      u"\"" + std::u16string(state.range(0), u'q');
  for (auto _ : state) {
    benchmark::DoNotOptimize(ExtractArgumentTail(commandLine.c_str()));
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ExtractArgumentTailQuotedName)
    ->RangeMultiplier(2)
    ->Range(1 << 10, 1 << 15)
    ->Complexity(benchmark::oN);

std::u16string LauncherPath(size_t length) {
  std::u16string path =
      u"C:\\" + std::u16string(length - 15, u'd') + u"\\Quenlow.exe";
  return path;
}

void BuildLaunchLayoutLongPath(benchmark::State& state) {
  const std::u16string path = LauncherPath(state.range(0));
  std::vector<char16_t> buffer(kPathCapacity);
  for (auto _ : state) {
    std::copy(path.begin(), path.end(), buffer.begin());
    buffer[path.size()] = u'\0';
    benchmark::DoNotOptimize(BuildLaunchLayout(
        buffer.data(), static_cast<std::uint32_t>(path.size())));
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BuildLaunchLayoutLongPath)
    ->RangeMultiplier(2)
    ->Range(1 << 10, 1 << 13)
    ->Arg(15999)
    ->Complexity(benchmark::oN);

void BuildRuntimeCommandLineLongTail(benchmark::State& state) {
  const std::u16string path = u"C:\\Program Files\\Quenlow\\Quenlow.exe";
  std::vector<char16_t> buffer(kPathCapacity);
  std::copy(path.begin(), path.end(), buffer.begin());
  const LaunchLayoutResult layout =
      BuildLaunchLayout(buffer.data(), static_cast<std::uint32_t>(path.size()));
  const std::u16string tail(state.range(0), u'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        BuildRuntimeCommandLine(layout.layout, tail.c_str()));
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// 32,640 is near the longest tail that fits beside these paths.
BENCHMARK(BuildRuntimeCommandLineLongTail)
    ->RangeMultiplier(2)
    ->Range(1 << 10, 1 << 14)
    ->Arg(32640)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
