#include "server/ws/peer_user.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__APPLE__)
#include <arpa/inet.h>
#include <libproc.h>
#include <sys/proc_info.h>

#include <vector>
#else
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "utils/fd.h"
#endif

namespace orvel::ws {
namespace {

using tcp = boost::asio::ip::tcp;
namespace ip = boost::asio::ip;

// An IPv4 peer of a listener on "::" is seen at an address of the v4-mapped form; the system
// knows the connection by the IPv4 address it stands for.
tcp::endpoint Unmapped(const tcp::endpoint& end) {
  const ip::address address = end.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {ip::make_address_v4(ip::v4_mapped, address.to_v6()), end.port()};
  }
  return end;
}

#if !defined(__APPLE__)

// An address in the kernel's socket diagnostics form: four 32-bit words in network order,
// an IPv4 address in the first.
void CopyAddress(const ip::address& address, __be32 (&into)[4]) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(into, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(into, bytes.data(), bytes.size());
  }
}

// The owner of the TCP socket whose own end is `own` and whose other end is `other`, asked of
// the kernel by those two ends (the socket diagnostics' exact look-up, which `ss` also uses):
// none when no socket has them. One message each way, however many sockets the system holds.
Result<std::optional<uid_t>> OwnerOf(const tcp::endpoint& own, const tcp::endpoint& other) {
  const auto fail = [](const char* what, int error) {
    return Fail(std::string("socket diagnostics: ") + what + ": " + std::strerror(error));
  };
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return fail("socket", errno);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = own.address().is_v4() ? AF_INET : AF_INET6;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = htons(own.port());
  query.request.id.idiag_dport = htons(other.port());
  CopyAddress(own.address(), query.request.id.idiag_src);
  CopyAddress(other.address(), query.request.id.idiag_dst);
  query.request.id.idiag_cookie[0] = query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query)) {
    return fail("send", errno);
  }
  // The kernel answers before the send returns: the one socket, or an error.
  alignas(nlmsghdr) unsigned char answer[1024];
  const ssize_t size = ::recv(netlink.get(), answer, sizeof answer, MSG_DONTWAIT);
  if (size < 0) return fail("receive", errno);
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<std::size_t>(size))) return fail("receive", EBADMSG);
  if (header->nlmsg_type == NLMSG_ERROR) {
    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    if (error == ENOENT) return std::nullopt;
    return fail("look-up", error);
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return fail("receive", EBADMSG);
  }
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
}

}  // namespace

// The kernel finds an IPv4 connection's socket by its IPv4 ends whether it is an IPv4 socket or
// an IPv6 one at v4-mapped addresses, so the peer is asked for in its unmapped form.
Status PeerIsThisUser(const tcp::endpoint& local, const tcp::endpoint& peer) {
  const auto owner = OwnerOf(Unmapped(peer), Unmapped(local));
  if (!owner) return Fail(owner.error());
  if (!*owner) return Fail("no socket on this machine has its end (it has gone, or is not local)");
  if (**owner != ::geteuid()) return Fail("its socket belongs to user " + std::to_string(**owner));
  return {};
}

#else

// An address as libproc gives it: an IPv4 one in the last word of `ina_46`, an IPv6 one in
// `ina_6`. The socket's two addresses are unions of two types alike, hence the template.
template <class Address>
ip::address AddressOf(const Address& address, bool v4) {
  if (v4) return ip::address_v4(ntohl(address.ina_46.i46a_addr4.s_addr));
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &address.ina_6, bytes.size());
  return ip::address_v6(bytes);
}

// The two ends of a TCP socket that libproc describes; its ports are in network order.
tcp::endpoint OwnEnd(const in_sockinfo& socket) {
  return {AddressOf(socket.insi_laddr, (socket.insi_vflag & INI_IPV4) != 0),
          ntohs(static_cast<std::uint16_t>(socket.insi_lport))};
}
tcp::endpoint OtherEnd(const in_sockinfo& socket) {
  return {AddressOf(socket.insi_faddr, (socket.insi_vflag & INI_IPV4) != 0),
          ntohs(static_cast<std::uint16_t>(socket.insi_fport))};
}

// Whether process `pid` holds the socket at `peer` that is connected to `local`, and still
// runs as `user`.
bool HoldsPeer(pid_t pid, uid_t user, const tcp::endpoint& local, const tcp::endpoint& peer) {
  const int room = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (room <= 0) return false;
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(room) / sizeof(proc_fdinfo));
  const int listed = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  fds.resize(listed > 0 ? static_cast<std::size_t>(listed) / sizeof(proc_fdinfo) : 0);
  for (const proc_fdinfo& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != static_cast<int>(sizeof info) ||
        info.psi.soi_kind != SOCKINFO_TCP) {
      continue;
    }
    const in_sockinfo& socket = info.psi.soi_proto.pri_tcp.tcpsi_ini;
    if (Unmapped(OwnEnd(socket)) != Unmapped(peer) || Unmapped(OtherEnd(socket)) != Unmapped(local)) continue;
    proc_bsdinfo process{};
    return proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &process, sizeof process) == static_cast<int>(sizeof process) &&
           process.pbi_uid == user;
  }
  return false;
}

}  // namespace

// The peer's process is looked for among this user's processes alone: another user's cannot be
// looked into, and a peer that is not among them is refused all the same.
Status PeerIsThisUser(const tcp::endpoint& local, const tcp::endpoint& peer) {
  const uid_t user = ::geteuid();
  const int room = proc_listpids(PROC_UID_ONLY, user, nullptr, 0);
  if (room <= 0) return Fail(std::string("cannot list this user's processes: ") + std::strerror(errno));
  // Room for processes started meanwhile.
  std::vector<pid_t> pids(static_cast<std::size_t>(room) / sizeof(pid_t) + 64);
  const int listed = proc_listpids(PROC_UID_ONLY, user, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  pids.resize(listed > 0 ? static_cast<std::size_t>(listed) / sizeof(pid_t) : 0);
  for (const pid_t pid : pids) {
    if (pid > 0 && HoldsPeer(pid, user, local, peer)) return {};
  }
  return Fail("no process of this user holds its end (it runs as another user, has gone, or is not local)");
}

#endif

}  // namespace orvel::ws
