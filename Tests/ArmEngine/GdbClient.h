// The debugger's end of the GDB remote protocol, for tests that speak it to a stub directly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "Base/Util.h"

namespace vb::test {

// The debugger's end: packets with their checksums, acknowledged as they come.
class Client {
public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int one = 1; // as debuggers do: each small packet at once
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(fd_); }
  void Raw(const std::string& bytes) { (void)!send(fd_, bytes.data(), bytes.size(), 0); }
  void Send(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload)
      sum += c;
    Raw("$" + payload + Str("#%02x", sum & 0xFF));
  }
  // The next reply's payload, after its acknowledgement; "<timeout>" when none comes.
  std::string Reply() {
    for (;;) {
      const size_t start = in_.find('$'), hash = in_.find('#', start);
      if (start != std::string::npos && hash != std::string::npos && hash + 2 < in_.size()) {
        std::string payload = in_.substr(start + 1, hash - start - 1);
        acks += in_.substr(0, start);
        in_.erase(0, hash + 3);
        Raw("+");
        return payload;
      }
      if (!Fill())
        return "<timeout>";
    }
  }
  // What came since the last look besides packets: acknowledgements ("+") and requests to
  // resend ("-"), waiting for one when there is none yet.
  std::string Acks() {
    if (acks.empty() && in_.empty())
      Fill();
    const size_t start = in_.find('$');
    std::string a = acks + in_.substr(0, start);
    in_.erase(0, start == std::string::npos ? in_.size() : start);
    acks.clear();
    return a;
  }
  std::string Ask(const std::string& payload) {
    Send(payload);
    return Reply();
  }
  bool connected = false;
  std::string acks;

private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0)
      return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0)
      return false;
    in_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string in_;
};

inline std::string HexWord(uint32_t v) {
  return Str("%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
}
// Text as the protocol carries it in hexadecimal.
inline std::string HexText(const std::string& text) {
  std::string hex;
  for (unsigned char c : text)
    hex += Str("%02x", c);
  return hex;
}

} // namespace vb::test
