// The platform's symbols for the board build, defined so that the firmware
// links and nothing more: the serial port never has a byte and drops what is
// written, the card never mounts, the clock stands still and the audio nodes
// never process a block. Only the firmware's code in the image is measured;
// these bodies stand for the platform's library, whose size they do not
// claim to have.
#include <Arduino.h>
#include <Audio.h>
#include <AudioStream.h>
#include <SD.h>

// --- Clock and housekeeping.
uint32_t millis() { return 0; }
uint32_t micros() { return 0; }
void delay(uint32_t) {}
void delayMicroseconds(uint32_t) {}
void yield() {}

// --- USB serial port.
usb_serial_class Serial;
void usb_serial_class::begin(long) {}
int usb_serial_class::available() { return 0; }
int usb_serial_class::read() { return -1; }
int usb_serial_class::peek() { return -1; }
size_t usb_serial_class::write(uint8_t) { return 0; }
size_t usb_serial_class::write(const uint8_t*, size_t) { return 0; }
void usb_serial_class::send_now() {}
void usb_serial_class::flush() {}
usb_serial_class::operator bool() { return false; }
uint32_t usb_serial_class::baud() { return 0; }
uint8_t usb_serial_class::dtr() { return 0; }
uint8_t usb_serial_class::rts() { return 0; }

// --- SD card.
SDClass SD;
bool SDClass::begin(uint8_t) { return false; }
File SDClass::open(const char*, uint8_t) { return File(); }
bool SDClass::exists(const char*) { return false; }
bool SDClass::mkdir(const char*) { return false; }
bool SDClass::rename(const char*, const char*) { return false; }
bool SDClass::remove(const char*) { return false; }
bool SDClass::rmdir(const char*) { return false; }

File::operator bool() const { return false; }
size_t File::write(const uint8_t*, size_t) { return 0; }
size_t File::write(uint8_t) { return 0; }
int File::read() { return -1; }
int File::read(void*, size_t) { return -1; }
int File::available() { return 0; }
uint64_t File::size() { return 0; }
uint64_t File::position() { return 0; }
bool File::seek(uint64_t) { return false; }
void File::flush() {}
void File::close() {}

// --- Audio graph.
AudioStream::AudioStream(unsigned char ninput, audio_block_t** iqueue)
    : active(false),
      num_inputs(ninput),
      destination_list(nullptr),
      inputQueue(iqueue),
      next_update(nullptr) {}
void AudioStream::initialize_memory(audio_block_t*, unsigned int) {}
uint16_t AudioStream::memory_used() { return 0; }
uint16_t AudioStream::memory_used_max() { return 0; }

AudioConnection::AudioConnection(AudioStream& source,
                                 unsigned char sourceOutput,
                                 AudioStream& destination,
                                 unsigned char destinationInput)
    : src(&source),
      dst(&destination),
      src_index(sourceOutput),
      dest_index(destinationInput),
      next_dest(nullptr) {}

void AudioNoInterrupts() {}
void AudioInterrupts() {}

AudioPlaySdWav::AudioPlaySdWav() : AudioStream(0, nullptr) {}
bool AudioPlaySdWav::play(const char*) { return false; }
void AudioPlaySdWav::stop() {}
bool AudioPlaySdWav::isPlaying() { return false; }
uint32_t AudioPlaySdWav::positionMillis() { return 0; }
uint32_t AudioPlaySdWav::lengthMillis() { return 0; }
void AudioPlaySdWav::update() {}

AudioSynthWaveformSine::AudioSynthWaveformSine() : AudioStream(0, nullptr) {}
void AudioSynthWaveformSine::frequency(float) {}
void AudioSynthWaveformSine::phase(float) {}
void AudioSynthWaveformSine::amplitude(float) {}
void AudioSynthWaveformSine::update() {}

AudioMixer4::AudioMixer4() : AudioStream(4, inputQueueArray_) {}
void AudioMixer4::gain(unsigned int, float) {}
void AudioMixer4::update() {}

AudioOutputUSB::AudioOutputUSB() : AudioStream(2, inputQueueArray_) {}
void AudioOutputUSB::update() {}
