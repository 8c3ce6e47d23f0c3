// The key tree the decoder in config.cpp reads; config_check_test writes a record with every key
// set and expects none reported, so a key added to the decoder but not here shows up there.
#include "store/config_check.h"

#include <yaml-cpp/yaml.h>

#include <span>
#include <string_view>

namespace kerv {
namespace {

// A known key and, for a mapping, the keys inside it.
struct KeySchema {
  constexpr KeySchema(std::string_view name, std::span<const KeySchema> children = {})
      : Name(name), Children(children) {}
  std::string_view Name;
  std::span<const KeySchema> Children;
};

constexpr KeySchema kDonorKeys[] = {{"type"},     {"ip"},         {"port"},
                                    {"uuid"},     {"public_key"}, {"server_name"},
                                    {"short_id"}, {"domain"},     {"ws_path"}};
constexpr KeySchema kServerKeys[] = {
    {"port"}, {"whitelist_ips"}, {"tls_cert_file"}, {"tls_key_file"}, {"tls_client_ca_file"}};
constexpr KeySchema kSingBoxKeys[] = {{"config_path"},        {"binary_path"},
                                      {"server_ip"},          {"server_port"},
                                      {"server_name"},        {"reality_private_key"},
                                      {"reality_public_key"}, {"reality_short_id"},
                                      {"is_donor"},           {"donor_target", kDonorKeys},
                                      {"max_blocked"},        {"transparent_mode"},
                                      {"is_warp_enabled"},    {"full_vpn_port"}};
constexpr KeySchema kVantorKeys[] = {{"url"}, {"server_id"}};
constexpr KeySchema kDatabaseKeys[] = {{"path"}};
constexpr KeySchema kTrafficKeys[] = {{"mode"}, {"stream_interval_ms"}};
constexpr KeySchema kTopKeys[] = {{"server", kServerKeys},
                                  {"singbox", kSingBoxKeys},
                                  {"vantor", kVantorKeys},
                                  {"database", kDatabaseKeys},
                                  {"traffic", kTrafficKeys}};

void collectUnknown(const YAML::Node& map, std::span<const KeySchema> known,
                    const std::string& prefix, std::vector<std::string>& out) {
  if (!map.IsMap()) return;  // a scalar or list where a mapping belongs is the decoder's error
  for (const auto& entry : map) {
    const YAML::Node& key = entry.first;
    std::string name = key.IsScalar() ? key.Scalar() : "<non-text key>";
    std::string path = prefix.empty() ? name : prefix + "." + name;
    const KeySchema* match = nullptr;
    if (key.IsScalar()) {
      for (const KeySchema& k : known) {
        if (k.Name == name) match = &k;
      }
    }
    if (match == nullptr) {
      out.push_back(path + " (line " + std::to_string(key.Mark().line + 1) + ")");
    } else if (!match->Children.empty()) {
      collectUnknown(entry.second, match->Children, path, out);
    }
  }
}

}  // namespace

std::vector<std::string> unknownConfigKeys(const std::string& yamlText) {
  std::vector<std::string> out;
  try {
    collectUnknown(YAML::Load(yamlText), kTopKeys, "", out);
  } catch (const YAML::Exception&) {
    return {};
  }
  return out;
}

}  // namespace kerv
