// The greetbox firmware as an Arduino sketch: this folder is the sketch, and
// Arduino compiles the .cpp files beside this file with it (setup and loop
// are in main.cpp). Board: Teensy 4.1, or 4.0 with a card on its bottom
// pads; Tools > USB Type: "Serial + MIDI + Audio". tools/teensy-build.sh and
// platformio.ini build the same sources with the same settings.
