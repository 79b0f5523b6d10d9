// The start-up probe of the OpenGL engine's X display: what each DISPLAY
// text is taken for, without waiting past the deadline and without asking a
// name server, and the lines a user then reads.
#include "server/app/display_probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace Korvalith::QVR {
namespace {

using Status = DisplayProbe::Status;
constexpr std::chrono::milliseconds kDeadline{500};

// A listening socket, closed with the object.
class Listener {
public:
    // At path (a file socket).
    explicit Listener(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    // On a free loopback TCP port.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t size = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    unsigned port() const { return port_; }

private:
    int fd_ = -1;
    unsigned port_ = 0;
};

class DisplayProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/display_probe_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        ::unlink((directory + "/X7").c_str());
        ::rmdir(directory.c_str());
    }
    DisplayProbe probe(const char* display) { return probeXDisplay(display, kDeadline, directory); }

    std::string directory;
};

TEST_F(DisplayProbeTest, EachDisplayTextIsTakenForWhatItNames) {
    struct Case {
        const char* display;
        Status status;
    };
    const Case cases[] = {
        {nullptr, Status::Unset},           {"", Status::Unset},
        {"no display", Status::Unreachable}, {":x", Status::Unreachable},
        {":7", Status::Unreachable},        {"unix:7.0", Status::Unreachable},
        {"display.example:0", Status::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display == nullptr ? "unset" : c.display);
        EXPECT_EQ(probe(c.display).status, c.status);
    }
    const Listener local(directory + "/X7");
    EXPECT_EQ(probe(":7").status, Status::Reachable);
    EXPECT_EQ(probe("unix:7.0").status, Status::Reachable);
}

TEST_F(DisplayProbeTest, ANumericHostIsAskedAtItsPort) {
    unsigned port = 0;
    {
        const Listener tcp;
        port = tcp.port();
        ASSERT_GE(port, 6000u);
        const std::string display = "127.0.0.1:" + std::to_string(port - 6000);
        EXPECT_EQ(probe(display.c_str()).status, Status::Reachable);
        const std::string named = "localhost:" + std::to_string(port - 6000) + ".0";
        EXPECT_EQ(probe(named.c_str()).status, Status::Reachable);
    }
    const std::string closed = "127.0.0.1:" + std::to_string(port - 6000);
    EXPECT_EQ(probe(closed.c_str()).status, Status::Unreachable);
}

TEST_F(DisplayProbeTest, TheLinesNameDisplayAndXvfbRun) {
    for (const char* display : {static_cast<const char*>(nullptr), ":7"}) {
        const DisplayProbe result = probe(display);
        for (const std::string& line : {displayWarning(result), displayHint(result)}) {
            EXPECT_NE(line.find("DISPLAY"), std::string::npos) << line;
            EXPECT_NE(line.find("xvfb-run -a"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(displayWarning(probe("display.example:0")), "");
    const Listener local(directory + "/X7");
    EXPECT_EQ(displayWarning(probe(":7")), "");
    EXPECT_EQ(displayHint(probe(":7")), "");
}

} // namespace
} // namespace Korvalith::QVR
