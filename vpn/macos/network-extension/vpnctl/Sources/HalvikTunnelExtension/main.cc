// halvik-tunnel-extension: the Linux stand-in for the packet-tunnel system
// extension. The platform layer starts it when a tunnel starts and hands it
// exactly three things: the listening control socket (--listen-fd), the
// state directory (--state-dir-fd, in which --socket-name and --pid-name are
// its files) and, on standard input, the configuration as JSON
// ({"identifier", "providerConfiguration", "options"}). It keeps the
// tunnel's status, answers provider messages and ends on a stop request, on
// SIGTERM/SIGINT/SIGHUP, or when its socket or state directory is removed
// (then nobody could reach it any more).
//
// It carries no packets, so its traffic counters stay at zero.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tunnel_ipc.h"

namespace {

using Json = nlohmann::json;
using halvik::tunnelipc::Bytes;
using halvik::tunnelipc::UniqueFd;

constexpr int clientTimeoutMs = 5000;

enum class Status : std::int64_t { disconnected = 1, connecting = 2, connected = 3, disconnecting = 5 };

struct Tunnel {
    int directory = -1;
    std::string socketName;
    std::string pidName;
    Json handover;
    std::string identifier;
    std::string tunnelId;
    std::string transportScheme;
    Status status = Status::connecting;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::uint64_t messagesAnswered = 0;
};

// Only the scheme of the access key is ever shown; the key is a secret.
std::string schemeOf(const std::string& transport) {
    const auto end = transport.find("://");
    if (end == std::string::npos || end == 0) return "unrecognised";
    for (char c : transport.substr(0, end)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        if (!ok) return "unrecognised";
    }
    return transport.substr(0, end);
}

std::string statusName(Status status) {
    switch (status) {
        case Status::disconnected: return "disconnected";
        case Status::connecting: return "connecting";
        case Status::connected: return "connected";
        case Status::disconnecting: return "disconnecting";
    }
    return "unknown";
}

std::string diagnosticsText(const Tunnel& tunnel) {
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tunnel.started).count();
    return "Halvik packet tunnel (Linux stand-in)\n"
           "status: " + statusName(tunnel.status) + "\n"
           "configuration: " + tunnel.identifier + "\n"
           "tunnel id: " + tunnel.tunnelId + "\n"
           "transport: " + tunnel.transportScheme + " (access key withheld)\n"
           "uptime seconds: " + std::to_string(uptime) + "\n"
           "provider messages answered: " + std::to_string(tunnel.messagesAnswered) + "\n"
           "packets carried: none (stand-in without a packet path)";
}

std::optional<Bytes> replyTo(Tunnel& tunnel, const std::string& message) {
    if (message == "getTrafficStats") {
        const std::string text = Json{{"bytesIn", 0}, {"bytesOut", 0}}.dump();
        return Bytes(text.begin(), text.end());
    }
    if (message == "getTunnelDiagnostics") {
        const std::string text = diagnosticsText(tunnel);
        return Bytes(text.begin(), text.end());
    }
    return std::nullopt;  // unknown messages get no reply
}

