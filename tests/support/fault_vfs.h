// A SQLite VFS for tests that puts disk faults where a failing disk puts them: inside SQLite's own
// I/O, journal and WAL included. It wraps the default unix VFS and passes every call through
// until a fault is armed: then the chosen call (xWrite, xSync or xTruncate), counted across every
// file opened through it, fails with SQLITE_FULL or an I/O error, once or from that call on, and
// SQLite meets the fault exactly as it would meet a full or failing disk (a statement undone, a
// transaction rolled back by SQLite itself, a failed commit).
//
// It can also cut the power: every write not yet made durable by an xSync of its file is undone on
// disk, and the files open at the cut are dead (their connections can no longer write, so their
// closing cannot write either); connections opened after powerOn() see the disk as a reboot would.
// File creation and deletion are kept at a cut (the directory is treated as durable).
//
// Independent of any test framework, so that a simulator program can link it too. One instance per
// process (SQLite's VFS list is process-wide); every function is safe to call from any thread.
#pragma once

#include <cstdint>

namespace kerv::fault_vfs {

// The name the VFS is registered under.
inline constexpr const char* kName = "kerv-fault";

// Registers the VFS over the current default one (once per process; later calls change only
// whether it is the default). asDefault: connections opened without a VFS name use it.
void install(bool asDefault);

// The calls a fault can be armed on.
enum class Op { Write, Sync, Truncate };

// Arms a fault: calls of op numbered [first, first + count) from now (1: the next one; count -1:
// every one from first on) fail with code: SQLITE_FULL, or SQLITE_IOERR (answered as the call's
// own I/O error: SQLITE_IOERR_WRITE, SQLITE_IOERR_FSYNC, SQLITE_IOERR_TRUNCATE). A failed call
// changes nothing on disk. Replaces any armed fault and restarts the counts.
void arm(Op op, int code, int64_t first, int64_t count = -1);
// Lets every call through again; the counts go on.
void disarm();
// Calls of op seen since the last arm() or resetCounts(), failed ones included.
int64_t calls(Op op);
void resetCounts();
// How many calls have failed by an armed fault since the last arm().
int64_t failures();

// Cuts the power: every byte written since its file's last xSync is undone on disk (a file that
// grew is cut back to its synced size), and every file open now is dead: its writes, syncs and
// truncations fail with SQLITE_IOERR and deleting a file fails, so that closing the connections
// writes nothing. Disarms any fault. False when the disk refused to be put back (the files are
// then not as a cut leaves them).
bool cutPower();
// Ends the cut: files opened from now on work. Returns false (and changes nothing) while a file
// that was open at the cut is still open, as a reboot happens only once every process has died.
bool powerOn();

}  // namespace kerv::fault_vfs
