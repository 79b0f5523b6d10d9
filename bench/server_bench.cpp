// The render server measured from outside: qvr_server (this tree's Release
// build, CPU engine) on loopback, driven by client threads through the
// protocol alone (requests on TCP, notifications on loopback HTTP
// listeners), so the measures hold whichever thread the server posts from.
//
// BM_ServerRequests: non-render requests (a package input update, which
// changes a graph and answers with its visibility and preset text) from 1
// and 32 concurrent clients, each on its own connection with its own app
// and package. Counters: requests per second, p50 and p99 latency in
// microseconds, and the p50 of a bare loopback round trip of the same bytes
// to an echo thread measured in the same run (the floor any TCP server
// pays), with the ratio of the two.
//
// BM_RenderScaling: the 8-to-1 ratio of BM_RendersPerSecond in one time
// window, phases of one and eight clients alternating (below).
//
// BM_RendersPerSecond: renders of a 256 x 256 package from 1, 8 and 64
// clients, each with its own connection, app, package and HTTP listener,
// each rendering again as soon as its previous render is notified, for a
// fixed time after one warm render each. Counter renders_per_s: the
// notifications that arrived within that time reporting the output written
// (BMP), per second; notified_per_s counts every notification, written or
// not (a render cancelled by another client's may report nothing
// written).
//
// BM_RenderToNotification: a 1024 x 1024 RGBA8 output rendered and written
// as a file (BMP, PNG and TIF) into a folder on disk (the temporary folder, where
// each file is synced) and into one in memory (/dev/shm, where syncing
// costs nothing), from the render request to the notification arriving at
// a loopback HTTP listener, beside two references measured in the same
// run: the engine's own time for the same output (the linked package
// rendered through the engine's exported functions on a handle of its
// own), and the same render through the framework in this process
// (Vantorel::Renderer on the CPU engine library with the server's render
// options: push, synchronous run, result taken). server_over_framework is
// the server's overhead as a ratio: the file, the notification and the
// protocol on top of the framework's render. The medians and the spread
// (min, max) are of the warm renders; the first, cold one is first_ms.
// A notification arrives when the listener has read it whole;
// request_to_woken_ms adds the wake-up of the benchmark's thread waiting
// for it. The engine renders twice over: once right after each of the server's
// renders, so that both meet the same load (engine_alternating_ms), and
// once in renders one after another after them (engine_apart_ms);
// engine_render_ms is the faster median of the two, so the ratios are the
// stricter ones. ratio_to_engine is the server's median over it
// (ratio_to_engine_min minimum over minimum); ratio_round_median, _min
// and _max are the rounds' own ratios, each render against the engine's
// right after it. load_avg and cpus_allowed name the run's conditions.
// file_alone_ms: a file of the BMP's bytes written, synced and
// renamed over the last one in the same folder without the server (the
// last one held open over the rename, as the server holds it);
// ratio_to_engine_and_file is the server against the engine's render and
// that file together. file_durable_ms adds the folder's sync after the
// rename, as the server syncs it (ratio_to_engine_and_durable_file), and
// file_write_ms, file_sync_ms, file_rename_ms and folder_sync_ms are the
// medians of that file's steps. TIF is what the server writes for "TIF":
// the bytes FreeImage's writer gives with flags 0, LZW with a predictor
// (there is no uncompressed form), its strips compressed on several
// threads.
//
// BM_PngWrite: the server's image writer (FreeImage::renderImage, with the
// save flags 0 of every file: zlib level 6) writing a 1024 x 1024 RGBA8
// picture of gradients and varying alpha as a PNG file in memory
// (/dev/shm), against libpng alone compressing the same rows at the same
// level into memory, in this process on one thread, alternating; the
// ratio is what the conversion, FreeImage and the file add to the
// compression itself.
//
// BM_TifWrite: the server's image writer writing the same picture as a TIF
// file in memory (/dev/shm), against two references in the same run,
// alternating: FreeImage's own TIFF writer given the bitmap ready-made
// (what the server wrote TIF files with before: the same bytes), and
// libtiff's LZW alone compressing every strip of the same rows on one
// thread into memory (the compression itself, no file). threads: the
// writer and its helpers.
//
// BM_BmpWrite: the server's image writer writing the same picture as a BMP
// file in memory (/dev/shm), the file it replaces let go after each, against
// the file alone: the BMP's bytes written from memory in pieces of 256 KiB
// into a new file, synced, renamed over the last one and the folder synced,
// alternating, on one thread. ratio_to_file_alone is what the conversion
// of the rows adds to the file.
//
// KORVALITH_BENCH_QVR_SERVER names another server program to measure (an
// earlier build, for before and after figures in the same time window).
#include "bench/run_conditions.h"
#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "framework/render/renderer.h"
#include "korvalith/engine_api.h"
#include "korvalith/linker_api.h"
#include "server/image/helper_threads.h"
#include "server/image/image_files.h"
#include "server/image/output_file.h"
#include "server/image/output_formats.h"
#include "tests/server/http_listener.h"
#include "tests/server/server_fixture.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/engine_test_host.h"

#include <benchmark/benchmark.h>
#include <png.h>
#include <tiffio.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace Korvalith::QVR::testing;
using korvalith::bench::lastMinuteLoad;

// The blurs of the heavy package's render (heavyPackage): tens of
// milliseconds of the engine's work on all workers.
constexpr uint32_t kHeavyBlurs = 8;

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

// --- A blocking client of the protocol ---------------------------------------

class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads one reply: a JSON object, complete when its
    // braces balance outside strings.
    std::string request(const std::string& bytes) {
        if (::write(fd_, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return {};
        std::string reply;
        int depth = 0;
        bool inString = false, escaped = false;
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::read(fd_, buffer, sizeof(buffer));
            if (count <= 0) return {};
            for (ssize_t i = 0; i < count; ++i) {
                const char c = buffer[i];
                if (inString) {
                    escaped = !escaped && c == '\\';
                    if (c == '"' && !escaped) inString = false;
                } else if (c == '"') {
                    inString = true;
                } else if (c == '{') {
                    ++depth;
                } else if (c == '}' && --depth == 0) {
                    reply.append(buffer, size_t(i + 1));
                    return reply;
                }
            }
            reply.append(buffer, size_t(count));
        }
    }

private:
    int fd_ = -1;
};

// --- The server process and its packages -------------------------------------

// A port nothing listens on now, from the system's own choice: a port made
// from the process id could fall on one a client's socket already holds.
uint16_t unusedPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    uint16_t port = uint16_t(20000 + ::getpid() % 12000);
    if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (probe >= 0) ::close(probe);
    return port;
}

