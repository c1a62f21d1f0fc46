// Writes the sample card's greeting: greetbox-make-greeting OUT.wav
#include <cstdio>
#include <string>

#include "sample_greeting.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: greetbox-make-greeting OUT.wav\n");
    return 2;
  }
  std::string error;
  if (!greetbox::writeWav(argv[1], device::sampleGreeting(), error)) {
    std::fprintf(stderr, "greetbox-make-greeting: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
