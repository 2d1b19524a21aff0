/*
 * Holds the link's one process-wide state and its lock records. Link() builds a single LinkState
 * on first use. Every lookup and change of the records takes its critical section. The socket is
 * swapped only through ReplaceSocket, which wakes a reader before it waits for the read lock.
 */
#include "link/LinkState.h"

#include <algorithm>

LinkState::~LinkState() {
  gate.Closed();  // the relinker uses the pipes and records below
  // Only wakes the monitors: the socket goes anyway, and no monitor ends the link itself.
  if (socket.valid()) (void)socket.shutdown();
  for (auto& r : records)
    if (r->monitor) (void)r->monitor->join();
}

void LinkState::WakeSocket() {
  std::lock_guard lock(socketMutex);
  if (socket.valid()) (void)socket.shutdown();  // a socket already down has nothing to wake
}

void LinkState::ReplaceSocket(platform::net::Socket next) {
  // A scan-data read holds readMutex while blocked on the socket, so the shutdown must come first
  // or the lock below would wait for that read to end by itself.
  WakeSocket();
  std::lock_guard read(readMutex);
  {
    std::lock_guard lock(socketMutex);
    socket = std::move(next);
  }
  ResetStream();
}

LinkState& Link() {
  static LinkState state;
  return state;
}

CLanInstrEntry PlaceNow(const CLanInstr& table) {
  std::lock_guard lock(Link().cs);
  return table.First();
}

std::uint32_t NumberNow(const CLanInstr& table) {
  std::lock_guard lock(Link().cs);
  return table.First().id;
}

CLanInstrInfo* FindLockRecord(const CLanInstr* instrument) {
  if (!instrument) return nullptr;
  LinkState& link = Link();
  std::lock_guard lock(link.cs);
  for (auto& r : link.records)
    if (r->instrument == instrument) return r.get();
  return nullptr;
}

CLanInstrInfo& FindOrCreateLockRecord(CLanInstr* instrument) {
  LinkState& link = Link();
  std::lock_guard lock(link.cs);
  // A second call for the same table returns the record already listed, so no duplicate is added.
  if (CLanInstrInfo* found = FindLockRecord(instrument)) return *found;
  auto record = std::make_unique<CLanInstrInfo>();
  record->instrument = instrument;
  record->instrument2 = instrument;
  link.records.push_back(std::move(record));
  return *link.records.back();
}

void RemoveLockRecord(CLanInstrInfo* record) {
  LinkState& link = Link();
  std::lock_guard lock(link.cs);
  // Removal destroys the record, so pointers that FindLockRecord returned for it no longer hold.
  link.records.remove_if([&](const std::unique_ptr<CLanInstrInfo>& r) { return r.get() == record; });
}
