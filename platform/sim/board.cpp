// The board as a whole: power-up, the program driver (static initialisation
// at 300 ms, setup once, then loop and yield for ever) and what tests and
// the virtual device see of it.
#include "board.h"

#include <cstdio>
#include <cstdlib>

#include "Arduino.h"
#include "audio_port.h"
#include "machine.h"

namespace sim {

namespace detail {
Machine* current = nullptr;
}  // namespace detail

namespace {

using detail::current;
Host defaultHost;

}  // namespace

void detail::noMachine() {
  std::fprintf(stderr,
               "greetbox board: platform used with no board powered up\n");
  std::abort();
}

bool hasMachine() { return current != nullptr; }
void setMachine(Machine* m) { current = m; }

Machine::Machine(const BoardConfig& cfg, Host& h)
    : config(cfg),
      host(h),
      kernel(h, cfg.clockStartMs),
      serial(*this),
      audio(*this),
      usbAudio(*this),
      card(*this, cfg),
      recorder(cfg.captureStream, cfg.keepEvents) {
  audio_library::reset();
  observers.push_back(&recorder);
  kernel.addSource(&usbAudio);
  kernel.addSource(&audio);
  kernel.setAudioHandler([this] { audio.runPending(); });
}

// The program's nodes outlive the board; the library forgets them with it.
Machine::~Machine() { audio_library::reset(); }

// ---- Board ----

Board::Board(const Program& program, const BoardConfig& config, Host* host)
    : program_(program) {
  if (current) {
    std::fprintf(stderr, "greetbox board: a board is already powered up\n");
    std::abort();
  }
  m_ = std::make_unique<Machine>(config, host ? *host : defaultHost);
  setMachine(m_.get());
  m_->kernel.schedule(kUsbUpAt, [this] { m_->serial.usbUp(); });
}

Board::~Board() { setMachine(nullptr); }

namespace {
Micros when(const Machine& m, std::optional<Micros> at) {
  return at ? *at : m.kernel.now();
}
}  // namespace

void Board::configure(std::optional<Micros> at) {
  m_->kernel.schedule(when(*m_, at), [this] { m_->serial.configure(true); });
}
void Board::unconfigure(std::optional<Micros> at) {
  m_->kernel.schedule(when(*m_, at), [this] { m_->serial.configure(false); });
}
void Board::openPort(std::optional<Micros> at) {
  setControlLines(true, true, at);
}
void Board::closePort(std::optional<Micros> at) {
  setControlLines(false, false, at);
}
void Board::setControlLines(bool dtr, bool rts, std::optional<Micros> at) {
  m_->kernel.schedule(when(*m_, at), [this, dtr, rts] {
    m_->serial.setControlLines(dtr, rts);
  });
}
void Board::setLineRate(uint32_t baud, std::optional<Micros> at) {
  m_->kernel.schedule(when(*m_, at),
                      [this, baud] { m_->serial.setLineRate(baud); });
}
void Board::send(std::span<const uint8_t> bytes, std::optional<Micros> at) {
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  m_->kernel.schedule(when(*m_, at), [this, copy = std::move(copy)] {
    m_->serial.hostSend(copy.data(), copy.size());
  });
}
void Board::send(std::string_view bytes, std::optional<Micros> at) {
  send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                bytes.size()),
       at);
}
void Board::setHostReading(bool reading, std::optional<Micros> at) {
  m_->kernel.schedule(when(*m_, at),
                      [this, reading] { m_->serial.setHostReading(reading); });
}
void Board::at(Micros t, std::function<void()> fn) {
  m_->kernel.schedule(t, std::move(fn));
}
void Board::powerOffAt(Micros t) {
  m_->kernel.schedule(t, [this] { m_->kernel.halt(HaltReason::PowerOff); });
}

Micros Board::now() const { return m_->kernel.now(); }
uint32_t Board::millis() const { return m_->kernel.millis(); }
bool Board::setupDone() const { return booted_; }
uint64_t Board::passes() const { return passes_; }
bool Board::halted() const { return m_->halted != HaltReason::None; }
HaltReason Board::haltReason() const { return m_->halted; }

