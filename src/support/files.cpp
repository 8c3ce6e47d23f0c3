// Whole-file reads and atomic replacement. A replacement is written to a temporary file beside the
// target, flushed to disk and renamed over it, so readers see either the old or the new content.
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/fd.h"

namespace kerv {
namespace {

// A replacement's temporary is "<file>" + kTempTag + six letters or digits (mkostemp's).
constexpr std::string_view kTempTag = ".tmp-";
constexpr size_t kTempSuffix = 6;

// Removes the temporary file unless the rename consumed it.
struct TempRemover {
  std::string path;
  bool keep = false;
  ~TempRemover() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += errnoMessage(err);
  return Error{std::move(m)};
}

Result<> writeAll(int fd, std::string_view content, const std::string& path) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// The file that a write to path lands in: a symbolic link is followed so that the link stays a
// link and its target is the file replaced.
std::string resolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;  // dangling link: replaced like a plain name
  std::string r(real);
  std::free(real);
  return r;
}

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string errnoMessage(int err) {
  std::string m = std::strerror(err);
  for (char& c : m) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return m;
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(sysError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<> writeFileAtomic(const std::string& path, std::string_view content, mode_t newMode,
                         AtLink atLink) {
  const std::string target = atLink == AtLink::Follow ? resolveTarget(path) : path;

  std::string tmpl = target + std::string(kTempTag) + std::string(kTempSuffix, 'X');
  UniqueFd f{::mkostemp(tmpl.data(), O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(sysError("open", path, errno));
  TempRemover tmp{tmpl};

  if (auto r = writeAll(f.fd, content, path); !r) return r;

  // lstat: a link left at target (only with AtLink::Replace) is not the file whose mode counts.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::fchmod(f.fd, st.st_mode & 07777) != 0) {
      return std::unexpected(sysError("chmod", path, errno));
    }
    // Keeping the owner needs privilege when it is another user; without it the new content still
    // goes in, owned by us, rather than the write failing.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(f.fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
      return std::unexpected(sysError("chown", path, errno));
    }
  } else if (::fchmod(f.fd, newMode) != 0) {
    return std::unexpected(sysError("chmod", path, errno));
  }

  if (::fsync(f.fd) != 0) return std::unexpected(sysError("sync", path, errno));
  if (f.closeNow() != 0) return std::unexpected(sysError("close", path, errno));
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    return std::unexpected(sysError("rename " + tmpl, target, errno));
  }
  tmp.keep = true;

  // Make the rename itself durable; the content is already in place, so a failure here is not
  // reported.
  UniqueFd dir{::open(parentDir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

Result<> makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", path, ENOTDIR));
  }
  // Create the parent first, then this one.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = makeDirs(trimmed.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", path, err));
  }
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

bool isTemporaryOf(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTempTag.size() + kTempSuffix) return false;
  if (!name.starts_with(base) || name.substr(base.size(), kTempTag.size()) != kTempTag)
    return false;
  for (char c : name.substr(base.size() + kTempTag.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

size_t removeStaleTemporariesOf(std::span<const std::string> paths) {
  size_t removed = 0;
  for (const std::string& p : paths) {
    const std::filesystem::path path(p);
    const std::string base = path.filename().string();
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!isTemporaryOf(entry.path().filename().string(), base)) continue;
      // A link or anything else under such a name was not made by the writer: left alone.
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
  }
  return removed;
}

}  // namespace kerv
