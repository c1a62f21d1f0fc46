// Golden scenarios: for each command a script, the trace the device writes
// (line for line) and the recording of the stream (sample for sample where
// the samples are known, by analysis where they are tones).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "device.h"
#include "dtmf.h"
#include "greetbox_protocol.h"
#include "harness.h"
#include "run_device.h"
#include "wav.h"

namespace {

using Lines = std::vector<std::string>;

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A line of the trace: the time, the event and its other fields.
std::string traceLine(sim::Micros t, const std::string& ev,
                      const std::string& fields = "") {
  return "{\"t_us\":" + std::to_string(t) + ",\"ev\":\"" + ev + "\"" +
         (fields.empty() ? "" : "," + fields) + "}";
}

std::string cardLine(sim::Micros t, const std::string& op,
                     const std::string& name, bool ok, int bytes = -1) {
  std::string fields = "\"op\":\"" + op + "\",\"name\":\"" + name +
                       "\",\"ok\":" + (ok ? "true" : "false");
  if (bytes >= 0) fields += ",\"bytes\":" + std::to_string(bytes);
  return traceLine(t, "card", fields);
}

// The last line: the state and settings when the run ended.
std::string endLine(sim::Micros t, const std::string& file = "greeting.wav",
                    char digit = '9', const std::string& volume = "0.7") {
  return traceLine(t, "end",
                   "\"state\":\"IDLE\",\"activeFile\":\"" + file +
                       "\",\"activeDigit\":\"" + digit +
                       "\",\"greetingVolume\":" + volume);
}

// Setup, then the sample greeting sent at 1000 ms starting: its card events
// left out.
const Lines kGreetingStarts = {
    R"({"t_us":303000,"ev":"setup_done"})",
    R"({"t_us":1000960,"ev":"play","file":"greeting.wav","ok":true})",
    R"({"t_us":1000960,"ev":"state","state":"PLAYING_GREETING"})",
    R"({"t_us":1002404,"ev":"playing","value":true})",
};

// Three bursts of a row and a column tone in Hz, the first switched on at
// `on`: each lasts 600 ms by the millisecond counter from the millisecond it
// began, 120 ms of silence follow, and the last ends in DONE.
Lines burstLines(sim::Micros on, int row, int col) {
  const std::string tones = "\"on\":true,\"row\":" + std::to_string(row) +
                            ",\"col\":" + std::to_string(col);
  const sim::Micros first = on / 1000 * 1000;
  Lines out;
  for (int k = 0; k < 3; ++k) {
    const sim::Micros start = k == 0 ? on : first + sim::ms(720) * k;
    const sim::Micros end = first + sim::ms(720) * k + sim::ms(600);
    out.push_back(traceLine(start, "tones", tones));
    out.push_back(traceLine(start, "state", "\"state\":\"DTMF_ON\""));
    out.push_back(traceLine(end, "tones", "\"on\":false"));
    out.push_back(traceLine(
        end, "state", k < 2 ? "\"state\":\"DTMF_OFF\"" : "\"state\":\"DONE\""));
  }
  return out;
}

constexpr int32_t kGainDefault = 45875;  // 0.7 as the mixer stores it

std::vector<int16_t> scaled(const std::vector<int16_t>& s, int32_t gain) {
  std::vector<int16_t> out;
  for (int16_t v : s)
    out.push_back(static_cast<int16_t>((int64_t{v} * gain) >> 16));
  return out;
}

std::vector<int16_t> sampleGreeting() {
  greetbox::Pcm pcm;
  std::string error;
  EXPECT_TRUE(greetbox::readWav(
      std::string(GREETBOX_SAMPLE_CARD) + "/greeting.wav", pcm, error))
      << error;
  return pcm.samples;
}

std::vector<int16_t> channelOf(const greetbox::Pcm& pcm, int ch) {
  std::vector<int16_t> out;
  for (size_t i = ch; i < pcm.samples.size(); i += 2)
    out.push_back(pcm.samples[i]);
  return out;
}

using devtest::sounds;

class Scenario : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("card");
    std::ifstream g(std::string(GREETBOX_SAMPLE_CARD) + "/greeting.wav",
                    std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(g)),
                               std::istreambuf_iterator<char>());
    dir.write("card/greeting.wav", bytes);
  }

  devtest::Run run(const std::string& script,
                   std::vector<std::string> extra = {}) {
    dir.write("s.script", script);
    std::vector<std::string> args = {
        "--script", dir.file("s.script"), "--card",   dir.file("card"),
        "--trace",  dir.file("t.jsonl"),  "--record", dir.file("r.wav")};
    args.insert(args.end(), extra.begin(), extra.end());
    return devtest::runDevice(args, dir.path());
  }
  // The trace, less the start-up's look for an upload that a power loss cut
  // short (the card operations before setup_done; see
  // StartUpLooksForAnUnfinishedUpload).
  Lines trace() const {
    Lines out;
    bool started = false;
    for (const std::string& l : devtest::readLines(dir.file("t.jsonl"))) {
      started = started || l.find("\"ev\":\"setup_done\"") != std::string::npos;
      if (started || l.find("\"ev\":\"card\"") == std::string::npos)
        out.push_back(l);
    }
    return out;
  }
  // The trace without the card's operations.
  Lines events() const {
    Lines out;
    for (const std::string& l : trace())
      if (l.find("\"ev\":\"card\"") == std::string::npos) out.push_back(l);
    return out;
  }
  greetbox::Pcm record() const {
    return devtest::readRecording(dir.file("r.wav"));
  }

  // Checks that the left and right channels carry `expected` (both the
  // same) starting within [from, to) frames, and returns where.
  size_t expectGreeting(const greetbox::Pcm& pcm,
                        const std::vector<int16_t>& expected, size_t from,
                        size_t to) {
    long at = devtest::findExact(channelOf(pcm, 0), expected, from, to);
    EXPECT_GE(at, 0) << "greeting not found sample for sample";
    EXPECT_EQ(devtest::findExact(channelOf(pcm, 1), expected, from, to), at);
    return at < 0 ? 0 : static_cast<size_t>(at);
  }

  gbtest::TempDir dir;
};

