/*
 * Turns client requests into ClickHouse native-protocol bytes and decodes server replies from a
 * Reader, without touching a socket. The login goes first: the Hello is sent before any revision
 * is agreed, and the reply to it yields the effective revision that the later encoders and
 * ReplyReader take as a parameter. Packets carry no overall length, so each revision test must
 * match what the peer expects; one field too many or too few shifts everything after it. For the
 * same reason, unwanted fields are still read and dropped.
 */
#include "connector/datasources/detail/clickhouse_protocol.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace connector::datasources::detail::ch {

namespace {

constexpr std::uint64_t kStageComplete = 2;
constexpr int kMaxNestedExceptions = 64;
constexpr std::uint64_t kMaxPartUuids = 1u << 20;

// The block body is built in its own Writer because compression covers only the body; the packet
// code and table name stay plain in front of it.
void writeEmptyBlock(Writer& w, std::uint64_t revision, bool compress) {
  Writer block;
  // Block info: is_overflows = 0, bucket_num = -1, end.
  block.VarUInt(1);
  block.U8(0);
  block.VarUInt(2);
  block.Fixed<std::int32_t>(-1);
  block.VarUInt(0);
  block.VarUInt(0);  // columns
  block.VarUInt(0);  // rows
  w.VarUInt(static_cast<std::uint64_t>(ClientCode::kData));
  if (revision >= rev::kTemporaryTables) w.String("");
  if (compress) w.Raw(CompressFrames(block.buffer()));
  else w.Raw(block.buffer());
}

// Settings before kSettingsAsStrings are read by the server in each setting's own binary form:
// numbers and flags as variable-length integers, everything else as text.
void writeOldSetting(Writer& w, const Setting& s) {
  w.String(s.name);
  const std::string& v = s.value;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must parse as a number: "10" goes out as the integer 10, while "10s", "-1" or a
  // value beyond 64 bits falls through and is sent as text.
  if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) return w.VarUInt(n);
  if (v == "true") return w.VarUInt(1);
  if (v == "false") return w.VarUInt(0);
  w.String(v);
}

// Walks the whole nested chain so that the stream ends up at the next packet, but keeps only the
// outermost exception. At most 64 levels are read, which bounds the loop whatever the peer sends.
ServerException readException(Reader& r, const WireLimits& limits) {
  ServerException first;
  for (int depth = 0;; ++depth) {
    if (depth >= kMaxNestedExceptions) ProtocolError("exception nested too deeply");
    ServerException e;
    e.code = r.Fixed<std::int32_t>();
    e.name = r.String(limits.max_meta_string);
    e.message = r.String(limits.max_meta_string);
    r.String(limits.max_meta_string);  // stack trace
    const bool nested = r.U8() != 0;
    if (depth == 0) first = std::move(e);
    if (!nested) return first;
  }
}

}  // namespace

std::string ServerException::Text() const { return fmt::format("code: {}, message: {}", code, message); }

std::string EncodeHello(const ClientHello& h) {
  Writer w;
  w.VarUInt(static_cast<std::uint64_t>(ClientCode::kHello));
  w.String(h.client_name);
  w.VarUInt(h.version_major);
  w.VarUInt(h.version_minor);
  w.VarUInt(kClientRevision);
  w.String(h.database);
  w.String(h.user);
  w.String(h.password);
  return w.Take();
}

// Below kAddendum the result is an empty buffer, meaning there is nothing to send.
std::string EncodeAddendum(std::uint64_t revision) {
  Writer w;
  if (revision >= rev::kAddendum) w.String("");  // quota key
  return w.Take();
}

// Fields are written in wire order, which is not the order of their revisions. At revision 54420,
// for instance, the quota key and patch version are sent, the distributed depth between them is
// not, and settings take the older form.
std::string EncodeQuery(const QueryRequest& q, std::uint64_t revision) {
  Writer w;
  w.VarUInt(static_cast<std::uint64_t>(ClientCode::kQuery));
  w.String(q.query_id);
  if (revision >= rev::kClientInfo) {
    w.U8(1);  // initial query
    w.String("");                       // initial user
    w.String("");                       // initial query id
    w.String("[::ffff:127.0.0.1]:0");  // initial address
    if (revision >= rev::kInitialQueryStartTime) w.Fixed<std::int64_t>(0);
    w.U8(1);  // interface: TCP
    w.String(q.os_user);
    w.String(q.hostname);
    w.String(q.client.client_name);
    w.VarUInt(q.client.version_major);
    w.VarUInt(q.client.version_minor);
    // This is the client's own revision, not the negotiated one used for the tests around it.
    w.VarUInt(kClientRevision);
    if (revision >= rev::kQuotaKeyInClientInfo) w.String("");
    if (revision >= rev::kDistributedDepth) w.VarUInt(0);
    if (revision >= rev::kVersionPatch) w.VarUInt(q.client.version_patch);
    if (revision >= rev::kOpenTelemetry) w.U8(0);
    if (revision >= rev::kParallelReplicas) {
      w.VarUInt(0);
      w.VarUInt(0);
      w.VarUInt(0);
    }
  }
  for (const Setting& s : q.settings) {
    if (revision >= rev::kSettingsAsStrings) {
      w.String(s.name);
      w.VarUInt(s.important ? 1 : 0);
      w.String(s.value);
    } else {
      writeOldSetting(w, s);
    }
  }
  // An empty name ends the list, so a setting with an empty name would cut it short.
  w.String("");  // end of settings
  if (revision >= rev::kInterserverSecret) w.String("");
  w.VarUInt(kStageComplete);
  // The flag must agree with the form of the empty block written below, hence q.compress for both.
  w.VarUInt(q.compress ? 1 : 0);
  w.String(q.text);
  if (revision >= rev::kParameters) w.String("");  // no server-side parameters
  writeEmptyBlock(w, revision, q.compress);
  return w.Take();
}

