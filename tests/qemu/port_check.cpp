// A small program for the emulated board that exercises its services one
// serial command at a time, without the audio library or the firmware: the
// serial port and DTR, the card and its rules, the audio interrupt and the
// stream, and the card-conflict count. Names travel as a 16-bit length,
// least significant byte first, and the name's bytes; every command answers
// 'y' or 'n' unless said otherwise.
//   P            ping: 'p'
//   T            DTR as '0' or '1'
//   M            mount the card
//   e NAME       exists        r NAME   remove       n NAME NAME  rename
//   w NAME LEN BYTES           open for writing, write, close
//   o NAME       'y', a length byte and the file's first bytes, or 'n'
//   C            the card's latencies: exists, open, write 1000 bytes, write
//                512, close, rename and remove of a.txt, each as the 32-bit
//                microseconds it took
//   R            'a', 50 us later 'b', then 200 us later the micros() of
//                the write of 'b' as 32 bits: the replies' timer
//   A            hand the pool over: the audio updates start
//   G NAME       the audio interrupt reads NAME piece by piece from now on
//   L N          N existence tests with the audio interrupt left on
//   l N          the same, each with the audio interrupt held off
#include <Arduino.h>
#include <AudioStream.h>
#include <SD.h>

#include "emulated_board.h"

namespace {

int playerFile = -1;
uint32_t playerOffset = 0;

int next() {
  for (;;) {
    int c = Serial.read();
    if (c >= 0) return c;
    yield();
  }
}

constexpr int kMaxName = 300;

void name(char* out) {
  int n = next();
  n |= next() << 8;
  for (int i = 0; i < n; ++i) {
    const char c = static_cast<char>(next());
    if (i < kMaxName) out[i] = c;
  }
  out[n < kMaxName ? n : kMaxName] = 0;
}

void put32(uint32_t v) {
  for (int i = 0; i < 4; ++i) Serial.write(static_cast<uint8_t>(v >> (8 * i)));
}

// Each main-loop card operation, timed by the board's clock.
void latencies() {
  static const uint8_t bytes[1000] = {};
  uint32_t took[7];
  int k = 0;
  auto time = [&](auto&& op) {
    const uint32_t t0 = micros();
    op();
    took[k++] = micros() - t0;
  };
  File f;
  time([] { SD.exists("greeting.wav"); });
  time([&] { f = SD.open("a.txt", FILE_WRITE); });
  time([&] { f.write(bytes, sizeof bytes); });
  time([&] { f.write(bytes, 512); });
  time([&] { f.close(); });
  time([] { SD.rename("a.txt", "b.txt"); });
  time([] { SD.remove("b.txt"); });
  for (uint32_t t : took) put32(t);
}

void replyTimer() {
  Serial.write('a');
  delayMicroseconds(50);
  Serial.write('b');
  const uint32_t at = micros();
  delayMicroseconds(200);
  put32(at);
}

void answer(bool ok) { Serial.write(static_cast<uint8_t>(ok ? 'y' : 'n')); }

void writeFile() {
  char n[kMaxName + 1];
  uint8_t data[256];
  name(n);
  int len = next();
  for (int i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(next());
  File f = SD.open(n, FILE_WRITE);
  bool ok = static_cast<bool>(f) &&
            f.write(data, static_cast<size_t>(len)) == static_cast<size_t>(len);
  if (f) f.close();
  answer(ok);
}

void readFile() {
  char n[kMaxName + 1];
  name(n);
  File f = SD.open(n, FILE_READ);
  if (!f) return answer(false);
  uint8_t data[255];
  int got = f.read(data, sizeof data);
  f.close();
  answer(true);
  Serial.write(static_cast<uint8_t>(got < 0 ? 0 : got));
  if (got > 0) Serial.write(data, static_cast<size_t>(got));
}

void existsLoop(bool masked) {
  int n = next();
  for (int i = 0; i < n; ++i) {
    if (masked) AudioNoInterrupts();
    SD.exists("greeting.wav");
    if (masked) AudioInterrupts();
  }
  answer(true);
}

void command(int c) {
  char a[kMaxName + 1], b[kMaxName + 1];
  switch (c) {
    case 'P': Serial.write('p'); break;
    case 'T': Serial.write(static_cast<uint8_t>('0' + Serial.dtr())); break;
    case 'M': answer(SD.begin()); break;
    case 'e':
      name(a);
      answer(SD.exists(a));
      break;
    case 'r':
      name(a);
      answer(SD.remove(a));
      break;
    case 'n':
      name(a);
      name(b);
      answer(SD.rename(a, b));
      break;
    case 'w': writeFile(); break;
    case 'o': readFile(); break;
    case 'C': latencies(); break;
    case 'R': replyTimer(); break;
    case 'A':
      AudioStream::initialize_memory(nullptr, 0);
      answer(true);
      break;
    case 'G':
      name(a);
      AudioNoInterrupts();
      playerFile = emulated_board::cardOpenForPlayer(a);
      playerOffset = 0;
      AudioInterrupts();
      answer(playerFile >= 0);
      break;
    case 'L': existsLoop(false); break;
    case 'l': existsLoop(true); break;
    default: break;
  }
}

}  // namespace

void setup() { Serial.begin(115200); }

void loop() {
  int c = Serial.read();
  if (c >= 0) command(c);
}

// The pool handed over starts the audio interrupt; this program has no
// graph, so the pool itself goes unused.
void AudioStream::initialize_memory(audio_block_t*, unsigned int) {
  emulated_board::audioStart();
}

namespace emulated_board {

// Each update: a ramp that counts the stream's frames (left) and its
// negation (right), so a recording shows any block out of place; and a
// piece of the player's file when one is open.
void runAudioGraph() {
  constexpr unsigned kFrames = board_model::BLOCK_FRAMES;
  int16_t left[kFrames], right[kFrames];
  const uint32_t first = currentBlock() * kFrames;
  for (unsigned i = 0; i < kFrames; ++i) {
    left[i] = static_cast<int16_t>((first + i) & 0x7FFF);
    right[i] = static_cast<int16_t>(-left[i]);
  }
  streamBlock(left, right);
  if (playerFile >= 0) {
    uint8_t piece[512];
    int n = cardReadPiece(playerFile, playerOffset, piece, sizeof piece);
    playerOffset = n == static_cast<int>(sizeof piece) ? playerOffset + n : 0;
  }
}

}  // namespace emulated_board
