// Router client configuration: the whole document byte for byte, and the key look-up.
#include "singbox/router.h"

#include <gtest/gtest.h>

#include "singbox/singbox.h"
#include "singbox/test_support.h"
#include "store/database.h"

namespace kerv {
namespace {

using namespace testing_support;

// Checks the router's client document in two steps: rendering from given settings, then finding
// the key in the store. The first test compares the full text, so a change in key order,
// indentation or escaping fails it. The second adds users to one fresh database between calls, so
// each result depends on the rows inserted before it.
TEST(RenderRouterConfig, WholeDocument) {
  SingBoxSection s;
  s.ServerIP = "198.51.100.7";
  s.ServerPort = 443;
  s.RealityPublicKey = "pub<&>";
  s.RealityShortID = "";
  // Empty server name: the default handshake domain.
  EXPECT_EQ(renderRouterConfig(s, "11111111-1111-4111-8111-111111111111", "prefer_ipv6"),
            R"({
  "dns": {
    "servers": [
      "8.8.8.8",
      "1.1.1.1"
    ],
    "strategy": "prefer_ipv6"
  },
  "log": {
    "level": "warning"
  },
  "outbounds": [
    {
      "domain_strategy": "prefer_ipv6",
      "flow": "xtls-rprx-vision",
      "server": "198.51.100.7",
      "server_port": 443,
      "tag": "proxy",
      "tls": {
        "enabled": true,
        "reality": {
          "enabled": true,
          "public_key": "pub\u003c\u0026\u003e",
          "short_id": ""
        },
        "server_name": "yandex.ru",
        "utls": {
          "enabled": true,
          "fingerprint": "chrome"
        }
      },
      "type": "vless",
      "uuid": "11111111-1111-4111-8111-111111111111"
    },
    {
      "domain_strategy": "prefer_ipv6",
      "tag": "direct",
      "type": "direct"
    },
    {
      "tag": "block",
      "type": "block"
    }
  ],
  "route": {
    "final": "proxy",
    "rules": [
      {
        "domain_suffix": [
          ".ru",
          ".рф"
        ],
        "outbound": "direct"
      },
      {
        "geoip": [
          "ru"
        ],
        "outbound": "direct"
      }
    ]
  }
})");
  s.ServerName = "cdn.example.net";
  // A name that is set replaces the default. Only this field is searched for, as the layout is
  // already covered above.
  EXPECT_NE(renderRouterConfig(s, "u", "ipv4_only").find("\"server_name\": \"cdn.example.net\""),
            std::string::npos);
}

TEST(GenerateRouterConfig, OnlyAnActiveKeyServes) {
  TempDir dir;
  std::unique_ptr<Db> db = openTestDatabase(dir.file("kerv.db"));
  ASSERT_TRUE(db);
  Config c;
  c.SingBox.ServerIP = "198.51.100.7";
  FixedLists lists;
  lists.Strategy = "ipv4_only";
  const SingBoxHooks hooks = fixedHooks(lists);

  // With no row at all the error names the router that was asked for.
  auto none = generateRouterConfig(*db, c, hooks, "r1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no active user for router r1");

  ASSERT_TRUE(
      db->exec("INSERT INTO users (uuid, router_id, is_active) VALUES ('blocked', 'r1', 0)"));
  EXPECT_FALSE(generateRouterConfig(*db, c, hooks, "r1"));

  // is_active is left out, so the column's default has to make the key active. The blocked row for
  // the same router stays and must not be picked.
  ASSERT_TRUE(db->exec("INSERT INTO users (uuid, router_id) VALUES ('live-key', 'r1')"));
  auto doc = generateRouterConfig(*db, c, hooks, "r1");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_NE(doc->find("\"uuid\": \"live-key\""), std::string::npos);
  EXPECT_NE(doc->find("\"strategy\": \"ipv4_only\""), std::string::npos);
}

}  // namespace
}  // namespace kerv
