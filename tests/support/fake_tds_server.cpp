/*
 * Plays the server side of the TDS database protocol on a loopback socket, so that a client can be
 * tested without a real database. An acceptor thread gives each connection its own worker, which
 * reads a whole message, decodes it, and sends one reply before reading the next. Batches and
 * procedure calls become a TdsRequest that is recorded and passed to the handler, and the TdsReply
 * it gives back is encoded into a token stream and cut into packets. Handler, recordings, counters
 * and descriptors are shared between the threads and the test under one mutex. Shutdown must stop
 * the acceptor first, then wake and join the workers, and only then close their sockets.
 */
#include "tests/support/fake_tds_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "connector/support/utf8.hpp"

namespace connector::testing {
namespace {

// ---- Packet and token codes (TDS 7.4).
constexpr std::uint8_t kPktBatch = 0x01, kPktRpc = 0x03, kPktReply = 0x04, kPktAttention = 0x06,
                       kPktLogin7 = 0x10, kPktPrelogin = 0x12;
constexpr std::uint8_t kTokColMetadata = 0x81, kTokRow = 0xD1, kTokDone = 0xFD, kTokDoneProc = 0xFE,
                       kTokDoneInProc = 0xFF, kTokError = 0xAA, kTokInfo = 0xAB, kTokEnvChange = 0xE3, kTokLoginAck = 0xAD,
                       kTokReturnStatus = 0x79;
// Size of a whole packet, 8-byte header included. sendMessage cuts replies to it and loginReply
// announces it to the client, so both must use the same value.
constexpr std::size_t kPacketSize = 4096;
const std::uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};  // Latin1_General_CI_AS

// ---- Text helpers.
std::string utf16leToUtf8(const std::uint8_t* p, std::size_t bytes) {
  // Each unit is put together low byte first, so the input needs no alignment. An odd trailing
  // byte is dropped by the division.
  return connector::Utf16ToUtf8(bytes / 2, [p](std::size_t i) { return static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8)); });
}

std::string utf8ToUtf16le(const std::string& s) {
  std::string out;
  for (char16_t u : connector::Utf8ToUtf16(s)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// ---- Byte writer for token streams.
struct Writer {
  // Lengths come before their content, so callers fill a second Writer first, take the size of its
  // b, and then append it with raw.
  std::string b;
  void u8(std::uint8_t v) { b.push_back(static_cast<char>(v)); }
  // Integers go out low byte first whatever the byte order of the host.
  void u16(std::uint16_t v) {
    u8(v & 0xFF);
    u8(v >> 8);
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8((v >> (8 * i)) & 0xFF);
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8((v >> (8 * i)) & 0xFF);
  }
  void raw(const std::string& s) { b += s; }
  void bvarchar(const std::string& utf8) {  // 1-byte length in characters
    std::string w = utf8ToUtf16le(utf8);
    // The length counts UTF-16 units, not bytes: "master" is written as 6 followed by 12 bytes.
    // Only 8 bits are kept, so the text must not exceed 255 units.
    u8(static_cast<std::uint8_t>(w.size() / 2));
    raw(w);
  }
  void usvarchar(const std::string& utf8) {  // 2-byte length in characters
    std::string w = utf8ToUtf16le(utf8);
    u16(static_cast<std::uint16_t>(w.size() / 2));
    raw(w);
  }
  // Fixed layout of 13 bytes: token, status bits, command, then a 64-bit row count.
  void done(std::uint8_t token, std::uint16_t status, std::uint16_t cmd, std::uint64_t rows) {
    u8(token);
    u16(status);
    u16(cmd);
    u64(rows);
  }
};

// ---- Dates.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day at its end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: 1 March gives (153 * 0 + 2) / 5 + 1 - 1 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant makes 1970-01-01 day 0. parseDateTime subtracts two results, so this starting
  // point cancels out there.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Parsed {
  std::int64_t days = 0;   // since 0001-01-01
  std::int64_t ticks = 0;  // 100 ns units since midnight
  int offset_minutes = 0;
};

// Expects the fixed layout "YYYY-MM-DD hh:mm:ss[.fraction] [+hh:mm]", because the time is looked
// for at index 11 and the fraction at index 19. A bare date leaves ticks and offset at zero.
Parsed parseDateTime(const std::string& s) {
  Parsed p;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::sscanf(s.c_str(), "%d-%d-%d", &y, &mo, &d);
  // Rebased so that 0001-01-01 is day 0 and 0001-01-02 is day 1.
  p.days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - daysFromCivil(1, 1, 1);
  if (s.size() > 10) {
    std::sscanf(s.c_str() + 11, "%d:%d:%d", &h, &mi, &sec);
    p.ticks = (static_cast<std::int64_t>(h) * 3600 + mi * 60 + sec) * 10'000'000;
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
      std::int64_t frac = 0;
      int digits = 0;
      ++pos;
      while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        // Seven digits make 100 ns units. Further digits are skipped and missing ones are filled
        // with zeros below: ".5" becomes 5 and then 5,000,000 ticks.
        if (digits < 7) {
          frac = frac * 10 + (s[pos] - '0');
          ++digits;
        }
        ++pos;
      }
      while (digits++ < 7) frac *= 10;
      p.ticks += frac;
    }
    while (pos < s.size() && s[pos] == ' ') ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      int oh = 0, om = 0;
      std::sscanf(s.c_str() + pos + 1, "%d:%d", &oh, &om);
      // The sign covers hours and minutes together: "-05:30" gives -330.
      p.offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    }
  }
  return p;
}

