// The engine's socket BIO: a write to a peer that has gone is an error, never a SIGPIPE that
// would end the process (the default action, which nothing in a test binary changes), and reads
// tell "try again" from the end of the stream the way ssl expects.

#include "net/socket_bio.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

namespace {

struct SocketPair : ::testing::Test {
  std::array<int, 2> fd{-1, -1};
  BIO* bio = nullptr;

  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd.data()), 0);
    bio = net::newSocketBio(fd[0]);
    ASSERT_NE(bio, nullptr);
  }
  void TearDown() override {
    if (bio) BIO_free(bio);
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

TEST_F(SocketPair, AWriteToAClosedPeerIsAnErrorNotASignal) {
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);  // else this test shows nothing
  ::close(fd[1]);
  fd[1] = -1;
  errno = 0;
  EXPECT_LT(BIO_write(bio, "x", 1), 0);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(BIO_should_retry(bio));
}

TEST_F(SocketPair, ReadsTellRetryDataAndTheEnd) {
  char buf[8];
  EXPECT_LT(BIO_read(bio, buf, sizeof buf), 0);
  EXPECT_TRUE(BIO_should_read(bio));
  EXPECT_EQ(BIO_eof(bio), 0);

  ASSERT_EQ(::write(fd[1], "abc", 3), 3);
  EXPECT_EQ(BIO_read(bio, buf, sizeof buf), 3);
  EXPECT_FALSE(BIO_should_retry(bio));
  EXPECT_EQ(BIO_write(bio, "yz", 2), 2);
  EXPECT_EQ(::read(fd[1], buf, sizeof buf), 2);

  ::close(fd[1]);
  fd[1] = -1;
  EXPECT_EQ(BIO_read(bio, buf, sizeof buf), 0);
  EXPECT_FALSE(BIO_should_retry(bio));
  EXPECT_EQ(BIO_eof(bio), 1);
}

}  // namespace
