// SpanDSP's DTMF receiver, a reference beside `greetbox analyze` in the
// analysis table: 8 kHz 16-bit mono samples on standard input; on standard
// output one line per digit, its key and the seconds at which the receiver
// reported it starting and ending (to the 5 ms block that it was fed in).
#include <spandsp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 8000;
constexpr int kBlock = kRate / 200;  // 5 ms

struct Report {
  long fed = 0;  // samples given to the receiver, this block included
  int key = 0;
  double start = 0;
};

void onChange(void* user, int code, int /*level*/, int /*delay*/) {
  auto* r = static_cast<Report*>(user);
  const double t = static_cast<double>(r->fed) / kRate;
  if (r->key) std::printf("%c %.4f %.4f\n", r->key, r->start, t);
  r->key = code;
  r->start = t;
}

}  // namespace

int main() {
  Report report;
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  if (!rx) return 1;
  dtmf_rx_set_realtime_callback(rx, onChange, &report);
  std::vector<int16_t> block(kBlock);
  size_t n;
  while ((n = std::fread(block.data(), sizeof block[0], block.size(), stdin)) >
         0) {
    report.fed += static_cast<long>(n);
    dtmf_rx(rx, block.data(), static_cast<int>(n));
  }
  // Half a second of silence ends a digit that runs to the end.
  std::fill(block.begin(), block.end(), 0);
  for (int i = 0; i < 100; ++i) {
    report.fed += kBlock;
    dtmf_rx(rx, block.data(), kBlock);
  }
  dtmf_rx_free(rx);
  return std::ferror(stdin) ? 1 : 0;
}
