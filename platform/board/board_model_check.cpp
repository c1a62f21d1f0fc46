// What of the board model the board's own platform fixes, checked against
// the platform's headers when the board's image is built: the audio
// library's block and rate. The rest of the model (the serial port's and
// the card's timings) is the real board's behaviour, which only a board on
// the bench can show.
#include <Arduino.h>
#include <AudioStream.h>

#include "board_model.h"

static_assert(AUDIO_BLOCK_SAMPLES == board_model::BLOCK_FRAMES,
              "the audio library's block is the board model's");
static_assert(AUDIO_SAMPLE_RATE_EXACT == board_model::SAMPLE_RATE,
              "the audio library's rate is the board model's");
