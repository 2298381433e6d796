#include "server/ws/peer_user.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <arpa/inet.h>
#include <libproc.h>
#include <sys/proc_info.h>
#else
#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#endif

namespace orvel::ws {
namespace {

using tcp = boost::asio::ip::tcp;
namespace ip = boost::asio::ip;

// An IPv4 peer of a listener on "::" is seen at an address of the v4-mapped form; as the IPv4
// address it stands for, it compares with what the system lists for an IPv4 socket.
tcp::endpoint Unmapped(const tcp::endpoint& end) {
  const ip::address address = end.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {ip::make_address_v4(ip::v4_mapped, address.to_v6()), end.port()};
  }
  return end;
}

#if !defined(__APPLE__)

// One end of a socket as /proc/net/tcp and tcp6 write it: the address's bytes in groups of
// four, each group printed as a number in this machine's byte order ("%08X"), then the port.
std::string ProcNetEnd(const tcp::endpoint& end) {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 16;
  if (end.address().is_v4()) {
    const auto v4 = end.address().to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
    size = v4.size();
  } else {
    bytes = end.address().to_v6().to_bytes();
  }
  std::string text;
  char hex[9];
  for (std::size_t at = 0; at < size; at += 4) {
    std::uint32_t group;
    std::memcpy(&group, bytes.data() + at, sizeof group);
    std::snprintf(hex, sizeof hex, "%08X", group);
    text += hex;
  }
  std::snprintf(hex, sizeof hex, ":%04X", end.port());
  return text + hex;
}

// A line of the table split at its blanks, as far as the owner:
// "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...".
constexpr std::size_t kOwnerField = 7;
std::array<std::string_view, kOwnerField + 1> Fields(std::string_view line) {
  std::array<std::string_view, kOwnerField + 1> fields{};
  std::size_t at = 0;
  for (auto& field : fields) {
    at = line.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t\n", at), line.size());
    field = line.substr(at, end - at);
    at = end;
  }
  return fields;
}

// The owner of the socket listed in `table` with `own` as its end and `other` as its peer's.
// The table is read once, as far as that socket's line; none when no line has it.
Result<std::optional<uid_t>> OwnerIn(const char* table, const std::string& own, const std::string& other) {
  const auto close = [](std::FILE* file) { std::fclose(file); };
  std::unique_ptr<std::FILE, decltype(close)> file(std::fopen(table, "re"), close);
  if (!file) return Fail(std::string("cannot read ") + table + ": " + std::strerror(errno));
  char line[512];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    const auto fields = Fields(line);
    if (fields[1] != own || fields[2] != other) continue;
    uid_t owner = 0;
    const std::string_view text = fields[kOwnerField];
    if (std::from_chars(text.data(), text.data() + text.size(), owner).ec != std::errc()) break;
    return owner;
  }
  return std::nullopt;
}

}  // namespace

Status PeerIsThisUser(const tcp::endpoint& local, const tcp::endpoint& peer) {
  // The peer's socket is listed as an IPv4 one in tcp, or as an IPv6 one in tcp6; a peer seen
  // at a v4-mapped address may be either.
  struct Table {
    const char* path;
    tcp::endpoint local, peer;
  };
  const tcp::endpoint local4 = Unmapped(local), peer4 = Unmapped(peer);
  std::vector<Table> tables{{local4.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6", local4, peer4}};
  if (local4 != local) tables.push_back({"/proc/net/tcp6", local, peer});
  for (const Table& table : tables) {
    const auto owner = OwnerIn(table.path, ProcNetEnd(table.peer), ProcNetEnd(table.local));
    if (!owner) return Fail(owner.error());
    if (!*owner) continue;
    if (**owner != ::geteuid()) return Fail("its socket belongs to user " + std::to_string(**owner));
    return {};
  }
  return Fail("no socket on this machine has its end (it has gone, or is not local)");
}

#else

// One end of a TCP socket that libproc describes.
tcp::endpoint EndOf(const in_sockinfo& socket, bool own) {
  const auto& address = own ? socket.insi_laddr : socket.insi_faddr;
  const auto port = ntohs(static_cast<std::uint16_t>(own ? socket.insi_lport : socket.insi_fport));
  if ((socket.insi_vflag & INI_IPV4) != 0) {
    return {ip::address_v4(ntohl(address.ina_46.i46a_addr4.s_addr)), port};
  }
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &address.ina_6, bytes.size());
  return {ip::address_v6(bytes), port};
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
    if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info ||
        info.psi.soi_kind != SOCKINFO_TCP) {
      continue;
    }
    const in_sockinfo& socket = info.psi.soi_proto.pri_tcp.tcpsi_ini;
    if (Unmapped(EndOf(socket, true)) != Unmapped(peer) || Unmapped(EndOf(socket, false)) != Unmapped(local)) continue;
    proc_bsdinfo process{};
    return proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &process, sizeof process) == sizeof process &&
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
