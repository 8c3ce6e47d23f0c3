// Key and configuration endpoints: create, deactivate and list keys, read and reload sing-box's
// configuration, and hand a router its client configuration.
#include "store/keys.h"

#include <sodium.h>

#include <cstdio>

#include "api/api.h"
#include "singbox/database_keys.h"
#include "singbox/singbox.h"
#include "store/config.h"
#include "store/database.h"
#include "store/routers.h"
#include "support/files.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace kerv {
namespace {

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string newUUIDv4() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;  // only the one-time initialisation is wanted; its result is not a decision
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(out, 36);
}

// A parsed JSON value as a dynamic value: objects sorted by key (the last of a repeated key wins),
// every number as a double. Every number is read, so one beyond double range fails the whole value.
Result<JsonValue> toDynamic(JsonElement e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      JsonObject o;
      // Named, not iterated as a temporary: the range-for would outlive the temporary result.
      simdjson::dom::object obj = e.get_object().value_unsafe();
      for (auto field : obj) {
        auto v = toDynamic(field.value);
        if (!v) return v;
        o[std::string(field.key)] = std::move(*v);
      }
      return o;
    }
    case element_type::ARRAY: {
      JsonArray a;
      simdjson::dom::array arr = e.get_array().value_unsafe();
      for (auto item : arr) {
        auto v = toDynamic(item);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return a;
    }
    case element_type::INT64:
      return static_cast<double>(e.get_int64().value_unsafe());
    case element_type::UINT64:
      return static_cast<double>(e.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      if (isNumberOutOfRange(e)) return fail("number beyond float64 range");
      return e.get_double().value_unsafe();
    case element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case element_type::BOOL:
      return e.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

ApiResponse createUserHandler(const ApiContext& ctx, const ApiRequest& req) {
  User user;
  // The expiry keeps the request's offset until it is bound, where it is stored as UTC.
  auto decoded = decodeObject(req.Body, {{"uuid", &user.UUID},
                                         {"router_id", &user.RouterID},
                                         {"email", &user.Email},
                                         {"expires_at", &user.ExpiresAt}});
  if (!decoded) return errorResponse(400, "Invalid request");
  if (user.UUID.empty()) user.UUID = newUUIDv4();
  if (auto r = createUser(ctx.Regen, user); !r) return errorResponse(r.error());
  return jsonResponse(200,
                      JsonObject{{"message", "User created successfully"}, {"uuid", user.UUID}});
}

ApiResponse deleteUserHandler(const ApiContext& ctx, const ApiRequest& req) {
  if (auto r = deleteUser(ctx.Regen, ctx.Blocks, req.param("uuid")); !r)
    return errorResponse(r.error());
  return jsonResponse(200, JsonObject{{"message", "User deleted successfully"}});
}

namespace {

// The key list is written in one pass from the rows into one buffer (10,000 keys make about 2 MB),
// and the buffer moves on to the socket. The count that leads the object is known only at the
// end, so room is left before the list and the head is written into it afterwards.
ApiResponse renderUserList(Db& db) {
  // A key takes about 230 bytes; the table's row count bounds the keys listed.
  constexpr size_t kBytesPerKey = 256;
  constexpr size_t kHeadRoom = 48;  // {"count":<up to 20 digits>,"users":
  auto rows = countAllUsers(db);
  if (!rows) return errorResponse(500, rows.error().message);
  JsonWriter list;
  list.reserve(kHeadRoom + static_cast<size_t>(*rows) * kBytesPerKey + 2);
  list.raw(std::string(kHeadRoom, ' '));
  int64_t count = 0;
  list.beginArray();
  auto read = forEachActiveUser(db, [&](const User& u) {
    writeUserJson(list, u);
    ++count;
  });
  if (!read) return errorResponse(500, read.error().message);
  list.endArray();
  std::string body = list.take();
  if (count == 0) body.replace(kHeadRoom, std::string::npos, "null");
  body += '}';

  JsonWriter head;
  head.beginObject();
  head.member("count", count);
  head.key("users");
  const std::string& text = head.str();
  // One move of the list to close the gap left by a head shorter than the room.
  body.replace(0, kHeadRoom, text);
  return jsonTextResponse(200, std::move(body));
}

}  // namespace

KeyListPass::KeyListPass(Db& store)
    : runs_([&store] { return std::make_shared<const ApiResponse>(renderUserList(store)); },
            // Out of memory while writing the list: every client of that pass hears it.
            [](std::string_view what) {
              return std::make_shared<const ApiResponse>(
                  errorResponse(500, "unexpected exception: " + std::string(what)));
            }) {}

// Clients that poll the key list together share one pass over the keys: a request that arrives
// while a list is being written waits for the next one, which starts after it arrived.
ApiResponse getUsersHandler(const ApiContext& ctx, const ApiRequest&) {
  std::shared_ptr<const ApiResponse> rendered = ctx.KeyList.run();
  ApiResponse answer;
  answer.Status = rendered->Status;
  answer.ContentType = rendered->ContentType;
  answer.SharedBody = std::shared_ptr<const std::string>(rendered, &rendered->text());
  return answer;
}

ApiResponse getSingBoxConfigHandler(const ApiContext& ctx, const ApiRequest&) {
  auto text = readFile(ctx.Configuration.snapshot()->SingBox.ConfigPath);
  if (!text) return errorResponse(500, "Failed to read config");
  // The whole file must be one JSON value; trailing text makes it invalid.
  auto length = firstJsonValueLength(*text);
  if (!length || !onlySpace(std::string_view(*text).substr(*length))) {
    return errorResponse(500, "Invalid config format");
  }
  JsonValue value;
  auto parsed = withParsedJson(*text, [&](JsonElement e) -> Result<> {
    auto v = toDynamic(e);
    if (!v) return std::unexpected(v.error());
    value = std::move(*v);
    return {};
  });
  if (!parsed) return errorResponse(500, "Invalid config format");
  return jsonResponse(200, value);
}

ApiResponse reloadConfigHandler(const ApiContext& ctx, const ApiRequest&) {
  if (auto r = ctx.Regen.regenerate(); !r) return errorResponse(500, r.error().message);
  return jsonResponse(200, JsonObject{{"message", "Config reloaded successfully"}});
}

ApiResponse getRouterConfigHandler(const ApiContext& ctx, const ApiRequest& req) {
  const std::string& id = req.param("id");
  // The router's last contact is recorded even when no configuration can be made.
  (void)touchRouter(ctx.Store, id, req.ClientAddress);  // its error is ignored: the answer matters
  auto cfg = ctx.Configuration.snapshot();
  auto doc = generateRouterConfig(ctx.Store, *cfg, ctx.Regen.hooks(*cfg), id);
  if (!doc) return errorResponse(404, doc.error().message);
  ApiResponse resp;
  resp.Status = 200;
  resp.ContentType = "application/json";
  resp.Body = std::move(*doc);
  return resp;
}

}  // namespace kerv
