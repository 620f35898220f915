/*
 * The console's HTTP server (see console_server.h): one poll loop over the
 * listener and the open connections; a request that has arrived whole is
 * answered at once, then the connection is closed once its answer is sent.
 * A request sent to a name that is not the console's is refused before it
 * reaches the answers (console_hosts.h).
 */
#include "console/console_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console/console_api.h"
#include "console/console_hosts.h"
#include "console/console_token.h"
#include "console/http_request.h"
#include "storage/open_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
// Bounds how long Stop waits for an idle thread and how late an overdue client is noticed, since
// both are looked at once per turn.
constexpr int POLL_MILLISECONDS = 200;
// One recv takes at most this much: a request of 6000 bytes needs at least two turns, say 4096
// bytes and then 1904.
constexpr size_t READ_BLOCK = 4096;

// One connection, first reading, then writing; whether `answer` is empty tells which. It does not
// close `fd` itself: Serve moves clients between vectors, and a moved-from Client still holds the
// same number, so a closing destructor would cut live connections.
struct Client {
  int fd = -1;
  std::string ownAddress;  // the address the connection reached, as text
  // Set once on accept and never extended, so it covers reading and sending together.
  Clock::time_point deadline;
  std::string received;
  std::string answer;  // empty until the request is whole
  size_t sent = 0;
};

