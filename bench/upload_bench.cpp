// What an upload costs the simulated board per received byte: the wall time
// from the moment the "W" reaches the board until the reply leaves it (the
// firmware's handler, and the board's serial port and card under it), beside
// copying the same bytes chunk by chunk in the same run. Virtual time plays
// no part. Prints the medians and their ratio at the end.
//
//   build-*/bench/upload_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "firmware_image.h"
#include "harness.h"
#include "upload_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall clock at the first byte that reaches the board and at the reply.
class Stopwatch : public sim::Observer {
 public:
  void onSerialIn(const uint8_t*, size_t, sim::Micros) override {
    if (!started_) {
      started_ = true;
      start_ = Clock::now();
    }
  }
  void onReply(uint8_t b, sim::Micros) override {
    end_ = Clock::now();
    reply_ = b;
  }
  double seconds() const {
    return std::chrono::duration<double>(end_ - start_).count();
  }
  uint8_t reply() const { return reply_; }

 private:
  bool started_ = false;
  Clock::time_point start_, end_;
  uint8_t reply_ = 0;
};

void BM_Upload(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> data = uploadBytes(n);
  const std::string command = harness::cmdW("bench.bin", data);
  harness::TempDir card;
  for (auto _ : state) {
    sim::BoardConfig cfg;
    cfg.cardDir = card.path();
    cfg.captureStream = false;
    sim::Board board(sim::firmwareProgram(), cfg);
    board.configure(sim::ms(100));
    board.openPort(sim::ms(150));
    board.runUntil(sim::ms(400));
    Stopwatch watch;
    board.addObserver(&watch);
    board.send(command);
    board.runUntil([&] { return !board.replies().empty(); },
                   board.now() + sim::ms(60000));
    if (watch.reply() != 'D') {
      state.SkipWithError("the upload was not answered with D");
      break;
    }
    state.SetIterationTime(watch.seconds());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The same bytes, 512 at a time, through a chunk buffer into a destination.
void BM_CopyBaseline(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> data = uploadBytes(n);
  std::vector<uint8_t> out(n);
  uint8_t chunk[512];
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (size_t at = 0; at < n; at += sizeof(chunk)) {
      size_t take = std::min(sizeof(chunk), n - at);
      std::memcpy(chunk, data.data() + at, take);
      benchmark::ClobberMemory();
      std::memcpy(out.data() + at, chunk, take);
    }
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

constexpr int64_t kBytes = 1 << 20;
BENCHMARK(BM_Upload)->Arg(kBytes)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_CopyBaseline)
    ->Arg(kBytes)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Keeps the medians and prints the cost per byte and the ratio at the end.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        seconds_[r.run_name.function_name] =
            r.GetAdjustedRealTime() /
            benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto up = seconds_.find("BM_Upload"),
         copy = seconds_.find("BM_CopyBaseline");
    if (up == seconds_.end() || copy == seconds_.end()) return;
    double upNs = up->second * 1e9 / kBytes,
           copyNs = copy->second * 1e9 / kBytes;
    std::printf(
        "\nmedian per received byte: upload %.2f ns, copy %.4f ns, ratio "
        "%.0f\n",
        upNs, copyNs, upNs / copyNs);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=9";
  bool given = false;
  for (int i = 1; i < argc; ++i)
    given |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!given) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
