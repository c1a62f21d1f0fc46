// Core declarations of the board: program driver, clock, serial port.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "elapsedMillis.h"
#include "usb_serial.h"

// Places a static object in the RAM region reserved for DMA buffers (on the
// Teensy 4 the on-chip RAM2, which the start-up does not clear).
#ifndef DMAMEM
#define DMAMEM __attribute__((section(".dmabuffers"), used))
#endif

// Called once by the program driver, then loop and yield in turn for ever.
void setup();
void loop();
// The platform's housekeeping call; runs pending work of the board.
void yield();

uint32_t millis();
uint32_t micros();
void delay(uint32_t ms);
void delayMicroseconds(uint32_t us);
