// Serialisation of sing-box's configuration document: each record writes its members in field
// order onto the shared JsonWriter; free-form outbounds go through writeJson (sorted members).
#include "singbox/document.h"

namespace kerv {
namespace {

// Lists that are never omitted: an empty one stands for an absent list and is written as null.
void writeTextListOrNull(JsonWriter& w, std::string_view name, const std::vector<std::string>& v) {
  // The key must be followed by exactly one value, so the empty case writes an explicit null
  // instead of returning early.
  w.key(name);
  if (v.empty()) {
    w.null();
    return;
  }
  w.stringArray(v);
}

// Lists that are left out when empty.
void writeTextListOmitEmpty(JsonWriter& w, std::string_view name,
                            const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.key(name);
  w.stringArray(v);
}

void writeLog(JsonWriter& w, const LogConfig& l) {
  w.beginObject();
  w.member("level", l.Level);
  w.member("output", l.Output);
  w.endObject();
}

// Servers keep their order in the vector. An empty list becomes null, whereas an empty user list
// in writeInbound becomes [].
void writeDNS(JsonWriter& w, const DNSConfig& d) {
  w.beginObject();
  w.key("servers");
  if (d.Servers.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& s : d.Servers) {
      w.beginObject();
      if (!s.Tag.empty()) w.member("tag", s.Tag);
      w.member("address", s.Address);
      w.endObject();
    }
    w.endArray();
  }
  w.member("strategy", d.Strategy);
  w.endObject();
}

// The server side of Reality: it carries the private key and a list of short ids. The client side
// in writeVlessOutbound has the public key and a single short id as text, so the two shapes cannot
// share one writer.
void writeReality(JsonWriter& w, const Reality& r) {
  w.beginObject();
  w.member("enabled", r.Enabled);
  w.key("handshake");
  w.beginObject();
  w.member("server", r.Handshake.Server);
  w.member("server_port", r.Handshake.ServerPort);
  w.endObject();
  w.member("private_key", r.PrivateKey);
  writeTextListOrNull(w, "short_id", r.ShortID);
  w.endObject();
}

void writeInbound(JsonWriter& w, const Inbound& in) {
  w.beginObject();
  w.member("type", in.Type);
  if (!in.Tag.empty()) w.member("tag", in.Tag);
  w.member("listen", in.Listen);
  w.member("listen_port", in.ListenPort);
  w.key("users");
  // The array is opened unconditionally, so an inbound without users still gets "users": [].
  w.beginArray();
  for (const auto& u : in.Users) {
    w.beginObject();
    w.member("uuid", u.UUID);
    w.member("name", u.Name);
    w.member("flow", u.Flow);
    w.endObject();
  }
  w.endArray();
  // Key and value are written under the same test; a key written outside it would be left without
  // a value when TLS is absent.
  if (in.TLS) {
    w.key("tls");
    w.beginObject();
    w.member("enabled", in.TLS->Enabled);
    w.member("server_name", in.TLS->ServerName);
    if (in.TLS->Reality) {
      w.key("reality");
      writeReality(w, *in.TLS->Reality);
    }
    w.endObject();
  }
  w.member("sniff", in.Sniff);
  w.member("sniff_override_destination", in.SniffOverrideDestination);
  w.endObject();
}

void writeOutbound(JsonWriter& w, const Outbound& o) {
  w.beginObject();
  w.member("type", o.Type);
  w.member("tag", o.Tag);
  if (!o.DomainStrategy.empty()) w.member("domain_strategy", o.DomainStrategy);
  w.endObject();
}

void writeVlessOutbound(JsonWriter& w, const VlessOutbound& o) {
  w.beginObject();
  w.member("type", o.Type);
  w.member("tag", o.Tag);
  w.member("server", o.Server);
  w.member("server_port", o.ServerPort);
  w.member("uuid", o.UUID);
  if (!o.Flow.empty()) w.member("flow", o.Flow);
  // utls and reality are tested separately inside tls, so either may appear without the other.
  if (o.TLS) {
    w.key("tls");
    w.beginObject();
    w.member("enabled", o.TLS->Enabled);
    w.member("server_name", o.TLS->ServerName);
    if (o.TLS->UTLS) {
      w.key("utls");
      w.beginObject();
      w.member("enabled", o.TLS->UTLS->Enabled);
      w.member("fingerprint", o.TLS->UTLS->Fingerprint);
      w.endObject();
    }
    if (o.TLS->Reality) {
      w.key("reality");
      w.beginObject();
      w.member("enabled", o.TLS->Reality->Enabled);
      w.member("public_key", o.TLS->Reality->PublicKey);
      w.member("short_id", o.TLS->Reality->ShortID);
      w.endObject();
    }
    w.endObject();
  }
  w.endObject();
}

// Rules are written in vector order, which matters because sing-box uses the first rule that
// matches; "final" names the outbound for traffic that none matches.
void writeRoute(JsonWriter& w, const Route& r) {
  w.beginObject();
  if (!r.Rules.empty()) {
    w.key("rules");
    w.beginArray();
    for (const auto& rule : r.Rules) {
      w.beginObject();
      // Empty lists vanish here: a rule holding only the suffix "example.com" comes out with just
      // "domain_suffix" and "outbound".
      writeTextListOmitEmpty(w, "inbound", rule.Inbound);
      writeTextListOmitEmpty(w, "domain_suffix", rule.DomainSuffix);
      writeTextListOmitEmpty(w, "ip_cidr", rule.IPCIDR);
      w.member("outbound", rule.Outbound);
      w.endObject();
    }
    w.endArray();
  }
  w.member("final", r.Final);
  w.endObject();
}

// A generous guess of the output size, so the buffer grows at most once for large lists: each
// list entry costs its text plus indentation, quotes, comma and line feed.
size_t estimateSize(const SingBoxConfig& c) {
  // Only a hint for reserve(): a low figure costs a reallocation, not correctness. A user with a
  // 36-byte UUID, a 10-byte name and a 16-byte flow adds 36 + 10 + 16 + 96 = 158 bytes; a 12-byte
  // domain suffix adds 12 + 16 = 28.
  size_t n = 4096;
  for (const auto& in : c.Inbounds) {
    for (const auto& u : in.Users) n += u.UUID.size() + u.Name.size() + u.Flow.size() + 96;
  }
  if (c.Route) {
    for (const auto& rule : c.Route->Rules) {
      for (const auto& s : rule.DomainSuffix) n += s.size() + 16;
      for (const auto& s : rule.IPCIDR) n += s.size() + 16;
      for (const auto& s : rule.Inbound) n += s.size() + 16;
    }
  }
  return n;
}

}  // namespace

