/*
 * The update server's event loop (see event_loop.h).
 */
#include "connections/event_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "connections/address_page.h"
#include "connections/admission.h"
#include "connections/client_stream.h"
#include "connections/reply.h"
#include "profile/machine_profile.h"
#include "rollout/rollout_rule.h"
#include "storage/hello_store.h"
#include "storage/open_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// As many waiting connections as the system allows (Linux caps this at
// net.core.somaxconn): after an instance dies, thousands of its updaters
// arrive here within a second, and a connection the queue has no room for
// is retried by the client's TCP only after one, three, seven seconds.
constexpr int LISTEN_BACKLOG = 65535;
constexpr int WAIT_MILLISECONDS = 200;
constexpr int EVENTS_PER_WAIT = 1024;
constexpr size_t READ_BLOCK = 16384;
// Out of descriptors: how long accepting rests before it is tried again, and
// how often the condition is reported while it lasts.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
constexpr auto ACCEPT_REPORT_INTERVAL = std::chrono::seconds(10);
// How often this instance's live counts go to the database for the console.
constexpr auto PRESENCE_INTERVAL = std::chrono::seconds(1);

enum class Kind { Link, Page };

struct Connection {
  int fd = -1;
  uint64_t serial = 0;           // tells this connection from a later one on the same fd
  Kind kind = Kind::Link;
  uint32_t peerAddress = 0;      // IPv4, network order: the per-address count's key
  std::string peer;
  ClientStream stream;           // link: the client's messages
  bool helloReceived = false;    // link: recorded and answered
  Lane lane = Lane::English;     // link, once greeted: the updater's lane
  Bytes out;                     // bytes being sent (kept alive while a release changes)
  size_t sent = 0;
  bool closeWhenSent = false;
  bool resetWhenSent = false;
  std::string request;           // page: the request head so far
  bool writing = false;          // EPOLLOUT is armed
};

void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int Listen(const std::string& bindAddress, uint16_t& port, const char* what, std::string& error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1) {
    error = "--bind needs an IPv4 address, not '" + bindAddress + "'";
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, LISTEN_BACKLOG) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("cannot listen for ") + what + " on " + bindAddress + ":" +
            std::to_string(port) + ": " + std::strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// One lane's answer, built from the release state in the database.
struct LaneAnswer {
  Bytes reply;                   // null: no release in this lane, say nothing
  uint64_t key = 0;              // the rollout rule's key of the release
  uint32_t percentHundredths = 0;
  bool halted = false;
};

void Report(const std::string& line) {
  std::fprintf(stderr, "quorvel-update-server: %s\n", line.c_str());
}

// The name this instance's counts go under: the setting, else the host's
// name and the link port, which tells instances apart on one machine too.
std::string InstanceName(const ServerConfig& config, uint16_t linkPort) {
  if (!config.instanceName.empty()) {
    return config.instanceName;
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "localhost");
  }
  std::string name = std::string(host).substr(0, INSTANCE_NAME_MAX - 6);
  return name + ":" + std::to_string(linkPort);
}

class Server {
public:
  Server(const ServerConfig& config, ServerTotals& totals)
      : config_(config), totals_(totals), addressCounts_(config.perAddressLimit),
        deadlines_(std::chrono::seconds(config.helloTimeoutSeconds)) {}
  ~Server();
  // False with `error` (and `failure` Busy when the database could not be
  // had by `databaseDeadline`) when it cannot serve.
  bool Start(Clock::time_point databaseDeadline, std::string& error, OpenFailure& failure);
  void Run(const std::atomic<bool>& stopRequested);

private:
  int WaitMilliseconds(Clock::time_point now) const;
  void Accept(int listener, Kind kind);
  void PauseAccepting(int error);
  void WatchListeners(uint32_t events);
  void CloseOverdue(Clock::time_point now);
  void PublishPresence(Clock::time_point now);
  void OnEvent(Connection& connection, uint32_t events);
  void ReadLink(Connection& connection, const uint8_t* data, size_t size);
  void OnHello(Connection& connection);
  Bytes AnswerFor(const uint8_t* profile) const;
  bool LoadReleases(std::string& error);
  void ReadPage(Connection& connection, const uint8_t* data, size_t size);
  void StartSending(Connection& connection, Bytes bytes);
  void SendPending(Connection& connection);
  void Close(Connection& connection, bool reset = false);

