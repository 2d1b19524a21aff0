/*
 * Keeps the per-channel state a pipe server does not: the connection number of each channel (0
 * when free), the deadline by which a new connection must be admitted, and whether its one
 * out-of-turn read past that deadline was spent. Listen must run before WaitChannelActivity.
 * WaitChannelActivity is the single loop that turns pipe events into Activity values and enforces
 * the deadlines. Admit, Disconnect and the close path clear a channel's deadline so FirstToAdmit
 * stops seeing it.
 */
#include "ChannelMgr.h"

#include <algorithm>
#include <cstring>

#include "BroklaLan.h"
#include "Jotwell/Logger.h"

using Kind = platform::localpipe::PipeServer::Activity::Kind;

using namespace std::chrono_literals;

// All per-channel vectors are sized to maxChannels once, so a channel index from the server can
// index them directly; deadlines start empty.
CChannelMgr::CChannelMgr(int maxChannels, std::function<LockOwner()> newConnection, const char* channelName,
                         const char* awaited, std::chrono::milliseconds admitWait)
    : m_Server(maxChannels),
      m_NewConnection(std::move(newConnection)),
      m_Connections(static_cast<std::size_t>(maxChannels), 0),
      m_ChannelName(channelName),
      m_Awaited(awaited),
      m_AdmitWait(admitWait),
      m_AdmitBy(static_cast<std::size_t>(maxChannels)),
      m_Graced(static_cast<std::size_t>(maxChannels), false) {}

void CChannelMgr::Listen(const char* pipeName) {
  if (m_Server.listen(pipeName) < 0) FatalError("CreatePipe: %d", m_Server.error());
  m_PipeName = platform::localpipe::pipePath(pipeName);
}

// A negative timeout means no end at all; otherwise the end is fixed here, so loops through
// continue below do not extend it.
CChannelMgr::Activity CChannelMgr::WaitChannelActivity(std::chrono::milliseconds timeout) {
  // One end for the whole call: what arrives meanwhile (a refused client above all) must
  // not start the caller's time-out, or a silent connection's, over again.
  const platform::SteadyTime end =
      timeout < 0ms ? platform::SteadyTime::max() : platform::steadyNow() + timeout;
  for (;;) {
    const platform::SteadyTime now = platform::steadyNow();
    const int first = FirstToAdmit();
    platform::localpipe::PipeServer::Activity a;
    // The earliest deadline has passed: that connection is handled before anything else is waited
    // for.
    if (first >= 0 && *m_AdmitBy[static_cast<std::size_t>(first)] <= now) {
      // Silent only if nothing of it waits unread: while the monitor was busy elsewhere, its
      // hello may have been waiting all along. That one message is taken out of turn; a
      // connection still not admitted after it is dropped.
      if (!m_Graced[static_cast<std::size_t>(first)]) {
        // Marked before the read, so only the first pass past the deadline reads from the channel;
        // a later pass does not.
        m_Graced[static_cast<std::size_t>(first)] = true;
        a = m_Server.receive(first);
      }
      // A message or close found by that read falls through to the switch like any waited event;
      // the message does not admit the channel, which stays up to the caller's Admit.
      if (a.kind != Kind::message && a.kind != Kind::closed) {
        Activity out;
        out.code = CLOSED;
        out.channel = first;
        out.connection = GetConnection(first);
        LogError(
            "Dropping the connection on %s %d: no %s within %lld s.", m_ChannelName, first, m_Awaited,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(m_AdmitWait).count()));
        Disconnect(first);
        return out;
      }
    } else {
      // Wakes for whichever comes first, the caller's end or the earliest admit deadline.
      const platform::SteadyTime until =
          first >= 0 ? std::min(end, *m_AdmitBy[static_cast<std::size_t>(first)]) : end;
      // Rounded up so the wait does not end just short of the deadline and spin: 1.2 ms left
      // becomes 2 ms; a past deadline gives 0.
      const std::chrono::milliseconds wait =
          until == platform::SteadyTime::max()
              ? platform::kInfinite
              : std::max(std::chrono::ceil<std::chrono::milliseconds>(until - now), 0ms);
      a = m_Server.wait(wait);
    }
    Activity out;
    out.channel = a.client;
    switch (a.kind) {
      case Kind::connected:
        // A fresh number from the context, so a reused channel index never carries the old owner;
        // its silence deadline starts from now.
        m_Connections[static_cast<std::size_t>(a.client)] = m_NewConnection();
        m_AdmitBy[static_cast<std::size_t>(a.client)] = platform::steadyNow() + m_AdmitWait;
        m_Graced[static_cast<std::size_t>(a.client)] = false;
        m_bAcceptFailing = false;
        LogInfo("Message pipe established.");
        LogInfo(" %d Apps Running.", m_Server.clientCount());
        out.code = CONNECTED;
        out.connection = m_Connections[static_cast<std::size_t>(a.client)];
        return out;
      case Kind::message:
        out.code = MSG_RECEIVED;
        out.connection = GetConnection(a.client);
        out.message = std::move(a.message);
        out.truncated = a.truncated;
        return out;
      case Kind::closed:
        out.code = CLOSED;
        // The old connection is read into the result before being cleared, so the caller learns
        // who left.
        out.connection = GetConnection(a.client);
        m_Connections[static_cast<std::size_t>(a.client)] = 0;
        m_AdmitBy[static_cast<std::size_t>(a.client)].reset();
        LogInfo("Closing pipes on channel %d", a.client);
        LogInfo("Disconnecting from app.");
        LogInfo("%d Apps Running.", m_Server.clientCount());
        return out;
      case Kind::refused:
        // One client too many is turned away; the service and its clients go on.
        LogError("Maximum number of pipe channels exceeded!");
        m_bAcceptFailing = false;
        continue;
      case Kind::acceptFailed:
        // The client waits in the pipe's queue and is taken once a descriptor is free (a
        // silent connection dropped, an application gone); said once, not at every try.
        if (!m_bAcceptFailing)
          LogError(
              "Unable to take a new connection on %s: %s (error %d); it is taken once a descriptor is free.",
              m_PipeName.c_str(), std::strerror(m_Server.error()), m_Server.error());
        m_bAcceptFailing = true;
        continue;
      case Kind::timedOut:
        // Woken early by a silence deadline, not by the caller's end: loop to drop that
        // connection.
        if (platform::steadyNow() < end) continue;  // a silent connection's time is up
        return out;
      case Kind::woken:
        return out;
      case Kind::failed:
        FatalError("WaitForMultipleObjects: %d", m_Server.error());
    }
  }
}

