#pragma once
// The application side of the connection manager's pipes: the hello, instrument
// enumeration, lock, query, unlock and status requests on the application pipe, and
// events in both directions on the event pipe. The pipes are process-wide.
//
// A request whose write or read fails, or whose reply is malformed (wrong type, wrong
// instrument id, length byte out of range), is a failure: no instruments, not locked.
// Without an open device, both pipes are closed after a failed write or read, so that a
// reply arriving late can never be taken for the next request's; the next enumeration says
// hello again.
//
// With a device open, the link to the manager is the gate's (LinkGate.h): a manager that
// goes away under the lock is said once, nothing is written to it, and the relinker takes
// the lock again from the one that comes back; a reply that comes late is owed and taken
// off before the next request's.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/ConnectString.h"
#include "link/LanTypes.h"
#include "platform/clock.h"

// Opens the application pipe (20 ms apart, up to 1000 ms), sends the hello with the
// process id, opens the event pipe and announces the process on it. False, with both
// pipes closed, when any step fails.
bool ConnectToConnectionManager();
void DisconnectConnectionManager();
bool IsConnectionManagerConnected();

// A new table of the instruments the manager lists (type filter 255: all; else only
// that type), possibly empty; nullptr when the manager cannot be reached or answers
// wrongly, or closed the event pipe after the hello. Says hello first when the pipes are
// closed, and again (once) when a request cannot be written to pipes whose manager has gone.
std::unique_ptr<CLanInstr> EnumerateInstruments(int typeFilter);

// Lock (request true) or ask whether it is locked (false), for a table that exists.
// Throws the int error 566 when the manager no longer knows the instrument.
bool isLockedInstrument(CLanInstr* table, bool request);
// The same for the instrument a connect string "a.b.c.d_port" names: on a match `table`
// becomes a new one-entry table for it (address and port compared exactly). With no
// (or an empty) connect string, `table` must hold the table to use. When false comes
// because no instrument was found, `notFound` (if given) gets why: 643 when the manager
// gave no list, 597 when its list is empty, 513 when it lists others but not the named
// instrument; else it is left as is.
bool isLockedInstrument(const char* connectString, std::unique_ptr<CLanInstr>& table, bool request,
                        int* notFound = nullptr);

// The scanner (its connect string) whose lock the manager refused in this thread's last
// lock request; empty when that one was not refused. A connect that named no scanner says
// by it which one it asked for.
std::string LockRefusedInstrument();

// One lock less; returns the remaining count, 0 on failure. Throws the int error 566
// when the manager no longer knows the instrument.
int UnlockInstrument(CLanInstr* table);

// A channel's own lock given back while other channels of the process hold the instrument:
// one lock less at the manager, but never the process's last one (after a manager restart the
// process holds fewer than it has channels), and the table's record let go. Throws the int
// error 566 when the manager no longer knows the instrument.
void GiveBackChannelLock(CLanInstr* table);

// Whether the open device's manager is still at the other end of the event pipe (a look
// without waiting); when not, its loss is said once and the gate told.
void CheckManagerPipes();

// Waits, until `until` at most, for the replies a late manager still owes (no request is
// written until they came): true when none is owed any more.
bool TakeOwedReplies(platform::SteadyTime until);

// The manager's COMM status and laser status bytes of the instrument; the reply is waited
// for until `until` at most (and the manager's own 30 s).
bool GetInstrumentStatus(CLanInstr* table, std::uint8_t* comm, std::uint8_t* laser,
                         platform::SteadyTime until = platform::SteadyTime::max());
bool GetInstrumentCommStatus(CLanInstr* table, std::uint8_t* comm,
                             platform::SteadyTime until = platform::SteadyTime::max());
bool GetInstrumentLaserStatus(CLanInstr* table, std::uint8_t* laser);

// Posts CMD ABORT (bit 23: the process id is sent) or NEW APP (bit 2: `data` is sent); true
// only when the event was written to the manager.
bool PostInstrEvent(CLanInstr* table, EventMask mask, std::uint32_t data);
// Reads, without blocking, the first waiting event whose code is in `wantMask`
// (events of other codes are read and dropped): its code is set in `gotMask` and its
// data bytes go to `data`. False when none is waiting or the pipe failed (or is closed).
bool GetInstrEvent(CLanInstr* table, EventMask wantMask, EventMask& gotMask, std::vector<std::uint8_t>& data);
// True once after another application took the instrument of `table` while the manager
// restarted (this process lost its lock).
bool InstrumentLockLost(CLanInstr* table);

// Interest in the reboot event (1), kept in the process only.
void RegisterInstrEvent(CLanInstr* table, EventMask mask);
void UnregisterInstrEvent(CLanInstr* table, EventMask mask);
