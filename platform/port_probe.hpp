#pragma once
#include <cstdint>

namespace kembry::platform {

// True when a TCP listener can be opened on 127.0.0.1:{port} (it is closed again at once).
// SO_REUSEADDR is set so that connections of an ended server lingering in TIME_WAIT do not
// count as "in use"; a live listener on the port, also one on 0.0.0.0, still does.
bool loopback_port_free(std::uint16_t port);

}  // namespace kembry::platform
