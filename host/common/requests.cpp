#include "requests.h"

#include <charconv>
#include <cmath>

#include "greetbox_protocol.h"
#include "little_endian.h"

namespace common::requests {

std::string nameProblem(std::string_view name) {
  if (name.empty() || name.size() > protocol::MAX_NAME_LEN)
    return "name \"" + std::string(name) + "\" is " +
           std::to_string(name.size()) + " bytes long; a name has 1 to " +
           std::to_string(protocol::MAX_NAME_LEN) + " bytes";
  if (name.find('\0') != std::string_view::npos)
    return "a name cannot contain a zero byte";
  return "";
}

std::string digitProblem(std::string_view digit) {
  static constexpr std::string_view kKeypad = "0123456789*#";
  if (digit.size() != 1 || kKeypad.find(digit[0]) == std::string_view::npos)
    return "digit \"" + std::string(digit) +
           "\" is not a keypad key; use one of 0-9, * or #";
  return "";
}

std::string sizeProblem(uint64_t size) {
  if (size < 1 || size > protocol::MAX_UPLOAD_BYTES)
    return "the file has " + std::to_string(size) +
           " bytes; the device stores 1 to " +
           std::to_string(protocol::MAX_UPLOAD_BYTES) + " bytes (16 MiB)";
  return "";
}

std::optional<uint8_t> volumeLevel(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.back() == '%') {
    double pct;
    auto [p, ec] = std::from_chars(first, last - 1, pct);
    if (ec != std::errc() || p != last - 1 || !(pct >= 0 && pct <= 100))
      return std::nullopt;
    return static_cast<uint8_t>(std::lround(pct / 100.0 * 255.0));
  }
  if (text.find('.') != std::string_view::npos) {
    double gain;
    auto [p, ec] = std::from_chars(first, last, gain);
    if (ec != std::errc() || p != last || !(gain >= 0 && gain <= 1))
      return std::nullopt;
    return static_cast<uint8_t>(std::lround(gain * 255.0));
  }
  unsigned level;
  auto [p, ec] = std::from_chars(first, last, level);
  if (ec != std::errc() || p != last || level > 255) return std::nullopt;
  return static_cast<uint8_t>(level);
}

std::string volumeProblem(std::string_view text) {
  if (volumeLevel(text)) return "";
  return "volume \"" + std::string(text) +
         "\" is out of range; use a level 0 to 255, a gain 0.0 to 1.0, or a "
         "percentage 0% to 100%";
}

std::string ping() { return std::string(1, protocol::CMD_PING); }

std::string confirmed(char command) {
  return std::string{command, protocol::CMD_PING};
}

std::string select(std::string_view name) {
  std::string req =
      protocol::CMD_SET_ACTIVE + le16(static_cast<uint16_t>(name.size()));
  return req += name;
}

std::string digit(char key) {
  return std::string{protocol::CMD_SET_DIGIT, key};
}

std::string volume(uint8_t level) {
  return std::string{protocol::CMD_SET_VOLUME, static_cast<char>(level)};
}

std::string uploadHeader(std::string_view name, uint32_t size) {
  std::string req =
      protocol::CMD_WRITE_FILE + le16(static_cast<uint16_t>(name.size()));
  req += name;
  return req += le32(size);
}

}  // namespace common::requests
