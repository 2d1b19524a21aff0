#pragma once
// Ports a test chooses now and a program binds later (a manager's ten instrument ports, a
// relay's port taken again after a drop). A port merely found free and let go can be handed
// to a test running beside this one meanwhile; these are this process's own.
#include <cstdint>
#include <string>

namespace testsupport {

// A port below the system's ephemeral range (so no outgoing connection takes it), free for
// TCP and UDP when reserved, and handed to no other test process while this one lives: the
// ports come in blocks, each reserved by a lock on a file of its own. Each call gives the
// next port of this process's blocks, reserving another block when one is used up; throws
// std::runtime_error when no block is free.
std::uint16_t reservedPort();

// The ports of a test's own connection manager, and the services file that names them.
struct ServicePorts {
  std::uint16_t event = 0;      // udp
  std::uint16_t control = 0;    // udp
  std::uint16_t instrBase = 0;  // tcp: the first of the ten instrument ports
  std::string servicesText() const;
};
// Every one of the manager's ports reserved (its ten instrument ports among them).
ServicePorts reserveServicePorts();

}  // namespace testsupport