void put3(Writer& w, std::int64_t v) {
  w.u8(v & 0xFF);
  w.u8((v >> 8) & 0xFF);
  w.u8((v >> 16) & 0xFF);
}
void put5(Writer& w, std::int64_t v) {
  // Five bytes are enough for a time of day: a full day is 864,000,000,000 ticks, which is below
  // 2^40.
  for (int i = 0; i < 5; ++i) w.u8((v >> (8 * i)) & 0xFF);
}

// Bytes needed for the magnitude alone, without the sign byte: precision 18 takes 8, precision 20
// takes 12.
int decimalBytes(int precision) {
  if (precision <= 9) return 4;
  if (precision <= 19) return 8;
  if (precision <= 28) return 12;
  return 16;
}

// ---- Result encoding.
void writeTypeInfo(Writer& w, const TdsColumn& c) {
  // What is declared here fixes how the client parses each value, so every case has to agree with
  // the same case in writeValue on the width of the length prefix and on the payload.
  switch (c.type) {
    case TdsType::kInt:
      w.u8(0x26);
      w.u8(4);
      break;
    case TdsType::kBigInt:
      w.u8(0x26);
      w.u8(8);
      break;
    case TdsType::kBit:
      w.u8(0x68);
      w.u8(1);
      break;
    case TdsType::kFloat:
      w.u8(0x6D);
      w.u8(8);
      break;
    case TdsType::kNVarChar:
      w.u8(0xE7);
      w.u16(8000);
      for (auto b : kCollation) w.u8(b);
      break;
    case TdsType::kDecimal:
      w.u8(0x6A);
      // The extra byte is the sign that writeValue puts before the magnitude.
      w.u8(static_cast<std::uint8_t>(1 + decimalBytes(c.precision)));
      w.u8(static_cast<std::uint8_t>(c.precision));
      w.u8(static_cast<std::uint8_t>(c.scale));
      break;
    case TdsType::kDateTime2:
      w.u8(0x2A);
      // Scale 7, meaning 100 ns units, the unit of Parsed::ticks; it is also what makes the time
      // part five bytes long.
      w.u8(7);
      break;
    case TdsType::kDateTimeOffset:
      w.u8(0x2B);
      w.u8(7);
      break;
    case TdsType::kDate:
      w.u8(0x28);
      break;
    case TdsType::kVarBinary:
      w.u8(0xA5);
      w.u16(8000);
      break;
    case TdsType::kTinyInt:
      w.u8(0x26);
      w.u8(1);
      break;
    case TdsType::kSmallInt:
      w.u8(0x26);
      w.u8(2);
      break;
    case TdsType::kReal:
      w.u8(0x6D);
      w.u8(4);
      break;
    case TdsType::kMoney:
      w.u8(0x6E);
      w.u8(8);
      break;
    case TdsType::kTime:
      w.u8(0x29);
      w.u8(7);
      break;
    case TdsType::kGuid:
      w.u8(0x24);
      w.u8(16);
      break;
    case TdsType::kVarChar:
      w.u8(0xA7);
      w.u16(8000);
      for (auto b : kCollation) w.u8(b);
      break;
    case TdsType::kNVarCharMax:
      w.u8(0xE7);
      // A declared length of 0xFFFF marks the type as unbounded, and its values are then sent in
      // chunks with an 8-byte total in front.
      w.u16(0xFFFF);
      for (auto b : kCollation) w.u8(b);
      break;
  }
}

// Decimal text as a whole number of 10^-scale units ("-12.5", scale 4 -> -125000), in two's
// complement (the smallest money value's magnitude does not fit a signed integer).
std::uint64_t scaledDecimal(const std::string& t, int scale) {
  std::uint64_t mag = 0;
  // -1 means no decimal point has been seen, so digits of the whole part pass the scale test below
  // and are not counted.
  int frac_digits = -1;
  for (char ch : t) {
    if (ch == '.') {
      frac_digits = 0;
      continue;
    }
    // Passes over the sign and any other non-digit, and drops digits beyond the scale without
    // rounding.
    if (ch < '0' || ch > '9' || frac_digits >= scale) continue;
    mag = mag * 10 + (ch - '0');
    if (frac_digits >= 0) ++frac_digits;
  }
  // Fills up to the scale: "12.5" at scale 4 has mag 125 and one fraction digit, so three more
  // zeros give 125000.
  for (int f = std::max(frac_digits, 0); f < scale; ++f) mag *= 10;
  return !t.empty() && t[0] == '-' ? ~mag + 1 : mag;
}

// UTF-8 text in code page 1252 (characters it lacks become '?').
std::string toCp1252(const std::string& utf8) {
  std::string out;
  for (char16_t u : connector::Utf8ToUtf16(utf8)) out.push_back(u < 0x100 ? static_cast<char>(u) : '?');
  return out;
}

