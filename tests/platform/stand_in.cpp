#include "stand_in.h"

#include <algorithm>

namespace platformtest {

namespace {
DMAMEM audio_block_t pool[board_model::POOL_BLOCKS];
std::function<void()> pending;
}  // namespace

sim::Program StandIn::program() {
  return {[] {
            if (staticInit) staticInit();
          },
          [] {
            if (setup) setup();
          },
          [] {
            if (loop) loop();
            if (pending) {
              auto fn = std::move(pending);
              pending = nullptr;
              fn();
            }
          }};
}

void StandIn::clear() {
  staticInit = setup = loop = nullptr;
  pending = nullptr;
}

void startAudio() {
  AudioStream::initialize_memory(pool, board_model::POOL_BLOCKS);
}

void startAudioAndCard() {
  startAudio();
  SD.begin(BUILTIN_SDCARD);
}

void BoardTest::TearDown() {
  board.reset();
  StandIn::clear();
}

sim::Board& BoardTest::powerUp(sim::BoardConfig cfg, bool card) {
  board.reset();
  if (card && cfg.cardDir.empty()) cfg.cardDir = dir.path();
  if (!card) cfg.cardDir.clear();
  board = std::make_unique<sim::Board>(StandIn::program(), cfg);
  return *board;
}

void BoardTest::inLoop(const std::function<void()>& fn) {
  bool ran = false;
  pending = [&] {
    fn();
    ran = true;
  };
  board->runPasses(1);
  pending = nullptr;
  ASSERT_TRUE(ran) << "the board halted before the pass ran";
}

void FeedNode::push(const std::vector<int16_t>& samples) {
  for (size_t i = 0; i < samples.size(); i += AUDIO_BLOCK_SAMPLES) {
    std::array<int16_t, AUDIO_BLOCK_SAMPLES> b{};
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(i),
                std::min<size_t>(AUDIO_BLOCK_SAMPLES, samples.size() - i),
                b.begin());
    blocks_.push_back(b);
  }
}

void FeedNode::update() {
  ++updates;
  if (blocks_.empty()) return;
  audio_block_t* block = allocate();
  if (!block) return;
  std::copy(blocks_.front().begin(), blocks_.front().end(), block->data);
  blocks_.pop_front();
  transmit(block);
  release(block);
}

void ProbeNode::update() {
  ++updates;
  at.push_back(micros());
  audio_block_t* block = receiveReadOnly(0);
  if (!block) {
    if (keep_) got.emplace_back();
    return;
  }
  ++blocks;
  Block copy;
  std::copy(block->data, block->data + AUDIO_BLOCK_SAMPLES, copy.begin());
  release(block);
  for (int16_t s : copy) {
    min = std::min(min, s);
    max = std::max(max, s);
  }
  if (keep_) got.emplace_back(copy);
}

std::vector<int16_t> ProbeNode::samples() const {
  std::vector<int16_t> out;
  for (const auto& b : got)
    if (b) out.insert(out.end(), b->begin(), b->end());
  return out;
}

}  // namespace platformtest