// The order of these calls is the order of the members in the file. Moving one changes the bytes,
// so the apply step would see a difference even where the settings are the same. The log,
// inbounds, outbounds and experimental members are written even when their records are empty.
void writeSingBoxConfig(JsonWriter& w, const SingBoxConfig& c) {
  w.beginObject();
  w.key("log");
  writeLog(w, c.Log);
  if (c.DNS) {
    w.key("dns");
    writeDNS(w, *c.DNS);
  }
  w.key("inbounds");
  w.beginArray();
  for (const auto& in : c.Inbounds) writeInbound(w, in);
  w.endArray();
  w.key("outbounds");
  w.beginArray();
  for (const auto& o : c.Outbounds) {
    // get_if gives null when the variant holds another type. The last branch assumes a JsonObject,
    // so a new alternative in OutboundValue needs its own branch here, or std::get throws.
    if (const auto* plain = std::get_if<Outbound>(&o)) {
      writeOutbound(w, *plain);
    } else if (const auto* vless = std::get_if<VlessOutbound>(&o)) {
      writeVlessOutbound(w, *vless);
    } else {
      writeJson(w, JsonValue(std::get<JsonObject>(o)));
    }
  }
  w.endArray();
  if (c.Route) {
    w.key("route");
    writeRoute(w, *c.Route);
  }
  w.key("experimental");
  w.beginObject();
  w.key("clash_api");
  w.beginObject();
  w.member("external_controller", c.Experimental.ClashAPI.ExternalController);
  w.endObject();
  w.endObject();
  w.endObject();
}

// The write functions return no status, so a value the writer cannot represent is reported only
// through take(), after the whole document has been walked.
Result<std::string> serializeSingBoxConfig(const SingBoxConfig& c) {
  JsonWriter w(/*indent=*/true);
  w.reserve(estimateSize(c));
  writeSingBoxConfig(w, c);
  return w.take();
}

}  // namespace kerv
