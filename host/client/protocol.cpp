#include "protocol.h"

#include <fmt/core.h>

#include <algorithm>

#include "requests.h"

namespace greetbox {

namespace {

namespace requests = common::requests;

std::string show(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7f) return fmt::format("\"{}\"", c);
  return fmt::format("0x{:02X}", u);
}

[[noreturn]] void unexpected(char reply, const char* what) {
  throw Error(Failure::kDeviceError,
              fmt::format("{}: unexpected reply {} from the device", what,
                          show(reply)));
}

}  // namespace

void checkName(std::string_view name) {
  if (std::string p = requests::nameProblem(name); !p.empty())
    throw Error(Failure::kUsage, p);
}

void checkDigit(std::string_view digit) {
  if (std::string p = requests::digitProblem(digit); !p.empty())
    throw Error(Failure::kUsage, p);
}

void checkFileSize(uint64_t size) {
  if (std::string p = requests::sizeProblem(size); !p.empty())
    throw Error(Failure::kUsage, p);
}

uint8_t parseVolume(std::string_view text) {
  if (auto level = requests::volumeLevel(text)) return *level;
  throw Error(Failure::kUsage, requests::volumeProblem(text));
}

char Client::awaitReply(Clock::time_point deadline, const char* what) {
  std::optional<uint8_t> b = port_.readByte(deadline);
  if (!b)
    throw Error(Failure::kNoDevice,
                fmt::format("{}: no answer from {}", what, port_.path()));
  return static_cast<char>(*b);
}

char Client::exchange(const std::string& request, milliseconds timeout,
                      const char* what) {
  port_.discardInput();
  const auto deadline = Clock::now() + timeout;
  port_.writeAll(reinterpret_cast<const uint8_t*>(request.data()),
                 request.size(), deadline);
  return awaitReply(deadline, what);
}

std::chrono::microseconds Client::ping() {
  port_.discardInput();
  const auto start = Clock::now();
  const std::string p = requests::ping();
  port_.writeAll(reinterpret_cast<const uint8_t*>(p.data()), p.size(),
                 start + t_.ping);
  char r = awaitReply(start + t_.ping, "ping");
  const auto end = Clock::now();
  if (r != protocol::REPLY_PING) unexpected(r, "ping");
  return std::chrono::duration_cast<std::chrono::microseconds>(end - start);
}

void Client::act(Action a) {
  char r = exchange(requests::confirmed(static_cast<char>(a)), t_.ping,
                    "confirming the command");
  if (r != protocol::REPLY_PING) unexpected(r, "confirming the command");
}

void Client::setActive(std::string_view name) {
  checkName(name);
  char r = exchange(requests::select(name), t_.name, "select");
  if (r == protocol::REPLY_SETTING_REFUSED)
    throw Error(
        Failure::kDeviceError,
        fmt::format("select: the device refused \"{}\" (reply \"e\")", name));
  if (r != protocol::REPLY_ACTIVE_SET) unexpected(r, "select");
}

void Client::setDigit(char digit) {
  checkDigit(std::string_view(&digit, 1));
  char r = exchange(requests::digit(digit), t_.shortParam, "digit");
  if (r == protocol::REPLY_SETTING_REFUSED)
    throw Error(
        Failure::kDeviceError,
        fmt::format("digit: the device refused \"{}\" (reply \"e\")", digit));
  if (r != protocol::REPLY_DIGIT_SET) unexpected(r, "digit");
}

void Client::setVolume(uint8_t level) {
  char r = exchange(requests::volume(level), t_.shortParam, "volume");
  if (r == protocol::REPLY_SETTING_REFUSED)
    throw Error(Failure::kDeviceError,
                "volume: the device refused the level (reply \"e\")");
  if (r != protocol::REPLY_VOLUME_SET) unexpected(r, "volume");
}

UploadResult Client::upload(
    std::string_view name, std::span<const uint8_t> contents,
    const std::function<void(const UploadProgress&)>& progress) {
  checkName(name);
  checkFileSize(contents.size());
  const std::string header =
      requests::uploadHeader(name, static_cast<uint32_t>(contents.size()));

  port_.discardInput();
  const auto start = Clock::now();
  const auto deadline = start + t_.upload;
  auto seconds = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // Everything goes out in one stream: the device acknowledges nothing
  // before its one reply. It takes the contents as fast as it stores them,
  // so a port that takes no byte for longer than the device waits for a
  // chunk means the device is gone.
  auto send = [&](const uint8_t* data, size_t n, bool isContents) {
    size_t done = 0;
    while (done < n) {
      auto stepDeadline = std::min(deadline, Clock::now() + t_.stall);
      size_t w = port_.write(data + done, std::min<size_t>(n - done, 16384),
                             stepDeadline);
      done += w;
      if (w == 0 || Clock::now() >= deadline)
        throw Error(
            Failure::kNoDevice,
            fmt::format("upload: no answer from {}: the device "
                        "stopped taking bytes after {} of {}",
                        port_.path(), isContents ? done : 0, contents.size()));
      if (progress && isContents) progress({done, contents.size(), seconds()});
    }
  };
  send(reinterpret_cast<const uint8_t*>(header.data()), header.size(), false);
  send(contents.data(), contents.size(), true);

  char r = awaitReply(std::max(deadline, Clock::now() + t_.stall), "upload");
  UploadResult res{contents.size(), seconds()};
  if (r == protocol::REPLY_FILE_REFUSED)
    throw Error(Failure::kDeviceError,
                fmt::format("upload: the device could not store \"{}\" "
                            "(reply \"E\")",
                            name));
  if (r != protocol::REPLY_FILE_STORED) unexpected(r, "upload");
  return res;
}

}  // namespace greetbox
