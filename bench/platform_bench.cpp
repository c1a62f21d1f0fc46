// Cost of the simulated board: one audio update of the device's graph
// (player on a stereo 16-bit file, two sines sounding, two mixers, USB
// output) beside copying the same samples, and how fast virtual time runs
// while a greeting plays.
//
//   build/bench/platform_bench --benchmark_repetitions=5
//   (add --benchmark_report_aggregates_only=true for medians alone)
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "Arduino.h"
#include "Audio.h"
#include "SD.h"
#include "board.h"
#include "harness.h"

namespace {

DMAMEM audio_block_t pool[board_model::POOL_BLOCKS];
std::function<void()> loopBody;

sim::Program standIn() {
  return {nullptr,
          [] {
            AudioStream::initialize_memory(pool, board_model::POOL_BLOCKS);
            SD.begin(BUILTIN_SDCARD);
          },
          [] {
            if (loopBody) loopBody();
          }};
}

// The device's graph, built the way its firmware builds it: player, row and
// column oscillators, a mixer per side, USB output; construction order is
// update order.
struct DeviceGraph {
  AudioPlaySdWav greeting;
  AudioSynthWaveformSine row, col;
  AudioMixer4 mixL, mixR;
  AudioOutputUSB usb;
  AudioConnection c1{greeting, 0, mixL, 0}, c2{greeting, 1, mixR, 0},
      c3{row, 0, mixL, 1}, c4{row, 0, mixR, 1}, c5{col, 0, mixL, 2},
      c6{col, 0, mixR, 2}, c7{mixL, 0, usb, 0}, c8{mixR, 0, usb, 1};
  DeviceGraph() {
    for (AudioMixer4* m : {&mixL, &mixR}) {
      m->gain(0, 0.7f);
      m->gain(1, 1.0f);
      m->gain(2, 1.0f);
      m->gain(3, 0.0f);
    }
    row.frequency(852);
    col.frequency(1477);
    row.amplitude(0.5f);
    col.amplitude(0.5f);
  }
};

// A stereo 16-bit 44100 Hz greeting of `seconds` on a card folder.
std::vector<uint8_t> greetingBytes(size_t seconds) {
  harness::WavSpec w;
  w.channels = 2;
  w.data = harness::pcm16(harness::rampSamples(2 * 44100 * seconds, 1));
  return harness::makeWav(w);
}

struct Rig {
  explicit Rig(bool capture) {
    card.write("greeting.wav", greetingBytes(30));
    sim::BoardConfig cfg;
    cfg.cardDir = card.path();
    cfg.captureStream = capture;
    board = std::make_unique<sim::Board>(standIn(), cfg);
    graph = std::make_unique<DeviceGraph>();
    loopBody = [this] {
      if (!graph->greeting.isPlaying()) graph->greeting.play("greeting.wav");
    };
    board->runUntil(sim::ms(400));
  }
  ~Rig() {
    loopBody = nullptr;
    board.reset();
  }
  harness::TempDir card;
  std::unique_ptr<sim::Board> board;
  std::unique_ptr<DeviceGraph> graph;
};

// One pass of the audio interrupt over the whole graph, called directly.
void BM_AudioUpdateOfTheDeviceGraph(benchmark::State& state) {
  Rig rig(false);
  AudioPlaySdWav& player = rig.graph->greeting;
  if (!player.isPlaying()) state.SkipWithError("the greeting does not play");
  for (auto _ : state) {
    AudioStream::update_all();
    if (rig.board->playerFiles() == 0) {  // the file ran out: again
      state.PauseTiming();
      player.play("greeting.wav");
      AudioStream::update_all();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ns per block");
}
BENCHMARK(BM_AudioUpdateOfTheDeviceGraph);

// Baseline: the same samples copied from the file's bytes to the stereo
// stream, one block at a time, with nothing computed.
void BM_CopyTheSameSamples(benchmark::State& state) {
  const std::vector<uint8_t> file = greetingBytes(30);
  const size_t dataAt = 44, blockBytes = 128 * 4;
  const size_t blocks = (file.size() - dataAt) / blockBytes;
  std::array<int16_t, 128> left{}, right{};
  std::vector<std::array<int16_t, 2>> stream(16384);
  size_t b = 0, at = 0;
  for (auto _ : state) {
    const uint8_t* p = file.data() + dataAt + (b++ % blocks) * blockBytes;
    for (int i = 0; i < 128; ++i) {
      std::memcpy(&left[i], p + 4 * i, 2);
      std::memcpy(&right[i], p + 4 * i + 2, 2);
    }
    for (int i = 0; i < 128; ++i)
      stream[(at + i) % stream.size()] = {left[i], right[i]};
    at += 128;
    benchmark::DoNotOptimize(stream.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ns per block");
}
BENCHMARK(BM_CopyTheSameSamples);

// Virtual time with a greeting playing: the whole board (driver, clock, USB
// packets, audio, card) running one device second per iteration. The rate
// counter is device seconds per wall second.
void BM_VirtualTimeWithAGreetingPlaying(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  for (auto _ : state) rig.board->runFor(sim::ms(1000));
  if (rig.board->halted()) state.SkipWithError("the board halted");
  state.counters["device_s_per_wall_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VirtualTimeWithAGreetingPlaying)
    ->ArgName("capture")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
