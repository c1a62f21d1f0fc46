// The audio library on the simulated board: the update timer that runs the
// graph once per 128-sample block at 44100 Hz from the moment the block pool
// is handed over, the audio interrupt's mask, and the rest of the library's
// port (the player's card access, the USB output, what observers watch).
// A block made at its due time reaches the stream audioDelayFrames later
// (the output's queue of one block).
#include "AudioStream.h"
#include "audio_port.h"
#include "machine.h"

static_assert(AUDIO_BLOCK_SAMPLES == board_model::BLOCK_FRAMES,
              "the platform's block is the board's");

namespace sim {

void AudioTimer::start() {
  if (started_) return;
  started_ = true;
  // Frame of the stream at this moment, rounded up: the first block starts
  // there.
  frame0_ = board_model::frameFrom(m_.kernel.now());
  block_ = 0;
  due_ = dueOf(0);
  m_.kernel.wake();
}

Micros AudioTimer::dueOf(uint64_t block) const {
  return board_model::timeOfFrameRoundedUp(frame0_ +
                                           block * AUDIO_BLOCK_SAMPLES);
}

void AudioTimer::fire(Micros) {
  uint64_t block = block_++;
  due_ = dueOf(block_);
  if (m_.kernel.audioMasked()) {
    // One pending flag, as an interrupt controller has: a second period that
    // passes while held off is lost.
    if (pending_) {
      ++lost_;
      report({true, AUDIO_BLOCK_SAMPLES, dueOf(pendingBlock_)});
    }
    pending_ = true;
    pendingBlock_ = block;
    return;
  }
  update(block);
}

void AudioTimer::runPending() {
  if (!pending_ || m_.kernel.audioMasked()) return;
  pending_ = false;
  update(pendingBlock_);
}

void AudioTimer::update(uint64_t block) {
  blockFrame_ = frame0_ + block * AUDIO_BLOCK_SAMPLES;
  ++updates_;
  const uint64_t lateBefore = m_.usbAudio.lateFrames();
  AudioStream::update_all();
  // Held off past the output's queue: part of its block came too late.
  const uint64_t late = m_.usbAudio.lateFrames() - lateBefore;
  if (late > 0) {
    ++late_;
    report({false, static_cast<uint32_t>(late), dueOf(block)});
  }
}

void AudioTimer::report(const LateAudio& a) {
  missed_ += a.frames;
  const Micros t = m_.kernel.now();
  m_.notify([&](Observer& o) { o.onLateAudio(a, t); });
}

std::optional<AudioSettings::Sine> AudioSettings::sine(
    const AudioStream& node) const {
  auto it = sines_.find(&node);
  if (it == sines_.end()) return std::nullopt;
  return it->second;
}

std::optional<int32_t> AudioSettings::gain(const AudioStream& node,
                                           unsigned channel) const {
  auto it = gains_.find(&node);
  if (it == gains_.end() || channel >= it->second.size()) return std::nullopt;
  return it->second[channel];
}

void AudioSettings::setGain(const AudioStream& node, unsigned channel,
                            int32_t g) {
  if (channel < 4) gains_[&node][channel] = g;
}

void Machine::settleAudioSettings() {
  if (!audioSettingsDirty_) return;
  audioSettingsDirty_ = false;
  const Micros t = kernel.now();
  notify([&](Observer& o) { o.onAudioSettings(audioSettings, t); });
}

}  // namespace sim

// ---- The audio library's port. ----

namespace audio_port {

void startUpdates() { sim::machine().audio.start(); }

bool updatesHeld() { return sim::machine().kernel.audioMasked(); }

int openForPlayer(const char* name) {
  return sim::machine().card.openForPlayer(name);
}

int readForPlayer(int file, uint32_t offset, uint8_t* buf, size_t n) {
  return sim::machine().card.readPiece(file, offset, buf, n);
}

void closeForPlayer(int file) { sim::machine().card.closeForPlayer(file); }

void usbOutputBlock(const int16_t* left, const int16_t* right) {
  sim::Machine& m = sim::machine();
  m.usbAudio.writeBlock(m.audio.blockFrame() + m.config.audioDelayFrames, left,
                        right);
}

void playerStarted(const char* name, bool opened) {
  sim::Machine& m = sim::machine();
  const sim::Micros t = m.kernel.now();
  m.notify([&](sim::Observer& o) { o.onPlay(name, opened, t); });
}

void playerPlaying(bool playing) {
  sim::Machine& m = sim::machine();
  const sim::Micros t = m.kernel.now();
  m.notify([&](sim::Observer& o) { o.onPlaying(playing, t); });
}

void playerStopped() {
  sim::Machine& m = sim::machine();
  const sim::Micros t = m.kernel.now();
  m.notify([&](sim::Observer& o) { o.onStop(t); });
}

void playerPolled() { sim::machine().kernel.noteCall(); }

void sineSet(const AudioStream& node, uint32_t phaseStep, int32_t magnitude) {
  sim::Machine& m = sim::machine();
  m.audioSettings.setSine(node, {phaseStep, magnitude});
  m.audioSettingsChanged();
}

void gainSet(const AudioStream& node, unsigned channel, int32_t multiplier) {
  sim::Machine& m = sim::machine();
  m.audioSettings.setGain(node, channel, multiplier);
  m.audioSettingsChanged();
}

}  // namespace audio_port

void audio_port::maskUpdates(bool masked) {
  sim::machine().kernel.setAudioMasked(masked);
}
