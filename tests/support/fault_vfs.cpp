// The fault-injecting VFS (see fault_vfs.h). Each file opened through it is a FaultFile that holds
// the unix VFS's own file behind it and forwards every method. Writes and truncations of a named
// file first record what they overwrite, per path (every connection's handle of one file shares
// the record, as they share the disk), and an xSync of the file forgets its record: a power cut
// then puts the recorded bytes back in reverse order and cuts the file to its size at the last
// sync. One mutex guards the state and is held across each recorded call, so a cut never falls
// between a record and its write.
#include "support/fault_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kerv::fault_vfs {
namespace {

struct FaultFile {
  sqlite3_file base;  // first: SQLite sees a FaultFile as its sqlite3_file
  sqlite3_file* real;
  std::string* path;  // null for a temporary file, which vanishes anyway at a cut
  bool dead;
};

// What a write or truncation overwrote: Old held the bytes at Offset before it.
struct Undo {
  int64_t Offset;
  std::vector<char> Old;
};

// The unsynced changes of one file.
struct FileLog {
  int64_t SyncedSize = 0;
  std::vector<Undo> Changes;
};

struct Fault {
  bool Armed = false;
  Op On = Op::Write;
  int Code = SQLITE_OK;
  int64_t First = 0;
  int64_t Count = 0;
};

struct State {
  std::mutex mu;
  sqlite3_vfs* real = nullptr;
  sqlite3_vfs vfs{};
  Fault fault;
  int64_t calls[3] = {0, 0, 0};
  int64_t failures = 0;
  std::map<std::string, FileLog> logs;
  std::set<FaultFile*> open;
  bool cut = false;  // between cutPower and powerOn
};

State& state() {
  static State s;
  return s;
}

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

// The armed fault's code when this call of op is one it fails, else SQLITE_OK. Holds mu.
int faultFor(State& s, Op op) {
  int64_t n = ++s.calls[static_cast<int>(op)];
  const Fault& f = s.fault;
  if (!f.Armed || f.On != op || n < f.First || (f.Count >= 0 && n >= f.First + f.Count)) {
    return SQLITE_OK;
  }
  ++s.failures;
  if ((f.Code & 0xff) != SQLITE_IOERR) return f.Code;
  switch (op) {
    case Op::Write:
      return SQLITE_IOERR_WRITE;
    case Op::Sync:
      return SQLITE_IOERR_FSYNC;
    case Op::Truncate:
      return SQLITE_IOERR_TRUNCATE;
  }
  return SQLITE_IOERR;
}

// Records the bytes of [offset, offset + n) that exist now, before they change. Holds mu.
void record(State& s, FaultFile* f, int64_t offset, int64_t n) {
  if (f->path == nullptr) return;
  sqlite3_int64 size = 0;
  if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) return;
  FileLog& log = s.logs[*f->path];
  if (log.Changes.empty()) log.SyncedSize = size;
  Undo undo{offset, {}};
  int64_t end = std::min<int64_t>(offset + n, size);
  if (end > offset) {
    undo.Old.resize(static_cast<size_t>(end - offset));
    // A short read fills with zeros, which is what an unwritten stretch reads as.
    (void)f->real->pMethods->xRead(f->real, undo.Old.data(), static_cast<int>(undo.Old.size()),
                                   offset);
  }
  log.Changes.push_back(std::move(undo));
}

int xClose(sqlite3_file* file) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  State& s = state();
  int rc = f->real->pMethods->xClose(f->real);
  std::lock_guard lock(s.mu);
  s.open.erase(f);
  delete f->path;
  f->path = nullptr;
  return rc;
}

int xRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 offset) {
  return realOf(f)->pMethods->xRead(realOf(f), buf, n, offset);
}

int xWrite(sqlite3_file* file, const void* buf, int n, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (f->dead) return SQLITE_IOERR_WRITE;
  if (int rc = faultFor(s, Op::Write); rc != SQLITE_OK) return rc;
  record(s, f, offset, n);
  return f->real->pMethods->xWrite(f->real, buf, n, offset);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (f->dead) return SQLITE_IOERR_TRUNCATE;
  if (int rc = faultFor(s, Op::Truncate); rc != SQLITE_OK) return rc;
  sqlite3_int64 now = 0;
  if (f->real->pMethods->xFileSize(f->real, &now) == SQLITE_OK && now > size) {
    record(s, f, size, now - size);
  }
  return f->real->pMethods->xTruncate(f->real, size);
}

int xSync(sqlite3_file* file, int flags) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (f->dead) return SQLITE_IOERR_FSYNC;
  if (int rc = faultFor(s, Op::Sync); rc != SQLITE_OK) return rc;
  int rc = f->real->pMethods->xSync(f->real, flags);
  if (rc == SQLITE_OK && f->path != nullptr) s.logs.erase(*f->path);
  return rc;
}

