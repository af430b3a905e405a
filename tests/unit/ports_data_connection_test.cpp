// open_data_connection over loopback: the passive accept with its peer
// check, the active connect with its source and destination, the replies.
#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <net/if.h>
#include <netinet/ip.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>

#include "ports_test_support.h"
#include "transfer/data_connection.h"
#include "transfer/data_ports.h"

namespace wharfd::testing {
namespace {

using server::session;
using transfer::close_data_connection;
using transfer::open_data_connection;

// A TCP socket of the test playing the client's side of the data connection.
class ClientSocket {
 public:
  // The five-second limit covers accept as well as read, so a connection or a byte that does not
  // come fails the test instead of hanging it.
  explicit ClientSocket(int family = AF_INET) : fd_(socket(family, SOCK_STREAM, 0)) {
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~ClientSocket() { close_now(); }
  int fd() const { return fd_; }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    // Setting -1 makes a second call harmless. Without it, the destructor could close a descriptor
    // number that has since been given to another socket.
    fd_ = -1;
  }
  void bind_to(const std::string& host, uint16_t port = 0) {
    auto a = make_address(host, port);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // ASSERT_EQ returns from this helper only; the calling test carries on with its next line.
    ASSERT_EQ(bind(fd_, a.get(), a.length), 0) << host;
  }
  // Listens and returns the address a server should connect to.
  server::SocketAddress listen_on(const std::string& host) {
    bind_to(host);
    EXPECT_EQ(listen(fd_, 4), 0);
    server::SocketAddress a;
    // getsockname reads the length as the room available and writes back the size used, so it has
    // to be set first. The call is needed because binding to port 0 leaves the choice of port to
    // the kernel.
    a.length = sizeof a.storage;
    getsockname(fd_, a.get(), &a.length);
    return a;
  }
  void connect_to(const server::SocketAddress& a) { ASSERT_EQ(connect(fd_, a.get(), a.length), 0); }
  // Accepts one connection; the peer address it came from in `from`.
  int accept_one(server::SocketAddress& from) {
    from.length = sizeof from.storage;
    // The new descriptor belongs to the caller, who has to close it.
    return accept(fd_, from.get(), &from.length);
  }