// Three bursts of `digit`, each 600 ms of whole audio blocks, 720 ms apart,
// the first starting at frame `first`, or up to three blocks later: the
// first whole block after it, on the stream behind the output's queue.
void expectBursts(const greetbox::Pcm& pcm, char digit, size_t first) {
  std::vector<int16_t> left = channelOf(pcm, 0);
  auto runs = sounds(left);
  std::vector<std::pair<size_t, size_t>> bursts;
  for (auto r : runs)
    if (r.first + 64 >= first) bursts.push_back(r);
  ASSERT_EQ(bursts.size(), 3u);
  EXPECT_GE(bursts[0].first, first);
  EXPECT_LT(bursts[0].first, first + 3 * 128);
  for (size_t k = 0; k < 3; ++k) {
    size_t len = bursts[k].second - bursts[k].first;
    EXPECT_TRUE(len == 206 * 128 || len == 207 * 128) << len;
    if (k > 0) {
      EXPECT_NEAR(static_cast<double>(bursts[k].first - bursts[k - 1].first),
                  0.720 * 44100, 128);
    }
  }
  greetbox::Timeline t = greetbox::analyze(pcm);
  ASSERT_EQ(t.bursts.size(), 3u);
  for (const auto& b : t.bursts) {
    EXPECT_EQ(b.digit, digit);
    EXPECT_NEAR(b.level, 1.0, 0.02);  // both tones at half of full scale
  }
  // Two tones at half scale stay below the positive limit; the negative
  // one, -32768, they may meet exactly, so no bound there can tell a clip.
  EXPECT_LE(t.maxSample, 32766);
}

