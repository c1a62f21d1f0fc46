// The device's USB audio stream as a recording source of the desktop's
// sound server (PulseAudio, or PipeWire's server that speaks its protocol):
// a pipe source module the server reads from a FIFO, loaded and unloaded
// with pactl. pactl is what the user would type by hand, brings no build
// dependency, and keeps the device free of a second event loop for the
// two calls it makes.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace device {

inline constexpr const char* kDefaultSourceName = "greetbox";

// Whether `name` may name a source: 1 to 64 of A-Z a-z 0-9 . _ -
bool validSourceName(const std::string& name);

// The source an --audio value asks for: "pulse" the default one,
// "pulse:NAME" NAME; nothing for any other value.
inline std::optional<std::string> pulseSourceOf(const std::string& audio) {
  if (audio == "pulse") return std::string(kDefaultSourceName);
  if (audio.rfind("pulse:", 0) == 0) return audio.substr(6);
  return std::nullopt;
}

class PulseSource {
 public:
  using Log = std::function<void(const std::string&)>;
  PulseSource() = default;
  ~PulseSource() { unload(); }
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  // Loads a source `name` (s16le, 2 channels, 44100 Hz) fed from a FIFO
  // that the server makes in a private folder. A source of that name left
  // behind by a device that was killed is removed first. False with a
  // message when no server answers or the name is taken.
  bool load(const std::string& name, const Log& log, std::string& error);
  // Unloads the module and removes the folder; false with a message when
  // the server could not be told.
  bool unload(std::string* error = nullptr);

  const std::string& name() const { return name_; }
  const std::string& fifo() const { return fifo_; }
  int module() const { return module_; }

 private:
  std::string name_, folder_, fifo_;
  int module_ = -1;
};

}  // namespace device
