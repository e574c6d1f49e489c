// Entry point: the command line, the process logger, the assembly of the
// service from its parts, the run loop and the graceful shutdown.
// Runs on the main thread; the stop trigger and the result queue are the
// only things other threads touch.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/access/token_file.h"
#include "internal/api/api.gen.h"
#include "internal/client/client.h"
#include "internal/errors/result.h"
#include "internal/fs/path.h"
#include "internal/fs/tree.h"
#include "internal/http/plain_error.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/http/strip_prefix.h"
#include "internal/log/logger.h"
#include "service/kept_store.h"
#include "internal/tls/acceptor.h"
#include "internal/tls/kernel_offload.h"
#include "service/object_store_setup.h"
#include "service/operations.h"
#include "service/server.h"
#include "service/settings.h"
#include "service/socket_activation.h"
#include "service/store.h"
#include "service/swaggerui.h"
#include "service/token_commands.h"
#include "service/version.h"

namespace tolvane {
namespace {

constexpr std::chrono::minutes artifactLifetime{15};
constexpr std::chrono::seconds shutdownDeadline{30};
constexpr mode_t dirMode = 0755;
constexpr const char* swaggerPath = "/swagger/";

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr, "usage: %s <version|serve>\n", program);
  std::exit(1);
}

std::string requireEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    log::Error("missing required environment variable", {log::Str("name", name)});
    std::exit(1);
  }
  return value;
}

// The operator's settings, or one ERROR record and exit 1 for the first
// value refused, before anything on disk is touched.
Settings readSettings() {
  SettingsResult read = ReadSettings();
  if (read.failure.err) {
    log::Error("invalid setting", {log::Str("name", read.failure.name), log::Err("error", read.failure.err)});
    std::exit(1);
  }
  return read.value;
}

const char* tlsSettingName(tls::Acceptor::File file) {
  switch (file) {
    case tls::Acceptor::File::Key:
      return "TOLVANE_TLS_KEY_FILE";
    case tls::Acceptor::File::ClientCA:
      return "TOLVANE_TLS_CLIENT_CA_FILE";
    case tls::Acceptor::File::Cert:
      break;
  }
  return "TOLVANE_TLS_CERT_FILE";
}

// The API listener's TLS when its files are set, read before anything on
// disk is touched: a file that cannot be used is an invalid setting. Never
// freed: connections use it until the process ends.
tls::Acceptor* loadTls(const Settings& settings) {
  if (!settings.Tls()) return nullptr;
  auto* acceptor = new tls::Acceptor(tls::KernelOffloadAvailable());
  tls::Acceptor::LoadFailure loaded =
      acceptor->Load(settings.tlsCertFile, settings.tlsKeyFile, settings.tlsClientCAFile);
  if (loaded.err) {
    log::Error("invalid setting", {log::Str("name", tlsSettingName(loaded.file)), log::Err("error", loaded.err)});
    delete acceptor;
    std::exit(1);
  }
  return acceptor;
}

// The token file's entries when one is set, or one ERROR record and exit
// 1 when it cannot be read or is refused, before anything on disk is
// touched.
std::optional<access::TokenTable> readTokenFile(const Settings& settings) {
  if (settings.tokenFile.empty()) return std::nullopt;
  Result<access::TokenTable> read = access::LoadTokenFile(settings.tokenFile);
  if (read.err) {
    log::Error("invalid setting", {log::Str("name", "TOLVANE_TOKEN_FILE"), log::Err("error", read.err)});
    std::exit(1);
  }
  return std::move(read.value);
}

// A pipe's two ends.
struct pipeEnds {
  int read = -1;
  int write = -1;
};

Result<pipeEnds> makePipe(int flags) {
  int fds[2];
  if (pipe2(fds, flags) != 0) {
    int number = errno;
    return {{}, WrapError("pipe2: " + ErrnoText(number), MakeErrno(number))};
  }
  return {{fds[0], fds[1]}, Error()};
}

// From a signal handler: one byte into the pipe whose write end is fd, so
// that a thread waiting on its read end wakes; errno as it was.
void wakeFromSignal(int fd) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  errno = saved;
}

