/*
 * Turns a host-and-port text into a listening socket and describes it. OpenListener calls
 * OpenSocket, which splits the address with SplitHostPort, resolves it with getaddrinfo and tries
 * the results in turn until one can be bound and listened on. OpenListener then asks the socket
 * for its actual address, so the port and label are right even when the kernel chose the port.
 */
#include "src/http/server/listener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace scopegate::http {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" the way Go's net.SplitHostPort does.
Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Failure{"address " + std::string(address) + ": " + std::string(why)};
  };
  // The last colon separates the port: "[::1]:80" splits at index 5 into "[::1]" and "80". An
  // unbracketed "::1:80" leaves "::1", whose colons make it fail below.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    // The host has at least two characters here, since a lone "[" fails the test above, so size()
    // - 2 cannot wrap.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string SystemReason(int err) { return std::strerror(err); }

// Opens, binds and listens; gives the socket or the listener's message.
Result<int> OpenSocket(std::string_view address) {
  // Built before the default is put in, so the prefix shows the address as the caller gave it.
  std::string label = "listen tcp " + std::string(address) + ": ";
  if (address.empty()) address = ":80";
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Failure{label + hp.error()};

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE makes a null host resolve to the wildcard address; AI_NUMERICSERV refuses service
  // names such as "http".
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  // An empty host means every local address: prefer a dual-stack IPv6 socket.
  hints.ai_family = host == nullptr ? AF_INET6 : AF_UNSPEC;
  int rc = ::getaddrinfo(host, hp->port.empty() ? "0" : hp->port.c_str(), &hints, &found);
  if (rc != 0 && host == nullptr) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &found);
  }
  if (rc != 0) {
    // EAI_NONAME can stand for an unknown host or a non-numeric port; with an empty host only the
    // port can be at fault.
    std::string why = rc == EAI_SERVICE || rc == EAI_NONAME
                          ? (hp->host.empty() || rc == EAI_SERVICE ? "unknown port"
                                                                   : "no such host")
                          : ::gai_strerror(rc);
    return Failure{label + "address " + std::string(address) + ": " + why};
  }
  std::string last_error = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = "socket: " + SystemReason(errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Must be set before bind. Turning V6ONLY off lets the wildcard IPv6 socket take IPv4 clients
    // too, whatever the system default.
    if (ai->ai_family == AF_INET6 && host == nullptr) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // errno is read before close, which could overwrite it.
      last_error = "bind: " + SystemReason(errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last_error = "listen: " + SystemReason(errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return Failure{label + last_error};
}

}  // namespace

Result<Listener> OpenListener(std::string_view address) {
  auto fd = OpenSocket(address);
  if (!fd.ok()) return fd.failure();
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len);
  // Empty initial texts matter if getnameinfo fails: atoi then gives port 0.
  char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
  ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
  Listener l;
  l.fd = *fd;
  l.port = static_cast<unsigned short>(std::atoi(serv));
  l.label = bound.ss_family == AF_INET6 ? "tcp [" + std::string(host) + "]:" + serv
                                        : "tcp " + std::string(host) + ":" + serv;
  return l;
}

}  // namespace scopegate::http