  const ServerConfig& config_;
  ServerTotals& totals_;
  std::unique_ptr<HelloStore> store_;          // writes on a thread of its own
  std::unique_ptr<StorageEngine> releases_;    // the loop's own connection: releases
  InstancePresence presence_;
  Clock::time_point lastPresence_{};
  AddressCounts addressCounts_;
  HelloDeadlines deadlines_;
  // --version, --push or --script fix the answer (the dev setup, tests);
  // without them it follows the release state in the database.
  bool releasesFromDatabase_ = false;
  Bytes fixedReply_;
  LaneAnswer lanes_[LANE_COUNT];
  Bytes noNewVersion_;
  int epoll_ = -1;
  int linkListener_ = -1;
  int pageListener_ = -1;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  uint64_t nextSerial_ = 0;
  bool acceptPaused_ = false;
  Clock::time_point acceptResumesAt_{};
  Clock::time_point lastAcceptReport_{};
};

Server::~Server() {
  for (auto& [fd, connection] : connections_) {
    close(fd);
  }
  for (int fd : {linkListener_, pageListener_, epoll_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  if (store_ != nullptr) {
    // The last batch gets one more try; whatever the store still refuses is
    // lost, and said so.
    store_->Stop();
    totals_.hellos = store_->written();
    totals_.hellosLost = store_->lost() + store_->waiting();
    if (store_->waiting() != 0) {
      Report("stopping with " + std::to_string(store_->waiting()) +
             " hellos the store did not take: they are lost");
    }
  }
}

bool Server::Start(Clock::time_point databaseDeadline, std::string& error,
                   OpenFailure& failure) {
  failure = OpenFailure::Unusable;
  RaiseFileLimit();
  std::vector<uint8_t> reply;
  if (!BuildReply(config_, reply, error)) {
    return false;
  }
  fixedReply_ = std::make_shared<const std::vector<uint8_t>>(std::move(reply));
  std::vector<uint8_t> notice;
  AppendVersionNotice(notice, 0, 0, 0, 0);  // never newer than what is installed
  noNewVersion_ = std::make_shared<const std::vector<uint8_t>>(std::move(notice));
  releases_ =
      OpenStorageEngineWaiting(config_.databasePath, databaseDeadline, Report, error, failure);
  if (releases_ == nullptr) {
    return false;
  }
  std::unique_ptr<StorageEngine> writer =
      OpenStorageEngineWaiting(config_.databasePath, databaseDeadline, Report, error, failure);
  if (writer == nullptr) {
    return false;
  }
  store_ = std::make_unique<HelloStore>(std::move(writer), Report);

  uint16_t linkPort = config_.linkPort;
  uint16_t pagePort = config_.addressPagePort;
  linkListener_ = Listen(config_.bindAddress, linkPort, "the link", error);
  if (linkListener_ < 0) {
    return false;
  }
  pageListener_ = Listen(config_.bindAddress, pagePort, "the address page", error);
  if (pageListener_ < 0) {
    return false;
  }
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  for (int listener : {linkListener_, pageListener_}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listener, &event);
  }
  presence_.name = InstanceName(config_, linkPort);
  presence_.startedAt = std::time(nullptr);
  std::printf("quorvel-update-server: link port %u, address page port %u, database %s, "
              "instance %s\n",
              linkPort, pagePort, releases_->Describe().c_str(), presence_.name.c_str());
  std::printf("quorvel-update-server: %s\n", DescribeAnswer(config_).c_str());
  std::fflush(stdout);
  releasesFromDatabase_ = config_.mode == AnswerMode::RecordOnly;
  return !releasesFromDatabase_ || LoadReleases(error);
}

int Server::WaitMilliseconds(Clock::time_point now) const {
  if (!acceptPaused_) {
    return WAIT_MILLISECONDS;
  }
  auto rest = std::chrono::ceil<std::chrono::milliseconds>(acceptResumesAt_ - now).count();
  return static_cast<int>(std::clamp<long long>(rest, 0, WAIT_MILLISECONDS));
}

void Server::Run(const std::atomic<bool>& stopRequested) {
  std::vector<epoll_event> events(EVENTS_PER_WAIT);
  while (!stopRequested.load()) {
    int count = epoll_wait(epoll_, events.data(), EVENTS_PER_WAIT, WaitMilliseconds(Clock::now()));
    for (int i = 0; i < count; ++i) {
      int fd = events[i].data.fd;
      if (fd == linkListener_ || fd == pageListener_) {
        Accept(fd, fd == linkListener_ ? Kind::Link : Kind::Page);
        continue;
      }
      auto found = connections_.find(fd);
      if (found != connections_.end()) {
        OnEvent(*found->second, events[i].events);
      }
    }
    Clock::time_point now = Clock::now();
    if (acceptPaused_ && now >= acceptResumesAt_) {
      acceptPaused_ = false;
      WatchListeners(EPOLLIN);
    }
    CloseOverdue(now);
    PublishPresence(now);
    std::string error;
    if (releasesFromDatabase_ && releases_->ReleasesChanged() && !LoadReleases(error)) {
      Report(error + "; answering as before");
    }
  }
}

// Builds each lane's answer once; connections still sending the previous
// answer keep it alive until they are done.
bool Server::LoadReleases(std::string& error) {
  ReleaseTable table;
  if (!releases_->LoadReleases(table, error)) {
    return false;
  }
  std::string summary;
  for (int index = 0; index < LANE_COUNT; ++index) {
    const std::optional<Release>& release = table.lanes[index];
    LaneAnswer answer;
    summary += std::string(summary.empty() ? "" : ", ") + LaneName(static_cast<Lane>(index)) + " ";
    if (release.has_value()) {
      answer.reply = std::make_shared<const std::vector<uint8_t>>(ReleaseReply(*release));
      answer.key = ReleaseKey(*release);
      answer.percentHundredths = release->percentHundredths;
      answer.halted = release->halted;
      summary += (release->kind == ReleaseKind::Push
                      ? "push of " + std::to_string(release->pushFile.size()) + " bytes"
                      : std::to_string(release->major) + "." + std::to_string(release->minor) +
                            "." + std::to_string(release->patch)) +
                 " to " + PercentText(release->percentHundredths) + " %" +
                 (release->halted ? " (halted)" : "");
    } else {
      summary += "none";
    }
    lanes_[index] = std::move(answer);
  }
  std::printf("quorvel-update-server: releases at revision %llu: %s\n",
              static_cast<unsigned long long>(table.revision), summary.c_str());
  std::fflush(stdout);
  return true;
}

Bytes Server::AnswerFor(const uint8_t* profile) const {
  if (!releasesFromDatabase_) {
    return fixedReply_;
  }
  MachineProfile machine;
  std::memcpy(&machine, profile, sizeof machine);
  const LaneAnswer& lane = lanes_[static_cast<int>(LaneOfLanguage(machine.wLanguage))];
  if (lane.reply == nullptr) {
    return nullptr;
  }
  if (lane.halted || !ChosenForRelease(profile, lane.key, lane.percentHundredths)) {
    return noNewVersion_;
  }
  return lane.reply;
}

void Server::PublishPresence(Clock::time_point now) {
  if (now - lastPresence_ < PRESENCE_INTERVAL) {
    return;
  }
  lastPresence_ = now;
  presence_.awaitingHello = 0;
  for (const auto& [fd, connection] : connections_) {
    presence_.awaitingHello += connection->kind == Kind::Link && !connection->helloReceived;
  }
  store_->Publish(presence_);
}

void Server::WatchListeners(uint32_t events) {
  for (int listener : {linkListener_, pageListener_}) {
    epoll_event event{};
    event.events = events;
    event.data.fd = listener;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, listener, &event);
  }
}

