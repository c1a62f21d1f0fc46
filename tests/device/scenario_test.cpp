// Golden scenarios of the virtual device: the firmware's scenario table on
// the simulated board, and what the device adds to a scenario run (the
// audio a slow card cost, how far a long run has come).
#include <gtest/gtest.h>

#include "device.h"
#include "harness.h"
#include "run_device.h"
#include "scenarios.h"

namespace scenarios {

INSTANTIATE_TEST_SUITE_P(SimulatedBoard, Scenario,
                         ::testing::ValuesIn(onBoard(Board::Simulated,
                                                     GREETBOX_DEVICE)),
                         caseName);

}  // namespace scenarios

namespace {

// A scenario run of the device with the sample card.
class DeviceScenario : public ::testing::Test {
 protected:
  void SetUp() override { scenarios::putSampleGreeting(dir); }

  device_runs::Run run(const std::string& script,
                       std::vector<std::string> extra = {}) {
    dir.write("s.script", script);
    std::vector<std::string> args = {
        "--script", dir.file("s.script"), "--card",   dir.file("card"),
        "--trace",  dir.file("t.jsonl"),  "--record", dir.file("r.wav")};
    args.insert(args.end(), extra.begin(), extra.end());
    return device_runs::runDevice(args, dir.path());
  }
  std::vector<std::string> trace() const {
    return device_runs::readLines(dir.file("t.jsonl"));
  }

  harness::TempDir dir;
};

// A slow card (every operation three times as long: removes and renames of
// 4.5 ms) while the greeting plays: the updates that the held-off audio
// interrupt lost are in the trace, on --verbose and in the summary at exit.
TEST_F(DeviceScenario, AudioLostToASlowCardIsReported) {
  dir.write("card/other.bin", "an old file");
  std::string upload = harness::cmdW("other.bin", harness::noise(100000, 4));
  dir.write("upload.bin", std::vector<uint8_t>(upload.begin(), upload.end()));
  device_runs::Run r =
      run("1000 send \"G\"\n1200 send file upload.bin\n",
          {"--until", "3000", "--slow-card", "3", "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t lost = 0, late = 0, frames = 0;
  for (const std::string& l : trace()) {
    if (l.find("\"ev\":\"audio_late\"") == std::string::npos) continue;
    const bool isLost = l.find("\"update\":\"lost\"") != std::string::npos;
    EXPECT_TRUE(isLost || l.find("\"update\":\"late\"") != std::string::npos)
        << l;
    EXPECT_NE(l.find("\"due_us\":"), std::string::npos) << l;
    const size_t f = l.find("\"frames\":");
    ASSERT_NE(f, std::string::npos) << l;
    frames += std::stoul(l.substr(f + 9));
    (isLost ? lost : late) += 1;
  }
  EXPECT_GT(lost + late, 0u);
  // One --verbose line an update, and the summary at exit.
  size_t said = 0;
  for (size_t at = 0; (at = r.err.find("] audio: ", at)) != std::string::npos;
       ++at)
    ++said;
  EXPECT_EQ(said, lost + late);
  EXPECT_NE(r.err.find("greetbox-device: the firmware held the audio "
                       "interrupt off too long: " +
                       std::to_string(lost) + " audio updates lost and " +
                       std::to_string(late) + " late, " +
                       std::to_string(frames) + " frames of the stream silent"),
            std::string::npos)
      << r.err;
}

// Without a slow card the same run says nothing of the kind.
TEST_F(DeviceScenario, NoAudioIsLostToACardOfUsualSpeed) {
  std::string upload = harness::cmdW("other.bin", harness::noise(100000, 4));
  dir.write("upload.bin", std::vector<uint8_t>(upload.begin(), upload.end()));
  device_runs::Run r =
      run("1000 send \"G\"\n1200 send file upload.bin\n", {"--until", "3000"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& l : trace())
    EXPECT_EQ(l.find("audio_late"), std::string::npos) << l;
  EXPECT_EQ(r.err, "");
}

// A run that takes the machine longer than the interval says how far it has
// come; here every slice of a minute of device time is past the interval.
TEST(ScenarioProgress, SaysHowFarALongRunHasCome) {
  sim::Board board(sim::Program{});
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  device::runWithProgress(board, sim::ms(5 * 60000),
                          std::chrono::milliseconds(0), out);
  std::fclose(out);
  const std::string said(text, size);
  std::free(text);
  EXPECT_EQ(board.now(), sim::ms(5 * 60000));
  size_t at = 0;
  for (const char* minute : {"0:01:00", "0:02:00", "0:03:00", "0:04:00"}) {
    const std::string line = std::string("greetbox-device: ") + minute +
                             " of 0:05:00 of device time (";
    at = said.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << said;
  }
  EXPECT_NE(said.find("(80 %) in "), std::string::npos) << said;
  EXPECT_NE(said.find(" s left\n"), std::string::npos) << said;
}

}  // namespace
