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
  int peek();
  // Queues one byte for the host; 0 when it was dropped.
  size_t write(uint8_t c);
  size_t write(const uint8_t* buf, size_t size);
  // Sends what is queued without waiting for the 75 us timer.
  void send_now();
  void flush();
  // True when the port is ready: the host configured the device, holds DTR
  // and has left the control lines alone for 15 ms.
  explicit operator bool();
  uint32_t baud();
  uint8_t dtr();
  uint8_t rts();
};

extern usb_serial_class Serial;