// Writes a length prefix and then the payload. Null is marked in the prefix itself: 0 where the
// prefix has one byte, 0xFFFF where it has two, and all ones in the 8-byte total of the unbounded
// type.
void writeValue(Writer& w, const TdsColumn& c, const TdsValue& v) {
  const bool null = std::holds_alternative<std::nullptr_t>(v);
  // Lets a handler give a bool or a double for an integer column; a double loses its fraction, and
  // text counts as 0.
  auto asInt = [&]() -> std::int64_t {
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    return 0;
  };
  // Integers are turned into decimal text, so a decimal or money column can also be given a whole
  // number. A bool or a double yields empty text here.
  auto asText = [&]() -> std::string {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return std::string();
  };
  switch (c.type) {
    case TdsType::kInt:
    case TdsType::kBigInt: {
      const int n = c.type == TdsType::kInt ? 4 : 8;
      if (null) {
        w.u8(0);
        break;
      }
      w.u8(static_cast<std::uint8_t>(n));
      std::uint64_t u = static_cast<std::uint64_t>(asInt());
      // Keeps the low n bytes of the two's complement form, so -1 in a 4-byte column is four bytes
      // of 0xFF.
      for (int i = 0; i < n; ++i) w.u8((u >> (8 * i)) & 0xFF);
      break;
    }
    case TdsType::kBit:
      if (null) {
        w.u8(0);
        break;
      }
      w.u8(1);
      w.u8(asInt() ? 1 : 0);
      break;
    case TdsType::kFloat: {
      if (null) {
        w.u8(0);
        break;
      }
      double d = std::holds_alternative<double>(v) ? std::get<double>(v) : static_cast<double>(asInt());
      std::uint64_t bits;
      // Copies the bit pattern instead of converting the number; u64 then fixes the byte order.
      std::memcpy(&bits, &d, 8);
      w.u8(8);
      w.u64(bits);
      break;
    }
    case TdsType::kNVarChar: {
      if (null) {
        w.u16(0xFFFF);
        break;
      }
      std::string u = utf8ToUtf16le(asText());
      // This prefix counts bytes, unlike the one in usvarchar: "ab" is written as 4.
      w.u16(static_cast<std::uint16_t>(u.size()));
      w.raw(u);
      break;
    }
    case TdsType::kVarBinary: {
      if (null) {
        w.u16(0xFFFF);
        break;
      }
      // The string is used as raw bytes with no text conversion, so it may hold zero bytes.
      std::string bytes = asText();
      w.u16(static_cast<std::uint16_t>(bytes.size()));
      w.raw(bytes);
      break;
    }
    case TdsType::kTinyInt:
    case TdsType::kSmallInt: {
      if (null) {
        w.u8(0);
        break;
      }
      const int n = c.type == TdsType::kTinyInt ? 1 : 2;
      w.u8(static_cast<std::uint8_t>(n));
      std::uint64_t u = static_cast<std::uint64_t>(asInt());
      for (int i = 0; i < n; ++i) w.u8((u >> (8 * i)) & 0xFF);
      break;
    }
    case TdsType::kReal: {
      if (null) {
        w.u8(0);
        break;
      }
      float f = static_cast<float>(std::holds_alternative<double>(v) ? std::get<double>(v) : static_cast<double>(asInt()));
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      w.u8(4);
      w.u32(bits);
      break;
    }
    case TdsType::kMoney: {
      if (null) {
        w.u8(0);
        break;
      }
      // Money is a count of ten-thousandths: "1.5" becomes 15000, sent as a zero high half and
      // then 15000.
      const std::uint64_t u = scaledDecimal(asText(), 4);
      w.u8(8);
      w.u32(static_cast<std::uint32_t>(u >> 32));  // high half first
      w.u32(static_cast<std::uint32_t>(u & 0xFFFFFFFFu));
      break;
    }
    case TdsType::kTime: {
      if (null) {
        w.u8(0);
        break;
      }
      // The placeholder date puts the time at index 11, where parseDateTime looks for it:
      // "01:00:00" gives 36,000,000,000 ticks.
      Parsed p = parseDateTime("0001-01-01 " + asText());
      w.u8(5);
      put5(w, p.ticks);
      break;
    }
    case TdsType::kGuid: {
      if (null) {
        w.u8(0);
        break;
      }
      std::string hex;
      // Keeps only the hex digits, so dashes and braces in the text make no difference.
      for (char ch : asText())
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex.push_back(ch);
      std::string b;
      for (std::size_t i = 0; i + 1 < hex.size() && b.size() < 16; i += 2)
        b.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      // Text that is too short is filled with zero bytes, so that the reversals below and the
      // declared length of 16 hold.
      b.resize(16, '\0');
      // A value starting 00112233-4455-6677 is sent as 33 22 11 00 55 44 77 66; the last eight
      // bytes keep their order.
      std::reverse(b.begin(), b.begin() + 4);  // the first three groups are little-endian
      std::reverse(b.begin() + 4, b.begin() + 6);
      std::reverse(b.begin() + 6, b.begin() + 8);
      w.u8(16);
      w.raw(b);
      break;
    }
    case TdsType::kVarChar: {
      if (null) {
        w.u16(0xFFFF);
        break;
      }
      std::string bytes = toCp1252(asText());
      w.u16(static_cast<std::uint16_t>(bytes.size()));
      w.raw(bytes);
      break;
    }
    case TdsType::kNVarCharMax: {
      if (null) {
        w.u64(0xFFFFFFFFFFFFFFFFull);
        break;
      }
      std::string u = utf8ToUtf16le(asText());
      // The total length in bytes comes first, then length-prefixed chunks, then a zero length as
      // the end mark. 2500 bytes go out as 1000, 1000, 500 and 0; empty text has just the total
      // and the end mark.
      w.u64(u.size());
      for (std::size_t off = 0; off < u.size(); off += 1000) {  // chunks of 1000 bytes
        const std::size_t take = std::min<std::size_t>(1000, u.size() - off);
        w.u32(static_cast<std::uint32_t>(take));
        w.raw(u.substr(off, take));
      }
      w.u32(0);
      break;
    }
    case TdsType::kDecimal: {
      if (null) {
        w.u8(0);
        break;
      }
      std::string t = asText();
      bool negative = !t.empty() && t[0] == '-';
      // Precisions above 19 can exceed 64 bits, so the magnitude is built in 128. "12.5" at scale
      // 2 gives 1250.
      unsigned __int128 mag = 0;
      int frac_digits = -1;
      for (char ch : t) {
        if (ch == '.') {
          frac_digits = 0;
          continue;
        }
        if (ch < '0' || ch > '9') continue;
        if (frac_digits >= c.scale) continue;  // extra digits dropped
        mag = mag * 10 + static_cast<unsigned>(ch - '0');
        if (frac_digits >= 0) ++frac_digits;
      }
      for (int f = std::max(frac_digits, 0); f < c.scale; ++f) mag *= 10;
      const int n = decimalBytes(c.precision);
      w.u8(static_cast<std::uint8_t>(1 + n));
      // The sign is a byte of its own, 1 for zero and above and 0 for negative; the magnitude
      // after it is unsigned.
      w.u8(negative ? 0 : 1);
      for (int i = 0; i < n; ++i) w.u8(static_cast<std::uint8_t>((mag >> (8 * i)) & 0xFF));
      break;
    }
    case TdsType::kDate: {
      if (null) {
        w.u8(0);
        break;
      }
      Parsed p = parseDateTime(asText());
      w.u8(3);
      put3(w, p.days);
      break;
    }
    case TdsType::kDateTime2:
    case TdsType::kDateTimeOffset: {
      if (null) {
        w.u8(0);
        break;
      }
      Parsed p = parseDateTime(asText());
      if (c.type == TdsType::kDateTimeOffset) {  // stored in UTC
        constexpr std::int64_t kDay = 864'000'000'000;
        // A minute is 600,000,000 ticks. Working on one total lets the shift cross midnight: 01:00
        // at +02:00 becomes 23:00 on the previous day.
        std::int64_t total = p.days * kDay + p.ticks - static_cast<std::int64_t>(p.offset_minutes) * 600'000'000;
        p.days = total / kDay;
        p.ticks = total % kDay;
        // Division truncates toward zero, so a total before 0001-01-01 leaves a negative
        // remainder; borrowing a day brings ticks back into range.
        if (p.ticks < 0) {
          p.ticks += kDay;
          --p.days;
        }
      }
      // Five bytes of time and three of days, plus two for the offset when there is one.
      w.u8(c.type == TdsType::kDateTime2 ? 8 : 10);
      put5(w, p.ticks);
      put3(w, p.days);
      // The offset is sent beside the UTC time so that the client can restore the local time; the
      // signed cast keeps negative offsets in two's complement.
      if (c.type == TdsType::kDateTimeOffset) w.u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(p.offset_minutes)));
      break;
    }
  }
}