void removeOwnPidFile(const Tunnel& tunnel) {
    UniqueFd fd(::openat(tunnel.directory, tunnel.pidName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return;
    char text[32] = {};
    const ssize_t got = ::read(fd.get(), text, sizeof(text) - 1);
    if (got <= 0) return;
    if (std::strtol(text, nullptr, 10) == static_cast<long>(::getpid())) {
        ::unlinkat(tunnel.directory, tunnel.pidName.c_str(), 0);
    }
}

[[noreturn]] void finish(const Tunnel& tunnel, bool unlinkSocket, int status) {
    if (unlinkSocket) ::unlinkat(tunnel.directory, tunnel.socketName.c_str(), 0);
    removeOwnPidFile(tunnel);
    std::_Exit(status);
}

// Serves one request; returns false when the tunnel is to stop.
bool serve(Tunnel& tunnel, int client) {
    auto request = halvik::tunnelipc::readFrame(client, clientTimeoutMs);
    if (!request || request->empty()) return true;
    Bytes reply;
    switch ((*request)[0]) {
        case halvik::tunnelipc::opStatus: {
            const auto value = static_cast<std::uint64_t>(tunnel.status);
            for (int shift = 56; shift >= 0; shift -= 8) reply.push_back(static_cast<std::uint8_t>(value >> shift));
            break;
        }
        case halvik::tunnelipc::opMessage: {
            const std::string message(request->begin() + 1, request->end());
            auto answer = replyTo(tunnel, message);
            reply.push_back(answer ? 1 : 0);
            if (answer) {
                ++tunnel.messagesAnswered;
                reply.insert(reply.end(), answer->begin(), answer->end());
            }
            break;
        }
        case halvik::tunnelipc::opStop:
            tunnel.status = Status::disconnecting;
            // Gone before the acknowledgement, so a status read right after
            // the stop already finds no tunnel.
            ::unlinkat(tunnel.directory, tunnel.socketName.c_str(), 0);
            removeOwnPidFile(tunnel);
            (void)halvik::tunnelipc::writeFrame(client, reply, clientTimeoutMs);
            return false;
        case halvik::tunnelipc::opSameConfiguration: {
            // The platform asks before it reuses a running tunnel; the
            // settings themselves (the key) never leave this process.
            const Json asked =
                Json::parse(request->begin() + 1, request->end(), nullptr, /*allow_exceptions=*/false);
            reply.push_back(!asked.is_discarded() && asked == tunnel.handover ? 1 : 0);
            break;
        }
        default:
            return true;
    }
    (void)halvik::tunnelipc::writeFrame(client, reply, clientTimeoutMs);
    return true;
}

std::string readAllInput() {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Tunnel tunnel;
    int listenFd = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--socket-name") tunnel.socketName = argv[i + 1];
        if (name == "--pid-name") tunnel.pidName = argv[i + 1];
        if (name == "--listen-fd") listenFd = std::atoi(argv[i + 1]);
        if (name == "--state-dir-fd") tunnel.directory = std::atoi(argv[i + 1]);
    }
    const auto isName = [](const std::string& name) { return !name.empty() && name.find('/') == std::string::npos; };
    if (!isName(tunnel.socketName) || !isName(tunnel.pidName) || listenFd < 0 || tunnel.directory < 0) {
        std::fprintf(stderr,
                     "usage: halvik-tunnel-extension --listen-fd N --state-dir-fd N --socket-name NAME "
                     "--pid-name NAME\n");
        return 2;
    }
    UniqueFd listener(listenFd);
    UniqueFd directory(tunnel.directory);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));

    const Json handover = Json::parse(readAllInput(), nullptr, /*allow_exceptions=*/false);
    tunnel.handover = handover;
    const Json configuration =
        handover.is_object() ? handover.value("providerConfiguration", Json::object()) : Json::object();
    const Json transport = configuration.is_object() ? configuration.value("transport", Json()) : Json();
    if (!transport.is_string() || transport.get<std::string>().empty()) {
        // Without a transport there is no tunnel to bring up.
        finish(tunnel, true, 1);
    }
    const Json identifier = handover.value("identifier", Json());
    tunnel.identifier = identifier.is_string() ? identifier.get<std::string>() : "";
    const Json id = configuration.value("id", Json());
    tunnel.tunnelId = id.is_string() ? id.get<std::string>() : "";
    tunnel.transportScheme = schemeOf(transport.get<std::string>());
    tunnel.status = Status::connected;

    UniqueFd watcher(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watcher.valid()) {
        const std::string directoryPath = "/proc/self/fd/" + std::to_string(tunnel.directory);
        ::inotify_add_watch(watcher.get(), directoryPath.c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF);
    }

    for (;;) {
        pollfd fds[3] = {{listener.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}, {watcher.get(), POLLIN, 0}};
        if (::poll(fds, watcher.valid() ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            finish(tunnel, true, 1);
        }
        if (fds[1].revents & POLLIN) finish(tunnel, true, 0);
        if (watcher.valid() && (fds[2].revents & POLLIN)) {
            alignas(inotify_event) char buffer[4096];
            const ssize_t got = ::read(watcher.get(), buffer, sizeof(buffer));
            for (ssize_t offset = 0; got > 0 && offset < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) finish(tunnel, false, 0);
                if (event->len > 0 && tunnel.socketName == event->name) finish(tunnel, false, 0);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (fds[0].revents & POLLIN) {
            UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.valid() && !serve(tunnel, client.get())) finish(tunnel, false, 0);
        }
    }
}