 private:
  int fd_;
};

// Does a single read. End of stream, an error and a timeout all come back as an empty string.
std::string received(int fd) {
  char buffer[256];
  ssize_t n = read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

int int_option(int fd, int level, int name) {
  // Starts at -1 so that a failed getsockopt does not look like an option that is off.
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(fd, level, name, &value, &length);
  return value;
}

class DataConnection : public PortsFixture {
 protected:
  // PASV on 127.0.0.1, and the address the client then connects to.
  server::SocketAddress passive() {
    transfer::open_passive_listener(transfer::PassiveKind::PASV, 0);
    // Only the start is compared, because the rest of the reply holds a port that changes from run
    // to run.
    EXPECT_EQ(server_wrote().substr(0, 2), "22");
    return session.passive_addr;
  }
};

TEST_F(DataConnection, PassiveAcceptsTheClientsConnection) {
  connect_session("127.0.0.1", "127.0.0.1");
  session.transfer_type = server::transfer_type_image;
  auto target = passive();
  int listener = session.passive_socket;
  ClientSocket client;
  client.bind_to("127.0.0.1");
  // The kernel completes the connection while it waits in the listener's queue. The client can
  // therefore connect before the server accepts, and one thread is enough for both sides.
  client.connect_to(target);

  int fd = open_data_connection("pub/hello.txt", 1234, "w");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(server_wrote(), "150 Opening BINARY mode data connection for 'pub/hello.txt' (1234 bytes).\r\n");
  // After the accept, passive_socket no longer holds the listener but the data connection, and
  // that is what close_data_connection has to close.
  EXPECT_EQ(fd, session.passive_socket);
  EXPECT_NE(fd, listener);
  EXPECT_EQ(session.expected_size, 1234);
  EXPECT_EQ(session.bytes_transferred, 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TOS), IPTOS_THROUGHPUT);
  ASSERT_EQ(write(fd, "data", 4), 4);
  EXPECT_EQ(received(client.fd()), "data");

  // The listener took one connection and is gone.
  close_data_connection();
  EXPECT_EQ(session.passive_socket, -1);
  ClientSocket late;
  late.bind_to("127.0.0.3");  // another address: no connection to itself
  EXPECT_NE(connect(late.fd(), target.get(), target.length), 0);
}

TEST_F(DataConnection, PassiveRefusesAConnectionFromAnotherHost) {
  connect_session("127.0.0.1", "127.0.0.1");
  auto target = passive();
  ClientSocket thief;
  thief.bind_to("127.0.0.2");
  thief.connect_to(target);

  EXPECT_EQ(open_data_connection("secret.txt", 10, "w"), -1);
  EXPECT_EQ(server_wrote(), "425 Can't open data connection.\r\n");
  EXPECT_EQ(session.passive_socket, -1);
  EXPECT_EQ(received(thief.fd()), "");  // closed without a byte
}

TEST_F(DataConnection, PassiveOnIpv6AndMappedConnections) {
  for (const char* host : {"::1", "::ffff:127.0.0.1"}) {
    connect_session(host, host);
    auto target = passive();
    ClientSocket client(AF_INET6);
    client.connect_to(target);
    // A size of -1 means unknown, so the reply leaves out the byte count.
    int fd = open_data_connection("x", -1, "r");
    EXPECT_GE(fd, 0) << host;
    EXPECT_EQ(server_wrote(), "150 Opening ASCII mode data connection for 'x'.\r\n") << host;
    close_data_connection();
  }
}

TEST_F(DataConnection, ActiveGoesToTheControlPeerFromTheLocalAddress) {
  ClientSocket client;
  auto client_address = client.listen_on("127.0.0.1");
  // With no PORT given, the active connect goes to the peer address of the control connection.
  // Giving that address the port of the test's listener brings the connection here.
  connect_session("127.0.0.1", "127.0.0.1", ntohs(reinterpret_cast<sockaddr_in*>(client_address.get())->sin_port));

  int fd = open_data_connection("listing", -1, "w");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(server_wrote(), "150 Opening ASCII mode data connection for 'listing'.\r\n");
  EXPECT_EQ(fd, session.data_socket);
  EXPECT_TRUE(session.use_default_port);
  EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TOS), IPTOS_THROUGHPUT);
  // Keepalive is on for the passive connection but not for the active one.
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  server::SocketAddress from;
  int accepted = client.accept_one(from);
  ASSERT_GE(accepted, 0);
  std::string source = describe(from);
  // rfind with position 0 is a prefix test. The blank after the address makes sure the whole
  // address is compared.
  EXPECT_EQ(source.rfind("127.0.0.1 ", 0), 0u) << source;
  EXPECT_NE(source, "127.0.0.1 21 len 16");  // a kernel-chosen port, not the control port
  close(accepted);
  close_data_connection();
}

TEST_F(DataConnection, APortDestinationServesOneTransfer) {
  ClientSocket by_port;
  ClientSocket by_default;
  auto port_address = by_port.listen_on("127.0.0.1");
  auto default_address = by_default.listen_on("127.0.0.1");
  connect_session("127.0.0.1", "127.0.0.1", ntohs(reinterpret_cast<sockaddr_in*>(default_address.get())->sin_port));
  uint16_t p = ntohs(reinterpret_cast<sockaddr_in*>(port_address.get())->sin_port);
  // PORT takes the port as two bytes: 40001 would be sent as 156 and 65, since 156 * 256 + 65 is
  // 40001.
  transfer::port_command(true, transfer::parse_host_port(127, 0, 0, 1, p >> 8, p & 0xff));
  EXPECT_EQ(server_wrote(), "200 PORT command successful.\r\n");

  server::SocketAddress from;
  ASSERT_GE(open_data_connection("a", -1, "w"), 0);
  int first = by_port.accept_one(from);
  EXPECT_GE(first, 0);
  close_data_connection();
  // The first open put the session back to the default port, so this one must reach by_default. If
  // the PORT destination were still used, the accept below would time out.
  ASSERT_GE(open_data_connection("b", -1, "w"), 0);
  int second = by_default.accept_one(from);
  EXPECT_GE(second, 0);
  close_data_connection();
  close(first);
  close(second);
}