struct Server {
    Server() {
        folder = std::filesystem::temp_directory_path() / ("qvr_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder / "out");
        writeFile(folder / "wood.kvxar", fixturePackage(5));
        writeFile(folder / "wood_256.kvxar", fixturePackage(8));
        writeFile(folder / "wood_1024.kvxar", fixturePackage(10));
        writeFile(folder / "heavy.kvxar", heavyPackage(kHeavyBlurs));
        std::error_code absent;
        if (std::filesystem::is_directory("/dev/shm", absent)) {
            memoryFolder = std::filesystem::path("/dev/shm") / ("qvr_bench_" + std::to_string(::getpid()));
            std::filesystem::create_directories(memoryFolder, absent);
            if (absent) memoryFolder.clear();
        }
        port = unusedPort();
        const std::string portOption = "--port=" + std::to_string(port);
        const char* chosen = std::getenv("KORVALITH_BENCH_QVR_SERVER");
        program = chosen != nullptr && *chosen != 0 ? chosen : QVR_SERVER_PATH;
        const char* argv[] = {program.c_str(), portOption.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        if (!memoryFolder.empty()) std::filesystem::remove_all(memoryFolder, ignored);
    }
    static void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::filesystem::path folder;
    std::filesystem::path memoryFolder; // on tmpfs; empty without /dev/shm
    std::string program;
    uint16_t port = 0;
    pid_t pid = 0;
};

Server& server() {
    static Server instance;
    return instance;
}

std::string appSection(int pid, uint16_t notifyPort) {
    return "{\"pid\": " + std::to_string(pid) + ", \"host\": \"127.0.0.1\", \"port\": " + std::to_string(notifyPort) +
           ", \"key\": \"k\", \"name\": \"bench\"}";
}

// Registers an app and loads a package on the client's connection; the
// package's identifier, empty on failure.
std::string setUp(Client& client, int pid, uint16_t notifyPort, const std::string& package) {
    client.request("{\"type\": \"QVRS-SYST-0000-0001\", \"op\": 0, \"data\": {\"app\": " + appSection(pid, notifyPort) + "}}");
    const std::string reply = client.request(
        "{\"type\": \"QVRS-KVXR-0000-0002\", \"op\": 0, \"data\": {\"app\": " + appSection(pid, notifyPort) +
        ", \"kvxar\": {\"op\": 0, \"name\": \"bench\", \"file\": \"" + (server().folder / package).string() + "\"}}}");
    const size_t at = reply.find("\"uuid\":\"");
    return at == std::string::npos ? std::string() : reply.substr(at + 8, 36);
}

// A render of output "basecolor" of graph 0 into `folder`, notified to the
// app's listener.
std::string renderRequest(int pid, uint16_t notifyPort, const std::string& uuid, const std::filesystem::path& folder,
                          const char* format) {
    return "{\"type\": \"QVRS-KVXR-0000-0002\", \"op\": 4, \"data\": {\"app\": " + appSection(pid, notifyPort) +
           ", \"kvxar\": {\"uuid\": \"" + uuid + "\", \"graph_idx\": 0}, \"render\": {\"path\": \"" + folder.string() +
           "\", \"outputs\": [{\"identifier\": \"basecolor\", \"format\": \"" + format + "\", \"bitdepth\": \"8\"}]}}}";
}

std::string updateRequest(int pid, const std::string& uuid, float roughness) {
    return "{\"type\": \"QVRS-KVXR-0000-0002\", \"op\": 2, \"data\": {\"app\": {\"pid\": " + std::to_string(pid) +
           "}, \"kvxar\": {\"uuid\": \"" + uuid + "\", \"graph_idx\": 0}, \"input\": {\"id\": 102, \"identifier\": "
           "\"roughness\", \"type\": \"float\", \"value\": " + std::to_string(roughness) + "}}}";
}

// --- The reference: a loopback round trip to an echo thread ------------------

double loopbackRoundTripP50(const std::string& request, size_t replyBytes, int rounds) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread echo([&] {
        const int peer = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string reply(std::max<size_t>(replyBytes, 2), ' ');
        reply.front() = '{';
        reply.back() = '}';
        std::vector<char> buffer(request.size());
        for (int i = 0; i < rounds; ++i) {
            size_t got = 0;
            while (got < request.size()) {
                const ssize_t count = ::read(peer, buffer.data() + got, buffer.size() - got);
                if (count <= 0) break;
                got += size_t(count);
            }
            if (::write(peer, reply.data(), reply.size()) != ssize_t(reply.size())) break;
        }
        ::close(peer);
    });
    std::vector<double> latencies;
    {
        Client client(ntohs(address.sin_port));
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            client.request(request);
            latencies.push_back(microsecondsSince(start));
        }
    }
    echo.join();
    ::close(listener);
    return percentile(latencies, 0.5);
}

// --- Benchmarks ----------------------------------------------------------------

