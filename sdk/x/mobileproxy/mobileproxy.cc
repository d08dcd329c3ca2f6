/*
 * Builds stream dialers from configuration text through one shared provider registry, and runs an
 * HTTP proxy server on a local listener, serving on a background task until Proxy stops it. A
 * process-wide logger, guarded by a mutex, receives the server's diagnostics and shutdown
 * failures. RunProxy gives the server a cancellable base context and a shutdown hook that cancels
 * it, so every connection's context ends when shutdown starts.
 */
#include "sdk/x/mobileproxy/mobileproxy.h"

#include <charconv>
#include <mutex>

#include "sdk/base/context.h"
#include "sdk/base/format.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/configurl/config.h"
#include "sdk/base/task.h"

namespace mobileproxy {

namespace {

base::ShortMutex& LoggerMu() {
  static base::ShortMutex mu;
  return mu;
}

std::function<void(const std::string&)>& LoggerFn() {
  static std::function<void(const std::string&)> fn;
  return fn;
}

// The function is copied under the lock and called outside it, so a logger that logs or calls
// SetLogger does not deadlock, and a concurrent SetLogger cannot destroy the function while it
// runs.
void Log(const std::string& msg) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard<base::ShortMutex> lk(LoggerMu());
    fn = LoggerFn();
  }
  if (fn) fn(msg);
}

// Filled once, before the entry point runs, and only read afterwards.
const std::shared_ptr<configurl::ProviderContainer> configRegistry = configurl::NewDefaultProviders();

}  // namespace

void SetLogger(std::function<void(const std::string&)> logger) {
  std::lock_guard<base::ShortMutex> lk(LoggerMu());
  LoggerFn() = std::move(logger);
}

base::Result<std::shared_ptr<StreamDialer>> NewStreamDialerFromConfig(std::string_view transportConfig) {
  auto d = configRegistry->NewStreamDialer(base::Context::Background(), transportConfig);
  if (!d) return base::Fail(d.error());
  return std::make_shared<StreamDialer>(std::move(*d));
}

base::Result<std::unique_ptr<Proxy>> RunProxy(std::string_view localAddress, std::shared_ptr<StreamDialer> dialer) {
  auto listener = transport::TCPListener::Listen(localAddress);
  if (!listener) {
    return base::Fail(base::Errorf("could not listen on address %v: %v", localAddress, listener.error()));
  }
  if (!dialer) return base::Fail(base::New("dialer must not be nil. Please create and pass a valid StreamDialer"));
  // Taken from the listener rather than from localAddress, so a requested port 0 comes back as the
  // port the system picked.
  std::string bound = (*listener)->Addr() ? (*listener)->Addr()->String() : "";

  auto [serverCtx, cancel] = base::WithCancelCause(base::Context::Background());
  auto handler = httpproxy::NewProxyHandler(dialer);
  handler->FallbackHandler = httpproxy::NotFoundHandler();
  auto server = std::make_shared<httpproxy::Server>(handler);
  server->SetBaseContext(serverCtx);
  server->SetErrorLog([](const std::string& m) { Log(m); });
  // Shutdown runs this hook, which cancels serverCtx; every connection's context derives from it,
  // so requests and tunnels in flight see the cancellation with this cause.
  server->RegisterOnShutdown([cancel] { cancel(base::New("server stopped")); });

  auto hp = transport::SplitHostPort(bound);
  if (!hp) {
    // Releases the context made above; nothing is serving yet, so the failure needs no other
    // clean-up here.
    cancel(nullptr);
    return base::Fail(base::Errorf("could not parse proxy address '%v': %v", bound, hp.error()));
  }
  int64_t port = 0;
  // The whole port text must be digits: "8080" gives 8080, while "80x" stops parsing early, so ptr
  // falls short of the end and the call fails.
  auto [ptr, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || ptr != hp->port.data() + hp->port.size()) {
    cancel(nullptr);
    return base::Fail(base::Errorf("could not parse proxy port '%v': %v", hp->port,
                                   base::Errorf("strconv.ParseInt: parsing %q: invalid syntax", hp->port)));
  }

  // The listener moves into a shared holder that the serving task captures; Serve takes ownership
  // of it on that task.
  auto holder = std::make_shared<std::unique_ptr<transport::TCPListener>>(std::move(*listener));
  bool started = base::Go([server, holder] {
    // The error it ends with is of no use to anyone.
    (void)server->Serve(std::move(*holder));
  });
  // If the task never started, Serve never took the listener and no Proxy is returned.
  if (!started) {
    cancel(nullptr);
    return base::Fail(base::Errorf("could not listen on address %v: %v", localAddress, "cannot start serving"));
  }
  return std::make_unique<Proxy>(hp->host, port, handler, server);
}

// A Proxy dropped without Stop closes every tracked connection at once; after Stop, server_ is
// null and this does nothing.
Proxy::~Proxy() {
  if (server_) (void)server_->Close();
}

// Shutdown waits until connections end or ctx times out; on any Shutdown error, Close ends what
// remains. Resetting both pointers afterwards makes the destructor, and a second Stop, skip the
// server.
void Proxy::Stop(int timeoutSeconds) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(timeoutSeconds));
  if (server_) {
    if (base::Error err = server_->Shutdown(ctx)) {
      Log(base::Format("Failed to shutdown gracefully: %v", err));
      (void)server_->Close();
    }
  }
  cancel();
  proxyHandler_.reset();
  server_.reset();
}

}  // namespace mobileproxy
