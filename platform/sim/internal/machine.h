// Inside the simulated board: its clock and interrupts, the USB serial port,
// the audio engine, the USB audio stream and the SD card.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board.h"

namespace sim {

// Stops the program where it is when the board stops running: thrown from
// the platform call in which the board halts (a power loss, the loader's
// restart, a program that spins) and caught by the board's driver
// (Board::runGuarded). The frames between are the program's (the firmware
// and the audio library, built without exceptions but with unwind tables:
// they throw nothing and have nothing to destroy) and the board's and host's
// own, which release what they hold as the stack unwinds.
// tests/firmware/halt_test.cpp halts the firmware inside each kind of call.
struct Halt {
  HaltReason reason;
};

// Something that falls due at a virtual time: an interrupt or a host event.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual Micros nextDue() const = 0;
  virtual void fire(Micros now) = 0;
};

// Virtual time and the interrupts that run as it passes.
class Kernel {
 public:
  Kernel(Host& host, uint32_t clockStartMs);
  Micros now() const { return now_; }
  uint32_t millis() const;
  uint32_t micros() const;

  void addSource(EventSource* s) {
    sources_.push_back(s);
    wake();
  }
  // One-off events, in time order, ties in the order they were scheduled.
  void schedule(Micros t, std::function<void()> fn);

  // Runs every event that is due.
  void runDue() {
    // An event's own platform calls never nest events; and when nothing fell
    // due since the last look, there is nothing to run.
    if (!inDue_ && now_ != quietAt_) runDueNow();
  }
  // A source fell due now or before: the next runDue looks at every source
  // again even if time has not passed. A due time later than now needs no
  // wake, as runDue looks again once time passes. (runDue is called for
  // each byte the program reads; the quiet mark spares it a scan of every
  // source each time.)
  void wake() { quietAt_ = kNever; }
  // Lets time pass up to t, running events on the way.
  void advanceTo(Micros t);
  void advanceBy(Micros d) { advanceTo(now_ + d); }
  // The platform's yield: a short step when received bytes wait, otherwise
  // up to the next event (or less, when the real-time host sees input).
  void yieldCall(bool busy);
  Micros nextDue() const;

  // Counts calls that let no time pass; a program that spins for ever halts.
  void noteCall() {
    if (++callsWithoutTime_ > kMaxCallsWithoutTime)
      halt(HaltReason::NoProgress);
  }
  void halt(HaltReason r);

  // The audio interrupt's mask.
  bool audioMasked() const { return audioMasked_; }
  void setAudioMasked(bool masked);
  void setAudioHandler(std::function<void()> onUnmask) {
    onAudioUnmask_ = std::move(onUnmask);
  }

 private:
  struct OneShot {
    Micros t;
    uint64_t seq;
    std::function<void()> fn;
  };
  class OneShots : public EventSource {
   public:
    Micros nextDue() const override;
    void fire(Micros now) override;
    std::multimap<std::pair<Micros, uint64_t>, std::function<void()>> q;
  };
  Host& host_;
  Micros now_ = 0;
  uint32_t clockStartMs_;
  std::vector<EventSource*> sources_;
  OneShots oneShots_;
  uint64_t seq_ = 0;
  uint64_t callsWithoutTime_ = 0;
  bool inDue_ = false;
  // Virtual time at which runDue last found nothing due; kNever when a due
  // time may have moved since.
  Micros quietAt_ = kNever;
  bool audioMasked_ = false;
  std::function<void()> onAudioUnmask_;
  // Platform calls in a row that let no time pass before the board is taken
  // to be spinning for ever. A real pass of any sane program calls yield or
  // waits long before this.
  static constexpr uint64_t kMaxCallsWithoutTime = 50'000'000;
  void runDueNow();
};

// The USB serial port, both ends: the device's receive and transmit buffers
// and the host's side of the link.
class SerialPort {
 public:
  static constexpr size_t kRxBuffers = board_model::RX_BUFFERS;
  static constexpr size_t kRxSize = board_model::RX_BUFFER_BYTES;
  static constexpr size_t kTxBuffers = board_model::TX_BUFFERS;
  static constexpr size_t kTxSize = board_model::TX_BUFFER_BYTES;

  explicit SerialPort(class Machine& m);

  // Host side.
  void usbUp();
  void configure(bool on);
  void setControlLines(bool dtr, bool rts);
  void setLineRate(uint32_t baud);
  void hostSend(const uint8_t* data, size_t n);
  void setHostReading(bool r);

  // Device side.
  int available() const;
  int read();
  size_t write(const uint8_t* data, size_t n);
  bool ready() const;  // configured, DTR on, lines settled for 15 ms