void BM_ServerRequests(benchmark::State& state) {
    const int clients = int(state.range(0));
    const int perClient = clients == 1 ? 2000 : 200;
    HttpListener listener;
    std::vector<std::vector<double>> latencies{size_t(clients)};
    std::atomic<int> failures{0};
    double seconds = 0;
    size_t replyBytes = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Client>> connections;
        std::vector<std::string> packages;
        for (int c = 0; c < clients; ++c) {
            connections.push_back(std::make_unique<Client>(server().port));
            packages.push_back(setUp(*connections.back(), 5000 + c, listener.port(), "wood.kvxar"));
            if (packages.back().empty()) state.SkipWithError("the package did not load");
        }
        replyBytes = connections[0]->request(updateRequest(5000, packages[0], 0.5f)).size();
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                for (int i = 0; i < perClient; ++i) {
                    const auto sent = Clock::now();
                    const std::string reply =
                        connections[size_t(c)]->request(updateRequest(5000 + c, packages[size_t(c)], i % 2 ? 0.25f : 0.75f));
                    latencies[size_t(c)].push_back(microsecondsSince(sent));
                    if (reply.find("\"result\":0") == std::string::npos) ++failures;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        seconds = microsecondsSince(start) / 1e6;
        state.SetIterationTime(seconds);
    }
    if (failures != 0) state.SkipWithError("a request failed");
    std::vector<double> all;
    for (const auto& client : latencies) all.insert(all.end(), client.begin(), client.end());
    const std::string sample = updateRequest(5000, std::string(36, 'A'), 0.5f);
    const double loopback = loopbackRoundTripP50(sample, replyBytes, 2000);
    state.counters["req_per_s"] = double(all.size()) / seconds;
    state.counters["p50_us"] = percentile(all, 0.5);
    state.counters["p99_us"] = percentile(all, 0.99);
    state.counters["loopback_p50_us"] = loopback;
    state.counters["p50_vs_loopback"] = percentile(all, 0.5) / loopback;
}
BENCHMARK(BM_ServerRequests)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Whether a render notification reports its output as written (the
// notification is indented JSON; any white space around the colon is
// taken).
bool reportsWritten(const std::string& body) {
    const size_t key = body.find("\"written\"");
    if (key == std::string::npos) return false;
    const size_t colon = body.find(':', key);
    const size_t value = colon == std::string::npos ? colon : body.find_first_not_of(" \t\r\n", colon + 1);
    return value != std::string::npos && body.compare(value, 4, "true") == 0;
}

// A client of the render rows: its connection, app, package, folder and
// notification listener, none shared with another client.
struct RenderSession {
    std::unique_ptr<HttpListener> listener = std::make_unique<HttpListener>();
    std::unique_ptr<Client> client = std::make_unique<Client>(server().port);
    std::string render;
    size_t seen = 0; // notifications before the next phase
};

// Generous: a slow machine only renders less within a phase.
constexpr int kNotificationTimeoutMs = 60000;

// `clients` sessions with apps from `firstPid` on (apps stay registered
// from one benchmark to the next), each rendered once so that its graph is
// linked; empty when a package did not load.
std::vector<RenderSession> renderSessions(int clients, int firstPid, bool inMemory = false) {
    std::vector<RenderSession> sessions(static_cast<size_t>(clients));
    for (int c = 0; c < clients; ++c) {
        RenderSession& session = sessions[size_t(c)];
        const int pid = firstPid + c;
        const std::filesystem::path folder =
            (inMemory ? server().memoryFolder : server().folder / "out") / std::to_string(pid);
        std::filesystem::create_directories(folder);
        const std::string uuid = setUp(*session.client, pid, session.listener->port(), "wood_256.kvxar");
        if (uuid.empty()) return {};
        session.render = renderRequest(pid, session.listener->port(), uuid, folder, "BMP");
    }
    for (RenderSession& session : sessions) {
        session.client->request(session.render);
        session.listener->waitFor(1, kNotificationTimeoutMs);
        session.seen = session.listener->requests().size();
    }
    return sessions;
}

struct PhaseCount {
    size_t notified = 0, written = 0, requested = 0, refused = 0;
};

// The first `clients` sessions render for `phase`, each again as soon as
// its previous render is notified. Counts the notifications that arrived
// within the phase; the renders still in flight end before it returns but
// are not counted.
PhaseCount renderPhase(std::vector<RenderSession>& sessions, size_t clients, Clock::duration phase) {
    PhaseCount count;
    std::atomic<size_t> requested{0}, refused{0};
    const auto deadline = Clock::now() + phase;
    std::vector<std::thread> threads;
    for (size_t c = 0; c < clients; ++c) {
        RenderSession& session = sessions[c];
        threads.emplace_back([&] {
            for (size_t seen = session.seen; Clock::now() < deadline; ++seen) {
                ++requested;
                if (session.client->request(session.render).find("\"result\":0") == std::string::npos) {
                    ++refused;
                    return;
                }
                if (!session.listener->waitFor(seen + 1, kNotificationTimeoutMs)) return;
            }
        });
    }
    std::this_thread::sleep_until(deadline);
    for (size_t c = 0; c < clients; ++c) {
        const std::vector<HttpRequest> requests = sessions[c].listener->requests();
        for (size_t i = sessions[c].seen; i < requests.size(); ++i) {
            ++count.notified;
            if (reportsWritten(requests[i].body)) ++count.written;
        }
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t c = 0; c < clients; ++c) sessions[c].seen = sessions[c].listener->requests().size();
    count.requested = requested;
    count.refused = refused;
    return count;
}

void BM_RendersPerSecond(benchmark::State& state) {
    const int clients = int(state.range(0));
    const auto phase = std::chrono::seconds(3);
    std::vector<RenderSession> sessions = renderSessions(clients, 10000 + 100 * clients);
    if (sessions.empty()) {
        state.SkipWithError("the package did not load");
        return;
    }
    PhaseCount count;
    for (auto _ : state) {
        count = renderPhase(sessions, sessions.size(), phase);
        state.SetIterationTime(std::chrono::duration<double>(phase).count());
    }
    if (count.written == 0) state.SkipWithError("no render was notified as written");
    const double seconds = std::chrono::duration<double>(phase).count();
    state.counters["renders_per_s"] = double(count.written) / seconds;
    state.counters["notified_per_s"] = double(count.notified) / seconds;
    state.counters["requests"] = double(count.requested);
    state.counters["refused"] = double(count.refused);
    state.SetLabel(std::to_string(clients) + " clients, 256x256 BMP on disk, 3 s; every render request cancels "
                   "every job of the server's one renderer, whichever app's");
}
BENCHMARK(BM_RendersPerSecond)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

std::vector<double> engineRenderMilliseconds(int rounds, bool heavy, uint32_t lightLog2 = 10);

// The bytes of the BMP file the server writes for a side x side RGBA8
// output: 32 bits a pixel and 54 bytes of headers.
uint64_t bmpFileBytes(uint32_t side) { return 54 + uint64_t(4) * side * side; }

// The pace of the file alone, without the server: `writers` threads each
// write files of `bytes` into a folder of their own under `folder` as the
// server writes one (a new file, written in pieces of 256 KiB, synced,
// closed and renamed over the last one) for `phase`; files per second of
// all of them together.
double filesPerSecond(const std::filesystem::path& folder, int writers, uint64_t bytes, Clock::duration phase) {
    constexpr size_t kPiece = size_t(256) << 10;
    const std::vector<uint8_t> content(bytes, 0x5A);
    std::atomic<size_t> files{0};
    const auto start = Clock::now();
    const auto deadline = start + phase;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const std::filesystem::path own = folder / ("file_pace_" + std::to_string(w));
            std::error_code ignored;
            std::filesystem::create_directories(own, ignored);
            const std::string target = (own / "file.bmp").string();
            for (size_t round = 0; Clock::now() < deadline; ++round) {
                const std::string temporary = (own / (".file_" + std::to_string(round))).string();
                const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) return;
                for (size_t at = 0; at < bytes; at += kPiece)
                    if (::pwrite(fd, content.data() + at, std::min<size_t>(kPiece, bytes - at), off_t(at)) <= 0) break;
                ::fsync(fd);
                ::close(fd);
                ::rename(temporary.c_str(), target.c_str());
                ++files;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int w = 0; w < writers; ++w) {
        std::error_code ignored;
        std::filesystem::remove_all(folder / ("file_pace_" + std::to_string(w)), ignored);
    }
    return double(files) / seconds;
}

