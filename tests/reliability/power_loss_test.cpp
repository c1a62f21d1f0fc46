// Power lost at every step of an upload, and again at every step of the
// start-up that follows: once the device has started on the same card, the
// target holds the old file or the complete new one, never a part or
// nothing, and none of the upload's own files is left. The board is
// deterministic, so the moments are the card operations of a reference run:
// just before each one takes effect and just after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "firmware_image.h"
#include "greetbox_protocol.h"
#include "harness.h"

namespace harness {
namespace {

struct UploadCase {
  const char* name;
  std::string target;
  size_t oldSize;  // 0: no old file
  size_t newSize;
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class PowerLoss : public ::testing::TestWithParam<UploadCase> {
 protected:
  void SetUp() override {
    const UploadCase& c = GetParam();
    card.mkdir("sub");
    card.write("sub/keep.bin", "another file");
    old = noise(c.oldSize, 1);
    fresh = noise(c.newSize, 2);
    if (c.oldSize) card.write(c.target, old);
    before = card.list();
    withNew = before;
    if (!c.oldSize) withNew.push_back(c.target);
    std::sort(withNew.begin(), withNew.end());
  }

  std::unique_ptr<sim::Board> powerUp() {
    sim::BoardConfig cfg;
    cfg.cardDir = card.path();
    auto b = std::make_unique<sim::Board>(sim::firmwareProgram(), cfg);
    b->configure(ms(100));
    b->openPort(ms(150));
    return b;
  }

  // Starts the upload at t0 and runs to its reply or until the power goes.
  std::unique_ptr<sim::Board> upload(std::optional<Micros> powerOff) {
    auto b = powerUp();
    if (powerOff) b->powerOffAt(*powerOff);
    b->send(cmdW(GetParam().target, fresh), t0);
    b->runUntil([&] { return !b->replies().empty(); }, t0 + ms(5000));
    return b;
  }

  // The upload's own files on the card, by name.
  std::string leftovers() const {
    std::string s;
    for (const std::string& f : card.list()) {
      if (!isUploadFile(f)) continue;
      const std::string size = "(" + std::to_string(card.read(f).size()) + ")";
      if (f.ends_with(protocol::UPLOAD_TMP_EXT)) s += "temp" + size + " ";
      if (f.ends_with(protocol::UPLOAD_OLD_EXT)) s += "old" + size + " ";
      if (f.ends_with(protocol::UPLOAD_JOB_EXT)) s += "job ";
      if (f.ends_with(protocol::UPLOAD_CMT_EXT)) s += "marker ";
    }
    return s.empty() ? "none" : s.substr(0, s.size() - 1);
  }

  // What the target holds: "old" (for a new file: no file), "new", "none"
  // or "part".
  std::string target() const {
    const std::string& t = GetParam().target;
    if (!card.exists(t)) return GetParam().oldSize ? "none" : "old";
    std::vector<uint8_t> now = card.read(t);
    if (now == fresh) return "new";
    if (GetParam().oldSize && now == old) return "old";
    return "part";
  }

  // A start-up on the card as the power loss left it, with the power lost
  // again at `again` if given; then checks the card once a start-up has
  // run to its end. Returns the card events of the start-up.
  std::vector<sim::CardEvent> restart(std::optional<Micros> again) {
    auto b = powerUp();
    if (again) {
      b->powerOffAt(*again);
      b->runUntil(ms(1000));
      b.reset();
      b = powerUp();
    }
    b->send("P", ms(1000));
    b->runUntil(ms(1100));
    EXPECT_EQ(b->replyText(), "p");
    EXPECT_EQ(b->openFiles(), 0u);
    const std::string t = target();
    EXPECT_TRUE(t == "old" || t == "new") << t;
    EXPECT_EQ(card.list(), t == "new" ? withNew : before);
    return b->cardEvents();
  }

  const Micros t0 = ms(1000);
  TempDir card;
  std::vector<uint8_t> old, fresh;
  std::vector<std::string> before, withNew;
};

TEST_P(PowerLoss, TheNextStartLeavesTheOldFileOrTheNewOne) {
  // The reference run: every card operation of the upload, and the
  // start-up's operations on a card an upload left.
  std::vector<sim::CardEvent> steps;
  {
    auto b = upload(std::nullopt);
    ASSERT_EQ(b->replyText(), "D");
    for (const sim::CardEvent& e : b->cardEvents())
      if (e.t >= t0) steps.push_back(e);
  }
  ASSERT_GE(steps.size(), 12u);

  // phase (the last operation that took effect) -> what remained, count
  std::map<std::string, std::map<std::string, int>> seen;
  std::set<Micros> moments;
  for (const sim::CardEvent& e : steps) {
    moments.insert(e.t - 1);  // the operation has not taken effect
    moments.insert(e.t + 1);
  }
  int recoveryPoints = 0;
  for (Micros at : moments) {
    SCOPED_TRACE("power lost at " + std::to_string(at) + " us");
    // Back to the card before the upload.
    for (const std::string& f : card.list())
      if (isUploadFile(f)) std::remove(card.file(f).c_str());
    if (GetParam().oldSize)
      card.write(GetParam().target, old);
    else
      std::remove(card.file(GetParam().target).c_str());
    ASSERT_EQ(card.list(), before);

    {
      auto b = upload(at);
      ASSERT_TRUE(b->halted());
    }
    std::string phase = "before the upload's first card operation", opened;
    for (const sim::CardEvent& e : steps) {
      if (e.op == sim::CardOp::Open) opened = e.name;
      if (e.t < at)
        phase = std::string(sim::cardOpName(e.op)) + " " +
                (e.name.empty() ? opened : e.name);
    }
    const std::string left = leftovers();
    seen[phase][target() + ", left " + left]++;
    EXPECT_NE(target(), "part");

    // A card the power loss left mid-job: lose the power again at every
    // step of the start-up's recovery, then start once more.
    const bool mid = left != "none";
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const std::string& f : card.list())
      if (!std::filesystem::is_directory(card.file(f)))
        files.push_back({f, card.read(f)});
    std::vector<sim::CardEvent> rec = restart(std::nullopt);
    if (!mid) continue;
    for (const sim::CardEvent& r : rec) {
      for (Micros again : {r.t - 1, r.t + 1}) {
        SCOPED_TRACE("and again at " + std::to_string(again) + " us");
        for (const std::string& f : card.list())
          if (!std::filesystem::is_directory(card.file(f)))
            std::remove(card.file(f).c_str());
        for (const auto& [f, bytes] : files) card.write(f, bytes);
        restart(again);
        ++recoveryPoints;
      }
    }
  }
  std::cout << GetParam().name << ": " << moments.size()
            << " power losses during the upload, " << recoveryPoints
            << " more during the start-up after one\n";
  for (const auto& [phase, outcomes] : seen)
    for (const auto& [outcome, n] : outcomes)
      std::cout << "  after " << phase << ": " << outcome << " (" << n << ")\n";
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, PowerLoss,
    ::testing::Values(UploadCase{"OverAnOldFile", "greeting.wav", 3000, 1300},
                      UploadCase{"NewFileInAFolder", "sub/new.bin", 0, 700}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harness
