#include "store/config_check.h"

#include <gtest/gtest.h>

#include "store/config.h"

namespace kerv {
namespace {

// The written form holds every key the decoder reads; none of them may be reported.
TEST(UnknownConfigKeys, NoneInAFullyWrittenRecord) {
  Config c;
  c.Server = {"8080", {"10.0.0.1"}, "/c.pem", "/k.pem", "/ca.pem"};
  c.SingBox.ConfigPath = "/etc/sing-box/config.json";
  c.SingBox.FullVPNPort = 8443;
  c.SingBox.Donor = DonorTarget{"xkerv", "198.51.100.1", 443, "u", "pk", "sn", "ab", "d", "/ws"};
  c.Vantor = {"https://panel.example.com", "42"};
  c.Database.Path = "/var/lib/kerv/agent.db";
  c.Traffic = {TrafficMode::Stream, 500};
  std::string yaml = writeConfigYAML(c);
  ASSERT_NE(yaml.find("stream_interval_ms"), std::string::npos);
  ASSERT_NE(yaml.find("ws_path"), std::string::npos);
  ASSERT_NE(yaml.find("tls_client_ca_file"), std::string::npos);
  EXPECT_EQ(unknownConfigKeys(yaml), std::vector<std::string>{}) << yaml;
}

TEST(UnknownConfigKeys, EveryMappingLevel) {
  const char* yaml = R"(sever:
  port: 1
server:
  prot: 8080
  whitelist_ips: [a, b]
singbox:
  donor_target:
    ip: 1.2.3.4
    adress: x
  donor_target_extra: {port: 1}
vantor: ~
database:
  path: /x
  ? [a, b]
  : 1
)";
  EXPECT_EQ(unknownConfigKeys(yaml),
            (std::vector<std::string>{
                "sever (line 1)", "server.prot (line 4)", "singbox.donor_target.adress (line 9)",
                "singbox.donor_target_extra (line 10)", "database.<non-text key> (line 14)"}));
  EXPECT_EQ(unknownConfigKeys("server: [1\n"), std::vector<std::string>{});  // parse error
  EXPECT_EQ(unknownConfigKeys(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace kerv
