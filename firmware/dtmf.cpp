// The telephone keypad: the tone pair of each character, and tuning the
// oscillators to the active digit. Tuning changes only the phase step, so a
// sounding tone changes pitch without a jump in its waveform.
#include "greetbox.h"
#include "internal.h"

DtmfFreq freqsFor(char digit) {
  switch (digit) {
    case '1': return {697, 1209};
    case '2': return {697, 1336};
    case '3': return {697, 1477};
    case '4': return {770, 1209};
    case '5': return {770, 1336};
    case '6': return {770, 1477};
    case '7': return {852, 1209};
    case '8': return {852, 1336};
    case '9': return {852, 1477};
    case '0': return {941, 1336};
    case '*': return {941, 1209};
    case '#': return {941, 1477};
    default: return {852, 1477};
  }
}

// The twelve keypad characters; the extended keys A to D are not sent.
bool isDtmfDigit(char c) {
  return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

void applyActiveDigit() {
  DtmfFreq f = freqsFor(activeDigit);
  dtmfRow.frequency(f.row);
  dtmfCol.frequency(f.col);
}
