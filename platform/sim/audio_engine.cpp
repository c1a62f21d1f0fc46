// The audio library's engine: nodes join the update list in construction
// order, cords connect them for good, and an update timer processes the
// graph once per 128-sample block at 44100 Hz from the moment the block pool
// is handed over. A block made at its due time reaches the stream
// audioDelayFrames later (the output's queue of one block).
#include <cstring>

#include "Audio.h"
#include "AudioStream.h"
#include "audio_access.h"
#include "machine.h"

namespace sim {

void AudioEngine::add(AudioStream* node) {
  if (last_)
    AudioEngineAccess::link(last_, node);
  else
    first_ = node;
  last_ = node;
}

void AudioEngine::addSine(AudioSynthWaveformSine* s) { sines_.push_back(s); }

void AudioEngine::initializeMemory(audio_block_t* pool, unsigned num) {
  if (started_) return;
  if (num > kMaxPool) num = kMaxPool;
  pool_ = pool;
  poolSize_ = num;
  for (unsigned i = 0; i < num; ++i) {
    pool[i].ref_count = 0;
    pool[i].memory_pool_index = static_cast<uint16_t>(i);
  }
  inUse_.fill(false);
  used_ = usedMax_ = 0;
  started_ = true;
  // Frame of the stream at this moment, rounded up: the first block starts
  // there.
  frame0_ = (m_.kernel.now() * 441 + 9999) / 10000;
  block_ = 0;
  due_ = dueOf(0);
  m_.kernel.wake();
}

Micros AudioEngine::dueOf(uint64_t block) const {
  uint64_t frame = frame0_ + block * AUDIO_BLOCK_SAMPLES;
  return (frame * 10000 + 440) / 441;
}

audio_block_t* AudioEngine::allocate() {
  for (unsigned i = 0; i < poolSize_; ++i) {
    if (!inUse_[i]) {
      inUse_[i] = true;
      pool_[i].ref_count = 1;
      if (++used_ > usedMax_) usedMax_ = used_;
      return &pool_[i];
    }
  }
  return nullptr;
}

void AudioEngine::release(audio_block_t* b) {
  if (!b) return;
  if (b->ref_count > 1) {
    --b->ref_count;
    return;
  }
  b->ref_count = 0;
  unsigned i = b->memory_pool_index;
  if (i < poolSize_ && inUse_[i]) {
    inUse_[i] = false;
    --used_;
  }
}

void AudioEngine::fire(Micros) {
  uint64_t block = block_++;
  due_ = dueOf(block_);
  if (m_.kernel.audioMasked()) {
    // One pending flag, as an interrupt controller has: a second period that
    // passes while held off is lost.
    pending_ = true;
    pendingBlock_ = block;
    return;
  }
  update(block);
}

void AudioEngine::runPending() {
  if (!pending_ || m_.kernel.audioMasked()) return;
  pending_ = false;
  update(pendingBlock_);
}

void AudioEngine::update(uint64_t block) {
  blockFrame_ = frame0_ + block * AUDIO_BLOCK_SAMPLES;
  ++updates_;
  AudioEngineAccess::updateAll(first_);
}

void AudioEngine::settleTones() {
  if (!tonesDirty_) return;
  tonesDirty_ = false;
  bool on = false;
  float row = 0, col = 0;
  int sounding = 0;
  for (AudioSynthWaveformSine* s : sines_) {
    float f;
    if (AudioNodeAccess::sounding(*s, f)) {
      on = true;
      if (sounding == 0)
        row = f;
      else if (sounding == 1)
        col = f;
      ++sounding;
    }
  }
  if (on == tonesOn_ && (!on || (row == toneRow_ && col == toneCol_))) return;
  tonesOn_ = on;
  toneRow_ = row;
  toneCol_ = col;
  Micros t = m_.kernel.now();
  m_.notify([&](Observer& o) { o.onTones(on, row, col, t); });
}

}  // namespace sim

// ---- The library's engine classes. ----

AudioStream::AudioStream(unsigned char ninput, audio_block_t** iqueue)
    : active(false),
      num_inputs(ninput),
      destination_list(nullptr),
      inputQueue(iqueue),
      next_update(nullptr) {
  for (unsigned i = 0; i < ninput; ++i) iqueue[i] = nullptr;
  sim::machine().audio.add(this);
}

void AudioStream::initialize_memory(audio_block_t* data, unsigned int num) {
  sim::machine().audio.initializeMemory(data, num);
}

uint16_t AudioStream::memory_used() { return sim::machine().audio.used(); }
uint16_t AudioStream::memory_used_max() {
  return sim::machine().audio.usedMax();
}

audio_block_t* AudioStream::allocate() {
  return sim::machine().audio.allocate();
}

void AudioStream::release(audio_block_t* block) {
  sim::machine().audio.release(block);
}

void AudioStream::transmit(audio_block_t* block, unsigned char index) {
  for (AudioConnection* c = destination_list; c; c = c->next_dest) {
    if (c->src_index != index) continue;
    if (c->dst->inputQueue[c->dest_index] == nullptr) {
      c->dst->inputQueue[c->dest_index] = block;
      ++block->ref_count;
    }
  }
}

audio_block_t* AudioStream::receiveReadOnly(unsigned int index) {
  if (index >= num_inputs) return nullptr;
  audio_block_t* b = inputQueue[index];
  inputQueue[index] = nullptr;
  return b;
}

audio_block_t* AudioStream::receiveWritable(unsigned int index) {
  audio_block_t* b = receiveReadOnly(index);
  if (b && b->ref_count > 1) {
    audio_block_t* copy = allocate();
    if (copy) std::memcpy(copy->data, b->data, sizeof(b->data));
    release(b);
    b = copy;
  }
  return b;
}

AudioConnection::AudioConnection(AudioStream& source,
                                 unsigned char sourceOutput,
                                 AudioStream& destination,
                                 unsigned char destinationInput)
    : src(&source),
      dst(&destination),
      src_index(sourceOutput),
      dest_index(destinationInput),
      next_dest(nullptr) {
  if (destinationInput >= destination.num_inputs) return;
  AudioConnection** p = &source.destination_list;
  while (*p) p = &(*p)->next_dest;
  *p = this;
  source.active = true;
  destination.active = true;
}

void AudioNoInterrupts() { sim::machine().kernel.setAudioMasked(true); }

void AudioInterrupts() { sim::machine().kernel.setAudioMasked(false); }