// The protocol's own pace: `clients` sessions each send their render
// request again as soon as the reply comes, without waiting for the
// notification, for `phase`. Each request cancels the job the one before
// started and waits until the render thread is idle, so this is the most
// render requests a second the server takes (every job but the last of a
// run of requests is cancelled). Waits for every notification before it
// returns.
double backToBackRequestsPerSecond(std::vector<RenderSession>& sessions, size_t clients, Clock::duration phase) {
    std::atomic<size_t> total{0};
    const auto start = Clock::now();
    const auto deadline = start + phase;
    std::vector<std::thread> threads;
    std::vector<size_t> sent(clients, 0);
    for (size_t c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (Clock::now() < deadline) {
                if (sessions[c].client->request(sessions[c].render).find("\"result\":0") == std::string::npos) break;
                ++sent[c];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (size_t c = 0; c < clients; ++c) {
        sessions[c].listener->waitFor(sessions[c].seen + sent[c], kNotificationTimeoutMs);
        sessions[c].seen = sessions[c].listener->requests().size();
        total += sent[c];
    }
    return double(total) / seconds;
}

// The ratio the scaling goal is judged by, in one time window: phases of
// one client and of eight (the same sessions, the first alone and then all
// eight) alternate, `rounds` warm pairs after a cold one. Each client has
// its own connection, app, package, folder and listener; what the eight
// share is the server's one renderer, whose every render request cancels
// every job, whichever app pushed it, and waits until the render thread is
// idle (the protocol's rule), so a render of one client that has not
// finished when another client's request comes is notified as not
// written. Counters: written renders per second of one client and of eight
// (medians), their ratio round by round (median, min, max), the same for
// notified renders (written or cancelled), and the share of eight clients'
// notified renders that were cancelled.
//
// The ceiling beside the ratio, measured in the same rounds: what eight
// clients could reach at best over one, from what they cannot share.
// - The render thread: one render at a time, and the protocol makes each
//   request wait for it, so eight clients render at most 1 / R a second
//   (R the engine's own render of the same output, engine_render_ms):
//   ceiling_render = (1 / one client's renders a second) / R, that is one
//   client's whole round (request, render, file, notification) over R.
// - The files: every written render is a file synced to the folder's disk;
//   eight threads writing files of the same size the same way into the same
//   folder, without the server, reach files_8_per_s (and one thread
//   files_1_per_s): ceiling_files = files_8_per_s / one client's renders a
//   second.
// - The protocol: every render request cancels every job and waits until
//   the render thread is idle, so requests are taken one after another; the
//   eight sessions sending their requests again as soon as the replies come
//   (not waiting for the notifications) reach requests_per_s, the most
//   render requests a second the server takes: ceiling_requests =
//   requests_per_s / one client's renders a second (a ceiling on notified
//   renders too).
// - ceiling: the least of these and of 8 (eight clients, one render each
//   at a time). written_8_over_ceiling says how close the server comes.
// load_avg: the last minute's load average at the start.
void renderScaling(benchmark::State& state, bool inMemory) {
    constexpr size_t kClients = 8;
    constexpr uint32_t kSideLog2 = 8; // wood_256
    const int rounds = int(state.range(0));
    const auto phase = std::chrono::seconds(1);
    const auto filePhase = std::chrono::milliseconds(500);
    if (inMemory && server().memoryFolder.empty()) {
        state.SkipWithError("no /dev/shm");
        return;
    }
    const double load = lastMinuteLoad();
    std::vector<RenderSession> sessions = renderSessions(int(kClients), inMemory ? 21000 : 20000, inMemory);
    if (sessions.empty()) {
        state.SkipWithError("the package did not load");
        return;
    }
    const std::filesystem::path folder = inMemory ? server().memoryFolder : server().folder / "out";
    const double seconds = std::chrono::duration<double>(phase).count();
    std::vector<double> one, eight, writtenRatio, notifiedRatio, cancelledShare, files1, files8, requests;
    double coldRatio = 0;
    for (auto _ : state) {
        for (int round = 0; round <= rounds; ++round) {
            const PhaseCount alone = renderPhase(sessions, 1, phase);
            const PhaseCount all = renderPhase(sessions, kClients, phase);
            const double ratio = alone.written > 0 ? double(all.written) / double(alone.written) : 0;
            if (round == 0) {
                coldRatio = ratio;
                continue;
            }
            one.push_back(double(alone.written) / seconds);
            eight.push_back(double(all.written) / seconds);
            writtenRatio.push_back(ratio);
            notifiedRatio.push_back(alone.notified > 0 ? double(all.notified) / double(alone.notified) : 0);
            cancelledShare.push_back(all.notified > 0 ? 1.0 - double(all.written) / double(all.notified) : 0);
            files1.push_back(filesPerSecond(folder, 1, bmpFileBytes(1u << kSideLog2), filePhase));
            files8.push_back(filesPerSecond(folder, int(kClients), bmpFileBytes(1u << kSideLog2), filePhase));
            requests.push_back(backToBackRequestsPerSecond(sessions, kClients, filePhase));
        }
        state.SetIterationTime((2 * seconds + 3 * std::chrono::duration<double>(filePhase).count()) * (rounds + 1));
    }
    const std::vector<double> engine = engineRenderMilliseconds(2 * rounds, false, kSideLog2);
    const double engineMs = percentile(engine, 0.5);
    const double onePerSecond = percentile(one, 0.5);
    const double ceilingRender = engineMs > 0 && onePerSecond > 0 ? 1000.0 / onePerSecond / engineMs : 0;
    const double ceilingFiles = onePerSecond > 0 ? percentile(files8, 0.5) / onePerSecond : 0;
    const double ceilingRequests = onePerSecond > 0 ? percentile(requests, 0.5) / onePerSecond : 0;
    const double ceiling = std::min(
        {double(kClients), ceilingRender > 0 ? ceilingRender : double(kClients), ceilingFiles, ceilingRequests});
    state.counters["one_client_per_s"] = onePerSecond;
    state.counters["eight_clients_per_s"] = percentile(eight, 0.5);
    state.counters["written_8_over_1"] = percentile(writtenRatio, 0.5);
    state.counters["written_8_over_1_min"] = percentile(writtenRatio, 0.0);
    state.counters["written_8_over_1_max"] = percentile(writtenRatio, 1.0);
    state.counters["notified_8_over_1"] = percentile(notifiedRatio, 0.5);
    state.counters["notified_8_over_1_min"] = percentile(notifiedRatio, 0.0);
    state.counters["notified_8_over_1_max"] = percentile(notifiedRatio, 1.0);
    state.counters["cancelled_share_8"] = percentile(cancelledShare, 0.5);
    state.counters["cold_written_8_over_1"] = coldRatio;
    state.counters["engine_render_ms"] = engineMs;
    state.counters["files_1_per_s"] = percentile(files1, 0.5);
    state.counters["files_8_per_s"] = percentile(files8, 0.5);
    state.counters["ceiling_render"] = ceilingRender;
    state.counters["ceiling_files"] = ceilingFiles;
    state.counters["requests_per_s"] = percentile(requests, 0.5);
    state.counters["ceiling_requests"] = ceilingRequests;
    state.counters["ceiling"] = ceiling;
    state.counters["written_8_over_ceiling"] = ceiling > 0 ? percentile(writtenRatio, 0.5) / ceiling : 0;
    state.counters["load_avg"] = load;
    state.SetLabel(std::string("256x256 BMP ") + (inMemory ? "in memory (tmpfs)" : "on disk") +
                   ", 1 and 8 clients alternating in 1 s phases, " + std::to_string(rounds) +
                   " warm pairs after a cold one, then 0.5 s each of files alone from 1 and 8 threads and of one "
                   "8 clients' requests back to back; every render "
                   "request cancels every job of the one renderer and waits for the render thread");
}

void BM_RenderScaling(benchmark::State& state) { renderScaling(state, false); }
BENCHMARK(BM_RenderScaling)->Arg(7)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same with every client's folder in memory: the files cost no disk
// time, so what is left shared is the server's own.
void BM_RenderScalingInMemory(benchmark::State& state) { renderScaling(state, true); }
BENCHMARK(BM_RenderScalingInMemory)->Arg(7)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The request ceiling alone, for a profile of the request path: `clients`
// sessions (folders in memory) send their render requests back to back for
// 3 s, each again as soon as its reply comes, as the ceiling_requests of
// the scaling rows does for 0.5 s. Counters: render requests a second and
// the microseconds between two (the server's serial time per request).
void BM_RenderRequestsBackToBack(benchmark::State& state) {
    const size_t clients = size_t(state.range(0));
    const auto phase = std::chrono::seconds(3);
    if (server().memoryFolder.empty()) {
        state.SkipWithError("no /dev/shm");
        return;
    }
    const double load = lastMinuteLoad();
    std::vector<RenderSession> sessions = renderSessions(int(clients), 22000 + 100 * int(clients), true);
    if (sessions.empty()) {
        state.SkipWithError("the package did not load");
        return;
    }
    double perSecond = 0;
    for (auto _ : state) {
        perSecond = backToBackRequestsPerSecond(sessions, clients, phase);
        state.SetIterationTime(std::chrono::duration<double>(phase).count());
    }
    state.counters["requests_per_s"] = perSecond;
    state.counters["us_per_request"] = perSecond > 0 ? 1e6 / perSecond : 0;
    state.counters["load_avg"] = load;
    state.SetLabel(std::to_string(clients) + " clients, 256x256 BMP in memory (tmpfs), render requests back to back "
                   "for 3 s without waiting for the notifications");
}
BENCHMARK(BM_RenderRequestsBackToBack)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same render as the server's through the framework in this process:
// output "basecolor" of the 1024 x 1024 package on a Vantorel::Renderer
// over the CPU engine library with the server's render options (pushed,
// run synchronously, its result taken), warm: the fastest of several
// renders after the first.
double frameworkRenderMilliseconds(int rounds) {
    void* library = dlopen(KORVALITH_ENGINE_DIR "/libkorvalith_sse2_blend.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return -1;
    const Bytes bytes = fixturePackage(10);
    double best = -1;
    {
        Vantorel::PackageDesc package(bytes.data(), bytes.size(), Vantorel::OutputOptions());
        if (package.mGraphs.empty()) return -1;
        Vantorel::GraphInstance graph(package.mGraphs.at(0));
        for (const auto& output : graph.mOutputs) output->mEnabled = output->mDesc.mUid == kBaseColorUid;
        Vantorel::OutputInstance* output = graph.findOutput(kBaseColorUid);
        Vantorel::RenderOptions options;
        options.mMemoryBudget = size_t(512) << 20;
        options.mCoresCount = 32;
        options.mMaxNodeSize = 15;
        Vantorel::Renderer renderer(options, library);
        for (int round = 0; round <= rounds && output != nullptr; ++round) {
            output->mRenderRequested = true;
            const auto start = Clock::now();
            renderer.push(graph);
            renderer.run(0, 0);
            const bool rendered = output->grabResult() != nullptr;
            const double ms = microsecondsSince(start) / 1000.0;
            if (!rendered) return -1;
            if (round > 0 && (best < 0 || ms < best)) best = ms;
        }
    }
    // The engine library stays loaded: its worker threads may outlive the
    // renderer by a moment.
    return best;
}

// The engine's own render of output 0 (basecolor) of the 1024 x 1024
// package (or of the light package of side 2^lightLog2): linked for the CPU
// engine and rendered through the exported functions on a handle of its own,
// one render a call, so that its renders can alternate with the server's.
class EngineReference {
public:
    EngineReference(bool heavy, uint32_t lightLog2) : heavy_(heavy) {
        const Bytes package = heavy ? heavyPackage(kHeavyBlurs) : fixturePackage(lightLog2);
        korvalithLinkerContextInit(&linkerContext_, KorvalithLinkerApiVersion_Current, KorvalithEngineID_sse2);
        korvalithLinkerHandleInit(&linker_, linkerContext_);
        const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, package.data(),
                                                   package.size(), 7};
        korvalithLinkerHandlePushAssemblyEx(linker_, &desc);
        korvalithLinkerHandleSelectOutputs(linker_, KorvalithLinkerSelect_Clear, 0);
        korvalithLinkerHandleSelectOutputs(linker_, KorvalithLinkerSelect_Add, kBaseColorUid);
        const void* data = nullptr;
        uint64_t size = 0;
        if (korvalithLinkerHandleLink(linker_, &data, &size) != 0 ||
            korvalithContextInitImpl(&context_, nullptr, KorvalithApiVersion_Current, 0) != 0)
            return;
        binary_ = korvalith::testing::AlignedBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
        if (korvalithHandleInit(&handle_, context_, binary_.data(), binary_.size(), nullptr) != 0) {
            handle_ = nullptr;
            return;
        }
        host_ = std::make_unique<korvalith::testing::EngineTestHost>(context_);
        host_->attach(handle_);
        KorvalithHandleDesc handleDesc{};
        korvalithHandleGetDesc(handle_, &handleDesc);
        for (uint32_t input = 0; input < handleDesc.inputCount; ++input) {
            KorvalithInputDesc inputDesc{};
            if (korvalithHandleGetInputDesc(handle_, input, &inputDesc) == 0 && inputDesc.uid == kRoughnessUid)
                roughness_ = input;
        }
    }
    ~EngineReference() {
        host_.reset();
        if (handle_ != nullptr) korvalithHandleRelease(handle_);
        if (context_ != nullptr) korvalithContextRelease(context_);
        korvalithLinkerHandleRelease(linker_);
        korvalithLinkerContextRelease(linkerContext_);
    }
    EngineReference(const EngineReference&) = delete;
    EngineReference& operator=(const EngineReference&) = delete;

    bool ready() const { return handle_ != nullptr; }

    // One render's milliseconds (its output taken after the time). As the
    // server's heavy rounds do, a new input value comes before each render
    // of the heavy package (outside the time), so that every node is
    // computed again.
    double render(int round) {
        if (heavy_ && roughness_ != ~0u)
            host_->setInput(handle_, roughness_, KorvalithIOType_Float, {round % 2 ? 0.25f : 0.75f});
        const auto start = Clock::now();
        host_->render(handle_, {0});
        const double ms = microsecondsSince(start) / 1000.0;
        host_->takeOutput(handle_, 0);
        return ms;
    }

private:
    bool heavy_;
    KorvalithLinkerContext_* linkerContext_ = nullptr;
    KorvalithLinkerHandle_* linker_ = nullptr;
    KorvalithContext_* context_ = nullptr;
    KorvalithHandle_* handle_ = nullptr;
    korvalith::testing::AlignedBytes binary_;
    std::unique_ptr<korvalith::testing::EngineTestHost> host_;
    uint32_t roughness_ = ~0u; // the input's index, when the package has it
};

// The engine's own times for `rounds` renders one after another, after a
// first (see EngineReference).
std::vector<double> engineRenderMilliseconds(int rounds, bool heavy, uint32_t lightLog2) {
    EngineReference engine(heavy, lightLog2);
    std::vector<double> times;
    if (!engine.ready()) return times;
    for (int round = 0; round <= rounds; ++round) {
        const double ms = engine.render(round);
        if (round > 0) times.push_back(ms);
    }
    return times;
}

// The floor any server pays for the file: the bytes of the BMP file the
// server writes (1024 x 1024, 32 bits a pixel, 54 bytes of headers) written
// into the same folder as the server does it: a new file, written in pieces
// of 256 KiB, synced, closed and renamed over the last one, then the folder
// synced. The last one is held open over the rename and let go after the
// folder's sync, outside the time, as the server lets it go after the
// notification: a rename that frees a large file costs more than the rest.
constexpr size_t kFloorFileBytes = 54 + size_t(4) * 1024 * 1024;
constexpr const char* kFloorFileName = "file_floor.bmp";

// When each step of one such file ended; complete is false when a step
// failed.
struct FloorFileTimes {
    Clock::time_point start, written, synced, renamed, folderSynced;
    bool complete = false;
};

FloorFileTimes writeFloorFile(int folderFd, const std::vector<uint8_t>& bytes) {
    constexpr size_t kPiece = size_t(256) << 10;
    FloorFileTimes times;
    times.start = Clock::now();
    const int fd = ::openat(folderFd, ".file_floor", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return times;
    bool written = true;
    for (size_t at = 0; written && at < bytes.size(); at += kPiece)
        written = ::pwrite(fd, bytes.data() + at, std::min(kPiece, bytes.size() - at), off_t(at)) > 0;
    times.written = Clock::now();
    ::fsync(fd);
    ::close(fd);
    times.synced = Clock::now();
    const int replaced = ::openat(folderFd, kFloorFileName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const bool renamed = ::renameat(folderFd, ".file_floor", folderFd, kFloorFileName) == 0;
    times.renamed = Clock::now();
    ::fsync(folderFd);
    times.folderSynced = Clock::now();
    if (replaced >= 0) ::close(replaced);
    if (!renamed) ::unlinkat(folderFd, ".file_floor", 0);
    times.complete = written && renamed;
    return times;
}

// The times of each step of `rounds` floor files after a first.
struct FileSteps {
    std::vector<double> write, sync, rename, folderSync;
    // Until the file is under its name; and until the name is on disk too.
    std::vector<double> named, durable;
};

FileSteps fileFloorSteps(const std::filesystem::path& folder, int rounds) {
    const std::vector<uint8_t> bytes(kFloorFileBytes, 0x5A);
    FileSteps steps;
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return steps;
    for (int round = 0; round <= rounds; ++round) {
        const FloorFileTimes file = writeFloorFile(folderFd, bytes);
        if (!file.complete) break;
        if (round == 0) continue;
        const auto ms = [](Clock::time_point from, Clock::time_point to) {
            return std::chrono::duration<double, std::milli>(to - from).count();
        };
        steps.write.push_back(ms(file.start, file.written));
        steps.sync.push_back(ms(file.written, file.synced));
        steps.rename.push_back(ms(file.synced, file.renamed));
        steps.folderSync.push_back(ms(file.renamed, file.folderSynced));
        steps.named.push_back(ms(file.start, file.renamed));
        steps.durable.push_back(ms(file.start, file.folderSynced));
    }
    ::unlinkat(folderFd, kFloorFileName, 0);
    ::close(folderFd);
    return steps;
}

void BM_RenderToNotification(benchmark::State& state) {
    static const char* const kFormats[] = {"BMP", "PNG", "TIF"};
    const char* format = kFormats[state.range(0)];
    const bool inMemory = state.range(1) == 1;
    const bool heavy = state.range(2) == 1;
    const int rounds = 10;
    if (inMemory && server().memoryFolder.empty()) {
        state.SkipWithError("no /dev/shm");
        return;
    }
    const std::filesystem::path folder = inMemory ? server().memoryFolder : server().folder / "out";
    HttpListener listener;
    Client client(server().port);
    const int pid = 7000 + int(state.range(0)) + 3 * int(state.range(1)) + 6 * int(state.range(2));
    const std::string uuid = setUp(client, pid, listener.port(), heavy ? "heavy.kvxar" : "wood_1024.kvxar");
    if (uuid.empty()) state.SkipWithError("the package did not load");
    const std::string render = renderRequest(pid, listener.port(), uuid, folder, format);
    // The engine's own render of the same output, each right after the
    // server's, so that the two meet the same load.
    EngineReference engine(heavy, 10);
    if (!engine.ready()) state.SkipWithError("the engine reference did not link");
    const double load = lastMinuteLoad();
    std::vector<double> times, wokenTimes, engineAlternating, roundRatios;
    double first = 0, engineFirst = 0;
    for (auto _ : state) {
        for (int round = 0; round <= rounds; ++round) {
            // The heavy package's input changes before each render (outside
            // the time), as in the engine's reference.
            if (heavy && client.request(updateRequest(pid, uuid, round % 2 ? 0.25f : 0.75f)).find("\"result\":0") ==
                             std::string::npos)
                state.SkipWithError("the input update failed");
            const auto start = Clock::now();
            client.request(render);
            if (!listener.waitFor(size_t(round) + 1, 60000)) state.SkipWithError("no notification");
            // Until the listener had the notification whole; the wake-up of
            // this thread after it is the benchmark's own.
            const double wokenMs = microsecondsSince(start) / 1000.0;
            const std::vector<HttpRequest> arrived = listener.requests();
            const double ms = arrived.size() > size_t(round)
                                  ? std::chrono::duration<double, std::milli>(arrived[size_t(round)].arrived - start).count()
                                  : wokenMs;
            const double engineMs = engine.ready() ? engine.render(round) : 0;
            if (round == 0) {
                first = ms;
                engineFirst = engineMs;
                continue;
            }
            times.push_back(ms);
            wokenTimes.push_back(wokenMs);
            engineAlternating.push_back(engineMs);
            roundRatios.push_back(engineMs > 0 ? ms / engineMs : 0);
        }
        state.SetIterationTime(percentile(times, 0.5) / 1000.0);
    }
    // Then, in the same run: the engine's renders one after another (its
    // caches kept warm by nothing else), the light package through the
    // framework, and the file alone in the same folder.
    const std::vector<double> engineApart = engineRenderMilliseconds(rounds, heavy);
    // The light package's only (its renders do not change with inputs).
    static const double lightFramework = frameworkRenderMilliseconds(rounds);
    const double framework = heavy ? 0 : lightFramework;
    const FileSteps file = fileFloorSteps(folder, rounds);
    const double server = percentile(times, 0.5);
    // The ratios take the faster of the engine's two medians: the stricter.
    const double alternatingMedian = percentile(engineAlternating, 0.5), apartMedian = percentile(engineApart, 0.5);
    const double engineMedian = apartMedian > 0 ? std::min(alternatingMedian, apartMedian) : alternatingMedian;
    const double engineMin = std::min(percentile(engineAlternating, 0.0),
                                      engineApart.empty() ? percentile(engineAlternating, 0.0) : percentile(engineApart, 0.0));
    const double fileMedian = percentile(file.named, 0.5), durableFileMedian = percentile(file.durable, 0.5);
    state.counters["request_to_notification_ms"] = server;
    state.counters["min_ms"] = percentile(times, 0.0);
    state.counters["max_ms"] = percentile(times, 1.0);
    state.counters["first_ms"] = first;
    state.counters["request_to_woken_ms"] = percentile(wokenTimes, 0.5);
    state.counters["engine_render_ms"] = engineMedian;
    state.counters["engine_alternating_ms"] = alternatingMedian;
    state.counters["engine_apart_ms"] = apartMedian;
    state.counters["engine_min_ms"] = engineMin;
    state.counters["engine_max_ms"] = percentile(engineAlternating, 1.0);
    state.counters["engine_first_ms"] = engineFirst;
    // Medians over medians, minimums over minimums, and the spread of the
    // rounds' own ratios (each against the engine's render right after).
    state.counters["ratio_to_engine"] = engineMedian > 0 ? server / engineMedian : 0;
    state.counters["ratio_to_engine_min"] = engineMin > 0 ? percentile(times, 0.0) / engineMin : 0;
    state.counters["ratio_round_median"] = percentile(roundRatios, 0.5);
    state.counters["ratio_round_min"] = percentile(roundRatios, 0.0);
    state.counters["ratio_round_max"] = percentile(roundRatios, 1.0);
    state.counters["framework_render_ms"] = framework;
    state.counters["server_over_framework"] = framework > 0 ? server / framework : 0;
    // The engine's render and a file of the BMP's size written alone: what
    // the server cannot go below for a BMP.
    state.counters["file_alone_ms"] = fileMedian;
    state.counters["ratio_to_engine_and_file"] = engineMedian + fileMedian > 0 ? server / (engineMedian + fileMedian) : 0;
    // The same file with its folder synced after the rename, as the server
    // does, so that a file reported written is on disk under its name; and
    // the steps of that file.
    state.counters["file_durable_ms"] = durableFileMedian;
    state.counters["ratio_to_engine_and_durable_file"] =
        engineMedian + durableFileMedian > 0 ? server / (engineMedian + durableFileMedian) : 0;
    state.counters["file_write_ms"] = percentile(file.write, 0.5);
    state.counters["file_sync_ms"] = percentile(file.sync, 0.5);
    state.counters["file_rename_ms"] = percentile(file.rename, 0.5);
    state.counters["folder_sync_ms"] = percentile(file.folderSync, 0.5);
    state.counters["load_avg"] = load;
    state.counters["cpus_allowed"] = korvalith::bench::allowedCpus();
    state.SetLabel(std::string(format) + (inMemory ? ", folder in memory (tmpfs)" : ", folder on disk") +
                   (heavy ? ", 1024x1024 RGBA8 program and " + std::to_string(kHeavyBlurs) +
                                " blurs recomputed each render (an input changed before it)"
                          : std::string(", 1024x1024 RGBA8 uniform colour")) +
                   ", CPU engine on all workers, " + std::to_string(rounds) +
                   " warm renders; TIF is written as FreeImage writes it with flags 0 (LZW with a predictor)");
}
BENCHMARK(BM_RenderToNotification)
    // format 0 BMP, 1 PNG, 2 TIF; memory 1: the folder is on tmpfs; heavy 1:
    // the heavy package, recomputed each render (the row the server's
    // overhead is judged by), 0: a uniform colour cheaper than its file
    ->ArgNames({"format", "memory", "heavy"})
    ->Args({0, 0, 0})->Args({1, 0, 0})->Args({2, 0, 0})->Args({0, 1, 0})->Args({1, 1, 0})->Args({2, 1, 0})
    ->Args({0, 0, 1})->Args({2, 0, 1})->Args({0, 1, 1})->Args({2, 1, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- PNG writing against libpng alone -----------------------------------------

// Gradients in red and green, a pattern in blue and alpha between 128 and
// 191: neither uniform nor noise, and not opaque (FreeImage writes an
// opaque picture without its alpha).
std::vector<uint8_t> pngPicture(uint32_t side) {
    std::vector<uint8_t> pixels(size_t(side) * side * 4);
    for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
            uint8_t* pixel = &pixels[(size_t(y) * side + x) * 4];
            pixel[0] = uint8_t(x * 255 / (side - 1));
            pixel[1] = uint8_t(y * 255 / (side - 1));
            pixel[2] = uint8_t((x ^ y) & 0xFF);
            pixel[3] = uint8_t(128 + ((x + y) & 63));
        }
    }
    return pixels;
}

// libpng alone: the rows as they are (red first, top row first), RGBA at 8
// bits, libpng's default filters, zlib level 6, into memory.
size_t libpngWrite(const std::vector<uint8_t>& pixels, uint32_t side, std::vector<uint8_t>& out) {
    out.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    png_set_write_fn(
        png, &out,
        [](png_structp writer, png_bytep bytes, png_size_t count) {
            auto* sink = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(writer));
            sink->insert(sink->end(), bytes, bytes + count);
        },
        nullptr);
    png_set_compression_level(png, 6);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (uint32_t y = 0; y < side; ++y) png_write_row(png, &pixels[size_t(y) * side * 4]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out.size();
}

// The picture an image-writing benchmark writes, 1024x1024 RGBA8, as the
// server's texture of an output saved as `format` under `fileName` in the
// folder in memory, with FreeImage started while it lives. Without the
// folder in memory the benchmark is skipped and ready() is false.
class PictureToWrite {
public:
    static constexpr uint32_t kSide = 1024;
    PictureToWrite(benchmark::State& state, const char* format, const char* extension, const char* fileName) {
        namespace FI = Korvalith::QVR::FreeImage;
        if (server().memoryFolder.empty()) {
            state.SkipWithError("no /dev/shm");
            return;
        }
        FI::init();
        pixels = pngPicture(kSide);
        texture.pixels = pixels.data();
        texture.width = texture.height = kSide;
        texture.channelFormat = FI::getChannelFormat(KorvalithPixelFormat_RGBA8, texture.sourceDepth);
        texture.outputDepth = 8;
        texture.formatName = format;
        texture.extension = extension;
        texture.folder = server().memoryFolder.string();
        texture.fileName = fileName;
    }
    ~PictureToWrite() {
        if (ready()) Korvalith::QVR::FreeImage::deinit();
    }
    PictureToWrite(const PictureToWrite&) = delete;
    PictureToWrite& operator=(const PictureToWrite&) = delete;

    bool ready() const { return !pixels.empty(); }

    std::vector<uint8_t> pixels; // red, green, blue, alpha; the first row on top
    Korvalith::QVR::FreeImage::OutputTexture texture;
};

// Runs every step once in a first round and in `rounds` more, one after
// the other in each round: the first round's times (ms) in `first`, the
// others' in `times`, a list for each step.
template <size_t Steps>
void timeRounds(int rounds, const std::array<std::function<void()>, Steps>& steps, std::array<double, Steps>& first,
                std::array<std::vector<double>, Steps>& times) {
    for (int round = 0; round <= rounds; ++round)
        for (size_t k = 0; k < Steps; ++k) {
            const auto start = Clock::now();
            steps[k]();
            const double ms = microsecondsSince(start) / 1000.0;
            if (round == 0) first[k] = ms;
            else times[k].push_back(ms);
        }
}

// The median, fastest and slowest of `times` as <name>_ms, <name>_min_ms
// and <name>_max_ms, and the first round's as first_<name>_ms.
void timeCounters(benchmark::State& state, const std::string& name, const std::vector<double>& times, double first) {
    state.counters[name + "_ms"] = percentile(times, 0.5);
    state.counters[name + "_min_ms"] = percentile(times, 0.0);
    state.counters[name + "_max_ms"] = percentile(times, 1.0);
    state.counters["first_" + name + "_ms"] = first;
}

void BM_PngWrite(benchmark::State& state) {
    constexpr uint32_t kSide = PictureToWrite::kSide;
    const int rounds = int(state.range(0));
    const PictureToWrite picture(state, "PNG", ".png", "png_write.png");
    if (!picture.ready()) return;
    namespace FI = Korvalith::QVR::FreeImage;
    std::vector<uint8_t> encoded;
    encoded.reserve(size_t(kSide) * kSide * 4);
    size_t referenceBytes = 0;
    std::array<double, 2> first{};
    std::array<std::vector<double>, 2> times; // the server's writer, libpng
    for (auto _ : state) {
        timeRounds<2>(rounds,
                      {[&] {
                           if (!FI::renderImage(picture.texture)) state.SkipWithError("the PNG was not written");
                       },
                       [&] { referenceBytes = libpngWrite(picture.pixels, kSide, encoded); }},
                      first, times);
        state.SetIterationTime(percentile(times[0], 0.5) / 1000.0);
    }
    std::error_code ignored;
    const uintmax_t fileBytes = std::filesystem::file_size(server().memoryFolder / picture.texture.fileName, ignored);
    timeCounters(state, "write", times[0], first[0]);
    timeCounters(state, "libpng", times[1], first[1]);
    state.counters["ratio_to_libpng"] = percentile(times[0], 0.5) / percentile(times[1], 0.5);
    state.counters["file_bytes"] = double(fileBytes);
    state.counters["libpng_bytes"] = double(referenceBytes);
    state.SetLabel("1024x1024 RGBA8, zlib 6, one thread, file in memory, libpng " PNG_LIBPNG_VER_STRING);
}
BENCHMARK(BM_PngWrite)->Arg(15)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- TIF writing against FreeImage's writer and libtiff's LZW alone -------

// A growing file in memory for libtiff.
struct MemoryTiff {
    std::vector<uint8_t> bytes;
    uint64_t position = 0;

    static MemoryTiff& of(thandle_t handle) { return *static_cast<MemoryTiff*>(handle); }
    static tmsize_t read(thandle_t, void*, tmsize_t) { return 0; }
    static tmsize_t write(thandle_t handle, void* from, tmsize_t count) {
        MemoryTiff& file = of(handle);
        if (file.position + uint64_t(count) > file.bytes.size()) file.bytes.resize(file.position + uint64_t(count));
        std::memcpy(file.bytes.data() + file.position, from, size_t(count));
        file.position += uint64_t(count);
        return count;
    }
    static toff_t seek(thandle_t handle, toff_t offset, int origin) {
        MemoryTiff& file = of(handle);
        file.position = (origin == SEEK_SET ? 0 : origin == SEEK_CUR ? file.position : file.bytes.size()) + offset;
        return file.position;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t handle) { return of(handle).bytes.size(); }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
};

// libtiff alone on this thread: the rows (red first, top row first) as RGBA
// at 8 bits in strips of libtiff's default size, LZW with horizontal
// differencing, into memory whose capacity is kept from the last call.
size_t libtiffLzw(const std::vector<uint8_t>& pixels, uint32_t side, MemoryTiff& out, std::vector<uint8_t>& scratch) {
    out.bytes.clear();
    out.position = 0;
    TIFF* tiff = TIFFClientOpen("memory", "w", &out, MemoryTiff::read, MemoryTiff::write, MemoryTiff::seek,
                                MemoryTiff::close, MemoryTiff::size, MemoryTiff::map, MemoryTiff::unmap);
    if (tiff == nullptr) return 0;
    const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, side);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    const uint32_t rows = TIFFDefaultStripSize(tiff, uint32_t(-1));
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
    const size_t rowBytes = size_t(side) * 4;
    for (uint32_t strip = 0; strip * rows < side; ++strip) {
        const uint32_t count = std::min(rows, side - strip * rows);
        // The predictor may change the rows it is given.
        scratch.assign(pixels.begin() + ptrdiff_t(strip * rows * rowBytes),
                       pixels.begin() + ptrdiff_t((strip * rows + count) * rowBytes));
        TIFFWriteEncodedStrip(tiff, strip, scratch.data(), tmsize_t(scratch.size()));
    }
    TIFFClose(tiff);
    return out.bytes.size();
}

void BM_TifWrite(benchmark::State& state) {
    constexpr uint32_t kSide = PictureToWrite::kSide;
    const int rounds = int(state.range(0));
    const PictureToWrite picture(state, "TIF", ".tif", "tif_write.tif");
    if (!picture.ready()) return;
    namespace FI = Korvalith::QVR::FreeImage;
    // FreeImage's bitmap of the picture: blue, green, red, alpha, the first
    // row on top.
    const FI::Bitmap bitmap(FreeImage_AllocateT(FIT_BITMAP, int(kSide), int(kSide), 32, 0, 0, 0));
    for (uint32_t y = 0; y < kSide; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap.get(), int(kSide - 1 - y));
        for (uint32_t x = 0; x < kSide; ++x) {
            const uint8_t* pixel = &picture.pixels[(size_t(y) * kSide + x) * 4];
            line[4 * x] = pixel[2], line[4 * x + 1] = pixel[1], line[4 * x + 2] = pixel[0], line[4 * x + 3] = pixel[3];
        }
    }
    const std::string referencePath = (server().memoryFolder / "tif_freeimage.tif").string();
    MemoryTiff encoded;
    encoded.bytes.reserve(size_t(kSide) * kSide * 4);
    std::vector<uint8_t> scratch;
    size_t lzwBytes = 0;
    std::array<double, 3> first{};
    std::array<std::vector<double>, 3> times; // the server's writer, FreeImage's, libtiff's LZW alone
    for (auto _ : state) {
        timeRounds<3>(rounds,
                      {[&] {
                           if (!FI::renderImage(picture.texture)) state.SkipWithError("the TIF was not written");
                       },
                       [&] {
                           if (!FreeImage_Save(FIF_TIFF, bitmap.get(), referencePath.c_str(), 0))
                               state.SkipWithError("FreeImage failed");
                       },
                       [&] { lzwBytes = libtiffLzw(picture.pixels, kSide, encoded, scratch); }},
                      first, times);
        state.SetIterationTime(percentile(times[0], 0.5) / 1000.0);
    }
    std::error_code ignored;
    const uintmax_t fileBytes = std::filesystem::file_size(server().memoryFolder / picture.texture.fileName, ignored);
    const uintmax_t referenceBytes = std::filesystem::file_size(referencePath, ignored);
    timeCounters(state, "write", times[0], first[0]);
    timeCounters(state, "freeimage", times[1], first[1]);
    timeCounters(state, "lzw_one_thread", times[2], first[2]);
    state.counters["ratio_to_freeimage"] = percentile(times[0], 0.5) / percentile(times[1], 0.5);
    state.counters["ratio_to_lzw_one_thread"] = percentile(times[0], 0.5) / percentile(times[2], 0.5);
    state.counters["file_bytes"] = double(fileBytes);
    state.counters["same_size_as_freeimage"] = fileBytes == referenceBytes ? 1 : 0;
    state.counters["lzw_bytes"] = double(lzwBytes);
    state.counters["threads"] = FI::HelperThreads::shared().helpers() + 1;
    state.counters["load_avg"] = lastMinuteLoad();
    state.counters["cpus_allowed"] = korvalith::bench::allowedCpus();
    const std::string version = TIFFGetVersion();
    state.SetLabel("1024x1024 RGBA8, LZW with a predictor, file in memory, " + version.substr(0, version.find('\n')));
}
BENCHMARK(BM_TifWrite)->Arg(15)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- BMP writing against the file's bytes alone --------------------------------

void BM_BmpWrite(benchmark::State& state) {
    constexpr uint32_t kSide = PictureToWrite::kSide;
    const int rounds = int(state.range(0));
    const PictureToWrite picture(state, "BMP", ".bmp", "bmp_write.bmp");
    if (!picture.ready()) return;
    namespace FI = Korvalith::QVR::FreeImage;
    static_assert(kFloorFileBytes == 54 + size_t(4) * kSide * kSide);
    const std::vector<uint8_t> bytes(kFloorFileBytes, 0x5A);
    const int folderFd = ::open(server().memoryFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        state.SkipWithError("the folder in memory cannot be opened");
        return;
    }
    std::array<double, 2> first{};
    std::array<std::vector<double>, 2> times; // the server's writer, the file alone
    for (auto _ : state) {
        timeRounds<2>(rounds,
                      {[&] {
                           if (!FI::renderImage(picture.texture)) state.SkipWithError("the BMP was not written");
                           Korvalith::QVR::Files::releaseReplacedFiles();
                       },
                       [&] {
                           if (!writeFloorFile(folderFd, bytes).complete)
                               state.SkipWithError("the file was not written");
                       }},
                      first, times);
        state.SetIterationTime(percentile(times[0], 0.5) / 1000.0);
    }
    ::unlinkat(folderFd, kFloorFileName, 0);
    ::close(folderFd);
    timeCounters(state, "write", times[0], first[0]);
    timeCounters(state, "file_alone", times[1], first[1]);
    state.counters["ratio_to_file_alone"] = percentile(times[0], 0.5) / percentile(times[1], 0.5);
    state.counters["load_avg"] = lastMinuteLoad();
    state.counters["cpus_allowed"] = korvalith::bench::allowedCpus();
    state.SetLabel("1024x1024 RGBA8, one thread, file in memory");
}
BENCHMARK(BM_BmpWrite)->Arg(30)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
