#include "protocol.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "little_endian.h"

namespace greetbox {

namespace {

using common::le16;
using common::le32;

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
  if (name.empty() || name.size() > kMaxName)
    throw Error(Failure::kUsage,
                fmt::format("name \"{}\" is {} bytes long; a name has 1 to {} "
                            "bytes",
                            name, name.size(), kMaxName));
  if (name.find('\0') != std::string_view::npos)
    throw Error(Failure::kUsage, "a name cannot contain a zero byte");
}

void checkDigit(std::string_view digit) {
  static constexpr std::string_view kKeypad = "0123456789*#";
  if (digit.size() != 1 || kKeypad.find(digit[0]) == std::string_view::npos)
    throw Error(Failure::kUsage,
                fmt::format("digit \"{}\" is not a keypad key; use one of "
                            "0-9, * or #",
                            digit));
}

void checkFileSize(uint64_t size) {
  if (size < 1 || size > kMaxFileSize)
    throw Error(Failure::kUsage,
                fmt::format("the file has {} bytes; the device stores 1 to {} "
                            "bytes (16 MiB)",
                            size, kMaxFileSize));
}

uint8_t parseVolume(std::string_view text) {
  auto bad = [&]() {
    return Error(Failure::kUsage,
                 fmt::format("volume \"{}\" is out of range; use a level 0 to "
                             "255, a gain 0.0 to 1.0, or a percentage 0% to "
                             "100%",
                             text));
  };
  if (text.empty()) throw bad();
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.back() == '%') {
    double pct;
    auto [p, ec] = std::from_chars(first, last - 1, pct);
    if (ec != std::errc() || p != last - 1 || !(pct >= 0 && pct <= 100))
      throw bad();
    return static_cast<uint8_t>(std::lround(pct / 100.0 * 255.0));
  }
  if (text.find('.') != std::string_view::npos) {
    double gain;
    auto [p, ec] = std::from_chars(first, last, gain);
    if (ec != std::errc() || p != last || !(gain >= 0 && gain <= 1))
      throw bad();
    return static_cast<uint8_t>(std::lround(gain * 255.0));
  }
  unsigned level;
  auto [p, ec] = std::from_chars(first, last, level);
  if (ec != std::errc() || p != last || level > 255) throw bad();
  return static_cast<uint8_t>(level);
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
  const uint8_t p = protocol::CMD_PING;
  port_.writeAll(&p, 1, start + t_.ping);
  char r = awaitReply(start + t_.ping, "ping");
  const auto end = Clock::now();
  if (r != protocol::REPLY_PING) unexpected(r, "ping");
  return std::chrono::duration_cast<std::chrono::microseconds>(end - start);
}

void Client::act(Action a) {
  char r = exchange(std::string{static_cast<char>(a), protocol::CMD_PING},
                    t_.ping, "confirming the command");
  if (r != protocol::REPLY_PING) unexpected(r, "confirming the command");
}

void Client::setActive(std::string_view name) {
  checkName(name);
  std::string req =
      protocol::CMD_SET_ACTIVE + le16(static_cast<uint16_t>(name.size()));
  req += name;
  char r = exchange(req, t_.name, "select");
  if (r == protocol::REPLY_SETTING_REFUSED)
    throw Error(
        Failure::kDeviceError,
        fmt::format("select: the device refused \"{}\" (reply \"e\")", name));
  if (r != protocol::REPLY_ACTIVE_SET) unexpected(r, "select");
}

void Client::setDigit(char digit) {
  checkDigit(std::string_view(&digit, 1));
  char r = exchange(std::string{protocol::CMD_SET_DIGIT, digit}, t_.shortParam,
                    "digit");
  if (r == protocol::REPLY_SETTING_REFUSED)
    throw Error(
        Failure::kDeviceError,
        fmt::format("digit: the device refused \"{}\" (reply \"e\")", digit));
  if (r != protocol::REPLY_DIGIT_SET) unexpected(r, "digit");
}

void Client::setVolume(uint8_t level) {
  char r =
      exchange(std::string{protocol::CMD_SET_VOLUME, static_cast<char>(level)},
               t_.shortParam, "volume");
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
  std::string header =
      protocol::CMD_WRITE_FILE + le16(static_cast<uint16_t>(name.size()));
  header += name;
  header += le32(static_cast<uint32_t>(contents.size()));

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
