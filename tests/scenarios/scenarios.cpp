#include "scenarios.h"

#include <algorithm>
#include <fstream>

#include "dtmf.h"
#include "greetbox_protocol.h"
#include "sound_file.h"

namespace scenarios {

namespace {

using device_runs::sounds;

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A line of the trace: the time, the event and its other fields.
std::string traceLine(harness::Micros t, const std::string& ev,
                      const std::string& fields = "") {
  return "{\"t_us\":" + std::to_string(t) + ",\"ev\":\"" + ev + "\"" +
         (fields.empty() ? "" : "," + fields) + "}";
}

std::string cardLine(harness::Micros t, const std::string& op,
                     const std::string& name, bool ok, int bytes = -1) {
  std::string fields = "\"op\":\"" + op + "\",\"name\":\"" + name +
                       "\",\"ok\":" + (ok ? "true" : "false");
  if (bytes >= 0) fields += ",\"bytes\":" + std::to_string(bytes);
  return traceLine(t, "card", fields);
}

// The last line: the state and settings when the run ended.
std::string endLine(harness::Micros t, const std::string& file = "greeting.wav",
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
Lines burstLines(harness::Micros on, int row, int col) {
  const std::string tones = "\"on\":true,\"row\":" + std::to_string(row) +
                            ",\"col\":" + std::to_string(col);
  const harness::Micros first = on / 1000 * 1000;
  Lines out;
  for (int k = 0; k < 3; ++k) {
    const harness::Micros start = k == 0 ? on : first + harness::ms(720) * k;
    const harness::Micros end = first + harness::ms(720) * k + harness::ms(600);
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

// ---- The cases ----

void pingIsAnsweredAndOtherBytesDropped(Scenario& s) {
  device_runs::Run r = s.run("1000 send \"xPg\\r\\0P\"\n");
  ASSERT_EQ(r.status, 0) << r.err;
  s.expectLines(s.trace(), {
                               R"({"t_us":303000,"ev":"setup_done"})",
                               R"({"t_us":1000085,"ev":"reply","byte":"p"})",
                               R"({"t_us":1000085,"ev":"reply","byte":"p"})",
                               endLine(11000000),
                           });
  greetbox::Pcm pcm = s.record();
  EXPECT_EQ(pcm.channels, 2);
  EXPECT_EQ(pcm.rate, 44100);
  EXPECT_EQ(pcm.frames(), 485100u);  // 11 s: to the end of the run
  EXPECT_TRUE(std::all_of(pcm.samples.begin(), pcm.samples.end(),
                          [](int16_t v) { return v == 0; }));
}

void greetingThenPauseThenThreeBursts(Scenario& s) {
  device_runs::Run r = s.run("1000 send \"G\"\n", {"--until", "6000"});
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
  s.expectLines(s.trace(), want);
  greetbox::Pcm pcm = s.record();
  std::vector<int16_t> g = scaled(sampleGreeting(), kGainDefault);
  // The greeting starts with the first audio block after "G" was taken.
  size_t at = s.expectGreeting(pcm, g, 44100, 44100 + 512);
  // The pause: 1000 ms from the pass that found the player done, which
  // comes while the greeting's last blocks are still in the output's queue.
  expectBursts(pcm, '9', at + g.size() + 44100 - 2 * 128);
  EXPECT_EQ(sounds(channelOf(pcm, 0)).size(), 4u);
}

void greetingAloneEndsWithoutTones(Scenario& s) {
  device_runs::Run r = s.run("1000 send \"A\"\n", {"--until", "4000"});
  ASSERT_EQ(r.status, 0) << r.err;
  s.expectLines(
      s.events(),
      kGreetingStarts + Lines{
                            R"({"t_us":2500091,"ev":"playing","value":false})",
                            R"({"t_us":2500091,"ev":"state","state":"DONE"})",
                            R"({"t_us":2501000,"ev":"state","state":"IDLE"})",
                            endLine(4000000),
                        });
  greetbox::Pcm pcm = s.record();
  std::vector<int16_t> g = scaled(sampleGreeting(), kGainDefault);
  s.expectGreeting(pcm, g, 44100, 44100 + 512);
  EXPECT_EQ(sounds(channelOf(pcm, 0)).size(), 1u);
  EXPECT_TRUE(greetbox::analyze(pcm).bursts.empty());
}

void burstsAloneStartAtOnce(Scenario& s) {
  device_runs::Run r = s.run("1000 send \"M\"\n", {"--until", "4000"});
  ASSERT_EQ(r.status, 0) << r.err;
  s.expectLines(s.trace(),
                Lines{R"({"t_us":303000,"ev":"setup_done"})"} +
                    burstLines(1000010, 852, 1477) +
                    Lines{
                        R"({"t_us":3041000,"ev":"state","state":"IDLE"})",
                        endLine(4000000),
                    });
  expectBursts(s.record(), '9', 44100);
}

void stopEndsTheGreetingAtOnce(Scenario& s) {
  device_runs::Run r =
      s.run("1000 send \"G\"\n1500 send \"S\"\n", {"--until", "4000"});
  ASSERT_EQ(r.status, 0) << r.err;
  s.expectLines(
      s.events(),
      kGreetingStarts + Lines{
                            R"({"t_us":1500010,"ev":"playing","value":false})",
                            R"({"t_us":1500010,"ev":"stop"})",
                            R"({"t_us":1500010,"ev":"state","state":"IDLE"})",
                            endLine(4000000),
                        });
  greetbox::Pcm pcm = s.record();
  std::vector<int16_t> g = scaled(sampleGreeting(), kGainDefault);
  auto runs = sounds(channelOf(pcm, 0));
  ASSERT_EQ(runs.size(), 1u);
  // The first half second of the greeting, then silence from the first
  // block after "S" (one block of 128 frames at most later).
  size_t played = runs[0].second - runs[0].first;
  EXPECT_NEAR(static_cast<double>(runs[0].second), 1.5 * 44100, 2 * 128);
  std::vector<int16_t> head(g.begin() + 2, g.begin() + 2 + played);
  EXPECT_EQ(device_runs::findExact(channelOf(pcm, 0), head, runs[0].first,
                                   runs[0].first),
            static_cast<long>(runs[0].first));
}

void selectingAMissingFileLeavesOnlyTheBursts(Scenario& s) {
  device_runs::Run r =
      s.run("1000 send \"F\\x07\\x00nope.wa\"\n2000 send \"G\"\n",
            {"--until", "6000"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines t = s.trace();
  ASSERT_GE(t.size(), 5u);
  s.expectLine(t[1], R"({"t_us":1000085,"ev":"reply","byte":"f"})");
  s.expectLine(
      t[2],
      R"({"t_us":2000160,"ev":"card","op":"exists","name":"nope.wa","ok":false})");
  s.expectLine(t[3], R"({"t_us":2000160,"ev":"state","state":"GAP"})");
  // 1000 ms by the millisecond counter from the command's pass.
  s.expectLine(
      t[4], R"({"t_us":3000000,"ev":"tones","on":true,"row":852,"col":1477})");
  s.expectLine(t.back(), endLine(6000000, "nope.wa"));
  expectBursts(s.record(), '9', 3 * 44100);
}

void digitIsCheckedAndSoundsInTheBursts(Scenario& s) {
  device_runs::Run r =
      s.run("1000 send \"DA\"\n1100 send \"D#\"\n1200 send \"M\"\n",
            {"--until", "4000"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines t = s.trace();
  ASSERT_GE(t.size(), 5u);
  s.expectLine(t[1], R"({"t_us":1000085,"ev":"reply","byte":"e"})");
  s.expectLine(t[2], R"({"t_us":1100085,"ev":"reply","byte":"d"})");
  s.expectLine(
      t[3], R"({"t_us":1200010,"ev":"tones","on":true,"row":941,"col":1477})");
  s.expectLine(t.back(), endLine(4000000, "greeting.wav", '#'));
  expectBursts(s.record(), '#', 52920);  // 1.2 s
}

void fullVolumePassesTheGreetingUnchanged(Scenario& s) {
  device_runs::Run r =
      s.run("1000 send hex 56 ff\n1100 send \"A\"\n", {"--until", "3000"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines t = s.trace();
  ASSERT_GE(t.size(), 2u);
  s.expectLine(t[1], R"({"t_us":1000085,"ev":"reply","byte":"v"})");
  s.expectLine(t.back(), endLine(3000000, "greeting.wav", '9', "1"));
  s.expectGreeting(s.record(), sampleGreeting(), 48510, 48510 + 512);  // 1.1 s
}

void volumeThatNeverArrivesTimesOut(Scenario& s) {
  device_runs::Run r = s.run("1000 send \"V\"\n", {"--until", "3000"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines t = s.trace();
  ASSERT_GE(t.size(), 2u);
  s.expectLine(t[1], R"({"t_us":2001075,"ev":"reply","byte":"e"})");
}

void uploadStoresTheFileAndItPlays(Scenario& s) {
  std::vector<uint8_t> wav =
      harness::monoWav(harness::rampSamples(4410));  // 100 ms
  std::string upload = harness::cmdW("new.wav", wav);
  s.dir.write("upload.bin", std::vector<uint8_t>(upload.begin(), upload.end()));
  device_runs::Run r = s.run(
      "1000 send file upload.bin\n"
      "2000 send \"F\\x07\\x00new.wav\"\n"
      "2100 send \"A\"\n",
      {"--until", "3000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.dir.read("card/new.wav"), wav);
  Lines t = s.trace();
  // The upload's first card operations, each as long as the card takes: it
  // settles any unfinished upload, writes the job file that names the
  // target, then creates the temporary file and writes the first chunks.
  const sim::CardLatency lat;
  harness::Micros at = 1000010;  // the header has arrived
  auto op = [&](const char* what, const char* name, harness::Micros took,
                bool ok, int bytes = -1) {
    at += took;
    return cardLine(at, what, name, ok, bytes);
  };
  auto own = [](const char* ext, unsigned slot = 0) {
    return harness::uploadFile(ext, slot);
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
  ASSERT_GT(t.size(), want.size());
  s.expectLines(Lines(t.begin() + 1, t.begin() + 1 + want.size()), want);
  auto reply = std::find_if(t.begin(), t.end(), [](const std::string& l) {
    return l.find("\"reply\"") != std::string::npos;
  });
  ASSERT_NE(reply, t.end());
  EXPECT_NE(reply->find(R"("byte":"D")"), std::string::npos) << *reply;
  s.expectLine(t.back(), endLine(3000000, "new.wav"));
  s.expectGreeting(s.record(), scaled(harness::rampSamples(4410), kGainDefault),
                   92610, 92610 + 512);  // 2.1 s
}

void baud134RestartsIntoTheLoader(Scenario& s) {
  device_runs::Run r =
      s.run("1000 send \"P\"\n2000 baud 134\n3000 send \"P\"\n");
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("134 baud"), std::string::npos) << r.err;
  s.expectLines(s.trace(),
                {
                    R"({"t_us":303000,"ev":"setup_done"})",
                    R"({"t_us":1000085,"ev":"reply","byte":"p"})",
                    R"({"t_us":2000000,"ev":"halt","reason":"loader-restart"})",
                    endLine(2000000),
                });
}

void theHostsStartDecidesWhenRepliesFlow(Scenario& s) {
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
    device_runs::Run r = s.run("1000 send \"P\"\n3000 open\n",
                               {"--host", c.host, "--until", "4000"});
    ASSERT_EQ(r.status, 0) << r.err;
    Lines t = s.trace();
    ASSERT_EQ(t.size(), 3u);
    s.expectLines(Lines(t.begin(), t.begin() + 2), c.trace);
  }
}

// A host that opens the port while setup waits for it: setup ends once the
// host has left the lines alone for 15 ms, 714 ms later than with a host
// that had the port open from the start (setup_done at 303000).
void setupWaitsOutTheHostsQuietTime(Scenario& s) {
  const struct {
    const char* host;
    const char* script;
    Lines trace;
  } cases[] = {
      {"configured",
       "1000 open\n1100 send \"P\"\n",
       {R"({"t_us":1017000,"ev":"setup_done"})",
        R"({"t_us":1100085,"ev":"reply","byte":"p"})"}},
      {"none",
       "600 configure\n1500 open\n1600 send \"P\"\n",
       {R"({"t_us":1517000,"ev":"setup_done"})",
        R"({"t_us":1600085,"ev":"reply","byte":"p"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    device_runs::Run r = s.run(c.script, {"--host", c.host, "--until", "2000"});
    ASSERT_EQ(r.status, 0) << r.err;
    Lines t = s.trace();
    ASSERT_EQ(t.size(), 3u);
    s.expectLines(Lines(t.begin(), t.begin() + 2), c.trace);
  }
}

void crossingTheClockWrapChangesNothing(Scenario& s) {
  // The millisecond counter wraps 1.3 s after reset, in the greeting.
  const std::string script = "1000 send \"G\"\n";
  ASSERT_EQ(s.run(script, {"--until", "6000"}).status, 0);
  Lines plain = s.trace();
  greetbox::Pcm plainPcm = s.record();
  device_runs::Run r =
      s.run(script, {"--until", "6000", "--clock-start", "4294966000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.trace(), plain);
  EXPECT_EQ(s.record().samples, plainPcm.samples);
}

void startUpLooksForAnUnfinishedUpload(Scenario& s) {
  device_runs::Run r = s.run("", {"--until", "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines t = s.allLines();
  Lines want;
  harness::Micros at = 301800;  // the card is mounted
  for (unsigned slot = 0; slot < protocol::UPLOAD_SLOTS; ++slot)
    for (const char* ext : {protocol::UPLOAD_CMT_EXT, protocol::UPLOAD_JOB_EXT})
      want.push_back(cardLine(at += sim::CardLatency{}.exists, "exists",
                              harness::uploadFile(ext, slot).c_str(), false));
  want.push_back(R"({"t_us":303000,"ev":"setup_done"})");
  ASSERT_GE(t.size(), want.size());
  s.expectLines(Lines(t.begin(), t.begin() + want.size()), want);
}

void noCardMeansNoGreeting(Scenario& s) {
  device_runs::Run r = s.run("1000 send \"A\"\n1100 send \"P\"\n",
                             {"--no-card", "--until", "2000"});
  ASSERT_EQ(r.status, 0) << r.err;
  s.expectLines(s.events(), {
                                R"({"t_us":301800,"ev":"setup_done"})",
                                // "A" finds no file: DONE and back to IDLE
                                // within its pass, so the state never changed
                                // from one pass to the next.
                                R"({"t_us":1100085,"ev":"reply","byte":"p"})",
                                endLine(2000000),
                            });
}

// Allowances of the emulated board. Its instructions take time: each event
// comes as much later as the passes and audio updates before it took.
constexpr Allowance kInstructions = {
    200, 0, "the instructions of the passes and audio updates before it"};
// An upload's bytes each go through the port's calls, which take the
// simulated board no time and the emulated one about 0.8 us.
constexpr Allowance kUploadBytes = {
    2000, 0, "the instructions that read the upload's bytes, 0.8 us each"};
// Serial.begin looks at its time limit at every other stop of yield, and
// which stop first finds more than 2000 ms depends on where an audio update
// falls beside the millisecond's USB frame, closer on the emulated board
// than its instructions take.
constexpr Allowance kBeginsLimit = {
    200, 1000, "which stop of yield finds setup's time limit passed"};

// The emulated board runs a subset: the emulator takes about a second for
// a second of the board. Left to the simulated board are the cases that
// run long (11 s of the default end, two runs across the clock's wrap) or
// repeat what the subset already shows (a greeting, bursts, a reply).
constexpr Allowance kNone = {0, 0, ""};
const std::vector<Case> kTable = {
    {"PingIsAnsweredAndOtherBytesDropped", pingIsAnsweredAndOtherBytesDropped,
     false, kNone},
    {"GreetingThenPauseThenThreeBursts", greetingThenPauseThenThreeBursts, true,
     kInstructions},
    {"GreetingAloneEndsWithoutTones", greetingAloneEndsWithoutTones, false,
     kNone},
    {"BurstsAloneStartAtOnce", burstsAloneStartAtOnce, false, kNone},
    {"StopEndsTheGreetingAtOnce", stopEndsTheGreetingAtOnce, true,
     kInstructions},
    {"SelectingAMissingFileLeavesOnlyTheBursts",
     selectingAMissingFileLeavesOnlyTheBursts, false, kNone},
    {"DigitIsCheckedAndSoundsInTheBursts", digitIsCheckedAndSoundsInTheBursts,
     true, kInstructions},
    {"FullVolumePassesTheGreetingUnchanged",
     fullVolumePassesTheGreetingUnchanged, false, kNone},
    {"VolumeThatNeverArrivesTimesOut", volumeThatNeverArrivesTimesOut, true,
     kInstructions},
    {"UploadStoresTheFileAndItPlays", uploadStoresTheFileAndItPlays, true,
     kUploadBytes},
    {"Baud134RestartsIntoTheLoader", baud134RestartsIntoTheLoader, true,
     kInstructions},
    {"TheHostsStartDecidesWhenRepliesFlow", theHostsStartDecidesWhenRepliesFlow,
     true, kBeginsLimit},
    {"SetupWaitsOutTheHostsQuietTime", setupWaitsOutTheHostsQuietTime, true,
     kInstructions},
    {"CrossingTheClockWrapChangesNothing", crossingTheClockWrapChangesNothing,
     false, kNone},
    {"StartUpLooksForAnUnfinishedUpload", startUpLooksForAnUnfinishedUpload,
     true, kInstructions},
    {"NoCardMeansNoGreeting", noCardMeansNoGreeting, true, kInstructions},
};

// A line's time and the rest of it.
bool splitLine(const std::string& line, uint64_t& t, std::string& rest) {
  static const std::string kHead = "{\"t_us\":";
  if (line.compare(0, kHead.size(), kHead) != 0) return false;
  size_t end = kHead.size();
  t = 0;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9')
    t = t * 10 + static_cast<uint64_t>(line[end++] - '0');
  if (end == kHead.size()) return false;
  rest = line.substr(end);
  return true;
}

}  // namespace

void PrintTo(const OnBoard& b, std::ostream* os) { *os << b.c.name; }

const std::vector<Case>& table() { return kTable; }

std::vector<OnBoard> onBoard(Board board, const std::string& program,
                             const std::vector<std::string>& args) {
  std::vector<OnBoard> out;
  for (const Case& c : kTable)
    if (board == Board::Simulated || c.emulated)
      out.push_back({c, board, program, args});
  return out;
}

std::string caseName(const ::testing::TestParamInfo<OnBoard>& info) {
  return info.param.c.name;
}

void putSampleGreeting(const harness::TempDir& dir, const std::string& card) {
  if (!dir.exists(card)) dir.mkdir(card);
  std::ifstream g(std::string(GREETBOX_SAMPLE_CARD) + "/greeting.wav",
                  std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(g)),
                             std::istreambuf_iterator<char>());
  dir.write(card + "/greeting.wav", bytes);
}

void Scenario::SetUp() { putSampleGreeting(dir); }

device_runs::Run Scenario::run(const std::string& script,
                               std::vector<std::string> extra) {
  dir.write("s.script", script);
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"--script", dir.file("s.script"), "--trace",
                           dir.file("t.jsonl"), "--record", dir.file("r.wav")});
  if (std::find(extra.begin(), extra.end(), "--no-card") == extra.end())
    args.insert(args.end(), {"--card", dir.file("card")});
  args.insert(args.end(), extra.begin(), extra.end());
  return device_runs::runProgram(GetParam().program, args, dir.path());
}

Lines Scenario::allLines() const {
  return device_runs::readLines(dir.file("t.jsonl"));
}

Lines Scenario::trace() const {
  Lines out;
  bool started = false;
  for (const std::string& l : allLines()) {
    started = started || l.find("\"ev\":\"setup_done\"") != std::string::npos;
    if (started || l.find("\"ev\":\"card\"") == std::string::npos)
      out.push_back(l);
  }
  return out;
}

Lines Scenario::events() const {
  Lines out;
  for (const std::string& l : trace())
    if (l.find("\"ev\":\"card\"") == std::string::npos) out.push_back(l);
  return out;
}

greetbox::Pcm Scenario::record() const {
  return device_runs::readRecording(dir.file("r.wav"));
}

void Scenario::expectLine(const std::string& got,
                          const std::string& want) const {
  if (GetParam().board == Board::Simulated) {
    EXPECT_EQ(got, want);
    return;
  }
  uint64_t tGot = 0, tWant = 0;
  std::string restGot, restWant;
  ASSERT_TRUE(splitLine(got, tGot, restGot)) << got;
  ASSERT_TRUE(splitLine(want, tWant, restWant)) << want;
  EXPECT_EQ(restGot, restWant)
      << "emulated: " << got << "\nsimulated: " << want;
  const Allowance& a = GetParam().c.allowance;
  EXPECT_GE(tGot + a.earlierUs, tWant)
      << "emulated: " << got << "\nsimulated: " << want
      << "\nallowed: " << a.earlierUs << " us earlier, for " << a.why;
  EXPECT_LE(tGot, tWant + a.laterUs)
      << "emulated: " << got << "\nsimulated: " << want
      << "\nallowed: " << a.laterUs << " us later, for " << a.why;
}

void Scenario::expectLines(const Lines& got, const Lines& want) const {
  if (GetParam().board == Board::Simulated) {
    EXPECT_EQ(got, want);
    return;
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) expectLine(got[i], want[i]);
}

size_t Scenario::expectGreeting(const greetbox::Pcm& pcm,
                                const std::vector<int16_t>& expected,
                                size_t from, size_t to) {
  long at = device_runs::findExact(channelOf(pcm, 0), expected, from, to);
  EXPECT_GE(at, 0) << "greeting not found sample for sample";
  EXPECT_EQ(device_runs::findExact(channelOf(pcm, 1), expected, from, to), at);
  return at < 0 ? 0 : static_cast<size_t>(at);
}

TEST_P(Scenario, Runs) { GetParam().c.body(*this); }

}  // namespace scenarios