  bool configured() const { return configured_; }
  bool dtr() const { return dtr_; }
  uint32_t lineRate() const { return lineRate_; }
  size_t hostPending() const;
  void deliver();  // hands submitted buffers to a reading host

 private:
  struct RxBuf {
    uint16_t len = 0, pos = 0;
    uint8_t data[kRxSize];
  };
  struct TxBuf {
    uint16_t len = 0;
    uint16_t sent = 0;
    uint8_t data[kTxSize];
  };
  class RxArrival : public EventSource {
   public:
    explicit RxArrival(SerialPort& p) : p_(p) {}
    Micros nextDue() const override { return p_.rxDue_; }
    void fire(Micros now) override;

   private:
    SerialPort& p_;
  };
  class TxTimer : public EventSource {
   public:
    explicit TxTimer(SerialPort& p) : p_(p) {}
    Micros nextDue() const override { return p_.txDue_; }
    void fire(Micros now) override;

   private:
    SerialPort& p_;
  };
  bool hostReads() const { return configured_ && dtr_ && hostReading_; }
  // What the host sent, in order: packets of bytes, and changes of the
  // control lines made after them.
  struct HostItem {
    std::vector<uint8_t> data;
    bool lines = false;
    bool dtr = false, rts = false;
  };
  void applyLines(bool dtr, bool rts);
  void applyQueuedLines();
  void startRx();
  void submitFill();
  int freeTx() const;

  Machine& m_;
  bool usbUp_ = false, configured_ = false, dtr_ = false, rts_ = false;
  bool configurePending_ = false;
  bool hostReading_ = true;
  Micros lastControlSet_ = 0;
  uint32_t lineRate_ = 9600;
  std::deque<HostItem> hostQueue_;
  std::array<RxBuf, kRxBuffers> rx_;
  size_t rxHead_ = 0, rxCount_ = 0;
  size_t rxBytes_ = 0;  // received and not yet read, in all buffers
  Micros rxDue_ = kNever;
  std::array<TxBuf, kTxBuffers> tx_;
  std::array<bool, kTxBuffers> txBusy_{};
  std::deque<int> txSubmitted_;
  int txFill_ = -1;
  bool txDropped_ = false;
  Micros txDue_ = kNever;
  RxArrival rxArrival_{*this};
  TxTimer txTimer_{*this};
};

// The USB audio stream to the host: the frames of each 1 ms packet, taken
// from the blocks the output node placed on the stream's timeline.
class UsbAudio : public EventSource {
 public:
  static constexpr size_t kRing = 16384;
  explicit UsbAudio(Machine& m) : m_(m) {}
  void writeBlock(uint64_t startFrame, const int16_t* left,
                  const int16_t* right);
  Micros nextDue() const override { return nextSof_; }
  void fire(Micros now) override;
  uint64_t lateFrames() const { return late_; }

 private:
  Machine& m_;
  std::array<std::array<int16_t, 2>, kRing> ring_{};
  uint64_t sent_ = 0;  // frames handed to the host so far
  uint64_t packet_ = 0;
  Micros nextSof_ = board_model::STREAM_PACKET_US;
  uint64_t late_ = 0;
  std::vector<int16_t> scratch_;
};

// The audio library's update timer on this board: from the moment the
// program hands over the block pool, one update per 128-sample block,
// deferred while the audio interrupt is held off.
class AudioTimer : public EventSource {
 public:
  explicit AudioTimer(Machine& m) : m_(m) {}
  void start();
  // The stream's frame at which the block of the current (or last) update
  // starts.
  uint64_t blockFrame() const { return blockFrame_; }
  uint64_t updates() const { return updates_; }
  uint64_t lateUpdates() const { return late_; }
  uint64_t lostUpdates() const { return lost_; }
  uint64_t missedFrames() const { return missed_; }

  Micros nextDue() const override { return due_; }
  void fire(Micros now) override;
  void runPending();  // an update held off by the mask

 private:
  void update(uint64_t block);
  Micros dueOf(uint64_t block) const;
  Machine& m_;
  bool started_ = false;
  void report(const LateAudio& a);
  uint64_t frame0_ = 0, block_ = 0, blockFrame_ = 0, updates_ = 0;
  uint64_t late_ = 0, lost_ = 0, missed_ = 0;
  Micros due_ = kNever;
  bool pending_ = false;
  uint64_t pendingBlock_ = 0;
};

// The SD card on a host folder. No name reaches outside the folder: every
// path is walked from the folder's descriptor, one component at a time, and
// links are refused like names the card cannot open.
class Card {
 public:
  static constexpr int kMaxFiles = board_model::CARD_MAX_FILES;
  explicit Card(Machine& m, const BoardConfig& cfg);
  ~Card();
  bool begin();
  bool mounted() const { return rootFd_ >= 0; }

