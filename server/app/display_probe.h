// Whether an X display answers, for the OpenGL engine, whose context needs
// one: asked once at start-up, so that a server started without a display
// says so then instead of failing every render silently. The probe only
// connects to the display's socket, within a deadline, and resolves no
// host name, so that start-up never waits on a display or on a name
// server.
#pragma once

#include <chrono>
#include <string>

namespace Korvalith::QVR {

struct DisplayProbe {
    enum class Status {
        Reachable,   // something listens at the display's socket
        Unset,       // no DISPLAY
        Unreachable, // DISPLAY names a display nothing answers at, or no display at all
        Unknown,     // a remote display by host name: not asked
    };
    Status status = Status::Unknown;
    std::string detail; // what was tried, for the messages below
};

// `display` is the DISPLAY text (null when unset). Local displays
// (":N", "unix:N", with or without ".screen") are looked for at the
// abstract and the file socket under `socketDirectory`; numeric hosts and
// "localhost" at TCP port 6000 + N.
DisplayProbe probeXDisplay(const char* display, std::chrono::milliseconds deadline,
                           const std::string& socketDirectory = "/tmp/.X11-unix");

// The start-up line for standard error, empty when the display answers or
// was not asked.
std::string displayWarning(const DisplayProbe& probe);
// What a failed render's notification adds, empty as above.
std::string displayHint(const DisplayProbe& probe);

} // namespace Korvalith::QVR
