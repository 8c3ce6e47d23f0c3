#include "tracking/stream_frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "support/json_read.h"

namespace kerv {

namespace {

namespace od = simdjson::ondemand;
using od::json_type;

// The member names, each compared once per member of every connection.
enum class Member {
  Other,
  ID,
  Metadata,
  Upload,
  Download,
  Start,
  Chains,
  SourceIP,
  DestinationIP,
  Host,
  MetadataText,  // network, type, sourcePort, destinationPort, inboundUser: checked, not kept
};

// A member's name as written when it has no escape (the common case: no copy), else unescaped.
bool memberName(od::field& f, std::string_view& name) {
  const char* start = f.key().raw();
  const char* end = start;
  // Stage one matched every quote, so the closing one comes before the text ends.
  while (*end != '"' && *end != '\\') ++end;
  if (*end == '"') {
    name = std::string_view(start, static_cast<size_t>(end - start));
    return true;
  }
  return !f.unescaped_key().get(name);
}

Member connectionMember(std::string_view n) {
  if (asciiEqualFold(n, "id")) return Member::ID;
  if (asciiEqualFold(n, "metadata")) return Member::Metadata;
  if (asciiEqualFold(n, "upload")) return Member::Upload;
  if (asciiEqualFold(n, "download")) return Member::Download;
  if (asciiEqualFold(n, "start")) return Member::Start;
  if (asciiEqualFold(n, "chains")) return Member::Chains;
  return Member::Other;
}

Member metadataMember(std::string_view n) {
  if (asciiEqualFold(n, "sourceIP")) return Member::SourceIP;
  if (asciiEqualFold(n, "destinationIP")) return Member::DestinationIP;
  if (asciiEqualFold(n, "host")) return Member::Host;
  if (asciiEqualFold(n, "network") || asciiEqualFold(n, "type") ||
      asciiEqualFold(n, "sourcePort") || asciiEqualFold(n, "destinationPort") ||
      asciiEqualFold(n, "inboundUser")) {
    return Member::MetadataText;
  }
  return Member::Other;
}

// Whether v is JSON null (the literal checked); its type must already read as null.
bool validNull(od::value& v) {
  bool isNull = false;
  return !v.is_null().get(isNull) && isNull;
}

// A text value: a view into the frame when it holds no escape, else unescaped by the parser. A
// null leaves target as it was. False for another type or a bad string.
bool readText(od::value v, std::string_view& target) {
  json_type type;
  if (v.type().get(type)) return false;
  if (type == json_type::null) return validNull(v);
  if (type != json_type::string) return false;
  const char* start = v.raw_json_token().data() + 1;
  const char* end = start;
  while (*end != '"' && *end != '\\') ++end;
  if (*end == '"') {
    target = std::string_view(start, static_cast<size_t>(end - start));
    return true;
  }
  return !v.get_string().get(target);
}

// A whole number (a fraction, an exponent or one beyond int64 is the wrong type); null: untouched.
bool readInt(od::value v, int64_t& target) {
  json_type type;
  if (v.type().get(type)) return false;
  if (type == json_type::null) return validNull(v);
  if (type != json_type::number) return false;
  return !v.get_int64().get(target);
}

// A list of texts whose elements may be null; only checked.
bool checkTextList(od::value v) {
  json_type type;
  if (v.type().get(type)) return false;
  if (type == json_type::null) return validNull(v);
  od::array list;
  if (v.get_array().get(list)) return false;
  for (auto element : list) {
    od::value e;
    std::string_view unused;
    if (std::move(element).get(e) || !readText(e, unused)) return false;
  }
  return true;
}

// The metadata members the counting reads.
struct Metadata {
  std::string_view SourceIP;
  std::string_view DestinationIP;
  std::string_view Host;
};

// Walks an object, handing each member's name and value to read (false: the frame is bad). A null
// reads as an object without members.
template <class Read>
bool readObject(od::value v, Read read) {
  json_type type;
  if (v.type().get(type)) return false;
  if (type == json_type::null) return validNull(v);
  od::object members;
  if (v.get_object().get(members)) return false;
  for (auto member : members) {
    od::field f;
    std::string_view name;
    if (std::move(member).get(f) || !memberName(f, name) || !read(name, f.value())) return false;
  }
  return true;
}

bool readMetadata(od::value v, Metadata& c) {
  return readObject(v, [&c](std::string_view name, od::value& value) {
    std::string_view unused;
    switch (metadataMember(name)) {
      case Member::SourceIP:
        return readText(value, c.SourceIP);
      case Member::DestinationIP:
        return readText(value, c.DestinationIP);
      case Member::Host:
        return readText(value, c.Host);
      case Member::MetadataText:
        return readText(value, unused);
      default:
        return true;
    }
  });
}

// A null connection reads as an empty one, as the poll reads it.
bool readConnection(od::value v, StreamConnection& c) {
  Metadata metadata;
  const bool ok = readObject(v, [&](std::string_view name, od::value& value) {
    std::string_view unused;
    switch (connectionMember(name)) {
      case Member::ID:
        return readText(value, c.ID);
      case Member::Metadata:
        // A repeated member is read into the same record, as the poll's decoding does.
        return readMetadata(value, metadata);
      case Member::Upload:
        return readInt(value, c.Upload);
      case Member::Download:
        return readInt(value, c.Download);
      case Member::Start:
        return readText(value, unused);
      case Member::Chains:
        return checkTextList(value);
      default:
        return true;
    }
  });
  c.SourceIP = metadata.SourceIP;
  c.Domain = trafficDomain(metadata.Host, metadata.DestinationIP);
  return ok;
}

}  // namespace

StreamFrameDecoder::StreamFrameDecoder(size_t keptBytes) : keptBytes_(keptBytes) {}

void StreamFrameDecoder::release() {
  parser_ = simdjson::ondemand::parser();
  std::vector<StreamConnection>().swap(connections_);
  std::string().swap(padded_);
}

Result<std::span<const StreamConnection>> StreamFrameDecoder::decode(std::string_view text,
                                                                     size_t readable) {
  overCap_ = false;
  // Memory above the kept amount that this frame, or the last one's connections, need less than
  // half of was an outsized frame's: given back before this frame takes what it needs.
  const size_t viewBytes = connections_.capacity() * sizeof(StreamConnection);
  if (std::max(parser_.capacity(), padded_.capacity()) > std::max(keptBytes_, 2 * text.size()) ||
      viewBytes > std::max(keptBytes_, 2 * lastCount_ * sizeof(StreamConnection))) {
    release();
  }
  connections_.clear();
  lastCount_ = 0;
  const char* data = text.data();
  size_t allocated = readable;
  if (readable < text.size() + kStreamFramePadding) {
    padded_.reserve(text.size() + kStreamFramePadding);
    padded_.assign(text);
    data = padded_.data();
    allocated = padded_.capacity();
  }
  auto bad = [](std::string_view what) {
    return fail("json: cannot read the connections frame: " + std::string(what));
  };
  od::document doc;
  if (auto e = parser_.iterate(data, text.size(), allocated).get(doc))
    return bad(simdjson::error_message(e));
  json_type type;
  if (auto e = doc.type().get(type)) return bad(simdjson::error_message(e));
  if (type == json_type::null) {
    bool isNull = false;
    if (doc.is_null().get(isNull) || !isNull) return bad("not JSON");
    return std::span<const StreamConnection>(connections_);
  }
  od::object root;
  if (doc.get_object().get(root)) return bad("the document is not an object");
  for (auto member : root) {
    od::field f;
    if (std::move(member).get(f)) return bad("bad member");
    std::string_view name;
    if (!memberName(f, name)) return bad("bad member name");
    if (asciiEqualFold(name, "connections")) {
      od::value v = f.value();
      if (v.type().get(type)) return bad("bad connections");
      if (type == json_type::null) {
        if (!validNull(v)) return bad("bad connections");
        continue;
      }
      od::array list;
      if (v.get_array().get(list)) return bad("connections is not a list");
      // A repeated member replaces the list, as the poll's decoding does.
      connections_.clear();
      for (auto element : list) {
        if (connections_.size() == kMaxStreamConnections) {
          overCap_ = true;
          lastCount_ = connections_.size();
          connections_.clear();
          return bad("more than " + std::to_string(kMaxStreamConnections) + " connections");
        }
        od::value e;
        if (std::move(element).get(e)) return bad("bad connection");
        StreamConnection& c = connections_.emplace_back();
        if (!readConnection(e, c)) return bad("a connection has a member of the wrong type");
      }
    } else if (asciiEqualFold(name, "downloadTotal") || asciiEqualFold(name, "uploadTotal")) {
      int64_t unused = 0;
      if (!readInt(f.value(), unused)) return bad(std::string(name) + " is not a whole number");
    }
  }
  lastCount_ = connections_.size();
  return std::span<const StreamConnection>(connections_);
}

}  // namespace kerv
