// The Qt core application the server's network code needs, made once for
// a test program.
#pragma once

#include <QCoreApplication>

namespace Korvalith::QVR::testing {

inline QCoreApplication& qtApplication() {
    static int argc = 1;
    static char name[] = "server_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

} // namespace Korvalith::QVR::testing