// The stop trigger: a one-shot flag set by the first SIGINT or SIGTERM. The
// handler only writes a byte to a pipe, which is async-signal-safe and works
// whichever thread the kernel picks to run it on.
class stopTrigger {
 public:
  // Without its pipe the trigger could never be seen: installs nothing and
  // returns the error.
  Error Install() {
    Result<pipeEnds> p = makePipe(O_CLOEXEC | O_NONBLOCK);
    if (p.err) return p.err;
    readFd = p.value.read;
    writeFd = p.value.write;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return Error();
  }

  int fd() const { return readFd; }

  // Gives both signals back their default action: from here on either
  // one ends the process at once. Releasing twice is harmless.
  //
  // As process 1 of its namespace (the entry point of a container) the
  // kernel drops every signal left at its default action, so there a
  // handler ends the process instead, with the status a shell or container
  // engine reports for that signal.
  static void Release() {
    if (getpid() == 1) {
      struct sigaction sa {};
      sa.sa_handler = endAtOnce;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGINT, &sa, nullptr);
      sigaction(SIGTERM, &sa, nullptr);
      return;
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
  }

 private:
  static void onSignal(int) { wakeFromSignal(writeFd); }
  static void endAtOnce(int signo) { _exit(128 + signo); }
  static inline int writeFd = -1;
  int readFd = -1;
};

// SIGHUP: the files an operator replaces while the service runs are read
// again, by everything that joined, in the order they joined. The handler
// only writes a byte to a pipe; a thread of its own reads the files, so a
// slow file system never holds up the main thread. Only installed when
// something joined: otherwise SIGHUP keeps its default action.
class reloadTrigger {
 public:
  void Join(std::function<void()> reload) { reloaders.push_back(std::move(reload)); }

  Error Install() {
    if (reloaders.empty()) return Error();
    Result<pipeEnds> p = makePipe(O_CLOEXEC);
    if (p.err) return p.err;
    writeFd = p.value.write;
    const int readFd = p.value.read;
    try {
      std::thread([readFd, reloaders = std::move(reloaders)] {
        char byte;
        for (;;) {
          ssize_t n = read(readFd, &byte, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          for (const auto& reload : reloaders) reload();
        }
      }).detach();
    } catch (const std::system_error& e) {
      return NewError(std::string("starting the reload thread: ") + e.what());
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    return Error();
  }

 private:
  static void onSignal(int) { wakeFromSignal(writeFd); }
  static inline int writeFd = -1;
  std::vector<std::function<void()>> reloaders;
};

// Reads the TLS files again; the connections that begin after a good set
// use it, and a bad set leaves the one loaded before.
void reloadTls(tls::Acceptor& acceptor, const Settings& settings) {
  tls::Acceptor::LoadFailure loaded =
      acceptor.Load(settings.tlsCertFile, settings.tlsKeyFile, settings.tlsClientCAFile);
  if (loaded.err) {
    log::Error("tls files not reloaded", {log::Err("error", loaded.err)});
    return;
  }
  log::Info("tls files loaded");
}

// Room for exactly one value: the error the serving loop ended with. The
// server thread's single put never blocks; the pipe wakes the main thread.
class resultQueue {
 public:
  Error Open() {
    Result<pipeEnds> p = makePipe(O_CLOEXEC);
    if (p.err) return p.err;
    readFd = p.value.read;
    writeFd = p.value.write;
    return Error();
  }

  void Put(Error err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      value = std::move(err);
    }
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(writeFd, &byte, 1);
  }
  int fd() const { return readFd; }
  Error Take() {
    std::lock_guard<std::mutex> lock(mu);
    return value.value_or(Error());
  }

 private:
  std::mutex mu;
  std::optional<Error> value;
  int readFd = -1, writeFd = -1;
};

// Lets the service hold as many connections as the hard limit allows rather
// than the often much lower soft limit. A failure changes nothing and is not
// reported: the service runs as it would have.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses more than nr_open descriptors whatever the limit says.
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    unsigned long long most = 0;
    if (!(nrOpen >> most) || most == 0) return;
    target = static_cast<rlim_t>(most);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return;
  limit.rlim_cur = target;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Lets freed memory go back to the system once a wave of expiries has freed
// the entries that uploads made on their connection threads. Those small
// blocks sit in fast bins, which never merge into the free space at the top
// of a thread's arena until something consolidates them, and malloc_trim
// shrinks only the main arena's top; without fast bins they merge when
// freed, and a thread's arena shrinks once its top exceeds the trim
// threshold, fixed here at its usual 128 KiB (glibc otherwise raises it after
// a large block, such as an old bucket array, is freed).
void configureAllocator() {
  mallopt(M_MXFAST, 0);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

// Waits until one of the two descriptors is readable; returns its index.
int waitForFirst(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) return 0;
    if (fds[1].revents != 0) return 1;
  }
}