// A listener stays ready while connections wait in its backlog, so without
// the pause every wait would return at once and the loop would spin. The
// waiting connections are taken when descriptors are free again.
void Server::PauseAccepting(int error) {
  Clock::time_point now = Clock::now();
  ++totals_.acceptPauses;
  acceptPaused_ = true;
  acceptResumesAt_ = now + ACCEPT_PAUSE;
  WatchListeners(0);
  if (totals_.acceptPauses == 1 || now - lastAcceptReport_ >= ACCEPT_REPORT_INTERVAL) {
    lastAcceptReport_ = now;
    Report(std::string("cannot accept (") + std::strerror(error) + ") with " +
           std::to_string(connections_.size()) +
           " connections open; accepting again every 100 ms");
  }
}

void Server::Accept(int listener, Kind kind) {
  for (;;) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        PauseAccepting(errno);
      }
      return;  // nothing more waiting, or paused
    }
    if (!addressCounts_.Admit(address.sin_addr.s_addr)) {
      ++totals_.refused;
      close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->serial = ++nextSerial_;
    connection->kind = kind;
    connection->peerAddress = address.sin_addr.s_addr;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    connection->peer = text;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    deadlines_.Add(fd, connection->serial, Clock::now());
    connections_[fd] = std::move(connection);
    if (kind == Kind::Link) {
      ++totals_.linkConnections;
    }
  }
}

// A link connection must have said hello by its deadline; a page
// connection must be gone (it closes once its answer is sent).
void Server::CloseOverdue(Clock::time_point now) {
  HelloDeadlines::Due due{};
  while (deadlines_.TakeDue(now, due)) {
    auto found = connections_.find(due.fd);
    if (found == connections_.end() || found->second->serial != due.serial) {
      continue;  // closed already
    }
    Connection& connection = *found->second;
    if (connection.kind == Kind::Page || !connection.helloReceived) {
      ++totals_.idleClosed;
      Close(connection);
    }
  }
}