// An ERROR (class 16) or INFO (class 0) token.
void writeMessage(Writer& w, std::uint8_t token, int number, std::uint8_t cls, const std::string& text) {
  // The token's length field covers everything after it, so the body is built separately and
  // measured first.
  Writer e;
  e.u32(static_cast<std::uint32_t>(number));
  e.u8(1);  // state
  e.u8(cls);
  e.usvarchar(text);
  // Server name, procedure name and line number close the body, in the order the protocol sets.
  e.bvarchar("fake-tds");
  e.bvarchar("");
  e.u32(1);
  w.u8(token);
  w.u16(static_cast<std::uint16_t>(e.b.size()));
  w.raw(e.b);
}

// One statement's tokens and its DONE (DONEINPROC inside a call): DONE_MORE unless it is the
// batch's last, DONE_ERROR when it failed, DONE_COUNT otherwise.
void encodeStatement(Writer& w, const TdsReply& r, bool rpc, bool last, bool alone) {
  for (const auto& [number, text] : r.infos) writeMessage(w, kTokInfo, number, 0, text);
  // A reply without columns is a statement without a result set: it sends neither metadata nor
  // rows, even if rows were filled in.
  if (!r.columns.empty()) {
    w.u8(kTokColMetadata);
    w.u16(static_cast<std::uint16_t>(r.columns.size()));
    for (const auto& c : r.columns) {
      w.u32(0);       // user type
      w.u16(0x0001);  // nullable
      writeTypeInfo(w, c);
      w.bvarchar(c.name);
    }
    for (const auto& row : r.rows) {
      w.u8(kTokRow);
      // The client expects one value per declared column, so a short row is filled up with nulls
      // and surplus values are ignored.
      for (std::size_t i = 0; i < r.columns.size(); ++i)
        writeValue(w, r.columns[i], i < row.size() ? row[i] : TdsValue{nullptr});
    }
  }
  // Comes after the rows, so a reply with both columns and an error acts like a query that fails
  // partway through its results.
  if (r.error) {
    writeMessage(w, kTokError, r.error->first, 16, r.error->second);
    // A call that only failed answers with its status at once (no DONEINPROC).
    if (rpc && alone && r.columns.empty()) return;
    // 0x0002 flags the error and 0x0001 says that more follows. Inside a call more does follow,
    // because encodeReply adds the return status and DONEPROC.
    w.done(rpc ? kTokDoneInProc : kTokDone, static_cast<std::uint16_t>(0x0002 | (rpc || !last ? 0x0001 : 0)), 0xC1, 0);
    return;
  }
  // Counts the rows sent when there is a result set, and otherwise uses the number the handler
  // gave.
  const std::uint64_t count = r.columns.empty() ? static_cast<std::uint64_t>(r.rows_affected) : r.rows.size();
  const std::uint16_t cmd = r.columns.empty() ? 0x00C3 : 0x00C1;
  w.done(rpc ? kTokDoneInProc : kTokDone, static_cast<std::uint16_t>(0x0010 | (rpc || !last ? 0x0001 : 0)), cmd, count);
}

std::string encodeReply(const TdsReply& r, bool rpc) {
  Writer w;
  std::vector<const TdsReply*> parts{&r};
  // Only one level is followed: a then list inside one of these entries is not looked at. The
  // pointers refer into r, which outlives them.
  for (const TdsReply& next : r.then) parts.push_back(&next);
  bool failed = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    encodeStatement(w, *parts[i], rpc, i + 1 == parts.size(), parts.size() == 1);
    failed = failed || parts[i]->error.has_value();
  }
  if (rpc) {
    // A call ends with its return status and a DONEPROC, which carries the error bit if any
    // statement failed. The status itself is 0 even then.
    w.u8(kTokReturnStatus);
    w.u32(0);
    w.done(kTokDoneProc, failed ? 0x0002 : 0x0000, 0xE0, 0);
  }
  return w.b;
}

