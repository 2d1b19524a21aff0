#pragma once
// What the operator is told about the system's services, where several deliverables tell
// it: the same words everywhere, so that a text seen in one window can be found in another.
namespace zeva {

// The connection manager (the `brokla` user unit) does not run, and how to look at it.
inline constexpr const char* kConnectionManagerNotRunning =
    "Connection Manager is not running. Check it with: systemctl --user status brokla";

}  // namespace zeva
