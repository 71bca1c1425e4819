// Sockets and pipes from the POSIX helper: close-on-exec always, blocking
// exactly as asked, through both the Linux calls and the fcntl forms other
// systems use, and no SIGPIPE on writing to a closed peer.
#include "net/posix_descriptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "net/unique_fd.h"

namespace lumeway {
namespace {

struct Way {
  const char* name;
  int (*open_socket)(int, int, int, bool);
  int (*accept_socket)(int, bool);
  int (*open_pipe)(int[2]);
};

const Way WAYS[] = {
    {"system", open_socket, accept_socket, open_pipe},
    {"portable", portable::open_socket, portable::accept_socket, portable::open_pipe},
};

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A loopback listener, itself non-blocking: on BSD and macOS an accepted
// socket would inherit that unless the helper clears it.
struct Listener {
  UniqueFd fd;
  sockaddr_in addr{};
};

Listener listen_loopback(const Way& way) {
  Listener l;
  l.fd.reset(way.open_socket(AF_INET, SOCK_STREAM, 0, true));
  EXPECT_TRUE(l.fd);
  l.addr.sin_family = AF_INET;
  l.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof l.addr;
  EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), len), 0);
  EXPECT_EQ(::listen(l.fd.get(), 4), 0);
  EXPECT_EQ(::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), &len), 0);
  return l;
}

UniqueFd connect_to(const Listener& l) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&l.addr), sizeof l.addr), 0);
  return fd;
}

TEST(PosixDescriptor, SocketsAreCloseOnExecAndBlockingAsAsked) {
  for (const Way& way : WAYS) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      for (bool wanted : {false, true}) {
        SCOPED_TRACE(std::string(way.name) + (type == SOCK_STREAM ? " stream" : " datagram") +
                     (wanted ? " non-blocking" : " blocking"));
        UniqueFd fd(way.open_socket(AF_INET, type, 0, wanted));
        ASSERT_TRUE(fd);
        EXPECT_TRUE(close_on_exec(fd.get()));
        EXPECT_EQ(non_blocking(fd.get()), wanted);
        int got_type = 0;
        socklen_t len = sizeof got_type;
        ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &got_type, &len), 0);
        EXPECT_EQ(got_type, type);
      }
    }
  }
}

TEST(PosixDescriptor, AcceptedSocketsAreCloseOnExecAndBlockingAsAsked) {
  for (const Way& way : WAYS) {
    Listener listener = listen_loopback(way);
    for (bool wanted : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (wanted ? " non-blocking" : " blocking"));
      UniqueFd client = connect_to(listener);
      UniqueFd accepted(way.accept_socket(listener.fd.get(), wanted));
      ASSERT_TRUE(accepted);
      EXPECT_TRUE(close_on_exec(accepted.get()));
      EXPECT_EQ(non_blocking(accepted.get()), wanted);
    }
  }
}

TEST(PosixDescriptor, PipesAreCloseOnExecAtBothEnds) {
  for (const Way& way : WAYS) {
    SCOPED_TRACE(way.name);
    int fds[2] = {-1, -1};
    ASSERT_EQ(way.open_pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    EXPECT_TRUE(close_on_exec(read_end.get()));
    EXPECT_TRUE(close_on_exec(write_end.get()));
    EXPECT_FALSE(non_blocking(read_end.get()));
    ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(read_end.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
  }
}

TEST(PosixDescriptor, FailuresGiveMinusOneAndTheCallsErrno) {
  for (const Way& way : WAYS) {
    SCOPED_TRACE(way.name);
    errno = 0;
    EXPECT_EQ(way.open_socket(-1, SOCK_STREAM, 0, false), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    errno = 0;
    EXPECT_EQ(way.accept_socket(read_end.get(), false), -1);
    EXPECT_EQ(errno, ENOTSOCK);

    // A would-block accept on a non-blocking listener is an error to retry,
    // not a descriptor.
    Listener listener = listen_loopback(way);
    errno = 0;
    EXPECT_EQ(way.accept_socket(listener.fd.get(), false), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  }
}

// The default action of SIGPIPE ends the process: this test would not
// return if the flag (or SO_NOSIGPIPE) were missing.
TEST(PosixDescriptor, WritingToAClosedPeerFailsWithEpipe) {
  for (const Way& way : WAYS) {
    SCOPED_TRACE(way.name);
    Listener listener = listen_loopback(way);
    UniqueFd client = connect_to(listener);
    UniqueFd accepted(way.accept_socket(listener.fd.get(), false));
    ASSERT_TRUE(accepted);
    accepted.reset();
    // The first write may still be taken; the peer's reset makes a later one
    // fail. Bounded: a closed peer resets within a few writes.
    ssize_t n = 0;
    for (int i = 0; i < 100 && n >= 0; ++i) {
      n = ::send(client.get(), "data", 4, NO_SIGNAL_FLAG);
      if (n >= 0) ::usleep(1000);
    }
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
  }
}

}  // namespace
}  // namespace lumeway