TEST_F(DataConnection, RefusedConnectFailsAtOnce) {
  ClientSocket gone;
  auto address = gone.listen_on("127.0.0.1");
  uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(address.get())->sin_port);
  gone.close_now();  // nothing listens there any more
  connect_session("127.0.0.1", "127.0.0.1", port);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_data_connection("x", -1, "w"), -1);
  // A refused connection is not retried. The limit of two seconds leaves no room for the waits of
  // 1 and 2 seconds used when an address is busy.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(server_wrote(), "425 Can't build data connection: Connection refused.\r\n");
  EXPECT_EQ(session.data_socket, -1);
}

TEST_F(DataConnection, EmptyDestinationAfterARefusedEprtConnectsNowhere) {
  connect_session("127.0.0.1", "127.0.0.1", 40000);
  transfer::eprt_command(true, '|', AF_INET, '|', "127.0.0.2", '|', 2000, '|');
  EXPECT_EQ(server_wrote(), "500 Illegal EPRT Command\r\n");
  EXPECT_EQ(open_data_connection("x", -1, "w"), -1);
  EXPECT_EQ(server_wrote().rfind("425 Can't build data connection: ", 0), 0u);
  EXPECT_EQ(session.data_socket, -1);
}

TEST_F(DataConnection, UnusableLocalAddressNamesItInTheReply) {
  connect_session("127.0.0.1", "192.0.2.200");
  EXPECT_EQ(open_data_connection("x", -1, "w"), -1);
  EXPECT_EQ(server_wrote(), "425 Can't create data socket (192.0.2.200,0): Cannot assign requested address.\r\n");
  EXPECT_EQ(session.data_socket, -1);
  EXPECT_TRUE(session.use_default_port);
}

TEST_F(DataConnection, AnOpenConnectionIsReused) {
  connect_session("127.0.0.1", "127.0.0.1");
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  // One end of a socket pair plays a connection left open by an earlier transfer. Nothing listens
  // for the session, so getting this same descriptor back shows that no new connection was tried.
  session.data_socket = sockets[0];
  session.use_default_port = false;
  EXPECT_EQ(open_data_connection("f", 5, "w"), sockets[0]);
  EXPECT_EQ(server_wrote(), "125 Using existing data connection for 'f' (5 bytes).\r\n");
  // Reusing a connection ends the effect of an earlier PORT just as opening one does.
  EXPECT_TRUE(session.use_default_port);
  close_data_connection();
  close(sockets[1]);
}

// Brings the loopback interface of a fresh network namespace up.
bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  // Adds the flag to those just read, so the interface keeps its others.
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

// With the only ephemeral port of a private network namespace taken, the
// bind fails with EADDRINUSE; once it is freed the retries succeed after
// waits of 1 and 2 seconds.
TEST_F(DataConnection, BindRetriesWhileTheAddressIsInUse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  // The namespace is changed in a child process only, so the other tests keep their network. The
  // child reports through its exit code and leaves with _exit, which skips the cleanup and
  // reporting of the test program it was copied from.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) _exit(10);
    // The temporary stream is destroyed at the end of the statement, which writes the range out
    // before any port is chosen. With 40000 as the only port in it, a bind to port 0 can get no
    // other.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40000\n";
    ClientSocket client;
    client.bind_to("127.0.0.1", 5000);
    listen(client.fd(), 4);
    ClientSocket holder;
    holder.bind_to("127.0.0.1", 40000);
    listen(holder.fd(), 1);
    connect_session("127.0.0.1", "127.0.0.1", 5000);
    // Frees the port after 1.5 seconds. The first try and the one after 1 second find it taken;
    // the next, at 3 seconds, finds it free.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      holder.close_now();
    });
    auto start = std::chrono::steady_clock::now();
    int fd = open_data_connection("x", -1, "w");
    auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    server::SocketAddress from;
    // If no connection arrived, this returns after the receive timeout, and the checks below turn
    // the failure into an exit code.
    int accepted = client.accept_one(from);
    if (fd < 0) _exit(11);
    // Source port 40000 shows that the server got the very port it had been waiting for.
    if (accepted < 0 || describe(from) != "127.0.0.1 40000 len 16") _exit(12);
    // The two waits add up to 3 seconds. The lower bound allows for timer rounding, the upper one
    // for a slow machine, though not for a further wait of 2 seconds or more.
    if (waited < std::chrono::milliseconds(2900) || waited > std::chrono::milliseconds(4500)) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by exiting and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 namespace, 11 no connection, 12 wrong source, 13 wrong waits";
}

}  // namespace
}  // namespace wharfd::testing
