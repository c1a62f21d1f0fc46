// greetbox-device: the firmware on the simulated board as a process that
// host software talks to as it would to the board.
#include <sys/prctl.h>

#include <cstdio>
#include <string>

#include "device.h"
#include "greetbox_protocol.h"
#include "version.h"

#ifndef GREETBOX_SAMPLE_CARD
#define GREETBOX_SAMPLE_CARD "card"
#endif

namespace device {

void describe(const Options& o, std::FILE* out) {
  std::fprintf(
      out,
      "USB 2.0 composite device %04x:%04x\n"
      "  idVendor       0x%04X\n"
      "  idProduct      0x%04X\n"
      "  iManufacturer  %s\n"
      "  iProduct       %s\n"
      "  iSerialNumber  %u\n"
      "  configuration 1:\n"
      "    interface 0  CDC ACM serial port, communication (line rate, DTR)\n"
      "    interface 1  CDC ACM serial port, data (the command link)\n"
      "    interface 2  USB-MIDI port (not used)\n"
      "    interface 3  USB Audio Class 1, audio control\n"
      "    interface 4  audio stream to the host: PCM, 2 channels, 16 bits, "
      "44100 Hz (the device's output)\n"
      "    interface 5  audio stream from the host (not used)\n"
      "  A line rate of 134 baud restarts the board into its firmware "
      "loader.\n",
      protocol::USB_VENDOR_ID, protocol::USB_PRODUCT_ID,
      protocol::USB_VENDOR_ID, protocol::USB_PRODUCT_ID,
      protocol::USB_MANUFACTURER, protocol::USB_PRODUCT, o.serialNumber);
}

}  // namespace device

int main(int argc, char** argv) {
  if (common::askedForVersion(argc, argv)) {
    std::puts(common::versionLine("greetbox-device").c_str());
    return 0;
  }
  device::Options o;
  std::string error;
  if (!device::parseOptions(argc, argv, GREETBOX_SAMPLE_CARD, o, error)) {
    std::fprintf(stderr, "greetbox-device: %s\n%s", error.c_str(),
                 device::usageText());
    return device::kExitUsage;
  }
  switch (o.mode) {
    case device::Mode::Help: std::fputs(device::usageText(), stdout); return 0;
    case device::Mode::Describe: device::describe(o, stdout); return 0;
    case device::Mode::Script: return device::runScenario(o);
    case device::Mode::Realtime:
      // Paced to the wall clock, the board sleeps for tens of microseconds
      // at a time (a reply's 75 us flush, a card write): the default 50 us
      // of timer slack would stretch each of those sleeps.
      prctl(PR_SET_TIMERSLACK, 1000UL);
      return o.count > 0 ? device::runFleet(o) : device::runRealtime(o);
  }
  return 0;
}