// ---- Request decoding.
struct Reader {
  // Points into the caller's message without owning it, so the message must outlive the Reader.
  const std::uint8_t* p;
  std::size_t n;
  std::size_t pos = 0;
  // Stays false after the first read past the end, and from then on reads give zero or empty.
  // Callers can therefore decode several fields and check once.
  bool ok = true;
  bool have(std::size_t k) {
    if (pos + k > n) ok = false;
    return ok;
  }
  std::uint8_t u8() { return have(1) ? p[pos++] : 0; }
  std::uint16_t u16() {
    if (!have(2)) return 0;
    std::uint16_t v = p[pos] | (p[pos + 1] << 8);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!have(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[pos + i];
    pos += 4;
    return v;
  }
  std::uint64_t u64() {
    // Two separate statements, because the low half must be read before the high half.
    std::uint64_t lo = u32();
    std::uint64_t hi = u32();
    return lo | (hi << 32);
  }
  std::string bytes(std::size_t k) {
    if (!have(k)) return {};
    std::string s(reinterpret_cast<const char*>(p + pos), k);
    pos += k;
    return s;
  }
  std::string wide(std::size_t chars) {
    if (!have(chars * 2)) return {};
    std::string s = utf16leToUtf8(p + pos, chars * 2);
    pos += chars * 2;
    return s;
  }
};

std::int64_t signedLe(const std::string& b) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < b.size(); ++i) u |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(b[i])) << (8 * i);
  // Extends the sign of short values: FE FF becomes -2. Eight bytes need no extension, and
  // shifting by 64 bits would be undefined.
  if (b.size() < 8 && !b.empty() && (static_cast<std::uint8_t>(b.back()) & 0x80)) u |= ~std::uint64_t{0} << (8 * b.size());
  return static_cast<std::int64_t>(u);
}

// Reads a chunked value. Apart from the null mark the announced total is not used; the zero-length
// chunk decides where the value ends.
std::string plp(Reader& r, bool& null) {
  std::uint64_t total = r.u64();
  if (total == 0xFFFFFFFFFFFFFFFFull) {
    null = true;
    return {};
  }
  std::string out;
  for (;;) {
    std::uint32_t chunk = r.u32();
    // Past the end of the message u32 gives 0 and clears ok, so a cut-off message ends the loop as
    // well.
    if (chunk == 0 || !r.ok) break;
    out += r.bytes(chunk);
  }
  return out;
}

// Reads one parameter and leaves the reader at the next one. A null leaves prm.value as it was
// constructed.
TdsParam readParam(Reader& r) {
  TdsParam prm;
  prm.name = r.wide(r.u8());
  r.u8();  // status flags
  prm.type = r.u8();
  switch (prm.type) {
    case 0x26:  // INTN
    case 0x68:  // BITN
    case 0x6D:  // FLTN
    case 0x6F:  // DATETIMN
    {
      r.u8();  // max length
      std::uint8_t len = r.u8();
      if (len == 0) break;
      std::string b = r.bytes(len);
      if (prm.type == 0x68) {
        prm.value = b[0] != 0;
      } else if (prm.type == 0x6D) {
        if (len == 8) {
          double d;
          std::memcpy(&d, b.data(), 8);
          prm.value = d;
        } else {
          float f;
          std::memcpy(&f, b.data(), 4);
          prm.value = static_cast<double>(f);
        }
      } else {
        // Integers and DATETIMN both arrive here, so a date-time is kept as its raw bytes read as
        // one integer, not as a date.
        prm.value = signedLe(b);
      }
      break;
    }
    case 0x30:  // INT1
    case 0x32:  // BIT
    case 0x34:  // INT2
    case 0x38:  // INT4
    case 0x7F:  // INT8
    {
      // These types have no length byte and cannot be null; the type code alone gives the size.
      std::size_t len = prm.type == 0x38 ? 4 : prm.type == 0x7F ? 8 : prm.type == 0x34 ? 2 : 1;
      std::string b = r.bytes(len);
      if (prm.type == 0x32)
        prm.value = b[0] != 0;
      else
        prm.value = signedLe(b);
      break;
    }
    case 0x3E: {  // FLT8
      std::string b = r.bytes(8);
      double d;
      std::memcpy(&d, b.data(), 8);
      prm.value = d;
      break;
    }
    case 0x6A:  // DECIMALN
    case 0x6C:  // NUMERICN
    {
      r.u8();
      r.u8();  // precision
      int scale = r.u8();
      std::uint8_t len = r.u8();
      if (len == 0) break;
      bool positive = r.u8() == 1;
      // len counts the sign byte, which has already been read.
      std::string mag = r.bytes(len - 1u);
      unsigned __int128 m = 0;
      for (std::size_t i = mag.size(); i-- > 0;) m = (m << 8) | static_cast<std::uint8_t>(mag[i]);
      // Builds the digits from the right, then adds zeros until one stands before the point:
      // magnitude 5 at scale 2 goes from "5" to "005" to "0.05". The do loop makes zero come out
      // as "0".
      std::string digits;
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
      } while (m > 0);
      while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), '0');
      if (scale > 0) digits.insert(digits.end() - scale, '.');
      prm.value = (positive ? "" : "-") + digits;
      break;
    }
    case 0xE7:  // NVARCHAR
    case 0xEF:  // NCHAR
    case 0xA7:  // BIGVARCHAR
    case 0xAF:  // BIGCHAR
    case 0xA5:  // BIGVARBINARY
    case 0xAD:  // BIGBINARY
    {
      std::uint16_t max = r.u16();
      if (prm.type != 0xA5 && prm.type != 0xAD) r.bytes(5);  // collation
      std::string data;
      bool null = false;
      // A maximum of 0xFFFF announces the chunked form; otherwise a 2-byte length follows, in
      // which 0xFFFF means null.
      if (max == 0xFFFF) {
        data = plp(r, null);
      } else {
        std::uint16_t len = r.u16();
        if (len == 0xFFFF)
          null = true;
        else
          data = r.bytes(len);
      }
      if (null) break;
      // The two wide types become UTF-8. Single-byte text and binary data are handed over byte for
      // byte.
      if (prm.type == 0xE7 || prm.type == 0xEF)
        prm.value = utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      else
        prm.value = data;
      break;
    }
    case 0x63:  // NTEXT
    case 0x23:  // TEXT
    case 0x22:  // IMAGE
    {
      r.u32();  // max length
      if (prm.type != 0x22) r.bytes(5);
      std::uint32_t len = r.u32();
      if (len == 0xFFFFFFFFu) break;
      std::string data = r.bytes(len);
      if (prm.type == 0x63)
        prm.value = utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      else
        prm.value = data;
      break;
    }
    // The size of an unknown type cannot be told, so nothing after it can be located; decodeRpc
    // stops at this parameter.
    default:
      r.ok = false;  // a type this stand-in does not read
  }
  return prm;
}

