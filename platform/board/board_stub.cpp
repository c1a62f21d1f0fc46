// The board's side of the platform for the board build, defined so that the
// firmware and the audio library link and nothing more: the serial port
// never has a byte and drops what is written, the card never mounts, the
// clock stands still and the audio interrupt never runs. These bodies stand
// for the board's core library, whose size they do not claim to have.
#include <Arduino.h>
#include <AudioStream.h>
#include <SD.h>

#include "audio_port.h"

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
size_t usb_serial_class::write(uint8_t) { return 0; }
size_t usb_serial_class::write(const uint8_t*, size_t) { return 0; }
uint8_t usb_serial_class::dtr() { return 0; }

// --- SD card.
SDClass SD;
bool SDClass::begin(uint8_t) { return false; }
File SDClass::open(const char*, uint8_t) { return File(); }
bool SDClass::exists(const char*) { return false; }
bool SDClass::rename(const char*, const char*) { return false; }
bool SDClass::remove(const char*) { return false; }

File::operator bool() { return false; }
size_t File::write(const uint8_t*, size_t) { return 0; }
size_t File::read(void*, size_t) { return SIZE_MAX; }
uint64_t File::size() { return 0; }
void File::close() {}

// --- The audio library's port: the update timer never starts, the card
// never opens, the USB output drops its blocks and nothing is watched.
namespace audio_port {
void startUpdates() {}
bool updatesHeld() { return false; }
int openForPlayer(const char*) { return -1; }
int readForPlayer(int, uint32_t, uint8_t*, size_t) { return -1; }
void closeForPlayer(int) {}
void usbOutputBlock(const int16_t*, const int16_t*) {}
void playerStarted(const char*, bool) {}
void playerPlaying(bool) {}
void playerStopped() {}
void playerPolled() {}
void sineSet(const AudioStream&, uint32_t, int32_t) {}
void gainSet(const AudioStream&, unsigned, int32_t) {}
}  // namespace audio_port

void audio_port::maskUpdates(bool) {}
