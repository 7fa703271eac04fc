/*
 * Wraps one IPv4 datagram socket bound to loopback. The constructor reports failure by throwing
 * and stores the descriptor last; from then on the members report it by an empty result or not at
 * all. After close the descriptor is -1, which turns sending, receiving and waiting into no-ops.
 */
#include "worker/udp_socket.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace voice {
namespace {

sockaddr_in to_sockaddr(const Endpoint& endpoint) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(endpoint.address);
  addr.sin_port = htons(endpoint.port);
  return addr;
}

// The destructor does not run when the constructor throws, so the descriptor is closed here; errno
// is saved first because close may overwrite it.
[[noreturn]] void fail(int fd, const char* what) {
  int error = errno;
  if (fd >= 0) ::close(fd);
  throw std::system_error(error, std::generic_category(), what);
}

int descriptor(std::intptr_t fd) { return static_cast<int>(fd); }

}  // namespace

UdpSocket::UdpSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) fail(-1, "cannot create UDP socket");
  sockaddr_in addr = to_sockaddr({LOOPBACK, 0});
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail(fd, "cannot bind UDP socket to 127.0.0.1");
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail(fd, "cannot make UDP socket non-blocking");
  // Programs that the worker starts (the model proof) get no share of its port.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Port 0 left the choice to the system; getsockname reads back which port it took.
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) fail(fd, "cannot read UDP socket address");
  port_ = ntohs(addr.sin_port);
  fd_ = fd;
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::send_to(const std::string& bytes, const Endpoint& destination) noexcept {
  if (fd_ < 0) return;
  sockaddr_in addr = to_sockaddr(destination);
  int flags = 0;
#ifdef MSG_NOSIGNAL
  flags |= MSG_NOSIGNAL;
#endif
  (void)::sendto(descriptor(fd_), bytes.data(), bytes.size(), flags, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

std::optional<Datagram> UdpSocket::receive(std::size_t limit) noexcept {
  if (fd_ < 0) return std::nullopt;
  try {
    // One byte more than the limit tells a datagram of exactly `limit` bytes
    // from a longer one that the system cut.
    Datagram datagram;
    datagram.bytes.resize(limit + 1);
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    ssize_t n = ::recvfrom(descriptor(fd_), datagram.bytes.data(), limit + 1, 0, reinterpret_cast<sockaddr*>(&addr), &length);
    if (n < 0) return std::nullopt;
    // With a limit of 4, a 9-byte datagram gives n = 5 and is too long, while one of 4 bytes is
    // kept. An empty datagram gives n = 0, which is a result and not a failure.
    datagram.too_long = static_cast<std::size_t>(n) > limit;
    datagram.bytes.resize(datagram.too_long ? 0 : static_cast<std::size_t>(n));
    datagram.source = {addr.sin_family == AF_INET ? ntohl(addr.sin_addr.s_addr) : 0, ntohs(addr.sin_port)};
    return datagram;
  } catch (...) {
    return std::nullopt;
  }
}

void UdpSocket::wait_readable(double seconds) noexcept {
  if (fd_ < 0) return;
  // The time is rounded up to whole milliseconds: 0.0004 s waits 1 ms, where truncation would give
  // 0 and make a polling loop spin.
  pollfd waiting{descriptor(fd_), POLLIN, 0};
  ::poll(&waiting, 1, static_cast<int>(std::ceil(std::max(seconds, 0.0) * 1000.0)));
}

// May be called again, as the destructor does after an explicit close; the -1 keeps a descriptor
// number since reused from being closed.
void UdpSocket::close() noexcept {
  if (fd_ >= 0) ::close(descriptor(fd_));
  fd_ = -1;
}

}  // namespace voice