// Answers a request whose id parameter failed to bind, and leaves one record.
void rejectRequest(http::ResponseWriter& w, http::Request& r, const Error& err) {
  log::Warn("request rejected", {log::Str("method", r.method), log::Str("path", r.url.path),
                                 log::Str("query", r.url.rawQuery), log::Err("error", err)});
  http::PlainError(w, err.Text(), 400);
}

// The store over what an earlier run kept in dir, with one WARN record per
// file it discards; kept is set to the artifacts adopted. A file system
// that cannot keep the artifacts' attributes refuses the setting.
std::unique_ptr<Store> openKeptStore(const std::string& dir, StoreListener& accounts, int64_t& kept) {
  KeptStore opened = NewKeptStore(dir, artifactLifetime, accounts, [](const std::string& id, const std::string& why) {
    log::Warn("artifact discarded at start", {log::Str("id", id), log::Str("reason", why)});
  });
  if (Is(opened.err, ErrNoUserAttributes)) {
    log::Error("invalid setting", {log::Str("name", "TOLVANE_KEEP_ARTIFACTS"), log::Err("error", opened.err)});
    std::exit(1);
  }
  if (opened.err) {
    log::Error("failed to clean storage dir", {log::Str("dir", dir), log::Err("error", opened.err)});
    std::exit(1);
  }
  kept = opened.kept;
  return std::move(opened.store);
}

// Everything serve builds lives until the process ends; connection and timer
// threads may still use it while the process exits, so none of it is freed.
struct serviceObjects {
  std::unique_ptr<Store> store;
  http::Router router;
  std::unique_ptr<api::ServerInterface> artifacts;
  std::unique_ptr<api::ServeMux> mux;
  std::unique_ptr<http::Server> server;
};

