// qvr_server: parses the command line, starts the TCP server with the
// engine object, and runs the event loop until a client stops it.
#include "server/app/api.h"
#include "server/net/server.h"
#include "server/protocol/command_line.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    using namespace Korvalith::QVR;
    QCoreApplication application(argc, argv);
    DataIn::Args args;
    std::string message;
    switch (args.initialize(argc, argv, message)) {
    case DataIn::Args::Outcome::Help:
        std::fputs(DataIn::Args::usage(argv[0]).c_str(), stdout);
        return 0;
    case DataIn::Args::Outcome::Refused:
        std::fprintf(stderr, "qvr_server: %s\n", message.c_str());
        return 1;
    case DataIn::Args::Outcome::Run: break;
    }
    int status = 1;
    {
        // The inner block destroys the server, with its sockets and timers, before qvr_destroy
        // runs below.
        Server server;
        // A failed listen returns before start reaches qvr_init, so this path leaves without
        // qvr_destroy.
        if (!server.start(args)) {
            std::fprintf(stderr, "qvr_server: cannot listen on port %d: %s\n", int(args.port),
                         server.listenError().c_str());
            return 1;
        }
        // The port is read back from the listener, because listening on port 0 lets the system
        // choose one.
        std::printf("QVR listening on %s port %u\n", args.listenAll ? "all addresses" : "127.0.0.1",
                    unsigned(server.port()));
        // Stdout into a pipe is block-buffered, so without the flush a waiting parent process
        // might not see this line while the event loop runs.
        std::fflush(stdout);
        status = application.exec();
    }
    API::qvr_destroy();
    return status;
}
