// The device's protocol as every side of it knows it: the command and reply
// bytes, the limits and time-outs of their parameters, the upload's own files
// on the card, and how a host finds the device (its USB identity, and where
// the virtual device puts its port and stream by default). The firmware
// owns these facts; the client, the virtual device and the tests include
// this header instead of spelling them again. Constants only, C++17, so that
// it builds for the board as well.
#pragma once

#include <stdint.h>

namespace protocol {

// ---- Commands: one byte each, parameters behind them. Numbers are
// little-endian; a name is a 16-bit length and that many bytes. ----

inline constexpr char CMD_PING = 'P';
inline constexpr char CMD_PLAY = 'G';          // greeting, then the bursts
inline constexpr char CMD_PLAY_NO_DTMF = 'A';  // greeting alone
inline constexpr char CMD_DTMF = 'M';          // the bursts alone, at once
inline constexpr char CMD_STOP = 'S';          // playback and tones
inline constexpr char CMD_SET_ACTIVE = 'F';    // name
inline constexpr char CMD_SET_DIGIT = 'D';     // one keypad character
inline constexpr char CMD_SET_VOLUME = 'V';    // level 0-255
inline constexpr char CMD_WRITE_FILE = 'W';    // name, 32-bit size, contents

// ---- Replies: one byte when a command ends; "G", "A", "M" and "S" have
// none. ----

inline constexpr char REPLY_PING = 'p';
inline constexpr char REPLY_ACTIVE_SET = 'f';
inline constexpr char REPLY_DIGIT_SET = 'd';
inline constexpr char REPLY_VOLUME_SET = 'v';
inline constexpr char REPLY_SETTING_REFUSED = 'e';  // F, D, V
inline constexpr char REPLY_FILE_STORED = 'D';
inline constexpr char REPLY_FILE_REFUSED = 'E';

// ---- Limits. ----

inline constexpr uint16_t MAX_NAME_LEN = 63;
// A name with its terminating zero.
inline constexpr uint16_t NAME_BUFFER_SIZE = MAX_NAME_LEN + 1;
inline constexpr uint32_t MAX_UPLOAD_BYTES = 16777216UL;  // 16 MiB
// The upload reads and stores its contents in chunks of this many bytes.
inline constexpr uint16_t CHUNK_BYTES = 512;

// ---- Time-outs of the device's reads, in ms. Each read's clock starts once
// and it fails only once more than its time-out has passed. ----

inline constexpr uint16_t NUMBER_TIMEOUT_MS = 8000;  // name lengths, sizes
inline constexpr uint16_t NAME_TIMEOUT_MS = 8000;    // a name's bytes
inline constexpr uint16_t BYTE_TIMEOUT_MS = 1000;    // the digit, the volume
inline constexpr uint16_t CHUNK_TIMEOUT_MS = 15000;  // a chunk of contents
// The contents as a whole: once this has passed, the chunk being read is
// the last the upload stores.
inline constexpr uint16_t UPLOAD_LIMIT_MS = 60000;

// A refused upload header is followed by what it announced (name, size,
// contents), which the device reads and drops; it stops early once the host
// has sent nothing for this long. Far above any pause of a host that is
// still sending, far below the chunk time-out, so a host that stopped on
// the "E" is heard again soon.
inline constexpr uint16_t DRAIN_QUIET_MS = 2000;

// ---- The upload's own files on the card: UPLOAD_FILE_PREFIX, a slot digit
// from 0 to UPLOAD_SLOTS - 1, then an extension. An upload uses the first
// slot whose names are free; a name that something else holds (a folder)
// only moves it to the next slot. Uploads under any name that begins with
// the prefix (in any folder, in any case) are refused. ----

inline constexpr char UPLOAD_FILE_PREFIX[] = "~greetbox-upload";
inline constexpr uint8_t UPLOAD_SLOTS = 4;
// In the card's root: the job (the target's name and size), written before
// the contents come; renamed to the commit marker once the temporary file
// is complete and closed.
inline constexpr char UPLOAD_JOB_EXT[] = ".job";
inline constexpr char UPLOAD_CMT_EXT[] = ".cmt";
// In the target's folder: the contents as they come, and the old file while
// the new one takes its name.
inline constexpr char UPLOAD_TMP_EXT[] = ".tmp";
inline constexpr char UPLOAD_OLD_EXT[] = ".old";

// ---- Finding the device. ----

inline constexpr uint16_t USB_VENDOR_ID = 0x16C0;
inline constexpr uint16_t USB_PRODUCT_ID = 0x048A;
// The manufacturer and product strings of its USB descriptors (the board's
// USB type gives them; the virtual device tells them).
inline constexpr char USB_MANUFACTURER[] = "Teensyduino";
inline constexpr char USB_PRODUCT[] = "Teensy MIDI/Audio";
// Where the virtual device links its serial port and writes its audio
// stream unless told otherwise.
inline constexpr char VIRTUAL_DEVICE_PORT[] = "/tmp/greetbox/ttyGB0";
inline constexpr char VIRTUAL_DEVICE_AUDIO[] = "/tmp/greetbox/audio0";
// The abstract socket on which a virtual device says where its stream is and
// who it is: this prefix and its pseudo-terminal's path (/dev/pts/N). Each
// connection gets "key=value" fields, each ended by a zero byte, then the end
// of the stream.
inline constexpr char VIRTUAL_DEVICE_ABOUT_PREFIX[] = "greetbox-device:about:";

}  // namespace protocol