TEST_F(Scenario, PingIsAnsweredAndOtherBytesDropped) {
  devtest::Run r = run("1000 send \"xPg\\r\\0P\"\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(trace(), (Lines{
                         R"({"t_us":303000,"ev":"setup_done"})",
                         R"({"t_us":1000085,"ev":"reply","byte":"p"})",
                         R"({"t_us":1000085,"ev":"reply","byte":"p"})",
                         endLine(11000000),
                     }));
  greetbox::Pcm pcm = record();
  EXPECT_EQ(pcm.channels, 2);
  EXPECT_EQ(pcm.rate, 44100);
  EXPECT_EQ(pcm.frames(), 485100u);  // 11 s: to the end of the run
  EXPECT_TRUE(std::all_of(pcm.samples.begin(), pcm.samples.end(),
                          [](int16_t s) { return s == 0; }));
}

TEST_F(Scenario, GreetingThenPauseThenThreeBursts) {
  devtest::Run r = run("1000 send \"G\"\n", {"--until", "6000"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines want = kGreetingStarts;
  want.insert(
      want.begin() + 1,
      R"({"t_us":1000160,"ev":"card","op":"exists","name":"greeting.wav","ok":true})");
  want = want +
         Lines{
             R"({"t_us":2500091,"ev":"playing","value":false})",
             R"({"t_us":2500091,"ev":"state","state":"GAP"})",
         } +
         burstLines(3500000, 852, 1477) +
         Lines{
             R"({"t_us":5541000,"ev":"state","state":"IDLE"})",
             endLine(6000000),
         };
  EXPECT_EQ(trace(), want);
  greetbox::Pcm pcm = record();
  std::vector<int16_t> g = scaled(sampleGreeting(), kGainDefault);
  // The greeting starts with the first audio block after "G" was taken.
  size_t at = expectGreeting(pcm, g, 44100, 44100 + 512);
  // The pause: 1000 ms from the pass that found the player done, which
  // comes while the greeting's last blocks are still in the output's queue.
  expectBursts(pcm, '9', at + g.size() + 44100 - 2 * 128);
  EXPECT_EQ(sounds(channelOf(pcm, 0)).size(), 4u);
}

TEST_F(Scenario, GreetingAloneEndsWithoutTones) {
  devtest::Run r = run("1000 send \"A\"\n", {"--until", "4000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Lines want =
      kGreetingStarts + Lines{
                            R"({"t_us":2500091,"ev":"playing","value":false})",
                            R"({"t_us":2500091,"ev":"state","state":"DONE"})",
                            R"({"t_us":2501000,"ev":"state","state":"IDLE"})",
                            endLine(4000000),
                        };
  EXPECT_EQ(events(), want);
  greetbox::Pcm pcm = record();
  std::vector<int16_t> g = scaled(sampleGreeting(), kGainDefault);
  expectGreeting(pcm, g, 44100, 44100 + 512);
  EXPECT_EQ(sounds(channelOf(pcm, 0)).size(), 1u);
  EXPECT_TRUE(greetbox::analyze(pcm).bursts.empty());
}

TEST_F(Scenario, BurstsAloneStartAtOnce) {
  devtest::Run r = run("1000 send \"M\"\n", {"--until", "4000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Lines want = Lines{R"({"t_us":303000,"ev":"setup_done"})"} +
                     burstLines(1000010, 852, 1477) +
                     Lines{
                         R"({"t_us":3041000,"ev":"state","state":"IDLE"})",
                         endLine(4000000),
                     };
  EXPECT_EQ(trace(), want);
  expectBursts(record(), '9', 44100);
}

TEST_F(Scenario, StopEndsTheGreetingAtOnce) {
  devtest::Run r =
      run("1000 send \"G\"\n1500 send \"S\"\n", {"--until", "4000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Lines want =
      kGreetingStarts + Lines{
                            R"({"t_us":1500010,"ev":"playing","value":false})",
                            R"({"t_us":1500010,"ev":"stop"})",
                            R"({"t_us":1500010,"ev":"state","state":"IDLE"})",
                            endLine(4000000),
                        };
  EXPECT_EQ(events(), want);
  greetbox::Pcm pcm = record();
  std::vector<int16_t> g = scaled(sampleGreeting(), kGainDefault);
  auto runs = sounds(channelOf(pcm, 0));
  ASSERT_EQ(runs.size(), 1u);
  // The first half second of the greeting, then silence from the first
  // block after "S" (one block of 128 frames at most later).
  size_t played = runs[0].second - runs[0].first;
  EXPECT_NEAR(static_cast<double>(runs[0].second), 1.5 * 44100, 2 * 128);
  std::vector<int16_t> head(g.begin() + 2, g.begin() + 2 + played);
  EXPECT_EQ(
      devtest::findExact(channelOf(pcm, 0), head, runs[0].first, runs[0].first),
      static_cast<long>(runs[0].first));
}

TEST_F(Scenario, SelectingAMissingFileLeavesOnlyTheBursts) {
  devtest::Run r = run("1000 send \"F\\x07\\x00nope.wa\"\n2000 send \"G\"\n",
                       {"--until", "6000"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines t = trace();
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ(t[1], R"({"t_us":1000085,"ev":"reply","byte":"f"})");
  EXPECT_EQ(
      t[2],
      R"({"t_us":2000160,"ev":"card","op":"exists","name":"nope.wa","ok":false})");
  EXPECT_EQ(t[3], R"({"t_us":2000160,"ev":"state","state":"GAP"})");
  // 1000 ms by the millisecond counter from the command's pass.
  EXPECT_EQ(t[4],
            R"({"t_us":3000000,"ev":"tones","on":true,"row":852,"col":1477})");
  EXPECT_EQ(t.back(), endLine(6000000, "nope.wa"));
  expectBursts(record(), '9', 3 * 44100);
}

TEST_F(Scenario, DigitIsCheckedAndSoundsInTheBursts) {
  devtest::Run r = run("1000 send \"DA\"\n1100 send \"D#\"\n1200 send \"M\"\n",
                       {"--until", "4000"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines t = trace();
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ(t[1], R"({"t_us":1000085,"ev":"reply","byte":"e"})");
  EXPECT_EQ(t[2], R"({"t_us":1100085,"ev":"reply","byte":"d"})");
  EXPECT_EQ(t[3],
            R"({"t_us":1200010,"ev":"tones","on":true,"row":941,"col":1477})");
  EXPECT_EQ(t.back(), endLine(4000000, "greeting.wav", '#'));
  expectBursts(record(), '#', 52920);  // 1.2 s
}

TEST_F(Scenario, FullVolumePassesTheGreetingUnchanged) {
  devtest::Run r =
      run("1000 send hex 56 ff\n1100 send \"A\"\n", {"--until", "3000"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines t = trace();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[1], R"({"t_us":1000085,"ev":"reply","byte":"v"})");
  EXPECT_EQ(t.back(), endLine(3000000, "greeting.wav", '9', "1"));
  expectGreeting(record(), sampleGreeting(), 48510, 48510 + 512);  // 1.1 s
}

TEST_F(Scenario, VolumeThatNeverArrivesTimesOut) {
  devtest::Run r = run("1000 send \"V\"\n", {"--until", "3000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(trace()[1], R"({"t_us":2001075,"ev":"reply","byte":"e"})");
}

TEST_F(Scenario, UploadStoresTheFileAndItPlays) {
  std::vector<uint8_t> wav =
      gbtest::monoWav(gbtest::rampSamples(4410));  // 100 ms
  std::string upload = gbtest::cmdW("new.wav", wav);
  dir.write("upload.bin", std::vector<uint8_t>(upload.begin(), upload.end()));
  devtest::Run r =
      run("1000 send file upload.bin\n"
          "2000 send \"F\\x07\\x00new.wav\"\n"
          "2100 send \"A\"\n",
          {"--until", "3000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("card/new.wav"), wav);
  Lines t = trace();
  // The upload's first card operations, each as long as the card takes: it
  // settles any unfinished upload, writes the job file that names the
  // target, then creates the temporary file and writes the first chunks.
  const sim::CardLatency lat;
  sim::Micros at = 1000010;  // the header has arrived
  auto op = [&](const char* what, const char* name, sim::Micros took, bool ok,
                int bytes = -1) {
    at += took;
    return cardLine(at, what, name, ok, bytes);
  };
  auto own = [](const char* ext, unsigned slot = 0) {
    return gbtest::uploadFile(ext, slot);
  };
  using protocol::UPLOAD_CMT_EXT, protocol::UPLOAD_JOB_EXT,
      protocol::UPLOAD_OLD_EXT, protocol::UPLOAD_TMP_EXT;
  Lines want;
  for (unsigned slot = 0; slot < protocol::UPLOAD_SLOTS; ++slot) {
    want.push_back(
        op("exists", own(UPLOAD_CMT_EXT, slot).c_str(), lat.exists, false));
    want.push_back(
        op("exists", own(UPLOAD_JOB_EXT, slot).c_str(), lat.exists, false));
  }
  want.push_back(op("exists", "new.wav", lat.exists, false));
  want.push_back(op("exists", own(UPLOAD_JOB_EXT).c_str(), lat.exists, false));
  want.push_back(op("exists", own(UPLOAD_CMT_EXT).c_str(), lat.exists, false));
  want.push_back(op("open", own(UPLOAD_JOB_EXT).c_str(), lat.open, true));
  // The record: the name, a zero byte, the size.
  want.push_back(
      op("write", own(UPLOAD_JOB_EXT).c_str(), lat.write512, true, 12));
  want.push_back(op("close", own(UPLOAD_JOB_EXT).c_str(), lat.close, true));
  want.push_back(op("exists", own(UPLOAD_TMP_EXT).c_str(), lat.exists, false));
  want.push_back(op("exists", own(UPLOAD_OLD_EXT).c_str(), lat.exists, false));
  want.push_back(op("open", own(UPLOAD_TMP_EXT).c_str(), lat.open, true));
  for (int k = 0; k < 3; ++k)
    want.push_back(
        op("write", own(UPLOAD_TMP_EXT).c_str(), lat.write512, true, 512));
  EXPECT_EQ(Lines(t.begin() + 1, t.begin() + 1 + want.size()), want);
  auto reply = std::find_if(t.begin(), t.end(), [](const std::string& l) {
    return l.find("\"reply\"") != std::string::npos;
  });
  ASSERT_NE(reply, t.end());
  EXPECT_NE(reply->find(R"("byte":"D")"), std::string::npos) << *reply;
  EXPECT_EQ(t.back(), endLine(3000000, "new.wav"));
  expectGreeting(record(), scaled(gbtest::rampSamples(4410), kGainDefault),
                 92610, 92610 + 512);  // 2.1 s
}

TEST_F(Scenario, Baud134RestartsIntoTheLoader) {
  devtest::Run r = run("1000 send \"P\"\n2000 baud 134\n3000 send \"P\"\n");
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("134 baud"), std::string::npos) << r.err;
  EXPECT_EQ(trace(),
            (Lines{
                R"({"t_us":303000,"ev":"setup_done"})",
                R"({"t_us":1000085,"ev":"reply","byte":"p"})",
                R"({"t_us":2000000,"ev":"halt","reason":"loader-restart"})",
                endLine(2000000),
            }));
}

TEST_F(Scenario, TheHostsStartDecidesWhenRepliesFlow) {
  const struct {
    const char* host;
    Lines trace;
  } cases[] = {
      // Configured, port never opened: the reply waits for DTR.
      {"configured",
       {R"({"t_us":2304000,"ev":"setup_done"})",
        R"({"t_us":3000000,"ev":"reply","byte":"p"})"}},
      // No host: the byte waits until the host configures the device.
      {"none",
       {R"({"t_us":1053000,"ev":"setup_done"})",
        R"({"t_us":3000085,"ev":"reply","byte":"p"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    devtest::Run r = run("1000 send \"P\"\n3000 open\n",
                         {"--host", c.host, "--until", "4000"});
    ASSERT_EQ(r.status, 0) << r.err;
    Lines t = trace();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(Lines(t.begin(), t.begin() + 2), c.trace);
  }
}

TEST_F(Scenario, CrossingTheClockWrapChangesNothing) {
  // The millisecond counter wraps 1.3 s after reset, in the greeting.
  const std::string script = "1000 send \"G\"\n";
  ASSERT_EQ(run(script, {"--until", "6000"}).status, 0);
  Lines plain = trace();
  greetbox::Pcm plainPcm = record();
  devtest::Run r =
      run(script, {"--until", "6000", "--clock-start", "4294966000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(trace(), plain);
  EXPECT_EQ(record().samples, plainPcm.samples);
}

TEST_F(Scenario, StartUpLooksForAnUnfinishedUpload) {
  devtest::Run r = run("", {"--until", "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines t = devtest::readLines(dir.file("t.jsonl"));
  Lines want;
  sim::Micros at = 301800;  // the card is mounted
  for (unsigned slot = 0; slot < protocol::UPLOAD_SLOTS; ++slot)
    for (const char* ext : {protocol::UPLOAD_CMT_EXT, protocol::UPLOAD_JOB_EXT})
      want.push_back(cardLine(at += sim::CardLatency{}.exists, "exists",
                              gbtest::uploadFile(ext, slot).c_str(), false));
  want.push_back(R"({"t_us":303000,"ev":"setup_done"})");
  ASSERT_GE(t.size(), want.size());
  EXPECT_EQ(Lines(t.begin(), t.begin() + want.size()), want);
}

// A slow card (every operation three times as long: removes and renames of
// 4.5 ms) while the greeting plays: the updates that the held-off audio
// interrupt lost are in the trace, on --verbose and in the summary at exit.
TEST_F(Scenario, AudioLostToASlowCardIsReported) {
  dir.write("card/other.bin", "an old file");
  std::string upload = gbtest::cmdW("other.bin", gbtest::noise(100000, 4));
  dir.write("upload.bin", std::vector<uint8_t>(upload.begin(), upload.end()));
  devtest::Run r = run("1000 send \"G\"\n1200 send file upload.bin\n",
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
TEST_F(Scenario, NoAudioIsLostToACardOfUsualSpeed) {
  std::string upload = gbtest::cmdW("other.bin", gbtest::noise(100000, 4));
  dir.write("upload.bin", std::vector<uint8_t>(upload.begin(), upload.end()));
  devtest::Run r =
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
  gbdev::runWithProgress(board, sim::ms(5 * 60000),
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

TEST_F(Scenario, NoCardMeansNoGreeting) {
  dir.write("s.script", "1000 send \"A\"\n1100 send \"P\"\n");
  devtest::Run r =
      devtest::runDevice({"--script", dir.file("s.script"), "--no-card",
                          "--trace", dir.file("t.jsonl"), "--until", "2000"},
                         dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(events(),
            (Lines{
                R"({"t_us":301800,"ev":"setup_done"})",
                // "A" finds no file: DONE and back to IDLE within its pass, so
                // the state never changed from one pass to the next.
                R"({"t_us":1100085,"ev":"reply","byte":"p"})",
                endLine(2000000),
            }));
}

}  // namespace
