// Serialisation rules of the sing-box document that the per-mode golden documents do not reach.
#include "singbox/document.h"

#include <gtest/gtest.h>

namespace kerv {
namespace {

TEST(SerializeSingBoxConfig, MinimalDocumentLayout) {
  SingBoxConfig c;
  c.Log = {"info", "/var/log/sing-box.log"};
  c.DNS = DNSConfig{{DNSServer{"remote", "8.8.8.8"}, DNSServer{"", "1.1.1.1"}}, "ipv4_only"};
  Inbound in;
  in.Type = "vless";  // no tag, no users, no TLS
  c.Inbounds.push_back(in);
  c.Route = Route{{}, "direct"};
  c.Experimental.ClashAPI.ExternalController = "127.0.0.1:9090";
  auto text = serializeSingBoxConfig(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "log": {
    "level": "info",
    "output": "/var/log/sing-box.log"
  },
  "dns": {
    "servers": [
      {
        "tag": "remote",
        "address": "8.8.8.8"
      },
      {
        "address": "1.1.1.1"
      }
    ],
    "strategy": "ipv4_only"
  },
  "inbounds": [
    {
      "type": "vless",
      "listen": "",
      "listen_port": 0,
      "users": [],
      "sniff": false,
      "sniff_override_destination": false
    }
  ],
  "outbounds": [],
  "route": {
    "final": "direct"
  },
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:9090"
    }
  }
})");
}

TEST(SerializeSingBoxConfig, StringsAndAbsentParts) {
  SingBoxConfig c;
  c.Log = {"info", "a<b>&c\xe2\x80\xa8.\"\\рф"};
  // No DNS and no route: both members are left out; an empty short id list is written as null.
  Inbound in;
  in.Type = "vless";
  in.TLS = TLSConfig{true, "x", Reality{true, {"x", 443}, "k", {}}};
  c.Inbounds.push_back(in);
  c.Outbounds.push_back(Outbound{"block", "block", ""});
  auto text = serializeSingBoxConfig(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("output": "a\u003cb\u003e\u0026c\u2028.\"\\рф")"), std::string::npos);
  EXPECT_EQ(text->find("\"dns\""), std::string::npos);
  EXPECT_EQ(text->find("\"route\""), std::string::npos);
  EXPECT_NE(text->find("\"short_id\": null"), std::string::npos);
  EXPECT_NE(text->find("{\n      \"type\": \"block\",\n      \"tag\": \"block\"\n    }"),
            std::string::npos);
  EXPECT_NE(text->back(), '\n');
}

TEST(SerializeSingBoxConfig, BulkListsMatchElementWiseWriting) {
  // Route lists are written in one pass; the bytes must equal writing them one by one, also when
  // an entry needs escaping.
  for (const std::vector<std::string>& list :
       {std::vector<std::string>{"a.ru", "b.ru"}, std::vector<std::string>{"x", "a&b", "c"},
        std::vector<std::string>{""}}) {
    SingBoxConfig c;
    c.Route = Route{{RouteRule{{}, list, {}, "block"}}, "direct"};
    JsonWriter w(true);
    w.beginObject();
    w.key("route");
    w.beginObject();
    w.key("rules");
    w.beginArray();
    w.beginObject();
    w.key("domain_suffix");
    w.beginArray();
    for (const auto& s : list) w.string(s);
    w.endArray();
    w.member("outbound", "block");
    w.endObject();
    w.endArray();
    w.member("final", "direct");
    w.endObject();
    w.key("experimental");
    w.beginObject();
    w.key("clash_api");
    w.beginObject();
    w.member("external_controller", "");
    w.endObject();
    w.endObject();
    w.endObject();
    std::string want = w.take();
    // The document adds log, inbounds and outbounds before the route.
    auto text = serializeSingBoxConfig(c);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(want.substr(want.find("\"route\""))), std::string::npos) << *text;
  }
}

}  // namespace
}  // namespace kerv
