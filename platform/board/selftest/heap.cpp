// Breaks the rule on purpose: takes memory from the heap, with operator new
// and with malloc. The board build's self-test expects its check to fail.
#include <stdlib.h>

int* kept;

extern "C" int selftest_entry(int v) {
  delete kept;
  kept = new int(v);
  void* raw = malloc(16);
  int r = (raw != nullptr);
  free(raw);
  return r;
}
