#include "script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "options.h"
#include "paths.h"

namespace device {

namespace {

// The most bytes one "send" may carry: far above any upload the device takes.
constexpr size_t kMaxSendBytes = size_t{256} << 20;

struct Token {
  std::string text;
  bool quoted = false;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The escape after a backslash at line[i], appended to `out`; `i` moves
// past it.
bool readEscape(std::string_view line, size_t& i, std::string& out,
                std::string& error) {
  char e = line[i++];
  switch (e) {
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case '0': out.push_back('\0'); return true;
    case '\\': out.push_back('\\'); return true;
    case '"': out.push_back('"'); return true;
    case 'x': {
      int hi = i < line.size() ? hexValue(line[i]) : -1;
      int lo = i + 1 < line.size() ? hexValue(line[i + 1]) : -1;
      if (hi < 0 || lo < 0) {
        error = "\\x needs two hex digits";
        return false;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      return true;
    }
    default:
      error = std::string("unknown escape \\") + e +
              " (use \\xNN, \\0, \\n, \\r, \\t, \\\\ or \\\")";
      return false;
  }
}

// The quoted string that starts at line[i] (the opening quote), escapes
// decoded; `i` moves past the closing quote.
bool readQuoted(std::string_view line, size_t& i, Token& tok,
                std::string& error) {
  tok.quoted = true;
  ++i;
  for (;;) {
    if (i >= line.size()) {
      error = "string not closed with \"";
      return false;
    }
    char d = line[i++];
    if (d == '"') break;
    if (d != '\\') {
      tok.text.push_back(d);
    } else if (i >= line.size()) {
      error = "string not closed with \"";
      return false;
    } else if (!readEscape(line, i, tok.text, error)) {
      return false;
    }
  }
  if (i < line.size() && !isSpace(line[i])) {
    error = "expected a space after the closing \"";
    return false;
  }
  return true;
}

// Splits a line into words and quoted strings (escapes decoded). A "#" at the
// start of a word begins a comment.
bool tokenize(std::string_view line, std::vector<Token>& out,
              std::string& error) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '#') break;
    Token tok;
    if (c == '"') {
      if (!readQuoted(line, i, tok, error)) return false;
    } else {
      while (i < line.size() && !isSpace(line[i]))
        tok.text.push_back(line[i++]);
    }
    out.push_back(std::move(tok));
  }
  return true;
}

// "1500" or "1500.25": milliseconds, to microseconds. Times past the
// longest scenario are refused with the limit named.
bool parseTime(const std::string& s, sim::Micros& out, std::string& error) {
  error = "'" + s + "' is not a time in ms after reset (like 1500 or 1500.25)";
  size_t dot = s.find('.');
  std::string whole = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (whole.empty() || frac.size() > 3 ||
      (dot != std::string::npos && frac.empty()))
    return false;
  uint64_t ms = 0;
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), ms);
  if (p != whole.data() + whole.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range))
    return false;
  const std::string tooLate =
      "the time " + s + " is past " + std::to_string(kMaxScenarioMs) +
      " ms, the longest a scenario runs (a week of device time)";
  if (ec != std::errc() || ms > kMaxScenarioMs) {
    error = tooLate;
    return false;
  }
  uint64_t us = 0;
  for (size_t k = 0; k < 3; ++k) {
    char c = k < frac.size() ? frac[k] : '0';
    if (c < '0' || c > '9') return false;
    us = us * 10 + static_cast<uint64_t>(c - '0');
  }
  out = ms * 1000 + us;
  if (out > kMaxScenarioMs * 1000) {
    error = tooLate;
    return false;
  }
  return true;
}

const char* kindOf(mode_t m) {
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISDIR(m)) return "a folder";
  if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

// Reads a regular file whole. Anything else is refused before it is read:
// a FIFO or a device would block the run or never end. O_NONBLOCK keeps
// the open itself from waiting for a FIFO's writer.
bool readFile(const std::string& path, std::vector<uint8_t>& out,
              std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "cannot read " + path + ": " +
            (fd >= 0 ? std::string(kindOf(st.st_mode)) + ", not a file"
                     : std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxSendBytes) {
    error = path + " holds more than 256 MiB, the most a send takes";
    close(fd);
    return false;
  }
  out.clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return true;
}

constexpr const char* kSendUsage =
    "send needs \"text\", hex BYTES, file PATH or repeat N \"text\"";

// Nothing may follow the event's last argument, tok[n - 1].
bool noMore(const std::vector<Token>& tok, size_t n, std::string& error) {
  if (tok.size() <= n) return true;
  error = "unexpected '" + tok[n].text + "' after " + tok[1].text;
  return false;
}

