// The agent handshake's proofs both ways: a child and a parent that know
// the key accept each other; a wrong key, a replayed or reflected proof, a
// proof for another agent id and a silent parent are refused.
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "handshake.h"
#include "keyproof.h"
#include "tools.h"

namespace {

const std::string& Secret() {
  static const std::string secret = SessionSecret(424242, 7);
  return secret;
}
const std::string& OtherSecret() {
  static const std::string secret = SessionSecret(424243, 7);
  return secret;
}

std::string ReadN(int fd, size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, &bytes[got], n - got);
    if (r <= 0) return bytes.substr(0, got);
    got += size_t(r);
  }
  return bytes;
}

void WriteAll(int fd, const std::string& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

// One handshake over a socket pair: the child side runs in a thread, the
// parent side is `parent`, given the parent's descriptor.  The child's
// verdict.
std::string Handshake(const std::string& childSecret, int agentId, int seconds,
                      const std::function<void(int)>& parent) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto child = std::async(std::launch::async, [&] {
    return ChildHandshake(fds[0], childSecret, agentId, seconds);
  });
  parent(fds[1]);
  std::string verdict = child.get();
  close(fds[0]);
  close(fds[1]);
  return verdict;
}

// A child's hello for the id.
std::string Hello(int id) {
  std::string bytes;
  Handshake(Secret(), id, 5, [&](int fd) {
    bytes = ReadN(fd, HELLO_SIZE);
    shutdown(fd, SHUT_RDWR);
  });
  return bytes;
}

// A real parent: the challenge, then its proof only for a proven child.
struct RealParent {
  explicit RealParent(const std::string& secret) : handshake(secret) {}
  void operator()(int fd) {
    hello = ReadN(fd, HELLO_SIZE);
    if (!handshake.TakeHello(hello)) return;
    WriteAll(fd, handshake.Challenge());
    childProof = ReadN(fd, PROOF_SIZE);
    proven = handshake.TakeProof(childProof);
    if (proven) WriteAll(fd, handshake.Proof());
  }
  ParentHandshake handshake;
  std::string hello, childProof;
  bool proven = false;
};

}  // namespace

TEST(AgentHandshake, BothSidesWithTheKeyAcceptEachOther) {
  RealParent parent(Secret());
  EXPECT_EQ(Handshake(Secret(), 5, 5, std::ref(parent)), "");
  EXPECT_TRUE(parent.proven);
  EXPECT_EQ(parent.handshake.AgentId(), 5);
  EXPECT_EQ(parent.hello.size(), size_t(HELLO_SIZE));
}

TEST(AgentHandshake, AChildWithAWrongKeyGetsNoProof) {
  RealParent parent(Secret());
  EXPECT_EQ(Handshake(OtherSecret(), 5, 2, std::ref(parent)), "it did not prove the session key");
  EXPECT_FALSE(parent.proven);
}

TEST(AgentHandshake, AParentWithAWrongKeyIsRefused) {
  // A false parent that takes any proof and answers with its own.
  auto falseParent = [](int fd) {
    ParentHandshake handshake(OtherSecret());
    handshake.TakeHello(ReadN(fd, HELLO_SIZE));
    WriteAll(fd, handshake.Challenge());
    ReadN(fd, PROOF_SIZE);
    WriteAll(fd, handshake.Proof());
  };
  EXPECT_EQ(Handshake(Secret(), 5, 5, falseParent), "its proof of the session key was wrong");
}

TEST(AgentHandshake, ReplayedProofsAreRefused) {
  // A recorded session between the real agents.
  RealParent recorded(Secret());
  ASSERT_EQ(Handshake(Secret(), 5, 5, std::ref(recorded)), "");

  // The child's recorded proof, replayed to the parent after the same
  // hello: the parent's nonce is new.
  ParentHandshake parent(Secret());
  ASSERT_TRUE(parent.TakeHello(recorded.hello));
  EXPECT_FALSE(parent.TakeProof(recorded.childProof));

  // The parent's recorded challenge and proof, replayed to a new child.
  const std::string challenge = recorded.handshake.Challenge(), proof = recorded.handshake.Proof();
  auto replaying = [&](int fd) {
    ReadN(fd, HELLO_SIZE);
    WriteAll(fd, challenge);
    ReadN(fd, PROOF_SIZE);
    WriteAll(fd, proof);
  };
  EXPECT_EQ(Handshake(Secret(), 5, 5, replaying), "its proof of the session key was wrong");
}

TEST(AgentHandshake, ProofsHoldForOneRoleAndOneAgentId) {
  // A false parent that reflects the child's own proof as its answer.
  auto reflecting = [](int fd) {
    ParentHandshake handshake(Secret());
    handshake.TakeHello(ReadN(fd, HELLO_SIZE));
    WriteAll(fd, handshake.Challenge());
    WriteAll(fd, ReadN(fd, PROOF_SIZE));
  };
  EXPECT_EQ(Handshake(Secret(), 5, 5, reflecting), "its proof of the session key was wrong");

  // A child that answers with a proof of the parent's role, and one whose
  // proof is for another agent id than its hello named.
  ParentHandshake parent(Secret());
  ASSERT_TRUE(parent.TakeHello(Hello(5)));
  EXPECT_FALSE(parent.TakeProof(parent.Proof()));
  ParentHandshake other(Secret());
  ASSERT_TRUE(other.TakeHello(Hello(4)));
  ASSERT_TRUE(parent.TakeHello(Hello(5)));
  EXPECT_FALSE(other.TakeProof(parent.Proof()));
}

TEST(AgentHandshake, ASilentParentEndsTheChildsWaitInTime) {
  const double start = microseconds();
  EXPECT_EQ(Handshake(Secret(), 5, 1, [](int fd) { ReadN(fd, HELLO_SIZE); }),
            "it sent no challenge");
  const double seconds = (microseconds() - start) / 1e6;
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 5);
  // A parent that closes at once.
  EXPECT_NE(Handshake(Secret(), 5, 5, [](int fd) { shutdown(fd, SHUT_RDWR); }), "");
}

TEST(AgentHandshake, MalformedHellosAreRefused) {
  const std::string good = Hello(5);
  ParentHandshake parent(Secret());
  ASSERT_TRUE(parent.TakeHello(good));
  std::string badLength = good, badDigit = good, badEnd = good;
  badLength[7] = char(badLength[7] + 1);
  badDigit[10] = 'g';
  badEnd[HELLO_SIZE - 1] = 'x';
  for (const std::string& bad : {badLength, badDigit, badEnd, good.substr(1)})
    EXPECT_FALSE(ParentHandshake(Secret()).TakeHello(bad));
}

TEST(SessionSecret, OneSessionDerivesOneSecretAndTag) {
  EXPECT_EQ(SessionSecret(424242, 7), Secret());
  EXPECT_NE(SessionSecret(424242, 8), Secret());
  EXPECT_NE(OtherSecret(), Secret());
  EXPECT_EQ(Secret().size(), 32u);
  const int tag = SessionFileTag(Secret());
  EXPECT_GE(tag, 0);
  EXPECT_NE(tag, 424242);
  EXPECT_NE(tag, SessionFileTag(OtherSecret()));
}
