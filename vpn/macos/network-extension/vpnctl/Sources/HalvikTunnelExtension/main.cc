// halvik-tunnel-extension: the Linux packet-tunnel extension. The platform
// layer starts it when a tunnel starts and hands it exactly four things: the
// listening control socket (--listen-fd), the state directory
// (--state-dir-fd, in which --socket-name and --pid-name are its files), a
// pipe on which it reports whether the tunnel came up (--ready-fd: "ok", or
// "error: " and why) and, on standard input, the configuration as JSON
// ({"identifier", "providerConfiguration", "options"}).
//
// It brings up a TUN device with default routes through it and carries the
// traffic that enters it through the transport pipeline named by the
// configuration's "transport" text (engine.h tells how). With --stand-in it
// carries nothing and only keeps a status, for machines without TUN
// devices. Either way it answers provider messages and ends on a stop
// request, on SIGTERM/SIGINT/SIGHUP, or when its socket or state directory
// is removed (then nobody could reach it any more); the device, and every
// route it added, go with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "netconf.h"
#include "packet.h"
#include "sdk/base/context.h"
#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/shadowsocks.h"
#include "tunnel_ipc.h"

namespace {

using Json = nlohmann::json;
using halvik::tunnelipc::Bytes;
using halvik::tunnelipc::UniqueFd;
namespace tunnel = halvik::tunnel;

constexpr int kClientTimeoutMs = 5000;

// The device's own addresses. The benchmarking range and a unique local
// prefix are not used by networks a machine joins; the second address of
// each subnet is the stand-in peer of rewritten connections.
constexpr const char* kDeviceAddress4 = "198.19.255.1";
constexpr const char* kDevicePeer4 = "198.19.255.2";
constexpr const char* kDevicePrefix4 = "/30";
constexpr const char* kDeviceAddress6 = "fd68:616c:7669:6b00::1";
constexpr const char* kDevicePeer6 = "fd68:616c:7669:6b00::2";
constexpr const char* kDevicePrefix6 = "/126";
// Packets never leave the machine as they are, so the device takes the
// largest segments the kernel makes: fewer packets to rewrite per byte.
constexpr int kDeviceMtu = 65000;
constexpr auto kResolveTimeout = std::chrono::seconds(10);
constexpr auto kProbeTimeout = std::chrono::seconds(5);

enum class Status : std::int64_t { disconnected = 1, connecting = 2, connected = 3, disconnecting = 5 };

// A server the transport dials, as found in the configuration.
struct Server {
  std::string host;
  std::string port;  // may be empty
  std::vector<tunnel::Ip> addresses;
  std::string state = "not checked";
};

struct Network {
  tunnel::Device device;
  bool ipv6 = false;
  std::vector<tunnel::RouteRecord> hostRoutes;  // deleted on the way out
  std::vector<std::string> deviceRoutes;        // go with the device
  tunnel::Guardian guardian;
  std::unique_ptr<tunnel::Engine> engine;
  bool packetSide = false;
  base::ShortMutex serversMutex;
  std::vector<Server> servers;
};

struct Tunnel {
  int directory = -1;
  int ready = -1;
  bool standIn = false;
  std::string socketName;
  std::string pidName;
  Json handover;
  std::string identifier;
  std::string tunnelId;
  std::string transportScheme;
  Status status = Status::connecting;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::uint64_t messagesAnswered = 0;
  std::unique_ptr<Network> network;
};

// Only the scheme of the access key is ever shown; the key is a secret.
std::string schemeOf(const std::string& transport) {
  const auto end = transport.find("://");
  if (end == std::string::npos || end == 0) return "unrecognised";
  for (char c : transport.substr(0, end)) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return "unrecognised";
  }
  return transport.substr(0, end);
}

std::string statusName(Status status) {
  switch (status) {
    case Status::disconnected:
      return "disconnected";
    case Status::connecting:
      return "connecting";
    case Status::connected:
      return "connected";
    case Status::disconnecting:
      return "disconnecting";
  }
  return "unknown";
}

