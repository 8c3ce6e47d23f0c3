// The key tree the decoder in config.cpp reads; config_check_test writes a record with every key
// set and expects none reported, so a key added to the decoder but not here shows up there.
#include "store/config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <span>
#include <string_view>

#include "support/fd.h"

namespace kerv {
namespace {

// A known key and, for a mapping, the keys inside it.
struct KeySchema {
  // Not explicit, so the tables below can write {"port"} for a plain key and {"donor_target",
  // kDonorKeys} for a nested mapping.
  constexpr KeySchema(std::string_view name, std::span<const KeySchema> children = {})
      : Name(name), Children(children) {}
  std::string_view Name;
  // A view, not a copy: it points at another constexpr table, which must therefore be defined
  // above the one naming it. Empty means that nothing below the key is checked.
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
// The root of the tree; a key is known only at the place where its table hangs, so server_name
// passes under singbox but is reported under server.
constexpr KeySchema kTopKeys[] = {{"server", kServerKeys},
                                  {"singbox", kSingBoxKeys},
                                  {"vantor", kVantorKeys},
                                  {"database", kDatabaseKeys},
                                  {"traffic", kTrafficKeys}};

// Recurses only into known keys that have a table. An unknown key is reported once and its
// contents are skipped, so a misspelt section gives one line, not one per key inside it.
void collectUnknown(const YAML::Node& map, std::span<const KeySchema> known,
                    const std::string& prefix, std::vector<std::string>& out) {
  if (!map.IsMap()) return;  // a scalar or list where a mapping belongs is the decoder's error
  for (const auto& entry : map) {
    const YAML::Node& key = entry.first;
    // YAML allows a list or mapping as a key; it has no text to look up, so match stays null and
    // it is reported under this placeholder.
    std::string name = key.IsScalar() ? key.Scalar() : "<non-text key>";
    std::string path = prefix.empty() ? name : prefix + "." + name;
    const KeySchema* match = nullptr;
    if (key.IsScalar()) {
      for (const KeySchema& k : known) {
        if (k.Name == name) match = &k;
      }
    }
    if (match == nullptr) {
      // yaml-cpp counts lines from 0.
      out.push_back(path + " (line " + std::to_string(key.Mark().line + 1) + ")");
    } else if (!match->Children.empty()) {
      collectUnknown(entry.second, match->Children, path, out);
    }
  }
}

// Walks every mapping and list; a key met again in its mapping is reported with its first line.
void collectDuplicates(const YAML::Node& node, const std::string& prefix,
                       std::vector<DuplicateConfigKey>& out) {
  if (node.IsSequence()) {
    // Items keep the list's own path, without an index. Each mapping in the list is compared only
    // with itself, so two items may both have the same key.
    for (const auto& item : node) collectDuplicates(item, prefix, out);
    return;
  }
  if (!node.IsMap()) return;
  std::map<std::string, int> firstLine;
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar()) continue;  // reported as an unknown key, never matched by the decoder
    std::string path = prefix.empty() ? key.Scalar() : prefix + "." + key.Scalar();
    const int line = key.Mark().line + 1;
    auto [it, first] = firstLine.emplace(key.Scalar(), line);
    if (!first) out.push_back({path, it->second, line});
    collectDuplicates(entry.second, path, out);
  }
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Gives "permission denied" for "Permission denied", to read on after a colon. The unsigned char
  // cast is needed because tolower is undefined for negative values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::vector<DuplicateConfigKey> duplicateConfigKeys(const std::string& yamlText) {
  std::vector<DuplicateConfigKey> out;
  try {
    collectDuplicates(YAML::Load(yamlText), "", out);
  } catch (const YAML::Exception&) {
    return {};
  }
  return out;
}

std::string describeDuplicate(const DuplicateConfigKey& d) {
  return "key " + d.Path + " is written twice (lines " + std::to_string(d.FirstLine) + " and " +
         std::to_string(d.Line) + ")";
}

// Looks at the file first, then at its directory. The directory is checked even when the file
// exists and is usable, and the first problem found is the one returned.
Result<std::vector<std::string>> checkDatabasePath(const std::string& path) {
  if (path.empty()) {
    return std::vector<std::string>{
        "Warning: database.path is empty: nothing would be stored in a file"};
  }
  if (path == ":memory:") return std::vector<std::string>{};
  auto failed = [&](const std::string& why) {
    return std::unexpected(Error{"database.path: " + why});
  };
  const size_t slash = path.find_last_of('/');
  // "a.db" gives ".", "/a.db" gives "/" and "/data/a.db" gives "/data". The root needs its own
  // case, as the substring before its slash would be empty.
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);

  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return failed(path + " is a directory");
    if (access(path.c_str(), R_OK | W_OK) != 0) {
      return failed(path + ": " + errnoText(errno));
    }
    // SQLite takes an empty file as a new database; anything else must start with its header.
    if (st.st_size > 0) {
      UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      static constexpr char kHeader[] = "SQLite format 3";  // and its NUL: 16 bytes
      char head[sizeof kHeader] = {};
      // A file shorter than 16 bytes gives a short read and is refused here, before the
      // comparison.
      if (!fd.valid() || read(fd.fd, head, sizeof head) != static_cast<ssize_t>(sizeof head) ||
          std::memcmp(head, kHeader, sizeof head) != 0) {
        return failed(path + " is not a SQLite database");
      }
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {  // those two: the directory tells more
    return failed(path + ": " + errnoText(errno));
  }

  struct stat dirSt {};
  if (stat(dir.c_str(), &dirSt) != 0) {
    if (errno == ENOENT) return failed("directory " + dir + " of " + path + " does not exist");
    // Reached, for example, when a parent of the directory is a regular file or may not be
    // searched.
    return failed(dir + ": " + errnoText(errno));
  }
  if (!S_ISDIR(dirSt.st_mode)) return failed(dir + " of " + path + " is not a directory");
  // Creating files in a directory takes both write and search permission.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    return failed("directory " + dir + " of " + path + " is not writable: " + errnoText(errno));
  }
  return std::vector<std::string>{};
}

std::vector<std::string> unknownConfigKeys(const std::string& yamlText) {
  std::vector<std::string> out;
  try {
    // An empty text loads as a null node, which is not a mapping, so it reports nothing.
    collectUnknown(YAML::Load(yamlText), kTopKeys, "", out);
  } catch (const YAML::Exception&) {
    return {};
  }
  return out;
}

}  // namespace kerv