int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int xLock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xLock(realOf(f), level); }
int xUnlock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xUnlock(realOf(f), level); }
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int xSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}
int xFetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
  return realOf(f)->pMethods->xFetch(realOf(f), offset, n, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return realOf(f)->pMethods->xUnfetch(realOf(f), offset, p);
}

const sqlite3_io_methods kMethods = {
    3,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    xFetch,
    xUnfetch,
};

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  State& s = state();
  auto* f = reinterpret_cast<FaultFile*>(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->path = nullptr;
  f->dead = false;
  int rc = s.real->xOpen(s.real, name, f->real, flags, outFlags);
  // SQLite closes a file whose methods are set even when the open failed.
  f->base.pMethods = f->real->pMethods != nullptr ? &kMethods : nullptr;
  if (f->base.pMethods != nullptr) {
    if (name != nullptr) f->path = new std::string(name);
    std::lock_guard lock(s.mu);
    s.open.insert(f);
  }
  return rc;
}

int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.cut) return SQLITE_IOERR_DELETE;
  s.logs.erase(name);
  return s.real->xDelete(s.real, name, syncDir);
}

int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return state().real->xAccess(state().real, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return state().real->xFullPathname(state().real, name, n, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) {
  return state().real->xDlOpen(state().real, name);
}
void vfsDlError(sqlite3_vfs*, int n, char* out) { state().real->xDlError(state().real, n, out); }
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return state().real->xDlSym(state().real, handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle) { state().real->xDlClose(state().real, handle); }
int vfsRandomness(sqlite3_vfs*, int n, char* out) {
  return state().real->xRandomness(state().real, n, out);
}
int vfsSleep(sqlite3_vfs*, int micros) { return state().real->xSleep(state().real, micros); }
int vfsCurrentTime(sqlite3_vfs*, double* out) {
  return state().real->xCurrentTime(state().real, out);
}
int vfsGetLastError(sqlite3_vfs*, int n, char* out) {
  return state().real->xGetLastError(state().real, n, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return state().real->xCurrentTimeInt64(state().real, out);
}

// Puts the bytes recorded for path back, newest first, and cuts the file to its synced size;
// false when the disk refused. A file no longer there was deleted, which a cut keeps.
bool undoUnsynced(const std::string& path, const FileLog& log) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool restored = true;
  for (auto it = log.Changes.rbegin(); it != log.Changes.rend() && restored; ++it) {
    restored = ::pwrite(fd, it->Old.data(), it->Old.size(), it->Offset) ==
               static_cast<ssize_t>(it->Old.size());
  }
  restored = restored && ::ftruncate(fd, log.SyncedSize) == 0;
  ::close(fd);
  return restored;
}

}  // namespace

void install(bool asDefault) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.real == nullptr) {
    s.real = sqlite3_vfs_find(nullptr);
    sqlite3_vfs& v = s.vfs;
    v.iVersion = 3;
    v.szOsFile = static_cast<int>(sizeof(FaultFile)) + s.real->szOsFile;
    v.mxPathname = s.real->mxPathname;
    v.zName = kName;
    v.xOpen = vfsOpen;
    v.xDelete = vfsDelete;
    v.xAccess = vfsAccess;
    v.xFullPathname = vfsFullPathname;
    v.xDlOpen = vfsDlOpen;
    v.xDlError = vfsDlError;
    v.xDlSym = vfsDlSym;
    v.xDlClose = vfsDlClose;
    v.xRandomness = vfsRandomness;
    v.xSleep = vfsSleep;
    v.xCurrentTime = vfsCurrentTime;
    v.xGetLastError = vfsGetLastError;
    v.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  }
  sqlite3_vfs_register(&s.vfs, asDefault ? 1 : 0);
}

void arm(Op op, int code, int64_t first, int64_t count) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.fault = {true, op, code, first, count};
  std::fill(std::begin(s.calls), std::end(s.calls), 0);
  s.failures = 0;
}

void disarm() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.fault = {};
}

int64_t calls(Op op) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.calls[static_cast<int>(op)];
}

void resetCounts() {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::fill(std::begin(s.calls), std::end(s.calls), 0);
}

int64_t failures() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.failures;
}

bool cutPower() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.fault = {};
  bool restored = true;
  for (const auto& [path, log] : s.logs) restored = undoUnsynced(path, log) && restored;
  s.logs.clear();
  for (FaultFile* f : s.open) f->dead = true;
  s.cut = true;
  return restored;
}

bool powerOn() {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (FaultFile* f : s.open) {
    if (f->dead) return false;
  }
  s.cut = false;
  return true;
}

}  // namespace kerv::fault_vfs
