/*
 * Registers an SQLite VFS that takes the current time from a supplied function and passes its
 * other calls to the previous default VFS. The callbacks use the shared pointers to that VFS and
 * the clock unchecked, so installClockVfs sets both before registering. Connections opened later
 * without naming a VFS then see the supplied time in SQL such as datetime('now').
 */
#include "clock_vfs.h"

#include <sqlite3.h>

#include <cstdint>
#include <utility>

namespace kerv::sim {

namespace {

sqlite3_vfs* g_base = nullptr;
std::function<Time()>* g_clock = nullptr;
sqlite3_vfs g_vfs;

// Julian day number of the Unix epoch, in milliseconds, as SQLite counts xCurrentTimeInt64.
constexpr int64_t kUnixEpochJulianMs = 210866760000000LL;

int currentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  // One and a half seconds after the epoch gives 210866760000000 + 1000 + 500; anything below a
  // millisecond is dropped.
  Time t = (*g_clock)();
  *out = kUnixEpochJulianMs + t.UnixSeconds * 1000 + t.Nanos / 1'000'000;
  return SQLITE_OK;
}

// The same instant in days: the epoch itself gives 2440587.5.
int currentTime(sqlite3_vfs* vfs, double* out) {
  sqlite3_int64 ms = 0;
  currentTimeInt64(vfs, &ms);
  *out = static_cast<double>(ms) / 86400000.0;
  return SQLITE_OK;
}

// The base gets its own pointer, not this VFS's, since its methods may read their own fields.
int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  return g_base->xOpen(g_base, name, file, flags, outFlags);
}
int remove(sqlite3_vfs*, const char* name, int syncDir) {
  return g_base->xDelete(g_base, name, syncDir);
}
int access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int fullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* dlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void dlError(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*dlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_base->xDlSym(g_base, handle, symbol);
}
void dlClose(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int sleep(sqlite3_vfs*, int micros) { return g_base->xSleep(g_base, micros); }
int lastError(sqlite3_vfs*, int n, char* out) {
  return g_base->xGetLastError != nullptr ? g_base->xGetLastError(g_base, n, out) : 0;
}

}  // namespace

bool installClockVfs(std::function<Time()> clock) {
  if (g_base != nullptr) return false;
  // Looked up before registering; afterwards the default would be this VFS, and the forwarders
  // would call themselves endlessly.
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) return false;
  g_clock = new std::function<Time()>(std::move(clock));  // lives as long as the process
  g_vfs = sqlite3_vfs{};
  // SQLite uses xCurrentTimeInt64 only from version 2 on.
  g_vfs.iVersion = 2;
  // SQLite allocates this many bytes per file for the base's xOpen to fill.
  g_vfs.szOsFile = g_base->szOsFile;  // files are the base VFS's own
  g_vfs.mxPathname = g_base->mxPathname;
  g_vfs.zName = "kerv-sim-clock";
  g_vfs.xOpen = open;
  g_vfs.xDelete = remove;
  g_vfs.xAccess = access;
  g_vfs.xFullPathname = fullPathname;
  g_vfs.xDlOpen = dlOpen;
  g_vfs.xDlError = dlError;
  g_vfs.xDlSym = dlSym;
  g_vfs.xDlClose = dlClose;
  g_vfs.xRandomness = randomness;
  g_vfs.xSleep = sleep;
  g_vfs.xCurrentTime = currentTime;
  g_vfs.xGetLastError = lastError;
  g_vfs.xCurrentTimeInt64 = currentTimeInt64;
  // The 1 makes it the default. SQLite keeps the pointer, so g_vfs must be static.
  return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

}  // namespace kerv::sim
