// Replays kept fuzz inputs through a target without libFuzzer, so the ordinary test build (and its
// sanitizer builds) run every regression input. Arguments are files or directories of files; each
// file is one input. Exits 1 when an argument cannot be read or holds no input at all, so a
// misplaced corpus cannot pass silently. A failing input aborts inside the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replayFile(const std::string& path) {
  auto bytes = kerv::readFile(path);
  if (!bytes) {
    std::fprintf(stderr, "replay: %s\n", bytes.error().message.c_str());
    return false;
  }
  std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes->size());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  return true;
}

// The files of a directory in name order, so a failure is repeatable; any other argument as is.
bool inputsOf(const std::filesystem::path& arg, std::vector<std::string>& files) {
  if (!std::filesystem::is_directory(arg)) {
    files.push_back(arg.string());
    return true;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path().string());
  }
  if (ec) {
    std::fprintf(stderr, "replay: cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> files;
    if (!inputsOf(argv[i], files)) return 1;
    for (const auto& file : files) {
      if (!replayFile(file)) return 1;
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "replay: no input given\n");
    return 1;
  }
  std::fprintf(stderr, "replay: %zu inputs, all passed\n", replayed);
  return 0;
}
