/*
 * Tests the configuration's whole path: YAML text is decoded into a Config, written back as YAML,
 * loaded from disk and published through ConfigStore. Most writer tests close the loop by parsing
 * the output and comparing complete records, so a field that is lost or changes type on either
 * side shows up. Error tests compare message text, which makes the wording and line numbers part
 * of the contract. sampleConfig supplies the filled record for the writer tests, and
 * LoadConfigTest gives its tests a temporary directory. The last tests cover snapshots: a reader
 * keeps the record it took while the store moves on to another.
 */
#include "store/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/constants.h"

namespace kerv {
namespace {

// Unknown keys appear inside server, inside donor_target and as a whole top-level section, and
// none of them stops the parse. The unquoted numbers for server.port and vantor.server_id land in
// text fields, and the booleans use several spellings.
TEST(ParseConfig, ReadsEveryKeyAndIgnoresUnknownOnes) {
  const char* text = R"(server:
  port: 8080
  whitelist_ips: [10.0.0.1, "::1"]
  unknown_server_key: 1
singbox:
  config_path: /etc/sing-box/config.json
  binary_path: /usr/bin/sing-box
  server_ip: 203.0.113.7
  server_port: 443
  server_name: www.example.com
  reality_private_key: priv
  reality_public_key: pub
  reality_short_id: 0123abcd
  is_donor: yes
  donor_target:
    type: xkerv
    ip: 198.51.100.1
    port: 8443
    uuid: 11111111-2222-3333-4444-555555555555
    public_key: dpub
    server_name: up.example.com
    short_id: ab
    extra: ignored
  max_blocked: On
  transparent_mode: TRUE
  is_warp_enabled: off
  full_vpn_port: 0x1F90
vantor:
  url: https://panel.example.com
  server_id: 42
database:
  path: /var/lib/kerv/agent.db
other_section:
  anything: [1, 2]
)";
  auto c = parseConfig(text);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Server.Port, "8080");
  EXPECT_EQ(c->Server.WhitelistIPs, (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(c->SingBox.ConfigPath, "/etc/sing-box/config.json");
  EXPECT_EQ(c->SingBox.BinaryPath, "/usr/bin/sing-box");
  EXPECT_EQ(c->SingBox.ServerIP, "203.0.113.7");
  EXPECT_EQ(c->SingBox.ServerPort, 443);
  EXPECT_EQ(c->SingBox.ServerName, "www.example.com");
  EXPECT_EQ(c->SingBox.RealityPrivateKey, "priv");
  EXPECT_EQ(c->SingBox.RealityPublicKey, "pub");
  EXPECT_EQ(c->SingBox.RealityShortID, "0123abcd");
  EXPECT_TRUE(c->SingBox.IsDonor);
  ASSERT_TRUE(c->SingBox.Donor.has_value());
  EXPECT_EQ(c->SingBox.Donor->Type, "xkerv");
  EXPECT_EQ(c->SingBox.Donor->IP, "198.51.100.1");
  EXPECT_EQ(c->SingBox.Donor->Port, 8443);
  EXPECT_EQ(c->SingBox.Donor->UUID, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(c->SingBox.Donor->PublicKey, "dpub");
  EXPECT_EQ(c->SingBox.Donor->ServerName, "up.example.com");
  EXPECT_EQ(c->SingBox.Donor->ShortID, "ab");
  // Keys missing from a donor target that is present leave their fields empty; they are not an
  // error.
  EXPECT_EQ(c->SingBox.Donor->Domain, "");
  EXPECT_EQ(c->SingBox.Donor->WSPath, "");
  EXPECT_TRUE(c->SingBox.MaxBlocked);
  EXPECT_TRUE(c->SingBox.TransparentMode);
  EXPECT_FALSE(c->SingBox.IsWarpEnabled);
  // The integer decoder accepts hexadecimal: 0x1F90 is 4096 + 3840 + 144 = 8080.
  EXPECT_EQ(c->SingBox.FullVPNPort, std::optional<int64_t>(8080));
  EXPECT_EQ(c->Vantor.URL, "https://panel.example.com");
  EXPECT_EQ(c->Vantor.ServerID, "42");
  EXPECT_EQ(c->Database.Path, "/var/lib/kerv/agent.db");
  EXPECT_TRUE(isDonorMode(c->SingBox));
}

// A section or key written with no value, "~" or "null" counts as absent. Comparing with a default
// Config covers all the fields at once, including the donor target and full_vpn_port, which stay
// unset.
TEST(ParseConfig, EmptyAndPartialFilesGiveEmptyValues) {
  for (const char* text :
       {"", "\n# only a comment\n", "server:\nsingbox: ~\nvantor: null\n",
        "singbox:\n  server_port:\n  donor_target: null\n  full_vpn_port: ~\n"}) {
    auto c = parseConfig(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message;
    EXPECT_EQ(*c, Config{}) << text;
  }
  // No singbox section: the readers fall back to the default handshake domain.
  auto c = parseConfig("server:\n  port: \"9000\"\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SingBox.ServerPort, 0);
  EXPECT_EQ(effectiveServerName(c->SingBox), std::string(kDefaultHandshakeDomain));
}

TEST(ParseConfig, TextFieldsTakeAnyScalarLiterally) {
  struct Case {
    const char* value;
    const char* want;
  };
  // Text fields keep the characters as written: 1.50 does not lose its zero, 0x1F does not become
  // 31 and yes does not become true. Only a plain null form or a missing value gives empty text;
  // the quoted 'null' is the four-letter word. A "#" after a space starts a comment.
  const Case cases[] = {
      {"8080", "8080"},   {"true", "true"},     {"yes", "yes"},
      {"1.50", "1.50"},   {"0x1F", "0x1F"},     {"\"\"", ""},
      {"~", ""},          {"null", ""},         {"", ""},
      {"'null'", "null"}, {"\"a: b\"", "a: b"}, {"x # comment", "x"},
  };
  for (const auto& tc : cases) {
    auto c = parseConfig(std::string("vantor:\n  server_id: ") + tc.value + "\n");
    ASSERT_TRUE(c) << tc.value << ": " << c.error().message;
    EXPECT_EQ(c->Vantor.ServerID, tc.want) << tc.value;
  }
}

TEST(ParseConfig, BooleanWords) {
  for (const char* word :
       {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    auto c = parseConfig(std::string("singbox:\n  max_blocked: ") + word + "\n");
    ASSERT_TRUE(c) << word;
    EXPECT_TRUE(c->SingBox.MaxBlocked) << word;
  }
  for (const char* word :
       {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    // The field is false by default, so an ignored word would pass unnoticed. Writing true first,
    // and relying on the later duplicate to win, shows that the word really sets the field to
    // false.
    auto c =
        parseConfig(std::string("singbox:\n  max_blocked: true\n  max_blocked: ") + word + "\n");
    ASSERT_TRUE(c) << word;
    EXPECT_FALSE(c->SingBox.MaxBlocked) << word;
  }
}

TEST(ParseConfig, ValuesTheFieldCannotHoldNameTheLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"server:\n  port: 1\nsingbox:\n  config_path: x\n  binary_path: y\n  server_ip: z\n"
       "  server_port: abc\n",
       "yaml: line 7: cannot unmarshal !!str `abc` into int64"},
      {"singbox:\n  server_port: \"443\"\n",
       "yaml: line 2: cannot unmarshal !!str `443` into int64"},
      {"singbox:\n  server_port: 4.5\n", "yaml: line 2: cannot unmarshal !!float `4.5` into int64"},
      {"singbox:\n  server_port: 99999999999999999999\n",
       "yaml: line 2: cannot unmarshal !!float `99999999999999999999` into int64"},
      {"singbox:\n  is_donor: maybe\n", "yaml: line 2: cannot unmarshal !!str `maybe` into bool"},
      {"singbox:\n  is_donor: 1\n", "yaml: line 2: cannot unmarshal !!int `1` into bool"},
      {"singbox:\n  full_vpn_port: [1]\n", "yaml: line 2: cannot unmarshal !!seq into int64"},
      {"server:\n  whitelist_ips: 10.0.0.1\n",
       "yaml: line 2: cannot unmarshal !!str `10.0.0.1` into []string"},
      {"server:\n  whitelist_ips:\n    - {a: 1}\n",
       "yaml: line 3: cannot unmarshal !!map into string"},
      {"singbox:\n  donor_target: xkerv\n",
       "yaml: line 2: cannot unmarshal !!str `xkerv` into DonorTarget"},
      {"singbox:\n  donor_target:\n    port: eighty\n",
       "yaml: line 3: cannot unmarshal !!str `eighty` into int64"},
      {"singbox: [1, 2]\n", "yaml: line 1: cannot unmarshal !!seq into SingBoxSection"},
      {"just text\n", "yaml: line 1: cannot unmarshal !!str `just text` into Config"},
  };
  for (const auto& tc : cases) {
    auto c = parseConfig(tc.text);
    ASSERT_FALSE(c) << tc.text;
    EXPECT_EQ(c.error().message, tc.want);
  }
}

TEST(ParseConfig, SyntaxErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* prefix;
  };
  const Case cases[] = {
      {"server:\n  port: 1\n  - x\n", "yaml: line 3: "},
      {"server:\n  port: 1\n port2: 2\n", "yaml: line 3: "},
      {"a: b: c\n", "yaml: line 1: "},
      {"a: [1, 2\n", "yaml: line 2: "},
  };
  for (const auto& tc : cases) {
    auto c = parseConfig(tc.text);
    ASSERT_FALSE(c) << tc.text;
    // rfind with position 0 can only match at the start, so this is a prefix test; the parser's
    // wording after the line number is left open.
    EXPECT_EQ(c.error().message.rfind(tc.prefix, 0), 0u) << c.error().message;
  }
}

// Builds a record with values that are easy to get wrong in YAML: digits held as text, a leading
// dash, empty strings and a donor target with an empty public key. TLS files and traffic stay at
// their defaults, so the written form contains neither. Callers may rely on Donor being set.
Config sampleConfig() {
  Config c;
  c.Server.Port = "8080";
  c.Server.WhitelistIPs = {"127.0.0.1", "10.0.0.2"};
  c.SingBox.ConfigPath = "/etc/sing-box/config.json";
  c.SingBox.BinaryPath = "/usr/bin/sing-box";
  c.SingBox.ServerIP = "203.0.113.7";
  c.SingBox.ServerPort = 443;
  c.SingBox.ServerName = "";
  c.SingBox.RealityPrivateKey = "-priv_key";
  c.SingBox.RealityPublicKey = "pub";
  c.SingBox.RealityShortID = "0123abcd";
  c.SingBox.IsDonor = true;
  c.SingBox.Donor = DonorTarget{"xkerv", "198.51.100.1", 8443, "u-1", "", "up", "ab", "d", "/ws"};
  c.SingBox.MaxBlocked = true;
  // Zero is a set value, distinct from an unset one: it is written as 0, while an empty optional
  // is written as null.
  c.SingBox.FullVPNPort = 0;
  c.Vantor.URL = "https://panel.example.com";
  c.Vantor.ServerID = "42";
  c.Database.Path = "/var/lib/kerv/agent.db";
  return c;
}

TEST(WriteConfigYAML, WrittenForm) {
  // The comparison is exact, so key order, four-space indentation and quoting are all fixed here.
  // In this sample the quoted texts are the empty ones and those starting with a digit or a dash,
  // such as "8080" and "-priv_key"; paths, URLs and plain words stay bare.
  EXPECT_EQ(writeConfigYAML(sampleConfig()),
            "server:\n"
            "    port: \"8080\"\n"
            "    whitelist_ips:\n"
            "        - \"127.0.0.1\"\n"
            "        - \"10.0.0.2\"\n"
            "singbox:\n"
            "    config_path: /etc/sing-box/config.json\n"
            "    binary_path: /usr/bin/sing-box\n"
            "    server_ip: \"203.0.113.7\"\n"
            "    server_port: 443\n"
            "    server_name: \"\"\n"
            "    reality_private_key: \"-priv_key\"\n"
            "    reality_public_key: pub\n"
            "    reality_short_id: \"0123abcd\"\n"
            "    is_donor: true\n"
            "    donor_target:\n"
            "        type: xkerv\n"
            "        ip: \"198.51.100.1\"\n"
            "        port: 8443\n"
            "        uuid: u-1\n"
            "        public_key: \"\"\n"
            "        server_name: up\n"
            "        short_id: ab\n"
            "        domain: d\n"
            "        ws_path: /ws\n"
            "    max_blocked: true\n"
            "    transparent_mode: false\n"
            "    is_warp_enabled: false\n"
            "    full_vpn_port: 0\n"
            "vantor:\n"
            "    url: https://panel.example.com\n"
            "    server_id: \"42\"\n"
            "database:\n"
            "    path: /var/lib/kerv/agent.db\n");

  // Apart from the TLS keys and the traffic section, empty values are still written, each in a
  // form that reads back as the same empty value: [] for the list, null for the optionals and ""
  // for text.
  std::string empty = writeConfigYAML(Config{});
  EXPECT_NE(empty.find("    whitelist_ips: []\n"), std::string::npos);
  EXPECT_NE(empty.find("    donor_target: null\n"), std::string::npos);
  EXPECT_NE(empty.find("    full_vpn_port: null\n"), std::string::npos);
  EXPECT_NE(empty.find("    port: \"\"\n"), std::string::npos);
}

// The TLS keys are written after whitelist_ips, in their order, and only when set.
TEST(WriteConfigYAML, TLSKeysOnlyWhenSet) {
  // The key file is left unset at first, so the expected text runs straight from the certificate
  // to the client CA. Matching from the last whitelist entry through to "singbox:" also proves
  // that nothing else is written in between.
  Config c = sampleConfig();
  c.Server.TLSCertFile = "/etc/kerv/server.pem";
  c.Server.TLSClientCAFile = "/etc/kerv/ca.pem";
  std::string text = writeConfigYAML(c);
  EXPECT_NE(text.find("        - \"10.0.0.2\"\n"
                      "    tls_cert_file: /etc/kerv/server.pem\n"
                      "    tls_client_ca_file: /etc/kerv/ca.pem\n"
                      "singbox:\n"),
            std::string::npos)
      << text;
  auto back = parseConfig(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);
  c.Server.TLSKeyFile = "/etc/kerv/server.key";
  EXPECT_EQ(parseConfig(writeConfigYAML(c)).value(), c);
}

// The optional traffic section: its defaults when absent, and every error names its key.
TEST(ParseConfig, TrafficSection) {
  struct Case {
    std::string yaml;
    TrafficSection want;
    std::string error;  // empty: parses
  };
  // The defaults are poll and 1000 ms, and each key can be given alone: mode stream keeps 1000,
  // and an interval of 10000 keeps poll. Both ends of the range are accepted, while 99 and 10001
  // are refused. Mode names are case-sensitive, and an explicitly empty mode is an error, unlike a
  // section without a value. Errors here start with the key, even where the rest is an ordinary
  // decoding message.
  const Case cases[] = {
      {"", {}, ""},
      {"traffic:\n", {}, ""},
      {"traffic:\n  mode: poll\n", {}, ""},
      {"traffic:\n  mode: stream\n", {TrafficMode::Stream, 1000}, ""},
      {"traffic:\n  mode: stream\n  stream_interval_ms: 100\n", {TrafficMode::Stream, 100}, ""},
      {"traffic:\n  stream_interval_ms: 10000\n", {TrafficMode::Poll, 10000}, ""},
      {"traffic:\n  mode: Stream\n", {}, "traffic.mode: unknown mode \"Stream\" (poll or stream)"},
      {"traffic:\n  mode: \"\"\n", {}, "traffic.mode: unknown mode \"\" (poll or stream)"},
      {"traffic:\n  mode: [stream]\n",
       {},
       "traffic.mode: yaml: line 2: cannot unmarshal !!seq into string"},
      {"traffic:\n  stream_interval_ms: 99\n",
       {},
       "traffic.stream_interval_ms: 99 is outside 100..10000"},
      {"traffic:\n  stream_interval_ms: 10001\n",
       {},
       "traffic.stream_interval_ms: 10001 is outside 100..10000"},
      {"traffic:\n  stream_interval_ms: fast\n",
       {},
       "traffic.stream_interval_ms: yaml: line 2: cannot unmarshal !!str `fast` into int64"},
      {"traffic: stream\n",
       {},
       "traffic: yaml: line 1: cannot unmarshal !!str `stream` into TrafficSection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = parseConfig(c.yaml);
    // For a failing case only the message counts, so its want entry stays empty and is not looked
    // at.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Traffic, c.want);
    // Writing may leave out a section that holds only defaults, so this checks that reading it
    // back still gives the same record.
    EXPECT_EQ(parseConfig(writeConfigYAML(*got)).value(), *got);
  }
  // A file without the section is written without it.
  EXPECT_EQ(writeConfigYAML(Config{}).find("traffic"), std::string::npos);
}

TEST(WriteConfigYAML, RoundTripsTrickyTexts) {
  // Written bare, many of these would read back as something else: words as booleans or null,
  // digits as numbers, and leading signs as YAML syntax such as anchors, tags or block texts.
  // Others would lose leading or trailing spaces, or be cut at " #". The control characters, the
  // Unicode line breaks and the byte order mark need escapes or careful handling to survive.
  const std::string tricky[] = {
      "",
      " ",
      "  lead",
      "trail  ",
      "true",
      "False",
      "YES",
      "no",
      "On",
      "off",
      "y",
      "N",
      "null",
      "Null",
      "~",
      "123",
      "-5",
      "+5",
      "0x1F",
      "0o17",
      "1e3",
      "1.5",
      ".5",
      ".inf",
      "-.Inf",
      ".NaN",
      "2025-06-01",
      "12:30:45",
      "1_000",
      "a: b",
      "a #b",
      "a#b",
      "ends:",
      ":start",
      "- item",
      "-item",
      "? q",
      "[x]",
      "{y}",
      "&anchor",
      "*alias",
      "!tag",
      "|pipe",
      ">fold",
      "'single'",
      "\"double\"",
      "%percent",
      "@at",
      "`tick",
      "#hash",
      "line\nbreak",
      "tab\there",
      "cr\rx",
      "back\\slash",
      "quote\"mid",
      "uni ключ 日本",
      "ctl\x01\x1f\x7f",
      "nel\xc2\x85x",
      "ls\xe2\x80\xa8x",
      "bom\xef\xbb\xbfx",
      "<<",
      "=",
      "---",
      "...",
      "a, b",
      "x: ",
      "http://h:1/p",
      "comma,",
      "  ",
      "\t",
      "é",
  };
  for (const auto& s : tricky) {
    // The same text goes into fields at different depths, a list item and the nested donor target,
    // because indentation and context affect how a scalar may be written.
    Config c = sampleConfig();
    c.Server.Port = s;
    c.Server.WhitelistIPs = {s, "plain"};
    c.SingBox.ServerName = s;
    c.SingBox.Donor->WSPath = s;
    c.Vantor.ServerID = s;
    c.Database.Path = s;
    std::string text = writeConfigYAML(c);
    auto back = parseConfig(text);
    ASSERT_TRUE(back) << "value [" << s << "]: " << back.error().message << "\n" << text;
    EXPECT_EQ(*back, c) << "value [" << s << "]\n" << text;
  }
  // The explicit length 5 keeps the embedded NUL and the "x" after it; built from a bare literal,
  // as the entries above are, the string would stop after three characters.
  std::string nul("nul\0x", 5);
  Config c;
  c.Vantor.URL = nul;
  auto back = parseConfig(writeConfigYAML(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Vantor.URL, nul);
}

TEST(WriteConfigYAML, RoundTripsOptionalAndExtremeValues) {
  Config c;
  // INT64_MIN is the awkward case for a parser: its magnitude is one more than INT64_MAX, so
  // reading the digits first and negating afterwards would overflow.
  c.SingBox.ServerPort = INT64_MIN;
  c.SingBox.FullVPNPort = INT64_MAX;
  c.SingBox.IsDonor = true;  // without a target: direct mode
  auto back = parseConfig(writeConfigYAML(c));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);
  EXPECT_FALSE(isDonorMode(back->SingBox));

  // A target with only empty fields is still a target. It must come back as set rather than null,
  // and its presence together with the flag is enough for donor mode.
  c.SingBox.Donor = DonorTarget{};
  c.SingBox.FullVPNPort.reset();
  back = parseConfig(writeConfigYAML(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(isDonorMode(back->SingBox));
}

// Gives each test a fresh directory and removes it with its contents afterwards. mkdtemp fills in
// the X characters in place, so the template has to be a writable array rather than a pointer to a
// literal.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(LoadConfigTest, MissingFileNamesThePath) {
  auto r = loadConfig(dir_ + "/missing.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + dir_ + "/missing.yaml: no such file or directory");
}

TEST_F(LoadConfigTest, InstallsTheSnapshotAndKeepsOldOnFailure) {
  std::string path = dir_ + "/config.yaml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // loadConfig opens the file.
  std::ofstream(path) << "server:\n  port: 8080\nsingbox:\n  server_name: a.example\n";
  ConfigStore store;
  auto before = store.snapshot();
  ASSERT_NE(before, nullptr);
  auto loaded = loadConfig(path);
  ASSERT_TRUE(loaded);
  // loadConfig only returns a record; readers see it once replace installs it. That is why the
  // failed load further down leaves the store as it was: replace is not reached with a bad result.
  store.replace(std::move(*loaded));
  auto now = store.snapshot();
  EXPECT_EQ(now->Server.Port, "8080");
  EXPECT_EQ(effectiveServerName(now->SingBox), "a.example");
  EXPECT_EQ(before->Server.Port, "");  // an old snapshot is never changed under its reader

  std::ofstream(path) << "singbox:\n  server_port: abc\n";
  auto r = loadConfig(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "yaml: line 2: cannot unmarshal !!str `abc` into int64");
  EXPECT_EQ(store.snapshot()->Server.Port, "8080");
}

// Port and name are tied together, 1 with a row of 'a' and 2 with a row of 'b', so a reader that
// saw parts of two records would find a mismatch. A name of 1000 characters is far too long for a
// string's inline buffer, which makes an unprotected copy more likely to show.
TEST(ConfigSnapshot, ReplaceIsSeenWholeByConcurrentReaders) {
  Config a, b;
  a.SingBox.ServerName = std::string(1000, 'a');
  a.SingBox.ServerPort = 1;
  b.SingBox.ServerName = std::string(1000, 'b');
  b.SingBox.ServerPort = 2;
  ConfigStore store(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto c = store.snapshot();
      // The port read from this snapshot decides which letter the name in the same snapshot must
      // consist of; a mismatch is counted, and the check is made after the join.
      char want = c->SingBox.ServerPort == 1 ? 'a' : 'b';
      if (c->SingBox.ServerName != std::string(1000, want)) ++torn;
    }
  });
  // Even steps install b and odd steps install a, so the record changes on each step, starting
  // from the a given to the constructor.
  for (int i = 0; i < 2000; ++i) store.replace(i % 2 ? a : b);
  // The flag has to be set before the join, since the reader loops until it sees it.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace kerv
