// The host's shared helpers: little-endian numbers and running programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "clock.h"
#include "harness.h"
#include "little_endian.h"
#include "process.h"
#include "write_all.h"

namespace {

using namespace std::chrono_literals;
using common::Process;
using common::ProcessOptions;
using common::ProcessResult;
using common::runProcess;

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  return {v.begin(), v.end()};
}

TEST(LittleEndian, NumbersAreStoredLowByteFirstAndReadBack) {
  struct Case {
    uint32_t value;
    std::vector<uint8_t> le16, le32;
  } cases[] = {
      {0, bytes({0, 0}), bytes({0, 0, 0, 0})},
      {0x1234, bytes({0x34, 0x12}), bytes({0x34, 0x12, 0, 0})},
      {0xA1B2C3D4, bytes({0xD4, 0xC3}), bytes({0xD4, 0xC3, 0xB2, 0xA1})},
      {0xFFFFFFFF, bytes({0xFF, 0xFF}), bytes({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto v16 = static_cast<uint16_t>(c.value);
    uint8_t b[4];
    common::storeLE16(b, v16);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 2), c.le16);
    EXPECT_EQ(common::loadLE16(b), v16);
    common::storeLE32(b, c.value);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), c.le32);
    EXPECT_EQ(common::loadLE32(b), c.value);

    std::vector<uint8_t> appended{0x55};
    common::appendLE16(appended, v16);
    common::appendLE32(appended, c.value);
    std::vector<uint8_t> want{0x55};
    want.insert(want.end(), c.le16.begin(), c.le16.end());
    want.insert(want.end(), c.le32.begin(), c.le32.end());
    EXPECT_EQ(appended, want);
    EXPECT_EQ(harness::bytesOf(common::le16(v16)), c.le16);
    EXPECT_EQ(harness::bytesOf(common::le32(c.value)), c.le32);
  }
}

TEST(LittleEndian, SamplesKeepTheirSignBothWays) {
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 0x1234};
  const std::vector<uint8_t> want =
      bytes({0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0x80, 0x34, 0x12});
  std::vector<uint8_t> b(2 * samples.size());
  common::storeSamplesLE(samples.data(), samples.size(), b.data());
  EXPECT_EQ(b, want);
  std::vector<int16_t> back(samples.size());
  common::loadSamplesLE(b.data(), b.size() / 2, back.data());
  EXPECT_EQ(back, samples);
}

ProcessResult sh(const std::string& script, ProcessOptions o = {}) {
  return runProcess({"sh", "-c", script}, o);
}

TEST(Process, StatusAndBothOutputsAreCollected) {
  ProcessResult r = sh("echo out; echo err >&2; exit 3");
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_GE(r.seconds, 0);
}

TEST(Process, MoreOutputThanAPipeHoldsOnBothStreamsArrivesWhole) {
  ProcessResult r =
      sh("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2");
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 200000u);
}

TEST(Process, EnvironmentIsOursWithTheGivenVariablesAddedOrReplaced) {
  setenv("GREETBOX_COMMON_TEST_KEPT", "kept", 1);
  setenv("GREETBOX_COMMON_TEST_REPLACED", "old", 1);
  ProcessOptions o;
  o.setEnv = {{"GREETBOX_COMMON_TEST_REPLACED", "new"},
              {"GREETBOX_COMMON_TEST_ADDED", "added"}};
  ProcessResult r = sh("env | grep ^GREETBOX_COMMON_TEST_ | sort", o);
  EXPECT_EQ(r.out,
            "GREETBOX_COMMON_TEST_ADDED=added\n"
            "GREETBOX_COMMON_TEST_KEPT=kept\n"
            "GREETBOX_COMMON_TEST_REPLACED=new\n");
  unsetenv("GREETBOX_COMMON_TEST_KEPT");
  unsetenv("GREETBOX_COMMON_TEST_REPLACED");
}

TEST(Process, StandardInputIsEmpty) {
  ProcessResult r = sh("cat; echo end");
  EXPECT_EQ(r.out, "end\n");
}

TEST(Process, AProgramThatCannotRunSaysSo) {
  ProcessResult r = runProcess({"/nonexistent/greetbox-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.err.find("cannot run /nonexistent/greetbox-no-such-program"),
            std::string::npos)
      << r.err;
}

TEST(Process, TheTimeLimitKillsTheChildAndKeepsItsOutput) {
  ProcessOptions o;
  o.timeout = 300ms;
  const int64_t start = common::monotonicMs();
  ProcessResult r = sh("echo started; exec sleep 20", o);
  const int64_t took = common::monotonicMs() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 10000);
}

// Whatever the caller ignores or blocks, the child starts with the default
// handling: a shell that was started with SIGPIPE ignored could not take it
// back, and would survive its own signal.
TEST(Process, TheChildGetsDefaultSignalHandling) {
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &oldMask);
  ProcessResult pipe = sh("kill -PIPE $$; echo survived");
  ProcessResult termed = sh("kill -TERM $$; echo survived");
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  EXPECT_EQ(pipe.status, -1);
  EXPECT_EQ(pipe.out, "");
  EXPECT_EQ(termed.status, -1);
  EXPECT_EQ(termed.out, "");
}

TEST(Process, AChildOfItsOwnGroupLeadsIt) {
  // Field 5 of /proc/PID/stat is the process group.
  const std::string script = "echo $$ $(cut -d' ' -f5 /proc/$$/stat)";
  ProcessOptions own;
  own.ownProcessGroup = true;
  std::istringstream a(sh(script, own).out), b(sh(script).out);
  long pid = 0, group = 0;
  a >> pid >> group;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(group, pid);
  b >> pid >> group;
  EXPECT_EQ(group, getpgrp());
}

TEST(Process, UncapturedErrorsGoToOurStandardError) {
  harness::TempDir dir;
  const std::string file = dir.file("err.txt");
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDERR_FILENO);
  ProcessOptions o;
  o.captureErr = false;
  ProcessResult r = sh("echo to-ours >&2; echo out", o);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::fclose(f);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "");
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "to-ours");
}

TEST(Process, RunsInTheBackgroundUntilSignalled) {
  Process p({"sleep", "20"});
  ASSERT_TRUE(p.started());
  EXPECT_GT(p.pid(), 0);
  EXPECT_TRUE(p.running());
  kill(p.pid(), SIGTERM);
  const ProcessResult& r = p.wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, -1);
  EXPECT_FALSE(p.running());
}

TEST(WriteAll, EveryByteReachesAPipeInPieces) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::vector<uint8_t> data = harness::noise(200000, 7);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t buf[1000];  // small reads: the writer sees partial writes
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      got.insert(got.end(), buf, buf + n);
  });
  EXPECT_TRUE(common::writeAll(fds[1], data.data(), data.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, data);
  EXPECT_FALSE(common::writeAll(-1, data.data(), 1));
}

}  // namespace
