// The audio library's engine: nodes join the update list in construction
// order, cords connect them for good, and from the moment the block pool is
// handed over the board's update timer processes the graph once per
// 128-sample block. Blocks come from the pool the program hands over; a
// block goes back when its last holder releases it.
#include <string.h>

#include "AudioStream.h"
#include "audio_port.h"

namespace {

// The largest pool the library keeps track of.
constexpr unsigned kMaxPool = 256;

struct Engine {
  AudioStream* first = nullptr;
  AudioStream* last = nullptr;
  audio_block_t* pool = nullptr;
  unsigned poolSize = 0;
  bool inUse[kMaxPool] = {};
  bool started = false;
};

Engine engine;

}  // namespace

uint16_t AudioStream::memory_used = 0;

void audio_library::reset() {
  engine = Engine{};
  AudioStream::memory_used = 0;
}

AudioStream::AudioStream(unsigned char ninput, audio_block_t** iqueue)
    : active(false),
      num_inputs(ninput),
      destination_list(nullptr),
      inputQueue(iqueue),
      next_update(nullptr) {
  for (unsigned i = 0; i < ninput; ++i) iqueue[i] = nullptr;
  if (engine.last)
    engine.last->next_update = this;
  else
    engine.first = this;
  engine.last = this;
}

void AudioStream::initialize_memory(audio_block_t* data, unsigned int num) {
  if (engine.started) return;
  if (num > kMaxPool) num = kMaxPool;
  engine.pool = data;
  engine.poolSize = num;
  for (unsigned i = 0; i < num; ++i) {
    data[i].ref_count = 0;
    data[i].memory_pool_index = static_cast<uint16_t>(i);
    engine.inUse[i] = false;
  }
  memory_used = 0;
  engine.started = true;
  audio_port::startUpdates();
}

void AudioStream::update_all() {
  for (AudioStream* p = engine.first; p; p = p->next_update)
    if (p->active) p->update();
}

audio_block_t* AudioStream::allocate() {
  for (unsigned i = 0; i < engine.poolSize; ++i) {
    if (!engine.inUse[i]) {
      engine.inUse[i] = true;
      engine.pool[i].ref_count = 1;
      ++memory_used;
      return &engine.pool[i];
    }
  }
  return nullptr;
}

void AudioStream::release(audio_block_t* block) {
  if (!block) return;
  if (block->ref_count > 1) {
    --block->ref_count;
    return;
  }
  block->ref_count = 0;
  unsigned i = block->memory_pool_index;
  if (i < engine.poolSize && engine.inUse[i]) {
    engine.inUse[i] = false;
    --memory_used;
  }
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
    if (copy) memcpy(copy->data, b->data, sizeof(b->data));
    release(b);
    b = copy;
  }
  return b;
}

AudioConnection::AudioConnection(AudioStream& source,
                                 unsigned char sourceOutput,
                                 AudioStream& destination,
                                 unsigned char destinationInput)
    : dst(&destination),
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
