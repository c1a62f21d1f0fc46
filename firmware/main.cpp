// Start-up and main loop, and every global of the module. The globals with
// constructors are defined here in one place so that they are built in this
// order: the audio nodes, the cords between them, then the sequence clock.
#include <SD.h>

#include "greetbox.h"
#include "internal.h"

namespace {
constexpr long SERIAL_BAUD = 115200;  // ignored by a USB serial port
}  // namespace

char activeFile[protocol::NAME_BUFFER_SIZE] = "greeting.wav";
char activeDigit = '9';
float greetingVolume = 0.7f;
bool dtmfTrailing = true;
State state = IDLE;
uint8_t dtmfBurst = 0;

AudioPlaySdWav greeting;
AudioSynthWaveformSine dtmfRow;
AudioSynthWaveformSine dtmfCol;
AudioMixer4 mixL;
AudioMixer4 mixR;
AudioOutputUSB usbOut;

AudioConnection patchGreetL(greeting, 0, mixL, 0);
AudioConnection patchGreetR(greeting, 1, mixR, 0);
AudioConnection patchRowL(dtmfRow, 0, mixL, 1);
AudioConnection patchRowR(dtmfRow, 0, mixR, 1);
AudioConnection patchColL(dtmfCol, 0, mixL, 2);
AudioConnection patchColR(dtmfCol, 0, mixR, 2);
AudioConnection patchOutL(mixL, 0, usbOut, 0);
AudioConnection patchOutR(mixR, 0, usbOut, 1);

elapsedMillis stateClock;

void setup() {
  static DMAMEM audio_block_t audioPool[AUDIO_POOL_BLOCKS];
  AudioStream::initialize_memory(audioPool, AUDIO_POOL_BLOCKS);

  // Only the greeting channel stays open; the tones start silent.
  mixL.gain(1, 0.0f);
  mixL.gain(2, 0.0f);
  mixL.gain(3, 0.0f);
  mixR.gain(1, 0.0f);
  mixR.gain(2, 0.0f);
  mixR.gain(3, 0.0f);
  applyGreetingVolume();
  dtmfRow.amplitude(0.0f);
  dtmfCol.amplitude(0.0f);
  applyActiveDigit();

  Serial.begin(SERIAL_BAUD);
  // Without a card the device still starts; greetings then find no file.
  // On a card, an upload that the last power-off cut short is finished or
  // undone before anything else touches the card.
  if (SD.begin(BUILTIN_SDCARD)) recoverUpload();
}

void loop() {
  handleSerial();
  sequencerStep();
}