std::string EncodeEmptyData(std::uint64_t revision, bool compress) {
  Writer w;
  writeEmptyBlock(w, revision, compress);
  return w.Take();
}

std::string EncodePing() {
  Writer w;
  w.VarUInt(static_cast<std::uint64_t>(ClientCode::kPing));
  return w.Take();
}

std::string EncodeCancel() {
  Writer w;
  w.VarUInt(static_cast<std::uint64_t>(ClientCode::kCancel));
  return w.Take();
}

HelloReply ReadHelloReply(Reader& r, const WireLimits& limits) {
  HelloReply reply;
  const std::uint64_t code = r.VarUInt();
  if (code == static_cast<std::uint64_t>(ServerCode::kException)) {
    reply.exception = readException(r, limits);
    return reply;
  }
  if (code != static_cast<std::uint64_t>(ServerCode::kHello))
    ProtocolError(fmt::format("expected the server's Hello, got packet {}", code));
  ServerInfo info;
  info.name = r.String(limits.max_meta_string);
  info.version_major = r.VarUInt();
  info.version_minor = r.VarUInt();
  info.revision = r.VarUInt();
  // Needed before the optional fields, which depend on it. A server at 54500 gives 54459; one at
  // 54400 stays at 54400, so its time zone and display name are read and the patch version remains
  // 0.
  info.effective = std::min(info.revision, kClientRevision);
  if (info.effective >= rev::kServerTimezone) info.timezone = r.String(limits.max_meta_string);
  if (info.effective >= rev::kServerDisplayName) info.display_name = r.String(limits.max_meta_string);
  if (info.effective >= rev::kVersionPatch) info.version_patch = r.VarUInt();
  reply.info = std::move(info);
  return reply;
}

// frames_ takes its limits from env_ because the parameter has been moved from by then; this
// relies on env_ being declared before frames_.
ReplyReader::ReplyReader(std::uint64_t revision, bool compressed, TypeEnv env)
    : revision_(revision), compressed_(compressed), env_(std::move(env)), frames_(env_.limits) {}

void ReplyReader::ReadBlock(Reader& raw, Block& into, bool compressed) {
  if (!compressed) return into.Read(raw, revision_, env_);
  frames_.Attach(raw);
  Reader plain(frames_);
  into.Read(plain, revision_, env_);
  // A block must end exactly where its decompressed data ends; leftover bytes mean the two sides
  // disagree about the layout.
  if (plain.Buffered() != 0) ProtocolError(fmt::format("{} bytes left over after a compressed block", plain.Buffered()));
}

// The block pointer refers to a buffer inside this reader that later packets overwrite, so use it
// before the next call. A reused Packet keeps its old exception and progress, which count only
// when the code matches.
void ReplyReader::Next(Reader& raw, Packet& out) {
  const std::uint64_t code = raw.VarUInt();
  out.code = static_cast<ServerCode>(code);
  out.block = nullptr;
  const std::size_t meta = env_.limits.max_meta_string;
  switch (out.code) {
    case ServerCode::kData:
    case ServerCode::kTotals:
    case ServerCode::kExtremes: {
      if (revision_ >= rev::kTemporaryTables) raw.String(meta);  // external table name
      Block& b = out.code == ServerCode::kData ? data_ : other_;
      ReadBlock(raw, b, compressed_);
      out.block = &b;
      return;
    }
    case ServerCode::kLog:
    case ServerCode::kProfileEvents:
      raw.String(meta);
      ReadBlock(raw, other_, false);  // sent without compression
      out.block = &other_;
      return;
    case ServerCode::kException:
      out.exception = readException(raw, env_.limits);
      return;
    case ServerCode::kProgress: {
      Progress& p = out.progress;
      // Clears values from an earlier packet, so the written counts are 0 when the revision lacks
      // them.
      p = Progress{};
      p.rows = raw.VarUInt();
      p.bytes = raw.VarUInt();
      p.total_rows = raw.VarUInt();
      if (revision_ >= rev::kClientWriteInfo) {
        p.written_rows = raw.VarUInt();
        p.written_bytes = raw.VarUInt();
      }
      return;
    }
    case ServerCode::kProfileInfo:
      raw.VarUInt();  // rows
      raw.VarUInt();  // blocks
      raw.VarUInt();  // bytes
      raw.U8();       // applied limit
      raw.VarUInt();  // rows before limit
      raw.U8();       // rows before limit calculated
      return;
    case ServerCode::kTableColumns:
      raw.String(meta);  // external table name
      raw.String(meta);  // column descriptions
      return;
    case ServerCode::kPartUuids: {
      const std::uint64_t n = raw.VarUInt();
      // Checked before multiplying: the cap keeps the skip to 16 MiB and the product from
      // overflowing.
      if (n > kMaxPartUuids) ProtocolError("too many part UUIDs");
      raw.Skip(static_cast<std::size_t>(n) * 16);
      return;
    }
    case ServerCode::kPong:
    case ServerCode::kEndOfStream:
      return;
    // Known codes without a case, such as kTablesStatus, also end here: with no length to skip by,
    // the next packet could not be found.
    default:
      ProtocolError(fmt::format("unexpected packet {} from the server", code));
  }
}

}  // namespace connector::datasources::detail::ch