void serve() {
  const std::string addr = requireEnv("TOLVANE_ADDR");
  const std::string dataDir = requireEnv("TOLVANE_DIR");
  const std::string contentDir = fs::JoinPath(dataDir, "content");
  const Settings settings = readSettings();
  static tls::Acceptor* const tlsAcceptor = loadTls(settings);
  ActivatedListeners passed = TakeActivatedListeners();
  if (passed.failure.err) {
    log::Error("invalid setting", {log::Str("name", passed.failure.name), log::Err("error", passed.failure.err)});
    std::exit(1);
  }
  std::optional<access::TokenTable> tokens = readTokenFile(settings);

  // Kept artifacts stay for the store's start to sort out.
  if (Error err = settings.keepArtifacts ? Error() : fs::RemoveAll(contentDir)) {
    log::Error("failed to clean storage dir", {log::Str("dir", contentDir), log::Err("error", err)});
    std::exit(1);
  }
  if (Error err = fs::MkdirAll(contentDir, dirMode)) {
    log::Error("failed to create storage dir", {log::Str("dir", contentDir), log::Err("error", err)});
    std::exit(1);
  }

  // Held by a static so leak checkers see it as still reachable.
  static serviceObjects* service = new serviceObjects();
  static Operations* operations = new Operations(settings, contentDir);
  reloadTrigger reload;
  if (tokens) {
    operations->UseTokens(std::move(*tokens));
    reload.Join([] { operations->ReloadTokens(); });
  }
  int64_t kept = -1;
  if (settings.objectStore()) {
    static OpenedObjectStore* objectStore =
        new OpenedObjectStore(OpenObjectStore(settings, contentDir, operations->ObjectStoreObserver()));
    operations->WatchObjectStore(*objectStore->client);
    service->store = std::move(objectStore->store);
  } else {
    service->store = settings.keepArtifacts ? openKeptStore(contentDir, operations->StoreAccounts(), kept)
                                            : NewStore(contentDir, artifactLifetime, operations->StoreAccounts());
  }
  service->artifacts = NewArtifactServer(*service->store, operations->ArtifactOptions());
  service->mux = api::NewRouterMux(service->router);
  api::BindingOptions options;
  options.BasePath = "";
  options.Router = service->mux.get();
  options.ErrorHandler = rejectRequest;
  api::HandlerWithOptions(*service->artifacts, options);
  service->router.HandleFunc("GET /openapi.yaml",
                             settings.tokenFile.empty() ? handleOpenAPISpec : handleBearerOpenAPISpec);
  service->router.HandleFunc(std::string("GET ") + swaggerPath,
                             http::StripPrefix(swaggerPath, swaggerUIHandler()));

  http::Router* router = &service->router;
  service->server = std::make_unique<http::Server>(
      addr, [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); },
      operations->RequestObserver());
  if (tlsAcceptor) {
    service->server->UseTransport(*tlsAcceptor);
    operations->UseTls(*tlsAcceptor);
    reload.Join([settings] { reloadTls(*tlsAcceptor, settings); });
  }

  if (Error err = reload.Install()) {
    log::Error("failed to start", {log::Err("error", err)});
    std::exit(1);
  }
  stopTrigger stop;
  if (Error err = stop.Install()) {
    log::Error("failed to start", {log::Err("error", err)});
    std::exit(1);
  }
  static resultQueue* results = new resultQueue();
  if (Error err = results->Open()) {
    log::Error("failed to start", {log::Err("error", err)});
    std::exit(1);
  }
  http::Server* server = service->server.get();
  if (passed.activated) {
    if (Error err = server->UseListener(std::move(passed.api))) {
      log::Error("failed to start", {log::Err("error", err)});
      std::exit(1);
    }
  }
  std::thread serverThread([server] { results->Put(server->ListenAndServe()); });
  // Its failure to listen ends the process as the API listener's does.
  operations->StartAdmin(*server, [](Error err) { results->Put(std::move(err)); }, std::move(passed.admin));

  std::vector<log::Attr> started = {log::Str("version", version), log::Str("addr", addr),
                                    log::Str("dir", contentDir), log::Str("swagger_ui", swaggerPath)};
  operations->AppendStartupAttrs(started);
  if (kept >= 0) started.push_back(log::Int("kept_artifacts", kept));
  if (passed.activated) started.push_back(log::Bool("socket_activated", true));
  log::Default().Log(log::Level::Info, "tolvane listening", started);

  if (waitForFirst(stop.fd(), results->fd()) == 1) {
    Error err = results->Take();
    if (err && !(err == http::ErrServerClosed)) {
      log::Error("server exited", {log::Err("error", err)});
      // As on the deadline path: connection threads may still be inside
      // handlers, so no static object may be destroyed under them.
      std::_Exit(1);
    }
    stopTrigger::Release();
    serverThread.join();
    return;
  }

  stopTrigger::Release();
  operations->ShutdownBegan();
  log::Info("shutting down, waiting for active connections to finish",
            {log::Str("timeout", std::to_string(shutdownDeadline.count()) + "s")});
  auto deadline = std::chrono::steady_clock::now() + shutdownDeadline;
  if (Error err = server->Shutdown(deadline)) {
    log::Error("graceful shutdown did not complete in time", {log::Err("error", err)});
    // Requests still in progress are cut off here; skip teardown so their
    // threads never meet destroyed objects.
    std::_Exit(1);
  }
  log::Info("shutdown complete");
  stopTrigger::Release();
  // The serving loop ends right after a completed shutdown; let it finish
  // before the process's static objects go away.
  serverThread.join();
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  // A write to a pipe whose reader is gone (standard error of a restarted
  // log shipper, standard output of a closed pager) fails with EPIPE instead
  // of ending the process: failed log writes are ignored.
  signal(SIGPIPE, SIG_IGN);
  tolvane::raiseDescriptorLimit();
  tolvane::configureAllocator();
  // Never freed: threads may still log while the process exits.
  tolvane::log::SetDefault(new tolvane::log::Logger());

  const char* program = argc > 0 ? argv[0] : "tolvane";
  if (argc < 2) tolvane::usage(program);
  if (std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", tolvane::version);
    return 0;
  }
  if (std::strcmp(argv[1], "serve") == 0) {
    tolvane::serve();
    return 0;
  }
  if (tolvane::client::IsClientCommand(argv[1])) {
    return tolvane::client::RunClientCommand(argv[1], program, std::vector<std::string>(argv + 2, argv + argc));
  }
  if (std::strcmp(argv[1], "token") == 0) return tolvane::PrintNewToken();
  if (std::strcmp(argv[1], "hash-token") == 0) return tolvane::PrintTokenHash();
  tolvane::usage(program);
}
