// Speed of the JSON writer on the agent's largest outputs: routing lists of 100,000 domains in an
// indented array, and a sing-box-sized document (10,000 users plus the same list) in one pass;
// speed of the reader on the largest inputs: a panel key list of 10,000 keys decoded into records,
// the sing-box-sized document parsed whole, and a small request body.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/json_read.h"
#include "support/json_write.h"

namespace {

// The names are the same on every run, and the host number keeps them distinct while the second
// label repeats every 97 entries: entry 100 is host-100.example3.com.
std::vector<std::string> makeDomains(size_t n) {
  std::vector<std::string> domains;
  domains.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    domains.push_back("host-" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".com");
  }
  return domains;
}

// Each iteration starts a new writer, so reserving its buffer is part of the measured time along
// with the writing.
void BM_IndentedDomainArray(benchmark::State& state) {
  const auto domains = makeDomains(100000);
  size_t bytes = 0;
  for (auto _ : state) {
    kerv::JsonWriter w(true);
    w.reserve(4 << 20);
    w.beginObject();
    w.member("domain_suffix", domains);
    w.endObject();
    // Read while the writer is still alive. Every iteration writes the same document, so the last
    // size stands for all of them in the throughput below.
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_IndentedDomainArray)->Unit(benchmark::kMillisecond);

// The strings are made before the loop, so only the writing is timed. All users sit in one inbound
// and the domains in one route rule; each key call comes just before the array or object it names,
// and each begin has its own end.
void BM_IndentedServerDocument(benchmark::State& state) {
  const auto domains = makeDomains(100000);
  std::vector<std::string> uuids, names;
  for (int i = 0; i < 10000; ++i) {
    char uuid[40];
    // A formatted id takes 36 characters plus the terminating zero, which fits the 40 bytes. For i
    // = 1 it is 00000001-1234-4abc-8def-000000001eef, as 7919 is 1eef in hex.
    std::snprintf(uuid, sizeof uuid, "%08x-1234-4abc-8def-%012x", i, i * 7919);
    uuids.emplace_back(uuid);
    names.push_back("router-" + std::to_string(i));
  }
  for (auto _ : state) {
    kerv::JsonWriter w(true);
    w.reserve(8 << 20);
    w.beginObject();
    w.key("inbounds");
    w.beginArray();
    w.beginObject();
    w.member("type", "vless");
    w.member("listen", "::");
    w.member("listen_port", 443);
    w.key("users");
    w.beginArray();
    // The two vectors were filled by the same loop, so index i is valid in both and pairs an id
    // with its name.
    for (size_t i = 0; i < uuids.size(); ++i) {
      w.beginObject();
      w.member("uuid", uuids[i]);
      w.member("name", names[i]);
      w.member("flow", "xtls-rprx-vision");
      w.endObject();
    }
    w.endArray();
    w.endObject();
    w.endArray();
    w.key("route");
    w.beginObject();
    w.key("rules");
    w.beginArray();
    w.beginObject();
    w.member("domain_suffix", domains);
    w.member("outbound", "warp");
    w.endObject();
    w.endArray();
    w.member("final", "direct");
    w.endObject();
    w.endObject();
    benchmark::DoNotOptimize(w.str().data());
  }
}
BENCHMARK(BM_IndentedServerDocument)->Unit(benchmark::kMillisecond);

void BM_EscapeHeavyStrings(benchmark::State& state) {
  // Each text mixes two-byte letters, markup characters, a tab, quotes and a byte that is not
  // valid UTF-8. The space after \xff also ends the hex escape in the literal.
  std::vector<std::string> texts(10000, "Привет <b>&amp;</b>\t\"quoted\" \xff tail");
  for (auto _ : state) {
    std::string out;
    // The raw texts are 41 bytes each, 410,000 in total, so one MiB leaves about two and a half
    // times that for quotes and escapes.
    out.reserve(1 << 20);
    for (const auto& t : texts) kerv::appendJsonString(out, t);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EscapeHeavyStrings)->Unit(benchmark::kMicrosecond);

// The panel's key list as the sync worker reads it: every member of every key bound to a field.
// odd: one key also carries an ignored member with a number beyond double range and a lone
// surrogate escape, and a byte that is not UTF-8 in its name (the slow path, which rewrites them).
std::string makeUsersAnswer(size_t n, bool odd = false) {
  // Built as text by hand, because the odd variant needs bytes and escapes placed exactly as
  // given.
  std::string out = "{\"users\":[";
  for (size_t i = 0; i < n; ++i) {
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "%08zx-1234-4abc-8def-%012zx", i, i * 7919);
    if (i) out += ',';
    out += "{\"uuid\":\"";
    out += uuid;
    out +=
        "\",\"router_name\":\"router" + std::to_string(i) +
        "\",\"created_at\":\"2025-03-01T10:20:30Z\",\"expires_at\":\"2026-03-01T10:20:30.5+03:00\","
        "\"is_active\":true,\"router_id\":\"r-" +
        std::to_string(i) + "\",\"email\":\"user" + std::to_string(i) +
        "@example.com\",\"max_ips\":3,\"traffic\":{\"up\":123456789,\"down\":0.5}";
    // With 10,000 keys this is key 5000. The odd byte arrives in a second email member after the
    // ordinary one, so this key also carries a repeated name.
    if (odd && i == n / 2) out += ",\"note\":[1e400,\"\\ud800\"],\"email\":\"\xff\"";
    out += '}';
  }
  out += "]}";
  return out;
}

// The benchmark binds these fields by address and makes a new Key for each record, so a member
// left out of one record cannot keep the value of the record before it.
struct Key {
  std::string UUID, RouterName, RouterID, Email;
  kerv::Time CreatedAt, ExpiresAt;
  bool IsActive = false;
  int MaxIPs = 0;
};

// Argument 0 reads the plain list and argument 1 the one with the odd key; the body is built once,
// before timing.
void BM_DecodeUsersAnswer(benchmark::State& state) {
  const std::string body = makeUsersAnswer(10000, state.range(0) != 0);
  for (auto _ : state) {
    std::vector<Key> keys;
    // The callback handles the users array itself and fills keys by reference. The traffic object
    // in every record has no field bound to it, so the reader meets an unlisted member each time.
    auto r = kerv::decodeObject(
        body, {{"users", kerv::JsonCustomField([&](kerv::JsonElement list) -> kerv::Result<> {
                  for (kerv::JsonElement item : simdjson::dom::array(list)) {
                    Key k;
                    auto ok = kerv::decodeFields(item, {{"uuid", &k.UUID},
                                                        {"router_name", &k.RouterName},
                                                        {"created_at", &k.CreatedAt},
                                                        {"expires_at", &k.ExpiresAt},
                                                        {"is_active", &k.IsActive},
                                                        {"router_id", &k.RouterID},
                                                        {"email", &k.Email},
                                                        {"max_ips", &k.MaxIPs}});
                    // The first record that fails ends the list and hands its error to the outer
                    // decode.
                    if (!ok) return ok;
                    keys.push_back(std::move(k));
                  }
                  return {};
                })}});
    // Checking the count as well catches a decode that reports success without having visited the
    // whole list.
    if (!r || keys.size() != 10000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size() * state.iterations()));
}
BENCHMARK(BM_DecodeUsersAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Writing the document happens before the loop and is not timed.
void BM_ParseServerDocument(benchmark::State& state) {
  const auto domains = makeDomains(100000);
  kerv::JsonWriter w(true);
  w.beginObject();
  w.key("inbounds");
  w.beginArray();
  for (int i = 0; i < 10000; ++i) {
    w.beginObject();
    w.member("name", "router-" + std::to_string(i));
    w.member("flow", "xtls-rprx-vision");
    w.member("port", i);
    w.endObject();
  }
  w.endArray();
  w.member("domain_suffix", domains);
  w.endObject();
  const std::string doc = w.take();
  for (auto _ : state) {
    size_t members = 0;
    auto r = kerv::withParsedJson(doc, [&](kerv::JsonElement e) -> kerv::Result<> {
      // The document has two top-level members, inbounds and domain_suffix, so this gives 2. Only
      // that number leaves the callback, and nothing refers to the parsed document afterwards.
      members = simdjson::dom::object(e).size();
      return {};
    });
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(doc.size() * state.iterations()));
}
BENCHMARK(BM_ParseServerDocument)->Unit(benchmark::kMillisecond);

// All four members are bound, and the targets are made anew in each iteration, so the strings
// start empty and their construction is included in the time.
void BM_DecodeSmallBody(benchmark::State& state) {
  const std::string body = R"({"uuid":"0b7c6c4e-1234-4abc-8def-00000000beef","router_id":"r-17",)"
                           R"("email":"someone@example.com","expires_at":"2026-03-01T10:20:30Z"})";
  for (auto _ : state) {
    std::string uuid, router, email;
    kerv::Time expires;
    auto r = kerv::decodeObject(
        body,
        {{"uuid", &uuid}, {"router_id", &router}, {"email", &email}, {"expires_at", &expires}});
    benchmark::DoNotOptimize(r.has_value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSmallBody);

}  // namespace

BENCHMARK_MAIN();
