// The audio graph engine: blocks of 128 samples at 44100 Hz, processed once
// per block period by a low-priority interrupt, node by node in the order the
// nodes were constructed.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define AUDIO_BLOCK_SAMPLES 128
#define AUDIO_SAMPLE_RATE_EXACT 44100.0f
#define AUDIO_SAMPLE_RATE AUDIO_SAMPLE_RATE_EXACT

typedef struct audio_block_struct {
  uint8_t ref_count;
  uint8_t reserved1;
  uint16_t memory_pool_index;
  int16_t data[AUDIO_BLOCK_SAMPLES];
} audio_block_t;

class AudioConnection;

class AudioStream {
 public:
  AudioStream(unsigned char ninput, audio_block_t** iqueue);
  // Hands the library its pool of blocks and starts the update timer.
  static void initialize_memory(audio_block_t* data, unsigned int num);
  // Blocks of the pool in use now.
  static uint16_t memory_used;
  // The body of the audio interrupt: runs every connected node once, in
  // construction order. The board's update timer calls it.
  static void update_all();

 protected:
  static audio_block_t* allocate();
  static void release(audio_block_t* block);
  void transmit(audio_block_t* block, unsigned char index = 0);
  audio_block_t* receiveReadOnly(unsigned int index = 0);
  audio_block_t* receiveWritable(unsigned int index = 0);
  // Runs once per block period, in the audio interrupt, while connected.
  virtual void update() = 0;

 private:
  friend class AudioConnection;
  bool active;
  unsigned char num_inputs;
  AudioConnection* destination_list;
  audio_block_t** inputQueue;
  AudioStream* next_update;
};

// A patch cord from an output of one node to an input of another; connected
// when constructed, for good.
class AudioConnection {
 public:
  AudioConnection(AudioStream& source, unsigned char sourceOutput,
                  AudioStream& destination, unsigned char destinationInput);

 private:
  friend class AudioStream;
  AudioStream* dst;
  unsigned char src_index;
  unsigned char dest_index;
  AudioConnection* next_dest;
};