LockOwner CChannelMgr::GetConnection(int channel) const {
  // Out-of-range channels, including the -1 of a woken or timed-out result, read as no connection.
  if (channel < 0 || channel >= static_cast<int>(m_Connections.size())) return 0;
  return m_Connections[static_cast<std::size_t>(channel)];
}

std::optional<int> CChannelMgr::GetPeerPid(int channel) const {
  // A free channel has no peer to ask about; a pid of 0 or below is treated as unknown.
  if (GetConnection(channel) == 0) return std::nullopt;
  const auto peer = m_Server.peer(channel);
  if (!peer || peer->pid <= 0) return std::nullopt;
  return peer->pid;
}

bool CChannelMgr::Send(int channel, std::span<const std::uint8_t> message,
                       std::chrono::milliseconds timeout) {
  return m_Server.send(channel, message, timeout);
}

void CChannelMgr::Disconnect(int channel) {
  // A second Disconnect, or one after CLOSED, only logs.
  if (GetConnection(channel) == 0) {
    LogInfo("Channel %d already deleted!", channel);
    return;
  }
  LogInfo("Disconnecting from app.");
  m_Server.disconnect(channel);
  m_Connections[static_cast<std::size_t>(channel)] = 0;
  m_AdmitBy[static_cast<std::size_t>(channel)].reset();
  LogInfo("%d Apps Running.", m_Server.clientCount());
}

int CChannelMgr::ListeningChannel() const {
  // The lowest index with no connection.
  for (std::size_t i = 0; i < m_Connections.size(); ++i)
    if (m_Connections[i] == 0) return static_cast<int>(i);
  return -1;
}

void CChannelMgr::Admit(int channel) {
  if (channel < 0 || channel >= static_cast<int>(m_AdmitBy.size())) return;
  m_AdmitBy[static_cast<std::size_t>(channel)].reset();
}

int CChannelMgr::FirstToAdmit() const {
  int first = -1;
  for (std::size_t i = 0; i < m_AdmitBy.size(); ++i)
    if (m_AdmitBy[i] && (first < 0 || *m_AdmitBy[i] < *m_AdmitBy[static_cast<std::size_t>(first)]))
      first = static_cast<int>(i);
  return first;
}
