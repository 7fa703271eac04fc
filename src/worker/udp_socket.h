// A non-blocking IPv4 UDP socket on the loopback interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace voice {

struct Endpoint {
  std::uint32_t address = 0;  // host byte order; 0x7f000001 is 127.0.0.1
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

constexpr std::uint32_t LOOPBACK = 0x7f000001;

struct Datagram {
  std::string bytes;  // empty when `too_long`
  Endpoint source;
  bool too_long = false;  // longer than the receiver's limit: to be dropped, never read in part
};

class UdpSocket {
 public:
  // Binds 127.0.0.1 on a port that the system picks, without address reuse.
  // Throws std::system_error when the socket cannot be created or bound.
  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  std::uint16_t port() const { return port_; }

  // One datagram; any failure, a full send buffer included, loses it quietly.
  void send_to(const std::string& bytes, const Endpoint& destination) noexcept;

  // The next waiting datagram, or nothing when none waits or the receive
  // fails. One longer than `limit` bytes comes back empty and `too_long`.
  std::optional<Datagram> receive(std::size_t limit) noexcept;

  // Returns when a datagram is waiting, after `seconds`, or when a signal
  // interrupts the wait, whichever comes first.
  void wait_readable(double seconds) noexcept;

  void close() noexcept;

 private:
  std::intptr_t fd_ = -1;  // a descriptor, or on Windows a SOCKET
  std::uint16_t port_ = 0;
};

}  // namespace voice