TdsRequest decodeBatch(const std::string& msg) {
  Reader r{reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()};
  std::uint32_t headers = r.u32();
  // The message may open with a header block whose first field is its own total length: a value of
  // 22 puts the text at byte 22. A value that cannot be such a length means there is no block, and
  // reading restarts at byte 0.
  r.pos = headers >= 4 && headers <= msg.size() ? headers : 0;
  TdsRequest req;
  req.sql = r.wide((msg.size() - r.pos) / 2);
  return req;
}

TdsRequest decodeRpc(const std::string& msg) {
  Reader r{reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()};
  std::uint32_t headers = r.u32();
  r.pos = headers >= 4 && headers <= msg.size() ? headers : 0;
  TdsRequest req;
  req.rpc = true;
  std::uint16_t name_len = r.u16();
  // 0xFFFF in place of a name length means that the procedure is given by number. Numbers other
  // than 10 are shown to the handler as text such as "#12".
  if (name_len == 0xFFFF) {
    std::uint16_t id = r.u16();
    req.proc = id == 10 ? "sp_executesql" : "#" + std::to_string(id);
  } else {
    req.proc = r.wide(name_len);
  }
  r.u16();  // option flags
  while (r.ok && r.pos < r.n) {
    TdsParam p = readParam(r);
    // Parameters decoded before the failure are kept; the incomplete one is dropped.
    if (!r.ok) break;
    req.params.push_back(std::move(p));
  }
  std::string lower = req.proc;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matches in any case and with a schema prefix, and reduces the name to one spelling that
  // handlers can compare with.
  if (lower.find("sp_executesql") != std::string::npos) {
    req.proc = "sp_executesql";
    // The first argument is the statement, the second declares its parameters, and the rest are
    // their values. params still holds all of them.
    if (!req.params.empty()) {
      if (auto* s = std::get_if<std::string>(&req.params[0].value)) req.sql = *s;
    }
    if (req.params.size() > 1) {
      if (auto* s = std::get_if<std::string>(&req.params[1].value)) req.declaration = *s;
    }
    for (std::size_t i = 2; i < req.params.size(); ++i) req.values.push_back(req.params[i].value);
  }
  return req;
}

std::string lower(std::string s) {
  // The cast is needed because tolower is undefined for negative char values other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer a
    // failed call instead of a signal that would end the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool recvAll(int fd, char* buf, std::size_t n) {
  std::size_t off = 0;
  while (off < n) {
    // A TCP read can stop anywhere, so the loop gathers exactly n bytes. Zero means that the peer
    // has closed the connection.
    ssize_t got = ::recv(fd, buf + off, n - off, 0);
    if (got <= 0) return false;
    off += static_cast<std::size_t>(got);
  }
  return true;
}

bool sendMessage(int fd, std::uint8_t type, const std::string& payload) {
  std::size_t off = 0;
  std::uint8_t packet_id = 1;
  const std::size_t room = kPacketSize - 8;
  // Runs at least once, so an empty payload still sends one packet marked as last. 5000 bytes go
  // out as 4088 and then 912.
  do {
    std::size_t take = std::min(room, payload.size() - off);
    bool last = off + take >= payload.size();
    std::string pkt(8, '\0');
    pkt[0] = static_cast<char>(type);
    pkt[1] = static_cast<char>(last ? 0x01 : 0x00);
    // The packet length includes the header and is sent high byte first, unlike the numbers in the
    // token stream.
    std::uint16_t len = static_cast<std::uint16_t>(take + 8);
    pkt[2] = static_cast<char>(len >> 8);
    pkt[3] = static_cast<char>(len & 0xFF);
    pkt[6] = static_cast<char>(packet_id++);
    pkt.append(payload, off, take);
    if (!sendAll(fd, pkt)) return false;
    off += take;
  } while (off < payload.size());
  return true;
}