// `port` goes in as asked for and comes back as bound: with 0 the system chooses one, and
// getsockname tells which. Returns -1 with `error` set on failure.
int ListenOn(const std::string& bindAddress, uint16_t& port, std::string& error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1) {
    error = "--console-bind needs an IPv4 address, not '" + bindAddress + "'";
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd >= 0) {
    // Lets a restarted server bind while connections closed by the last run still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The message is built before close(), which may overwrite errno.
    error = "cannot listen for the console on " + bindAddress + ":" + std::to_string(port) + ": " +
            std::strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The local address of connection `fd`: what the client connected to.
std::string OwnAddress(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  char text[INET_ADDRSTRLEN] = "";
  // With a listener bound to the wildcard address, this gives the address the client really
  // reached. On failure the text stays empty.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

// Once Start has launched the thread, only that thread works on this, so there is no lock. It may
// be destroyed only after the thread is joined.
struct ConsoleServer::State {
  int listener = -1;
  std::unique_ptr<ConsoleApi> api;
  // localhost, the bound address and the --console-host names; each
  // connection adds the address it reached.
  std::vector<std::string> hostNames;
  std::vector<Client> clients;

  ~State() {
    for (Client& client : clients) {
      close(client.fd);
    }
    if (listener >= 0) {
      close(listener);
    }
  }
  void Serve(const std::atomic<bool>& stopping);
  void Accept();
  // False when the client is done with (answered, gone or overdue).
  bool Read(Client& client);
  HttpResponse AnswerTo(const HttpRequest& request, const Client& client);
  bool Write(Client& client);
};

ConsoleServer::ConsoleServer() = default;

// Stop must come first: the thread uses state_, and destroying a std::thread that is still
// joinable ends the program.
ConsoleServer::~ConsoleServer() { Stop(); }

bool ConsoleServer::Start(const ServerConfig& config,
                          std::chrono::steady_clock::time_point databaseDeadline,
                          std::string& error, OpenFailure& failure) {
  // Covers the failures that come before the engine is tried, such as an unreadable token file.
  failure = OpenFailure::Unusable;
  std::string token;
  if (!LoadConsoleToken(config.consoleTokenFile, token, error)) {
    return false;
  }
  auto report = [](const std::string& line) {
    std::fprintf(stderr, "quorvel-update-server: console: %s\n", line.c_str());
  };
  // Opened before the listener, so nobody can connect to a console that has no database yet.
  std::unique_ptr<StorageEngine> engine =
      OpenStorageEngineWaiting(config.databasePath, databaseDeadline, report, error, failure);
  if (engine == nullptr) {
    return false;
  }
  auto state = std::make_unique<State>();
  uint16_t port = config.consolePort;
  state->listener = ListenOn(config.consoleBind, port, error);
  if (state->listener < 0) {
    return false;
  }
  // Prints the port really bound, and tests the token before it is moved into the ConsoleApi
  // below.
  std::printf("quorvel-update-server: console on http://%s:%u/ (%s)\n", config.consoleBind.c_str(),
              port, token.empty() ? "controls off: no token" : "controls need the token");
  std::fflush(stdout);
  state->api = std::make_unique<ConsoleApi>(std::move(engine), std::move(token));
  state->hostNames = {"localhost", config.consoleBind};
  state->hostNames.insert(state->hostNames.end(), config.consoleHosts.begin(),
                          config.consoleHosts.end());
  // state_ must be set before the thread starts, as the thread reaches the State through it.
  state_ = std::move(state);
  thread_ = std::thread([this] { state_->Serve(stopping_); });
  return true;
}

// Returns once the loop has seen the flag. A second call, or one without a Start, finds nothing to
// join.
void ConsoleServer::Stop() {
  stopping_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

void ConsoleServer::State::Serve(const std::atomic<bool>& stopping) {
  std::vector<pollfd> watched;
  while (!stopping.load()) {
    watched.clear();
    // The listener takes slot 0, so clients[i] is watched[i + 1] in the loop below.
    watched.push_back({listener, POLLIN, 0});
    for (const Client& client : clients) {
      watched.push_back({client.fd, static_cast<short>(client.answer.empty() ? POLLIN : POLLOUT), 0});
    }
    if (poll(watched.data(), watched.size(), POLL_MILLISECONDS) < 0 && errno != EINTR) {
      std::fprintf(stderr, "quorvel-update-server: the console stops: %s\n", std::strerror(errno));
      return;
    }
    Clock::time_point now = Clock::now();
    std::vector<Client> open;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      short events = watched[i + 1].revents;
      // An overdue client is dropped even if it has just become ready.
      bool keep = now < client.deadline;
      if (keep && events != 0) {
        keep = client.answer.empty() ? Read(client) : Write(client);
      }
      if (keep) {
        open.push_back(std::move(client));
      } else {
        close(client.fd);
      }
    }
    clients.swap(open);
    // Accepting comes after the sweep: a client added earlier would have no entry in `watched`,
    // and the index i + 1 would run past its end.
    if (watched[0].revents & POLLIN) {
      Accept();
    }
  }
}

void ConsoleServer::State::Accept() {
  for (;;) {
    // The listener is non-blocking, so this loop ends when no connection waits; a blocking one
    // would hold up every client here.
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return;  // none waiting, or out of descriptors: the next turn tries again
    }
    // Connections over the limit are accepted and closed at once, without an answer, so they do
    // not stay in the queue and wake poll again.
    if (clients.size() >= CONSOLE_CONNECTIONS_MAX) {
      close(fd);
      continue;
    }
    Client client;
    client.fd = fd;
    client.ownAddress = OwnAddress(fd);
    client.deadline = Clock::now() + std::chrono::seconds(CONSOLE_REQUEST_SECONDS);
    clients.push_back(std::move(client));
  }
}

bool ConsoleServer::State::Read(Client& client) {
  char block[READ_BLOCK];
  ssize_t count = recv(client.fd, block, sizeof block, MSG_DONTWAIT);
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
    return true;
  }
  // Zero means the peer closed its side before the request was whole.
  if (count <= 0) {
    return false;
  }
  client.received.append(block, static_cast<size_t>(count));
  HttpRequest request;
  int status = 400;
  // Parses everything received so far from the start again, so a request may arrive in pieces of
  // any size.
  switch (ParseHttpRequest(client.received, request, status)) {
    case ParseOutcome::Incomplete:
      return true;
    case ParseOutcome::Bad:
      client.answer = ResponseBytes(ErrorResponse(status, "the request cannot be read"));
      break;
    case ParseOutcome::Complete:
      client.answer = ResponseBytes(AnswerTo(request, client));
      break;
  }
  client.received.clear();
  // Tries to send at once; most short answers then need no further turn.
  return Write(client);
}

HttpResponse ConsoleServer::State::AnswerTo(const HttpRequest& request, const Client& client) {
  // A copy, so that one connection's address does not become a valid name for the others.
  std::vector<std::string> names = hostNames;
  names.push_back(client.ownAddress);
  // A person reads these, in the browser's window: plain text.
  constexpr char TEXT[] = "text/plain; charset=utf-8";
  switch (JudgeHost(request.host, names)) {
    case HostVerdict::Ours:
      return api->Answer(request);
    case HostVerdict::Foreign:
      return {421, TEXT, "This console answers only requests sent to localhost, its own address "
                         "or a name given with --console-host.\n"};
    case HostVerdict::Unreadable:
      break;
  }
  return {400, TEXT, "The request names no host, or one that cannot be read.\n"};
}

bool ConsoleServer::State::Write(Client& client) {
  while (client.sent < client.answer.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would by
    // default end the whole server.
    ssize_t count = send(client.fd, client.answer.data() + client.sent,
                         client.answer.size() - client.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The socket's buffer is full: `sent` keeps the place, and Serve calls again when poll reports
    // room.
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
      return true;
    }
    if (count <= 0) {
      return false;
    }
    client.sent += static_cast<size_t>(count);
  }
  return false;  // answered: one request per connection
}
