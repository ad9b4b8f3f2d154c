// The fake CONNECT proxy: blocking sockets, one thread per client connection, poll() to pump the
// tunnel both ways. Stopping shuts every socket down so all threads end.
#include "tests/support/fake_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace connector::testing {

// The acceptor thread starts one worker per client, and each worker runs Serve. They all use a
// plain pointer to this object, so it must outlive them: the destructor joins every thread before
// the members go away.
struct FakeConnectProxy::Impl {
  std::uint16_t to_port = 0;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> refuse{0};
  std::thread acceptor;

  mutable std::mutex mu;
  std::vector<ProxyRequest> requests;  // guarded by mu
  std::set<int> open_fds;              // guarded by mu
  std::vector<std::thread> workers;    // guarded by mu

  void Track(int fd) {
    std::lock_guard lock(mu);
    open_fds.insert(fd);
  }
  void Close(int fd) {
    {
      std::lock_guard lock(mu);
      // Forgotten before it is closed: the system may reuse the number at once, and the destructor
      // would then shut down an unrelated socket.
      open_fds.erase(fd);
    }
    ::close(fd);
  }

  static bool SendAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
      // into an error return instead of a SIGPIPE that could end the test process.
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  void Serve(int client) {
    // Read the CONNECT request's head byte by byte: nothing after it may be swallowed.
    std::string head;
    char c;
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(client, &c, 1, 0) != 1) return Close(client);
      head.push_back(c);
    }
    ProxyRequest rec;
    // For "CONNECT db.test:443 HTTP/1.1" the target starts at 8 and the next space is at 19,
    // giving "db.test:443". Any other method leaves the target empty and is answered with 405
    // below.
    if (head.rfind("CONNECT ", 0) == 0) {
      const auto sp = head.find(' ', 8);
      rec.target = head.substr(8, sp - 8);
    }
    // pos rests on the line break before each header, so a line starts at pos + 2. The loop ends
    // when the final break has nothing behind it.
    for (std::size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
      const auto end = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, end - pos - 2);
      const auto colon = line.find(':');
      // The comparison ignores case but covers only the characters before the colon, so "Proxy:"
      // would match as a prefix; the length check rules that out.
      if (colon != std::string::npos && strncasecmp(line.c_str(), "Proxy-Authorization", colon) == 0 &&
          colon == std::strlen("Proxy-Authorization")) {
        rec.authorization = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      pos = end;
    }
    {
      // Recorded before any verdict, so refused requests are listed too.
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    if (rec.target.empty()) {
      SendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return Close(client);
    }
    if (int status = refuse.load(); status != 0) {
      SendAll(client, "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n");
      return Close(client);
    }
    // The tunnel leads to to_port on loopback whatever target was named, so a client can ask for a
    // host that does not exist.
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    Track(upstream);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(to_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      Close(upstream);
      return Close(client);
    }
    SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[65536];
    while (!stopping.load()) {
      // The timeout lets an idle tunnel notice stopping within about 100 ms.
      if (::poll(fds, 2, 100) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // Hang-ups and errors also set revents; the recv below then fails or returns 0 and ends
        // the tunnel.
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // With two entries, 1 - i is the opposite side. When either side ends, both sockets are
        // closed.
        if (n <= 0 || !SendAll(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)))) done = true;
      }
      if (done) break;
    }
    Close(upstream);
    Close(client);
  }
};

FakeConnectProxy::FakeConnectProxy(std::uint16_t to_port) : impl_(std::make_unique<Impl>()) {
  impl_->to_port = to_port;
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system for a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0)
    throw std::runtime_error("fake proxy: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping.load()) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(impl->listen_fd, nullptr, nullptr);
      if (client < 0) continue;
      // Tracked before the worker exists, so the destructor can wake it from its very first recv.
      impl->Track(client);
      std::lock_guard lock(impl->mu);
      impl->workers.emplace_back([impl, client] { impl->Serve(client); });
    }
  });
}

FakeConnectProxy::~FakeConnectProxy() {
  impl_->stopping.store(true);
  // Joined first, so no worker can be added after the list is taken below.
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Shutdown wakes blocked workers but leaves the descriptors open, as each worker closes its
    // own.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  // Joined without the lock, because workers need mu in Close and would otherwise deadlock.
  for (auto& t : workers) t.join();
}

std::uint16_t FakeConnectProxy::Port() const { return impl_->port; }
std::string FakeConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
// Read once per connection, so tunnels already open carry on; 0 accepts again.
void FakeConnectProxy::Refuse(int status) { impl_->refuse.store(status); }

std::vector<ProxyRequest> FakeConnectProxy::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace connector::testing
