#pragma once

namespace vorn::shell {

// Whether the session already has a bus. Asked for the session bus when none is known,
// GLib starts a bus of its own (dbus-launch), which would outlive the program; what only
// talks to the desktop is not worth that.
bool SessionBusKnown();

}  // namespace vorn::shell