std::string diagnosticsText(const Tunnel& tunnel) {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tunnel.started).count();
  std::string text = std::string(tunnel.standIn ? "Halvik packet tunnel (Linux stand-in, carries no traffic)\n"
                                                : "Halvik packet tunnel (Linux)\n") +
                     "status: " + statusName(tunnel.status) +
                     "\n"
                     "configuration: " +
                     tunnel.identifier +
                     "\n"
                     "tunnel id: " +
                     tunnel.tunnelId +
                     "\n"
                     "transport: " +
                     tunnel.transportScheme +
                     " (access key withheld)\n"
                     "uptime seconds: " +
                     std::to_string(uptime) +
                     "\n"
                     "provider messages answered: " +
                     std::to_string(tunnel.messagesAnswered);
  if (!tunnel.network) return text + "\npackets carried: none (stand-in without a packet path)";
  Network& net = *tunnel.network;
  const tunnel::Engine& engine = *net.engine;
  text += "\ndevice: " + net.device.name + " (mtu " + std::to_string(kDeviceMtu) + ")";
  text += "\naddresses: " + std::string(kDeviceAddress4) + kDevicePrefix4;
  if (net.ipv6) text += std::string(" ") + kDeviceAddress6 + kDevicePrefix6;
  text += "\nroutes added:";
  for (const auto& route : net.deviceRoutes) text += "\n  " + route;
  for (const auto& route : net.hostRoutes) text += "\n  " + route.text;
  {
    std::lock_guard<base::ShortMutex> lock(net.serversMutex);
    text += "\nservers:";
    for (const auto& server : net.servers) {
      std::string addresses;
      for (const auto& ip : server.addresses) addresses += (addresses.empty() ? "" : ",") + ip.str();
      text += "\n  " + transport::JoinHostPort(server.host, server.port.empty() ? "-" : server.port) + " (" +
              (addresses.empty() ? "unresolved" : addresses) + "): " + server.state;
    }
  }
  text += std::string("\nudp: ") + (net.packetSide
                                        ? "through the transport's datagram side"
                                        : "DNS (port 53) as DNS over TCP only; the transport carries no datagrams");
  text += "\nicmp: dropped";
  text += "\ntcp flows open: " + std::to_string(engine.openTcp());
  text += "\nudp flows open: " + std::to_string(engine.openUdp());
  text += "\nbytes in: " + std::to_string(engine.bytesIn());
  text += "\nbytes out: " + std::to_string(engine.bytesOut());
  text += "\npackets dropped: " + std::to_string(engine.dropped());
  const std::string dialError = engine.lastDialError();
  text += "\nlast dial error: " + (dialError.empty() ? std::string("none") : dialError);
  const auto flows = engine.flows(50);
  text += "\nflows:";
  if (flows.empty()) text += " none";
  for (const auto& flow : flows) {
    text += "\n  " + flow.kind + " " + flow.from + " -> " + flow.to + " up " + std::to_string(flow.up) + " down " +
            std::to_string(flow.down);
  }
  return text;
}

