// The USB serial port (CDC ACM) of the board.
#pragma once
#include <stddef.h>
#include <stdint.h>

class usb_serial_class {
 public:
  // Waits, running yield, until the host has configured the device, holds
  // DTR and has left the control lines alone for 15 ms, or until more than
  // 2000 ms (configured) or 750 ms (not configured) have passed. The rate is
  // ignored by a USB serial port.
  void begin(long baud);
  // Received bytes waiting; runs yield when there are none.
  int available();
  // The next received byte (0 to 255), or -1 when none waits.
  int read();
  // Queues one byte, or `size` bytes, for the host; the number queued (0
  // when dropped).
  size_t write(uint8_t c);
  size_t write(const uint8_t* buf, size_t size);
  // True while the host holds DTR: it has the port open.
  uint8_t dtr();
};

extern usb_serial_class Serial;