// Reads one whole message (packets up to end-of-message). Returns false on a closed socket.
bool readMessage(int fd, std::uint8_t& type, std::string& payload) {
  payload.clear();
  for (;;) {
    char hdr[8];
    if (!recvAll(fd, hdr, 8)) return false;
    type = static_cast<std::uint8_t>(hdr[0]);
    std::size_t len = (static_cast<std::uint8_t>(hdr[2]) << 8) | static_cast<std::uint8_t>(hdr[3]);
    // A length below the header size would make the subtraction in the next step wrap around.
    if (len < 8) return false;
    std::string body(len - 8, '\0');
    if (len > 8 && !recvAll(fd, body.data(), body.size())) return false;
    payload += body;
    // Bit 0x01 of the status byte marks the last packet of the message.
    if (static_cast<std::uint8_t>(hdr[1]) & 0x01) return true;
  }
}

std::string preloginReply() {
  // Options: VERSION (6 bytes), ENCRYPTION (1: not supported), INSTOPT (1), THREADID (4), MARS (1).
  Writer w;
  // Five option entries of 5 bytes and one end byte make 26. Offsets count from the start of the
  // payload, so the data begins at 26, then 32, 33, 34 and 38.
  const std::uint16_t head = 5 * 5 + 1;
  std::uint16_t off = head;
  auto option = [&](std::uint8_t token, std::uint16_t len) {
    w.u8(token);
    w.u8(off >> 8);
    w.u8(off & 0xFF);
    w.u8(len >> 8);
    w.u8(len & 0xFF);
    off = static_cast<std::uint16_t>(off + len);
  };
  option(0x00, 6);
  option(0x01, 1);
  option(0x02, 1);
  option(0x03, 4);
  option(0x04, 1);
  // Ends the option table. The data after it must follow in the order and with the sizes given
  // above, or the offsets point to the wrong bytes.
  w.u8(0xFF);
  w.u8(15);
  w.u8(0);
  w.u8(0x07);
  w.u8(0xD0);
  w.u16(0);  // version 15.0.2000
  w.u8(0x02);  // ENCRYPT_NOT_SUP
  w.u8(0x00);
  w.u32(0);
  w.u8(0x00);
  return w.b;
}

TdsLogin decodeLogin(const std::string& msg) {
  TdsLogin l;
  Reader r{reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()};
  // The login message has a 16-bit offset and a 16-bit character count at each fixed position. A
  // field that would reach past the message reads as empty.
  auto field = [&](std::size_t at, bool password = false) -> std::string {
    if (at + 4 > msg.size()) return {};
    std::size_t off = static_cast<std::uint8_t>(msg[at]) | (static_cast<std::uint8_t>(msg[at + 1]) << 8);
    std::size_t chars = static_cast<std::uint8_t>(msg[at + 2]) | (static_cast<std::uint8_t>(msg[at + 3]) << 8);
    if (off + chars * 2 > msg.size()) return {};
    std::string raw = msg.substr(off, chars * 2);
    if (password) {
      for (auto& c : raw) {
        // Undoes the password scrambling of the protocol, in which the client swaps the half-bytes
        // and then applies XOR: 0xB3 ^ 0xA5 = 0x16, swapped to 0x61, which is "a".
        auto b = static_cast<std::uint8_t>(c) ^ 0xA5;
        c = static_cast<char>(((b & 0x0F) << 4) | (b >> 4));
      }
    }
    return utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  };
  (void)r;
  l.user = field(40);
  l.password = field(44, true);
  l.server = field(52);
  l.database = field(68);
  return l;
}

std::string loginReply(const TdsLogin& login) {
  Writer w;
  // Database change.
  {
    Writer e;
    e.u8(1);
    // New value first, then the old one. A login that names no database is answered with "master".
    e.bvarchar(login.database.empty() ? "master" : login.database);
    e.bvarchar("master");
    w.u8(kTokEnvChange);
    w.u16(static_cast<std::uint16_t>(e.b.size()));
    w.raw(e.b);
  }
  // Collation.
  {
    Writer e;
    // Collation change: a length of 5 with the new bytes, then a zero length for the old value.
    e.u8(7);
    e.u8(5);
    for (auto b : kCollation) e.u8(b);
    e.u8(0);
    w.u8(kTokEnvChange);
    w.u16(static_cast<std::uint16_t>(e.b.size()));
    w.raw(e.b);
  }
  // Packet size.
  {
    Writer e;
    e.u8(4);
    e.bvarchar(std::to_string(kPacketSize));
    e.bvarchar(std::to_string(kPacketSize));
    w.u8(kTokEnvChange);
    w.u16(static_cast<std::uint16_t>(e.b.size()));
    w.raw(e.b);
  }
  {
    Writer e;
    e.u8(1);  // interface: SQL
    e.u8(0x74);
    e.u8(0x00);
    e.u8(0x00);
    e.u8(0x04);  // TDS 7.4
    e.bvarchar("Microsoft SQL Server");
    e.u8(15);
    e.u8(0);
    e.u8(0x07);
    e.u8(0xD0);
    w.u8(kTokLoginAck);
    w.u16(static_cast<std::uint16_t>(e.b.size()));
    w.raw(e.b);
  }
  w.done(kTokDone, 0, 0, 0);
  return w.b;
}

}  // namespace

// Used when no handler is set. Case, trailing semicolons and trailing spaces are ignored, so
// "SELECT 1; " also gets the one-row table; other requests get a default-constructed reply.
TdsReply FakeTdsServer::DefaultReply(const TdsRequest& r) {
  std::string q = lower(r.sql);
  while (!q.empty() && (q.back() == ';' || q.back() == ' ')) q.pop_back();
  if (q == "select 1") return TdsReply::Table({{"", TdsType::kInt}}, {{std::int64_t{1}}});
  return TdsReply{};
}