  // Main-loop operations: they take virtual time, during which the card is
  // busy.
  bool exists(const char* name);
  bool remove(const char* name);
  bool rename(const char* from, const char* to);
  int open(const char* name, uint8_t mode);  // handle or -1
  size_t write(int h, const uint8_t* buf, size_t n);
  int read(int h, uint8_t* buf, size_t n);
  uint64_t size(int h) const;  // no time: the length is in the open file
  void close(int h);
  bool valid(int h) const;

  // The WAV player's access from the audio interrupt: no time passes, and a
  // main-loop operation in progress is a card-access conflict.
  int openForPlayer(const char* name);
  int readPiece(int h, uint64_t offset, uint8_t* buf, size_t n);
  void closeForPlayer(int h);

  // Files open now: the program's, or the player's.
  unsigned openCount(bool player = false) const;
  unsigned conflicts() const { return conflicts_; }

 private:
  struct Resolved {
    int dirFd = -1;
    std::string leaf;
    bool exists = false;
    bool root = false;
    struct stat st {};
  };
  struct OpenFile {
    int fd = -1;
    // The folder of a file opened for writing, made durable with the file
    // at close when the file is new.
    int dirFd = -1;
    uint32_t gen = 0;
    bool writable = false;
    bool created = false;
    bool dirty = false;  // written since opened
    bool player = false;
    uint64_t pos = 0;
    // The player's read-ahead: cacheLen bytes of the file from cacheAt.
    // The buffer stays once made; it is never filled with zeros first.
    std::unique_ptr<uint8_t[]> cache;
    size_t cacheLen = 0;
    uint64_t cacheAt = 0;
  };
  bool resolve(const char* name, Resolved& out) const;
  // Whether another entry of the resolved leaf's folder has the same name
  // but for case: a pair no card can hold, only a host folder.
  bool ambiguous(const Resolved& r) const;
  void release(Resolved& r) const;
  void busy(Micros latency);
  void done(CardOp op, const char* name, bool ok, uint32_t bytes);
  OpenFile* file(int h);
  const OpenFile* file(int h) const;
  int newHandle(int fd, bool writable, bool player);

  Machine& m_;
  std::string dir_;
  CardLatency lat_;
  CardFaults faults_;
  int rootFd_ = -1;
  bool busy_ = false;
  int writes_ = 0, writeOpens_ = 0, removes_ = 0, renames_ = 0;
  uint64_t written_ = 0;
  unsigned conflicts_ = 0;
  std::array<OpenFile, kMaxFiles> files_;
};

// What the harness keeps of a run.
class Recorder : public Observer {
 public:
  Recorder(bool captureStream, bool keepEvents)
      : capture_(captureStream), keep_(keepEvents) {}
  void onReply(uint8_t b, Micros t) override {
    if (keep_) replies.push_back({b, t});
  }
  void onCard(CardOp op, const char* name, bool ok, uint32_t bytes,
              Micros t) override {
    if (keep_) card.push_back({op, name ? name : "", ok, bytes, t});
  }
  void onAudioPacket(const int16_t* lr, size_t frames, Micros) override {
    if (!capture_) return;
    static_assert(sizeof(Frame) == 2 * sizeof(int16_t));
    const size_t at = stream.size();
    stream.resize(at + frames);
    std::memcpy(stream.data() + at, lr, frames * sizeof(Frame));
  }
  std::vector<Reply> replies;
  std::vector<CardEvent> card;
  std::vector<Frame> stream;

 private:
  bool capture_;
  bool keep_;
};

// One board: every part, and the observers.
class Machine {
 public:
  Machine(const BoardConfig& cfg, Host& host);
  ~Machine();
  BoardConfig config;
  Host& host;
  Kernel kernel;
  SerialPort serial;
  AudioTimer audio;
  UsbAudio usbAudio;
  Card card;
  AudioSettings audioSettings;
  Recorder recorder;
  std::vector<Observer*> observers;
  HaltReason halted = HaltReason::None;

  // The program set a level or frequency: observers hear of it once, when
  // time next passes.
  void audioSettingsChanged() { audioSettingsDirty_ = true; }
  void settleAudioSettings();

  template <typename F>
  void notify(F&& f) {
    for (Observer* o : observers) f(*o);
  }

 private:
  bool audioSettingsDirty_ = false;
};

namespace detail {
extern Machine* current;
[[noreturn]] void noMachine();
}  // namespace detail

// The board that is powered up now; aborts with a message when there is none.
// Inline: every platform call of the program starts here.
inline Machine& machine() {
  if (!detail::current) detail::noMachine();
  return *detail::current;
}
bool hasMachine();
void setMachine(Machine* m);

}  // namespace sim
