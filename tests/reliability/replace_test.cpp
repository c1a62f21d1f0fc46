// The replace never loses the old file: each way the card can refuse a step
// of it, through the serial bytes, and every state of the upload's journal
// a start-up can find (planted on the card, as a crash or a meddling hand
// could leave it). Afterwards the target holds the old file byte for byte,
// or a new one that was sent whole; nothing of the upload is left but what
// the card itself cannot remove; and a later upload succeeds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "firmware_image.h"
#include "probe.h"

namespace harness {
namespace {

namespace fs = std::filesystem;

const std::string kTarget = "greeting.wav";
const std::vector<uint8_t> kOld = noise(3000, 1);
const std::vector<uint8_t> kNew = noise(1300, 2);

std::string own(const char* ext, unsigned slot = 0,
                std::string_view beside = "") {
  return uploadFile(ext, slot, beside);
}
const std::string kJob = own(protocol::UPLOAD_JOB_EXT);
const std::string kCmt = own(protocol::UPLOAD_CMT_EXT);
const std::string kTmp = own(protocol::UPLOAD_TMP_EXT);
const std::string kOldAside = own(protocol::UPLOAD_OLD_EXT);

// The job's record as the device writes it.
std::string record(const std::string& name, uint32_t size) {
  return name + std::string(1, '\0') + le32(size);
}

// Regular files of the upload's own left on the card.
std::vector<std::string> ownFilesLeft(const TempDir& card) {
  std::vector<std::string> left;
  for (const std::string& f : card.list())
    if (isUploadFile(f) &&
        fs::is_regular_file(fs::symlink_status(card.file(f))))
      left.push_back(f);
  return left;
}

std::unique_ptr<sim::Board> powerUp(const TempDir& card,
                                    const sim::CardFaults& faults = {}) {
  sim::BoardConfig cfg;
  cfg.cardDir = card.path();
  cfg.faults = faults;
  auto b = std::make_unique<sim::Board>(sim::firmwareProgram(), cfg);
  b->configure(ms(100));
  b->openPort(ms(150));
  return b;
}

// Uploads `contents` to `name` at 1 s and returns the reply, or 0.
char upload(sim::Board& b, const std::string& name,
            const std::vector<uint8_t>& contents) {
  const size_t n = b.replies().size();
  b.send(cmdW(name, contents), std::max(b.now(), ms(1000)));
  b.runUntil([&] { return b.replies().size() > n; }, b.now() + ms(5000));
  return b.replies().size() > n ? static_cast<char>(b.replies().back().byte)
                                : 0;
}

// ---- The card refuses a step of the replace ----

struct ReplaceCase {
  const char* name;
  std::string target;
  sim::CardFaults faults;
  char reply;
  bool becomesNew;  // else the old file stays, byte for byte
  std::function<void(const TempDir&)> prepare = {};
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class RefusedStep : public ::testing::TestWithParam<ReplaceCase> {
 protected:
  TempDir card;
};

TEST_P(RefusedStep, LeavesTheOldFileOrTheWholeNewOne) {
  const ReplaceCase& c = GetParam();
  card.write("a.wav", kOld);
  card.write("A.WAV", "the other file");
  card.mkdir("sub");
  card.write("sub/other.bin", "another file");
  card.write(c.target, kOld);
  if (c.prepare) c.prepare(card);
  std::map<std::string, std::vector<uint8_t>> others;
  for (const std::string& f : card.list())
    if (f != c.target && !fs::is_directory(card.file(f)))
      others[f] = card.read(f);
  const std::vector<std::string> before = card.list();

  auto b = powerUp(card, c.faults);
  EXPECT_EQ(upload(*b, c.target, kNew), c.reply);
  EXPECT_TRUE(card.read(c.target) == (c.becomesNew ? kNew : kOld));
  for (const auto& [f, bytes] : others) EXPECT_TRUE(card.read(f) == bytes) << f;
  EXPECT_EQ(card.list(), before);
  EXPECT_EQ(b->openFiles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RefusedStep,
    ::testing::Values(
        ReplaceCase{"NothingRefused", "sub/keep.bin", {}, 'D', true},
        // Renames in order: the job to its commit marker, the old file
        // aside, the new file to the target's name, the old one back.
        ReplaceCase{
            "TheCommitMark", "sub/keep.bin", {.failRenameCall = 0}, 'D', true},
        ReplaceCase{"MovingTheOldFileAside",
                    "sub/keep.bin",
                    {.failRenameCall = 1},
                    'E',
                    false},
        ReplaceCase{"TheFinalRename",
                    "sub/keep.bin",
                    {.failRenameCall = 2},
                    'E',
                    false},
        // a.wav beside A.WAV: two files answer to the name, which a card
        // cannot hold; the card cannot move it, and both stay as they were.
        ReplaceCase{"ANameTwoFilesAnswerTo", "a.wav", {}, 'E', false},
        ReplaceCase{"AReadOnlyTarget",
                    "sub/keep.bin",
                    {},
                    'E',
                    false,
                    [](const TempDir& card) {
                      chmod(card.file("sub/keep.bin").c_str(), 0444);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// The card refuses to remove the old file once the new one has its name:
// the old one waits aside under the journal, and the next start clears both.
TEST(RefusedRemove, TheNextStartClearsTheOldFileAside) {
  TempDir card;
  card.write(kTarget, kOld);
  {
    // Removes in order: the try of the name aside, then the old file.
    auto b = powerUp(card, {.failRemoveCall = 1});
    EXPECT_EQ(upload(*b, kTarget, kNew), 'D');
    EXPECT_TRUE(card.read(kTarget) == kNew);
    EXPECT_TRUE(card.read(kOldAside) == kOld);
  }
  auto b = powerUp(card);
  b->runUntil(ms(1000));
  EXPECT_TRUE(card.read(kTarget) == kNew);
  EXPECT_EQ(card.list(), std::vector<std::string>{kTarget});
}

// ---- What a start-up finds under the journal's names ----

struct Planted {
  std::string name;
  std::function<void(const TempDir&)> plant;
  bool installs;  // the planted temporary file is the whole upload
  // A temporary file that no readable journal names stays until an upload
  // into its folder clears it.
  bool orphan = false;
};

void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

// A commit marker for the target, and a temporary file of `n` of the new
// file's bytes (one over the size repeats the last).
std::function<void(const TempDir&)> markerWithTemp(size_t n,
                                                   const std::string& journal) {
  return [n, journal](const TempDir& card) {
    card.write(journal, record(kTarget, static_cast<uint32_t>(kNew.size())));
    std::vector<uint8_t> t(kNew.begin(),
                           kNew.begin() + std::min(n, kNew.size()));
    if (n > kNew.size()) t.push_back(kNew.back());
    card.write(kTmp, t);
  };
}

// The target moved aside, as a replace leaves it half way.
void movedAside(const TempDir& card) {
  fs::rename(card.file(kTarget), card.file(kOldAside));
}

void fifo(const TempDir& card, const std::string& name) {
  ASSERT_EQ(mkfifo(card.file(name).c_str(), 0644), 0);
}
void folder(const TempDir& card, const std::string& name) {
  card.mkdir(name);
  card.write(name + "/inside.bin", "keeps the folder from going");
}
void link(const TempDir& card, const std::string& name) {
  fs::create_symlink(kTarget, card.file(name));
}

class Recovery : public ::testing::TestWithParam<Planted> {};

TEST_P(Recovery, LeavesAWholeTargetAndNeverBlocksTheNextUpload) {
  const Planted& c = GetParam();
  TempDir card;
  card.write(kTarget, kOld);
  c.plant(card);

  auto b = powerUp(card);
  b->runUntil(ms(1000));
  EXPECT_TRUE(card.read(kTarget) == (c.installs ? kNew : kOld));
  EXPECT_EQ(ownFilesLeft(card), c.orphan ? std::vector<std::string>{kTmp}
                                         : std::vector<std::string>{});

  const std::vector<uint8_t> later = noise(2000, 9);
  EXPECT_EQ(upload(*b, kTarget, later), 'D');
  EXPECT_TRUE(card.read(kTarget) == later);
  EXPECT_EQ(ownFilesLeft(card), std::vector<std::string>{});
  EXPECT_EQ(b->openFiles(), 0u);
}

std::vector<Planted> plantedStates() {
  std::vector<Planted> v = {
      {"MarkerAndAnEmptyTemporaryFile", markerWithTemp(0, kCmt), false},
      {"MarkerAndAShortTemporaryFile", markerWithTemp(kNew.size() - 1, kCmt),
       false},
      {"MarkerAndAnOversizedTemporaryFile",
       markerWithTemp(kNew.size() + 1, kCmt), false},
      {"MarkerAndTheWholeTemporaryFile", markerWithTemp(kNew.size(), kCmt),
       true},
      {"MarkerInTheLastSlot",
       [](const TempDir& card) {
         const unsigned last = protocol::UPLOAD_SLOTS - 1;
         card.write(own(protocol::UPLOAD_CMT_EXT, last),
                    record(kTarget, static_cast<uint32_t>(kNew.size())));
         card.write(own(protocol::UPLOAD_TMP_EXT, last), kNew);
       },
       true},
      {"MarkerAndTheOldFileAside",
       [](const TempDir& card) {
         card.write(kCmt, record(kTarget, 1300));
         movedAside(card);
       },
       false},
      {"MarkerTheOldFileAsideAndTheWholeTemporaryFile",
       [](const TempDir& card) {
         markerWithTemp(kNew.size(), kCmt)(card);
         movedAside(card);
       },
       true},
      // A job is an upload still receiving: its temporary file never counts.
      {"JobAndTheWholeTemporaryFile", markerWithTemp(kNew.size(), kJob), false},
      {"JobAndTheOldFileAside",
       [](const TempDir& card) {
         markerWithTemp(kNew.size(), kJob)(card);
         movedAside(card);
       },
       false},
      {"EmptyMarker", [](const TempDir& card) { card.write(kCmt, ""); }, false},
      {"MarkerCutShort",
       [](const TempDir& card) {
         card.write(kCmt, kTarget);
         card.write(kTmp, kNew);
       },
       false, true},
      {"MarkerWithSizeZero",
       [](const TempDir& card) {
         card.write(kCmt, record(kTarget, 0));
         card.write(kTmp, "");
       },
       false, true},
      {"MarkerNamingTheUploadsOwnFile",
       [](const TempDir& card) {
         card.write(kCmt, record(kTmp, 1300));
         card.write(kTmp, kNew);
       },
       false, true},
  };
  // Something that is no file at each of the journal's names.
  const std::pair<const char*, std::string> names[] = {{"Job", kJob},
                                                       {"Marker", kCmt},
                                                       {"Temporary", kTmp},
                                                       {"Aside", kOldAside}};
  const std::pair<const char*, void (*)(const TempDir&, const std::string&)>
      kinds[] = {{"Fifo", fifo}, {"Folder", folder}, {"Link", link}};
  for (const auto& [kind, make] : kinds)
    for (const auto& [what, path] : names)
      v.push_back({std::string(kind) + "AtThe" + what + "Name",
                   [make = make, path = path](const TempDir& card) {
                     make(card, path);
                   },
                   false});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Planted, Recovery,
                         ::testing::ValuesIn(plantedStates()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace harness