// send hex 46 05 00 ...
bool sendHex(const std::vector<Token>& tok, ScriptEvent& ev,
             std::string& error) {
  if (tok.size() < 4) {
    error = "send hex needs at least one byte, like send hex 46 05 00";
    return false;
  }
  for (size_t k = 3; k < tok.size(); ++k) {
    const std::string& h = tok[k].text;
    if (tok[k].quoted || h.size() != 2 || hexValue(h[0]) < 0 ||
        hexValue(h[1]) < 0) {
      error = "'" + h + "' is not a byte in two hex digits";
      return false;
    }
    ev.bytes.push_back(
        static_cast<uint8_t>(hexValue(h[0]) * 16 + hexValue(h[1])));
  }
  return true;
}

// send file PATH, relative to the script's folder `dir`.
bool sendFile(const std::vector<Token>& tok, const std::string& dir,
              ScriptEvent& ev, std::string& error) {
  if (tok.size() < 4) {
    error = "send file needs a path";
    return false;
  }
  std::string path = tok[3].text;
  if (!path.empty() && path[0] != '/') path = dir + "/" + path;
  if (!readFile(path, ev.bytes, error)) return false;
  ev.file = path;
  return noMore(tok, 4, error);
}

// send repeat N "text"
bool sendRepeat(const std::vector<Token>& tok, ScriptEvent& ev,
                std::string& error) {
  uint64_t n = 0;
  if (tok.size() < 5 || !parseNumber(tok[3].text, kMaxSendBytes, n) ||
      !tok[4].quoted) {
    error = "send repeat needs a count and a string, like send repeat 3 \"P\"";
    return false;
  }
  if (n * tok[4].text.size() > kMaxSendBytes) {
    error = "send repeat makes more than 256 MiB";
    return false;
  }
  for (uint64_t k = 0; k < n; ++k)
    ev.bytes.insert(ev.bytes.end(), tok[4].text.begin(), tok[4].text.end());
  return noMore(tok, 5, error);
}

bool parseSend(const std::vector<Token>& tok, const std::string& dir,
               ScriptEvent& ev, std::string& error) {
  ev.kind = ScriptEvent::Kind::Send;
  if (tok.size() < 3) {
    error = kSendUsage;
    return false;
  }
  const Token& arg = tok[2];
  if (arg.quoted) {
    ev.bytes.assign(arg.text.begin(), arg.text.end());
    return noMore(tok, 3, error);
  }
  if (arg.text == "hex") return sendHex(tok, ev, error);
  if (arg.text == "file") return sendFile(tok, dir, ev, error);
  if (arg.text == "repeat") return sendRepeat(tok, ev, error);
  error = kSendUsage;
  return false;
}

bool parseBaud(const std::vector<Token>& tok, ScriptEvent& ev,
               std::string& error) {
  uint64_t n = 0;
  if (tok.size() < 3 || !parseNumber(tok[2].text, UINT32_MAX, n) || n == 0) {
    error = "baud needs a line rate, like baud 115200";
    return false;
  }
  ev.kind = ScriptEvent::Kind::Baud;
  ev.baud = static_cast<uint32_t>(n);
  return noMore(tok, 3, error);
}

// The events without arguments.
constexpr std::pair<const char*, ScriptEvent::Kind> kHostEvents[] = {
    {"configure", ScriptEvent::Kind::Configure},
    {"unconfigure", ScriptEvent::Kind::Unconfigure},
    {"open", ScriptEvent::Kind::Open},
    {"close", ScriptEvent::Kind::Close},
};

bool parseLine(const std::vector<Token>& tok, const std::string& dir,
               ScriptEvent& ev, std::string& error) {
  if (tok[0].quoted || !parseTime(tok[0].text, ev.t, error)) return false;
  if (tok.size() < 2) {
    error = "an event must follow the time";
    return false;
  }
  const std::string& what = tok[1].text;
  for (const auto& [name, kind] : kHostEvents)
    if (what == name) {
      ev.kind = kind;
      return noMore(tok, 2, error);
    }
  if (what == "baud") return parseBaud(tok, ev, error);
  if (what == "send") return parseSend(tok, dir, ev, error);
  error = "unknown event '" + what +
          "' (configure, unconfigure, open, close, baud, send)";
  return false;
}

}  // namespace

bool parseScript(std::string_view text, const std::string& dir,
                 const std::string& name, std::vector<ScriptEvent>& out,
                 std::string& error) {
  std::vector<ScriptEvent> events;
  int lineNo = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    std::vector<Token> tok;
    std::string why;
    ScriptEvent ev;
    ev.line = lineNo;
    if (!tokenize(line, tok, why) ||
        (!tok.empty() && !parseLine(tok, dir, ev, why))) {
      error = name + ":" + std::to_string(lineNo) + ": " + why;
      return false;
    }
    if (!tok.empty()) events.push_back(std::move(ev));
    if (end == text.size()) break;
  }
  out = std::move(events);
  return true;
}

bool loadScript(const std::string& path, std::vector<ScriptEvent>& out,
                std::string& error) {
  std::vector<uint8_t> bytes;
  if (!readFile(path, bytes, error)) return false;
  return parseScript(
      std::string_view(reinterpret_cast<const char*>(bytes.data()),
                       bytes.size()),
      folderOf(path), path, out, error);
}

}  // namespace device
