// greetbox-device: the firmware on the simulated board as a process that
// host software talks to as it would to the board.
#include <sys/prctl.h>

#include <cstdio>
#include <string>

#include "device.h"
#include "greetbox_protocol.h"
#include "usb_identity.h"
#include "version.h"

#ifndef GREETBOX_SAMPLE_CARD
#define GREETBOX_SAMPLE_CARD "card"
#endif

namespace gbdev {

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
      protocol::USB_VENDOR_ID, protocol::USB_PRODUCT_ID, kUsbManufacturer,
      kUsbProduct, o.serialNumber);
}

}  // namespace gbdev

int main(int argc, char** argv) {
  if (gbcommon::askedForVersion(argc, argv)) {
    std::puts(gbcommon::versionLine("greetbox-device").c_str());
    return 0;
  }
  gbdev::Options o;
  std::string error;
  if (!gbdev::parseOptions(argc, argv, GREETBOX_SAMPLE_CARD, o, error)) {
    std::fprintf(stderr, "greetbox-device: %s\n%s", error.c_str(),
                 gbdev::usageText());
    return gbdev::kExitUsage;
  }
  switch (o.mode) {
    case gbdev::Mode::Help: std::fputs(gbdev::usageText(), stdout); return 0;
    case gbdev::Mode::Describe: gbdev::describe(o, stdout); return 0;
    case gbdev::Mode::Script: return gbdev::runScenario(o);
    case gbdev::Mode::Realtime:
      // Paced to the wall clock, the board sleeps for tens of microseconds
      // at a time (a reply's 75 us flush, a card write): the default 50 us
      // of timer slack would stretch each of those sleeps.
      prctl(PR_SET_TIMERSLACK, 1000UL);
      return o.count > 0 ? gbdev::runFleet(o) : gbdev::runRealtime(o);
  }
  return 0;
}