std::optional<Bytes> replyTo(Tunnel& tunnel, const std::string& message) {
  if (message == "getTrafficStats") {
    const bool live = tunnel.network && tunnel.network->engine;
    const std::string text = Json{
        {"bytesIn", live ? tunnel.network->engine->bytesIn() : 0},
        {"bytesOut", live ? tunnel.network->engine->bytesOut()
                          : 0}}.dump();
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

// Takes the device and every route away again; safe to call twice.
void tearDown(Tunnel& tunnel) {
  if (!tunnel.network) return;
  Network& net = *tunnel.network;
  if (net.engine) net.engine->stop();
  // Closing the only descriptor removes the device and its routes. Flows
  // still running may write a reply to it until the process ends: the
  // number is taken over by /dev/null rather than freed for reuse.
  if (net.device.fd >= 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup3(null, net.device.fd, O_CLOEXEC) < 0) ::close(net.device.fd);
    if (null >= 0) ::close(null);
    net.device.fd = -1;
  }
  for (auto it = net.hostRoutes.rbegin(); it != net.hostRoutes.rend(); ++it) {
    auto del = it->add;
    del[2] = "del";
    (void)tunnel::runIp(del);
  }
  net.hostRoutes.clear();
  net.guardian.release();
}

void report(Tunnel& tunnel, const std::string& line) {
  if (tunnel.ready < 0) return;
  const std::string text = line + "\n";
  (void)!::write(tunnel.ready, text.data(), text.size());
  ::close(tunnel.ready);
  tunnel.ready = -1;
}

[[noreturn]] void finish(Tunnel& tunnel, bool unlinkSocket, int status) {
  tearDown(tunnel);
  if (unlinkSocket) ::unlinkat(tunnel.directory, tunnel.socketName.c_str(), 0);
  removeOwnPidFile(tunnel);
  std::_Exit(status);
}

[[noreturn]] void fail(Tunnel& tunnel, const std::string& why) {
  tearDown(tunnel);
  report(tunnel, "error: " + why);
  finish(tunnel, true, 1);
}

// Serves one request; returns false when the tunnel is to stop.
bool serve(Tunnel& tunnel, int client) {
  auto request = halvik::tunnelipc::readFrame(client, kClientTimeoutMs);
  if (!request || request->empty()) return true;
  Bytes reply;
  switch ((*request)[0]) {
    case halvik::tunnelipc::kOpStatus: {
      const auto value = static_cast<std::uint64_t>(tunnel.status);
      for (int shift = 56; shift >= 0; shift -= 8) reply.push_back(static_cast<std::uint8_t>(value >> shift));
      break;
    }
    case halvik::tunnelipc::kOpMessage: {
      const std::string message(request->begin() + 1, request->end());
      auto answer = replyTo(tunnel, message);
      reply.push_back(answer ? 1 : 0);
      if (answer) {
        ++tunnel.messagesAnswered;
        reply.insert(reply.end(), answer->begin(), answer->end());
      }
      break;
    }
    case halvik::tunnelipc::kOpStop:
      tunnel.status = Status::disconnecting;
      // Gone before the acknowledgement, so a status read right after
      // the stop already finds no tunnel, and no route or device of it.
      tearDown(tunnel);
      ::unlinkat(tunnel.directory, tunnel.socketName.c_str(), 0);
      removeOwnPidFile(tunnel);
      (void)halvik::tunnelipc::writeFrame(client, reply, kClientTimeoutMs);
      return false;
    case halvik::tunnelipc::kOpSameConfiguration: {
      // The platform asks before it reuses a running tunnel; the
      // settings themselves (the key) never leave this process.
      const Json asked = Json::parse(request->begin() + 1, request->end(), nullptr, /*allow_exceptions=*/false);
      reply.push_back(!asked.is_discarded() && asked == tunnel.handover ? 1 : 0);
      break;
    }
    default:
      return true;
  }
  (void)halvik::tunnelipc::writeFrame(client, reply, kClientTimeoutMs);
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

// The servers each part of the pipeline dials, and the schemes of its parts
// from the innermost out.
void describePipeline(const configurl::ConfigPtr& last, std::vector<Server>& servers, std::string& schemes) {
  std::vector<configurl::ConfigPtr> parts;
  for (auto part = last; part; part = part->BaseConfig) parts.insert(parts.begin(), part);
  for (const auto& part : parts) {
    schemes += (schemes.empty() ? "" : "|") + part->URL.Scheme;
    std::string hostPort;
    if (part->URL.Scheme == "ss") {
      if (auto parsed = configurl::parseShadowsocksURL(part->URL)) hostPort = parsed->serverAddress;
    } else if (!part->URL.Host.empty()) {
      hostPort = part->URL.Host;
    }
    if (hostPort.empty()) continue;
    Server server;
    if (auto split = transport::SplitHostPort(hostPort)) {
      server.host = split->host;
      server.port = split->port;
    } else {
      server.host = hostPort;
      if (server.host.size() > 2 && server.host.front() == '[' && server.host.back() == ']') {
        server.host = server.host.substr(1, server.host.size() - 2);
      }
    }
    servers.push_back(std::move(server));
  }
}

// Dialers at the bottom of the pipeline that use the server addresses
// resolved before the routes changed: a name looked up later would be
// asked of a name server behind the tunnel, through the tunnel itself.
std::shared_ptr<configurl::ProviderContainer> providersFor(const std::vector<Server>& servers) {
  auto pinned = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& server : servers) {
    if (!server.addresses.empty() && !tunnel::Ip::parse(server.host)) {
      (*pinned)[server.host] = server.addresses.front().str();
    }
  }
  auto pin = [pinned](std::string_view address) {
    auto split = transport::SplitHostPort(address);
    if (!split) return std::string(address);
    auto it = pinned->find(split->host);
    if (it == pinned->end()) return std::string(address);
    return transport::JoinHostPort(it->second, split->port);
  };
  auto container = configurl::NewProviderContainer();
  auto tcp = std::make_shared<transport::TCPDialer>();
  auto udp = std::make_shared<transport::UDPDialer>();
  container->StreamDialers.BaseInstance = std::make_shared<transport::FuncStreamDialer>(
      [tcp, pin](const base::Context& ctx, std::string_view address) { return tcp->DialStream(ctx, pin(address)); });
  container->PacketDialers.BaseInstance = std::make_shared<transport::FuncPacketDialer>(
      [udp, pin](const base::Context& ctx, std::string_view address) { return udp->DialPacket(ctx, pin(address)); });
  return configurl::RegisterDefaultProviders(container);
}

void addRoute(Tunnel& tunnel, const std::vector<std::string>& arguments, bool onDevice, const std::string& text) {
  if (auto error = tunnel::runIp(arguments)) fail(tunnel, "Cannot route traffic into the tunnel: " + *error);
  if (onDevice) {
    tunnel.network->deviceRoutes.push_back(text);
    return;
  }
  tunnel.network->hostRoutes.push_back({arguments, text});
  auto del = arguments;
  del[2] = "del";
  tunnel.network->guardian.undoLater(del);
}

// Brings the tunnel up; on any failure undoes what it did, reports why and
// ends the process.
void bringUp(Tunnel& tunnel, const std::string& transportText) {
  auto parsed = configurl::ParseConfig(transportText);
  if (!parsed) fail(tunnel, "The transport configuration is not valid: " + parsed.error().Message());
  std::vector<Server> servers;
  std::string schemes;
  describePipeline(*parsed, servers, schemes);
  tunnel.transportScheme = schemes.empty() ? "direct" : schemes;

  tunnel.network = std::make_unique<Network>();
  Network& net = *tunnel.network;
  // Before any thread starts: the guardian is forked.
  net.guardian = tunnel::Guardian::start();
  base::StartRuntime();

  for (auto& server : servers) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kResolveTimeout);
    auto ips = transport::LookupIP(ctx, server.host);
    cancel();
    if (!ips) {
      server.state = "cannot resolve: " + ips.error().Message();
      continue;
    }
    for (const auto& ip : *ips) {
      if (auto ours = tunnel::Ip::parse(ip.String())) server.addresses.push_back(*ours);
    }
  }
  auto providers = providersFor(servers);
  auto streams = providers->NewStreamDialer(base::Context::Background(), transportText);
  if (!streams) fail(tunnel, "The transport configuration is not usable: " + streams.error().Message());
  auto packets = providers->NewPacketDialer(base::Context::Background(), transportText);
  net.packetSide = packets.has_value();

  if (auto error = tunnel::openTun("hvk%d", net.device)) fail(tunnel, *error);
  const std::string& dev = net.device.name;
  if (auto error = tunnel::runIp({"link", "set", "dev", dev, "mtu", std::to_string(kDeviceMtu), "up"})) {
    fail(tunnel, "Cannot set up the TUN device: " + *error);
  }
  if (auto error = tunnel::runIp({"-4", "addr", "add", std::string(kDeviceAddress4) + kDevicePrefix4, "dev", dev})) {
    fail(tunnel, "Cannot set up the TUN device: " + *error);
  }
  net.ipv6 = tunnel::ipv6Enabled(dev) &&
             !tunnel::runIp({"-6", "addr", "add", std::string(kDeviceAddress6) + kDevicePrefix6, "dev", dev, "nodad"});

  tunnel::EngineOptions options;
  options.tunFd = net.device.fd;
  options.header = net.device.header;
  options.address4 = *tunnel::Ip::parse(kDeviceAddress4);
  options.peer4 = *tunnel::Ip::parse(kDevicePeer4);
  options.ipv6 = net.ipv6;
  options.address6 = *tunnel::Ip::parse(kDeviceAddress6);
  options.peer6 = *tunnel::Ip::parse(kDevicePeer6);
  options.streams = *streams;
  if (packets) options.packets = *packets;
  net.engine = std::make_unique<tunnel::Engine>(options);
  if (auto error = net.engine->start()) fail(tunnel, "Cannot start the tunnel: " + *error);

  // The servers keep the route they have now, before the default routes
  // below would send them into the tunnel itself.
  for (const auto& server : servers) {
    for (const auto& ip : server.addresses) {
      if (ip.v6 && !net.ipv6) continue;
      auto route = tunnel::currentRouteTo(ip);
      if (!route) continue;
      std::string text;
      for (std::size_t i = 3; i < route->size(); ++i) text += (text.empty() ? "" : " ") + (*route)[i];
      bool known = false;
      for (const auto& added : net.hostRoutes) known = known || added.add == *route;
      if (!known) addRoute(tunnel, *route, false, text + " (server)");
    }
  }
  // Two halves of the address space: more specific than any default
  // route, which stays as it is, and gone with the device.
  const std::string src4 = kDeviceAddress4;
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    addRoute(tunnel, {"-4", "route", "add", half, "dev", dev, "src", src4}, true, std::string(half) + " dev " + dev);
  }
  if (net.ipv6) {
    for (const char* half : {"::/1", "8000::/1"}) {
      addRoute(tunnel, {"-6", "route", "add", half, "dev", dev, "src", kDeviceAddress6}, true,
               std::string(half) + " dev " + dev);
    }
  }
  {
    std::lock_guard<base::ShortMutex> lock(net.serversMutex);
    net.servers = servers;
  }
  // Whether each server answers is shown in the diagnostics; the tunnel
  // comes up either way, as it would on a network that is still joining.
  for (std::size_t index = 0; index < servers.size(); ++index) {
    const Server& server = servers[index];
    if (server.addresses.empty() || server.port.empty()) continue;
    const auto port = std::atoi(server.port.c_str());
    if (port <= 0 || port > 65535) continue;
    auto ip = transport::ParseIP(server.addresses.front().str());
    if (!ip) continue;
    Network* network = &net;
    base::Go([network, index, ip = *ip, port] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProbeTimeout);
      auto conn = transport::DialTCPAddr(ctx, ip, static_cast<std::uint16_t>(port));
      cancel();
      std::string state = conn ? "reachable" : "unreachable at start: " + conn.error().Message();
      if (conn) (void)(*conn)->Close();
      std::lock_guard<base::ShortMutex> lock(network->serversMutex);
      if (index < network->servers.size()) network->servers[index].state = state;
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  Tunnel tunnel;
  int listenFd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--stand-in") {
      tunnel.standIn = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (name == "--socket-name") tunnel.socketName = argv[i + 1];
    if (name == "--pid-name") tunnel.pidName = argv[i + 1];
    if (name == "--listen-fd") listenFd = std::atoi(argv[i + 1]);
    if (name == "--state-dir-fd") tunnel.directory = std::atoi(argv[i + 1]);
    if (name == "--ready-fd") tunnel.ready = std::atoi(argv[i + 1]);
    ++i;
  }
  const auto isName = [](const std::string& name) { return !name.empty() && name.find('/') == std::string::npos; };
  if (!isName(tunnel.socketName) || !isName(tunnel.pidName) || listenFd < 0 || tunnel.directory < 0) {
    std::fprintf(stderr,
                 "usage: halvik-tunnel-extension --listen-fd N --state-dir-fd N --socket-name NAME "
                 "--pid-name NAME [--ready-fd N] [--stand-in]\n");
    return 2;
  }
  // The programs this one runs (ip) get none of these.
  for (int fd : {listenFd, tunnel.directory, tunnel.ready}) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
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
    fail(tunnel, "The VPN configuration has no transport");
  }
  const Json identifier = handover.value("identifier", Json());
  tunnel.identifier = identifier.is_string() ? identifier.get<std::string>() : "";
  const Json id = configuration.value("id", Json());
  tunnel.tunnelId = id.is_string() ? id.get<std::string>() : "";
  tunnel.transportScheme = schemeOf(transport.get<std::string>());
  if (!tunnel.standIn) bringUp(tunnel, transport.get<std::string>());
  tunnel.status = Status::connected;
  report(tunnel, "ok");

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