void Server::OnEvent(Connection& connection, uint32_t events) {
  if (events & EPOLLOUT) {
    SendPending(connection);
    if (connections_.count(connection.fd) == 0) {
      return;
    }
  }
  if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    return;
  }
  uint8_t block[READ_BLOCK];
  ssize_t count = recv(connection.fd, block, sizeof block, 0);
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  if (count <= 0) {
    Close(connection);
    return;
  }
  if (connection.kind == Kind::Link) {
    ReadLink(connection, block, static_cast<size_t>(count));
  } else {
    ReadPage(connection, block, static_cast<size_t>(count));
  }
}

void Server::ReadLink(Connection& connection, const uint8_t* data, size_t size) {
  size_t used = 0;
  while (used < size) {
    ClientStream::Event event;
    used += connection.stream.Feed(data + used, size - used, event);
    if (event == ClientStream::Event::Heartbeat) {
      ++totals_.heartbeats;
    } else if (event == ClientStream::Event::Violation ||
               (event == ClientStream::Event::Hello && connection.helloReceived)) {
      // An updater sends one hello per connection; a second one would let a
      // single connection fill the store.
      ++totals_.violations;
      Close(connection);
      return;
    } else if (event == ClientStream::Event::Hello) {
      OnHello(connection);
      if (connections_.count(connection.fd) == 0) {
        return;
      }
    }
  }
}

void Server::OnHello(Connection& connection) {
  connection.helloReceived = true;
  MachineProfile machine;
  std::memcpy(&machine, connection.stream.profile(), sizeof machine);
  connection.lane = LaneOfLanguage(machine.wLanguage);
  ++presence_.connected[static_cast<int>(connection.lane)];
  HelloRecord hello;
  hello.receivedAt = std::time(nullptr);
  hello.peerAddress = connection.peer;
  std::copy_n(connection.stream.profile(), hello.profile.size(), hello.profile.begin());
  store_->Record(std::move(hello));
  if (config_.mode == AnswerMode::Script) {
    connection.closeWhenSent = config_.afterScript != AfterScript::Keep;
    connection.resetWhenSent = config_.afterScript == AfterScript::Reset;
  }
  Bytes answer = AnswerFor(connection.stream.profile());
  if (answer != nullptr) {
    StartSending(connection, std::move(answer));
  }
}

void Server::ReadPage(Connection& connection, const uint8_t* data, size_t size) {
  if (connection.out != nullptr) {
    return;  // already answering; whatever else the client sends is ignored
  }
  connection.request.append(reinterpret_cast<const char*>(data), size);
  PageRequest request = ClassifyPageRequest(connection.request);
  if (request == PageRequest::Incomplete) {
    return;
  }
  ++totals_.pageRequests;
  std::string address =
      config_.publicAddressOverride.empty() ? connection.peer : config_.publicAddressOverride;
  std::string response = PageResponse(request, address);
  connection.request.clear();
  connection.closeWhenSent = true;
  StartSending(connection, std::make_shared<const std::vector<uint8_t>>(response.begin(),
                                                                        response.end()));
}

void Server::StartSending(Connection& connection, Bytes bytes) {
  connection.out = std::move(bytes);
  connection.sent = 0;
  SendPending(connection);
}

void Server::SendPending(Connection& connection) {
  if (connection.out == nullptr) {
    return;
  }
  const Bytes bytes = connection.out;  // a close below frees the connection, not the bytes
  while (connection.sent < bytes->size()) {
    ssize_t count = send(connection.fd, bytes->data() + connection.sent,
                         bytes->size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!connection.writing) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.fd = connection.fd;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
        connection.writing = true;
      }
      return;
    }
    if (count <= 0) {
      Close(connection);
      return;
    }
    connection.sent += static_cast<size_t>(count);
  }
  connection.out = nullptr;
  if (connection.writing) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = connection.fd;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
    connection.writing = false;
  }
  if (connection.closeWhenSent) {
    Close(connection, connection.resetWhenSent);
  }
}

void Server::Close(Connection& connection, bool reset) {
  int fd = connection.fd;
  if (reset) {
    // A zero linger time makes close send a reset instead of an orderly end.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  addressCounts_.Release(connection.peerAddress);
  if (connection.helloReceived) {
    --presence_.connected[static_cast<int>(connection.lane)];
  }
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  connections_.erase(fd);  // `connection` is gone from here on
}

}  // namespace

int RunServer(const ServerConfig& config, std::chrono::steady_clock::time_point databaseDeadline,
              const std::atomic<bool>& stopRequested, ServerTotals& totals) {
  Server server(config, totals);
  std::string error;
  OpenFailure failure = OpenFailure::Unusable;
  if (!server.Start(databaseDeadline, error, failure)) {
    std::fprintf(stderr, "quorvel-update-server: %s\n", error.c_str());
    return failure == OpenFailure::Busy ? EXIT_TRY_AGAIN : EXIT_SETUP_MISTAKE;
  }
  server.Run(stopRequested);
  return 0;
}