void Board::runGuarded(const std::function<void()>& body) {
  if (halted()) return;
  try {
    body();
  } catch (const Halt&) {
    // The board stopped; its program's stack is gone and nothing of the
    // program runs again on this board.
  }
}

void Board::boot() {
  m_->kernel.advanceTo(kStaticInitAt);
  if (program_.staticInit) program_.staticInit();
  if (program_.setup) program_.setup();
  booted_ = true;
  Micros t = m_->kernel.now();
  m_->notify([&](Observer& o) { o.onSetupDone(t); });
}

void Board::pass() {
  const Micros start = m_->kernel.now();
  if (program_.loop) program_.loop();
  ++passes_;
  m_->settleAudioSettings();
  Micros t = m_->kernel.now();
  m_->notify([&](Observer& o) { o.onPassEnd(t); });
  // On the board a pass takes microseconds, so the pass after one that
  // waited runs at the moment that wait ended. Only a pass that let no time
  // pass gets the driver's yield as a wait of its own; otherwise the program
  // would see every other event late.
  if (t == start) ::yield();
}

void Board::runUntil(Micros t) {
  runGuarded([&] {
    if (!booted_) {
      if (t < kStaticInitAt) {
        m_->kernel.advanceTo(t);
        return;
      }
      boot();
    }
    while (m_->kernel.now() < t) pass();
  });
}

void Board::runFor(Micros d) { runUntil(now() + d); }

bool Board::runUntil(const std::function<bool()>& done, Micros limit) {
  bool held = false;
  runGuarded([&] {
    if (!booted_) boot();
    while (!(held = done()) && m_->kernel.now() < limit) pass();
  });
  return held;
}

void Board::runPasses(unsigned n) {
  runGuarded([&] {
    if (!booted_) boot();
    for (unsigned i = 0; i < n; ++i) pass();
  });
}

void Board::addObserver(Observer* o) { m_->observers.push_back(o); }

const std::vector<Reply>& Board::replies() const {
  return m_->recorder.replies;
}
std::string Board::replyText() const {
  std::string s;
  for (const Reply& r : replies()) s.push_back(static_cast<char>(r.byte));
  return s;
}
const std::vector<Frame>& Board::stream() const { return m_->recorder.stream; }
const std::vector<CardEvent>& Board::cardEvents() const {
  return m_->recorder.card;
}
unsigned Board::conflicts() const { return m_->card.conflicts(); }
const AudioSettings& Board::audioSettings() const { return m_->audioSettings; }
unsigned Board::openFiles() const { return m_->card.openCount(); }
unsigned Board::playerFiles() const { return m_->card.openCount(true); }
bool Board::cardMounted() const { return m_->card.mounted(); }
bool Board::serialConfigured() const { return m_->serial.configured(); }
uint32_t Board::lineRate() const { return m_->serial.lineRate(); }
size_t Board::serialBytesWaiting() const {
  return static_cast<size_t>(m_->serial.available());
}
size_t Board::hostBytesPending() const { return m_->serial.hostPending(); }
uint64_t Board::audioUpdates() const { return m_->audio.updates(); }
uint64_t Board::lateAudioFrames() const { return m_->usbAudio.lateFrames(); }
uint64_t Board::lateAudioUpdates() const { return m_->audio.lateUpdates(); }
uint64_t Board::lostAudioUpdates() const { return m_->audio.lostUpdates(); }
uint64_t Board::missedAudioFrames() const { return m_->audio.missedFrames(); }
uint64_t Board::audioBlockFrame() const { return m_->audio.blockFrame(); }
const BoardConfig& Board::config() const { return m_->config; }

}  // namespace sim

// ---- The platform's clock and driver calls. ----

uint32_t millis() {
  sim::Machine& m = sim::machine();
  m.kernel.noteCall();
  return m.kernel.millis();
}

uint32_t micros() {
  sim::Machine& m = sim::machine();
  m.kernel.noteCall();
  return m.kernel.micros();
}

void yield() {
  sim::Machine& m = sim::machine();
  m.kernel.yieldCall(m.serial.available() > 0);
}

void delay(uint32_t ms) {
  sim::Machine& m = sim::machine();
  m.kernel.advanceBy(sim::ms(ms));
}

void delayMicroseconds(uint32_t us) { sim::machine().kernel.advanceBy(us); }
