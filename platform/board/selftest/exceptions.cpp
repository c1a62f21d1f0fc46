// Breaks the rule on purpose: throws and catches (built with -fexceptions).
// The board build's self-test expects its check to fail.
extern "C" int selftest_entry(int v) {
  try {
    if (v < 0) throw v;
  } catch (int e) {
    return -e;
  }
  return v;
}
