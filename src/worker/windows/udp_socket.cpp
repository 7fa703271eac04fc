#include "worker/udp_socket.h"

#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>

namespace voice {
namespace {

sockaddr_in to_sockaddr(const Endpoint& endpoint) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(endpoint.address);
  addr.sin_port = htons(endpoint.port);
  return addr;
}

SOCKET as_socket(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

[[noreturn]] void fail(SOCKET socket, const char* what) {
  const int error = WSAGetLastError();
  if (socket != INVALID_SOCKET) ::closesocket(socket);
  throw std::system_error(error, std::system_category(), what);
}

// Winsock is started once for the process and stays up until it ends.
void start_winsock() {
  static std::once_flag started;
  static int error = 0;
  std::call_once(started, [] {
    WSADATA data;
    error = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (error != 0) throw std::system_error(error, std::system_category(), "cannot start Winsock");
}

}  // namespace

UdpSocket::UdpSocket() {
  start_winsock();
  // Programs that the worker starts (the model proof) get no share of its port.
  const SOCKET socket = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) fail(socket, "cannot create UDP socket");
  // Without this, a datagram that found no listener makes a later receive
  // fail with WSAECONNRESET instead of reading what waits.
  BOOL report_unreachable = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(socket, SIO_UDP_CONNRESET, &report_unreachable, sizeof report_unreachable, nullptr, 0, &returned,
             nullptr, nullptr);
  // Another program may not bind the same port over ours.
  BOOL exclusive = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr = to_sockaddr({LOOPBACK, 0});
  if (::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail(socket, "cannot bind UDP socket to 127.0.0.1");
  }
  u_long non_blocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) fail(socket, "cannot make UDP socket non-blocking");
  int length = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    fail(socket, "cannot read UDP socket address");
  }
  port_ = ntohs(addr.sin_port);
  fd_ = static_cast<std::intptr_t>(socket);
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::send_to(const std::string& bytes, const Endpoint& destination) noexcept {
  if (fd_ < 0) return;
  sockaddr_in addr = to_sockaddr(destination);
  (void)::sendto(as_socket(fd_), bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&addr),
                 sizeof addr);
}

std::optional<Datagram> UdpSocket::receive(std::size_t limit) noexcept {
  if (fd_ < 0) return std::nullopt;
  try {
    // One byte more than the limit tells a datagram of exactly `limit` bytes
    // from a longer one, which Winsock cuts and reports as WSAEMSGSIZE.
    Datagram datagram;
    datagram.bytes.resize(limit + 1);
    sockaddr_in addr{};
    int length = sizeof addr;
    const int n = ::recvfrom(as_socket(fd_), datagram.bytes.data(), static_cast<int>(limit + 1), 0,
                             reinterpret_cast<sockaddr*>(&addr), &length);
    if (n < 0 && WSAGetLastError() != WSAEMSGSIZE) return std::nullopt;
    datagram.too_long = n < 0 || static_cast<std::size_t>(n) > limit;
    datagram.bytes.resize(datagram.too_long ? 0 : static_cast<std::size_t>(n));
    datagram.source = {addr.sin_family == AF_INET ? ntohl(addr.sin_addr.s_addr) : 0, ntohs(addr.sin_port)};
    return datagram;
  } catch (...) {
    return std::nullopt;
  }
}

void UdpSocket::wait_readable(double seconds) noexcept {
  if (fd_ < 0) return;
  WSAPOLLFD waiting{as_socket(fd_), POLLRDNORM, 0};
  ::WSAPoll(&waiting, 1, static_cast<int>(std::ceil(std::max(seconds, 0.0) * 1000.0)));
}

void UdpSocket::close() noexcept {
  if (fd_ >= 0) ::closesocket(as_socket(fd_));
  fd_ = -1;
}

}  // namespace voice
