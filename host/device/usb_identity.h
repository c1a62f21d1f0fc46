// The strings of the USB identity the board presents to a host, as the
// virtual device tells them (--describe, and clients that ask it who it is).
#pragma once

namespace device {

inline constexpr const char* kUsbManufacturer = "Teensyduino";
inline constexpr const char* kUsbProduct = "Teensy MIDI/Audio";

}  // namespace device