struct FakeTdsServer::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  // Atomic because the acceptor and the workers test it without holding mu.
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;
  Handler handler;                  // guarded by mu
  std::vector<TdsRequest> requests;  // guarded by mu
  std::vector<TdsLogin> logins;      // guarded by mu
  // Finished connections stay listed too: descriptors are closed only in the destructor, so a
  // listed number cannot have been reused for another socket.
  std::vector<int> fds;              // guarded by mu: open connections
  std::vector<std::thread> workers;  // guarded by mu
  // Counts accepted connections and only grows, while open goes down again when a worker finishes.
  std::size_t connections = 0;       // guarded by mu
  std::size_t open = 0;              // guarded by mu
  bool accept_logins = true;         // guarded by mu

  void Serve(int fd) {
    std::uint8_t type = 0;
    std::string msg;
    while (!stopping && readMessage(fd, type, msg)) {
      bool ok = true;
      switch (type) {
        case kPktPrelogin:
          ok = sendMessage(fd, kPktReply, preloginReply());
          break;
        case kPktLogin7: {
          TdsLogin login = decodeLogin(msg);
          bool accept;
          {
            // Held just to record the login and copy the flag, so that no network call happens
            // under the lock.
            std::lock_guard lock(mu);
            logins.push_back(login);
            accept = accept_logins;
          }
          if (accept) {
            ok = sendMessage(fd, kPktReply, loginReply(login));
          } else {
            // The refusal is an ordinary error reply. The loop goes on afterwards, so closing the
            // connection is left to the client.
            TdsReply refused = TdsReply::Error(18456, "Login failed for user '" + login.user + "'.");
            ok = sendMessage(fd, kPktReply, encodeReply(refused, false));
          }
          break;
        }
        case kPktBatch:
        case kPktRpc: {
          TdsRequest req = type == kPktBatch ? decodeBatch(msg) : decodeRpc(msg);
          Handler h;
          {
            std::lock_guard lock(mu);
            requests.push_back(req);
            // The handler is copied so that it runs without the lock; it may take its time or call
            // Requests or SetHandler without a deadlock.
            h = handler;
          }
          TdsReply reply;
          try {
            reply = h ? h(req) : DefaultReply(req);
          } catch (const std::exception& e) {
            reply = TdsReply::Error(50000, e.what());
          }
          ok = sendMessage(fd, kPktReply, encodeReply(reply, req.rpc));
          break;
        }
        case kPktAttention: {
          Writer w;
          // The status bit acknowledges the cancel. The same thread runs the handler, so a cancel
          // sent during a request is read only after that request's reply has gone out.
          w.done(kTokDone, 0x0020, 0, 0);
          ok = sendMessage(fd, kPktReply, w.b);
          break;
        }
        default:
          ok = false;
      }
      // After the loop the socket is only shut down, which the client sees at once; the descriptor
      // is left for the destructor to close.
      if (!ok) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mu);
    --open;
  }
};

FakeTdsServer::FakeTdsServer(Handler handler, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  // Set before the acceptor starts, so no connection can find it missing.
  impl_->handler = std::move(handler);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("fake TDS server: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("fake TDS server: bind/listen failed");
  }
  // With port 0 the system picks a free port, and asking the socket is how that number becomes
  // known.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  // The threads hold this raw pointer. That works because the Impl stays at one heap address and
  // the destructor joins them before it is freed.
  Impl* impl = impl_.get();
  impl_->acceptor = std::thread([impl] {
    for (;;) {
      int c = ::accept(impl->listen_fd, nullptr, nullptr);
      if (c < 0) {
        if (impl->stopping) return;
        if (errno == EINTR) continue;
        return;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(impl->mu);
      // Checked again under the lock, since shutdown may begin while accept is returning. Such a
      // connection is closed here and gets no worker.
      if (impl->stopping) {
        ::close(c);
        return;
      }
      ++impl->connections;
      ++impl->open;
      impl->fds.push_back(c);
      // Added under the same lock as the counters, so a worker that finishes at once waits before
      // lowering open.
      impl->workers.emplace_back([impl, c] { impl->Serve(c); });
    }
  });
}

FakeTdsServer::~FakeTdsServer() {
  // Set before the listener is shut down, so that the acceptor takes the failing accept as the
  // end.
  impl_->stopping = true;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  ::close(impl_->listen_fd);
  // Once this thread has ended, no worker or descriptor can be added any more.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  std::vector<int> fds;
  {
    std::lock_guard lock(impl_->mu);
    // Taken out so that the joins run without mu. Each worker needs mu at the end of Serve, and
    // joining under the lock would deadlock.
    workers.swap(impl_->workers);
    fds = impl_->fds;
  }
  // Wakes workers blocked in recv. One that is inside a handler ends only after the handler
  // returns, so a handler that never returns would hang here.
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : workers) t.join();
  // Closed after the joins, because a worker could otherwise use a number that the system has
  // already given to another file.
  for (int fd : fds) ::close(fd);
}

// Needs no lock: the port is set before the acceptor starts and does not change.
std::uint16_t FakeTdsServer::Port() const { return impl_->port; }

void FakeTdsServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  // Applies from the next request; one already running finishes with its own copy.
  impl_->handler = std::move(handler);
}

std::vector<TdsRequest> FakeTdsServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the caller can go through it while workers go on recording.
  return impl_->requests;
}

std::vector<TdsLogin> FakeTdsServer::Logins() const {
  std::lock_guard lock(impl_->mu);
  return impl_->logins;
}

std::size_t FakeTdsServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::size_t FakeTdsServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  // Goes down when the worker leaves Serve, which can be shortly after the client has closed its
  // end; a test may have to wait for the value.
  return impl_->open;
}

void FakeTdsServer::SetAcceptLogins(bool accept) {
  std::lock_guard lock(impl_->mu);
  // Affects later logins only; connections already logged in carry on.
  impl_->accept_logins = accept;
}

}  // namespace connector::testing
