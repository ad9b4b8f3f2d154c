// A deterministic random-mutation fuzz run of the ClickHouse reply decoder: valid reply streams
// (every supported column type, progress, logs, profile events, totals, an exception) are damaged
// in many ways and decoded, every cell written out as JSON. The decoder must end each run with a
// value or a WireError: no crash, no hang, no other exception. A fixed seed and budget keep the
// run short and repeatable.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "connector/datasources/detail/clickhouse_protocol.hpp"
#include "connector/datasources/detail/clickhouse_wire.hpp"
#include "tests/support/clickhouse_samples.hpp"

namespace connector::datasources::detail::ch {
namespace {

using namespace testing::ch_bytes;

std::string BlockBody(const std::vector<testing::ChTypeSample>& cols, std::uint64_t rev, bool with_rows) {
  // All samples are cut to one row so they fit one block.
  std::string out = Cat(VarUInt(1), U8(0), VarUInt(2), I32(-1), VarUInt(0), VarUInt(cols.size()), VarUInt(with_rows ? 1 : 0));
  for (const auto& c : cols) {
    out += Cat(Str(c.name), Str(c.type));
    if (rev >= 54454) out += U8(0);
    if (with_rows) out += c.data;
  }
  return out;
}

// The samples that hold exactly one row.
std::vector<testing::ChTypeSample> OneRowSamples() {
  std::vector<testing::ChTypeSample> out;
  for (auto& s : testing::ChTypeSamples())
    if (s.rows == 1) out.push_back(s);
  return out;
}

// Data-like packet: code, table name, then the body, framed when compressed.
std::string PacketBytes(std::uint64_t code, const std::string& body, bool compressed) {
  return Cat(VarUInt(code), Str(""), compressed ? CompressFrames(body) : body);
}

struct Stream {
  std::uint64_t rev;
  bool compressed;
  std::vector<std::string> bodies;  // block bodies, framed into the stream by Assemble
  std::string Assemble() const {
    std::string out;
    const std::uint64_t codes[] = {1, 1, 7, 1};  // header, data, totals, more data
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      out += PacketBytes(codes[i % 4], bodies[i], compressed);
      if (i == 1) {
        out += Cat(VarUInt(3), VarUInt(1), VarUInt(2), VarUInt(3));  // progress
        if (rev >= 54420) out += Cat(VarUInt(0), VarUInt(0));
        out += Cat(VarUInt(10), Str(""), BlockBody({{"t", "String", 1, Str("log"), ""}}, rev, true));
        out += Cat(VarUInt(6), VarUInt(1), VarUInt(1), VarUInt(1), U8(0), VarUInt(0), U8(0));
        out += Cat(VarUInt(11), Str(""), Str("columns format version: 1"));
        out += Cat(VarUInt(12), VarUInt(1), std::string(16, '\x01'));
      }
    }
    out += Cat(VarUInt(2), I32(60), Str("DB::Exception"), Str("boom"), Str(""), U8(0));
    return out;
  }
};

Stream MakeStream(std::uint64_t rev, bool compressed) {
  auto cols = OneRowSamples();
  Stream s{rev, compressed, {}};
  s.bodies.push_back(BlockBody(cols, rev, false));
  s.bodies.push_back(BlockBody(cols, rev, true));
  s.bodies.push_back(BlockBody(cols, rev, true));
  s.bodies.push_back(BlockBody(cols, rev, true));
  return s;
}

// Decodes a whole reply; returns the number of packets read up to the end of the stream or the
// exception, -1 after a WireError. Anything else escapes.
int Decode(const std::string& bytes, std::uint64_t rev, bool compressed) {
  MemorySource src(bytes);
  Reader raw(src);
  TypeEnv env;
  env.server_timezone = "Europe/Berlin";
  ReplyReader replies(rev, compressed, env);
  Packet p;
  int packets = 0;
  try {
    while (packets < 10'000) {
      replies.Next(raw, p);
      ++packets;
      if (p.block) {
        boost::json::value cell;
        for (std::size_t r = 0; r < p.block->rows(); ++r)
          for (const auto& col : p.block->columns()) col.column->Emit(r, cell);
      }
      if (p.code == ServerCode::kEndOfStream || p.code == ServerCode::kException) break;
    }
  } catch (const WireError&) {
    return -1;
  }
  return packets;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}
  std::size_t Pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void Mutate(std::string& s) {
    const int rounds = 1 + static_cast<int>(Pick(4));
    for (int i = 0; i < rounds && !s.empty(); ++i) {
      const std::size_t at = Pick(s.size());
      switch (Pick(8)) {
        case 0: s[at] = static_cast<char>(s[at] ^ (1 << Pick(8))); break;
        case 1: {
          static const char interesting[] = {0, '\x01', '\x7f', '\x80', '\xff'};
          s[at] = interesting[Pick(sizeof interesting)];
          break;
        }
        case 2: s.insert(at, std::string(1 + Pick(8), static_cast<char>(Pick(256)))); break;
        case 3: s.erase(at, 1 + Pick(16)); break;
        case 4: s.resize(at); break;  // truncation
        case 5: {
          const std::size_t len = std::min<std::size_t>(1 + Pick(32), s.size() - at);
          s.insert(Pick(s.size()), s.substr(at, len));
          break;
        }
        case 6: {  // a huge little-endian number
          const std::uint64_t big = std::uint64_t{1} << (32 + Pick(31));
          s.replace(at, std::min<std::size_t>(8, s.size() - at), U64(big));
          break;
        }
        default: {  // a long variable-length integer
          s.replace(at, std::min<std::size_t>(1, s.size() - at), VarUInt(std::uint64_t{1} << (20 + Pick(44))));
          break;
        }
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(ClickHouseFuzz, ValidStreamsDecode) {
  for (std::uint64_t rev : {54412ull, 54459ull}) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::to_string(rev) + (compressed ? " lz4" : " plain"));
      const std::string bytes = MakeStream(rev, compressed).Assemble();
      EXPECT_EQ(Decode(bytes, rev, compressed), 10);  // four blocks, five others, the exception
    }
  }
}

TEST(ClickHouseFuzz, DamagedStreamsEndInErrorsNotCrashes) {
  constexpr int kBudget = 1500;  // per kind of damage and stream
  Mutator m(0x5eedc0ffee);
  for (std::uint64_t rev : {54412ull, 54459ull}) {
    // Damage anywhere in the raw stream (frame headers and checksums included when compressed).
    for (bool compressed : {false, true}) {
      const std::string base = MakeStream(rev, compressed).Assemble();
      for (int i = 0; i < kBudget; ++i) {
        std::string bytes = base;
        m.Mutate(bytes);
        Decode(bytes, rev, compressed);
      }
    }
    // Damage inside the blocks, behind valid frames and checksums.
    const Stream good = MakeStream(rev, true);
    for (int i = 0; i < kBudget; ++i) {
      Stream s = good;
      m.Mutate(s.bodies[1 + m.Pick(3)]);
      Decode(s.Assemble(), rev, true);
    }
  }
  SUCCEED();
}

}  // namespace
}  // namespace connector::datasources::detail::ch
