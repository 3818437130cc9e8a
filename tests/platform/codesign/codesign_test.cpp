// Code signatures and the peer of a socket.

#include "platform/codesign/guest_code.h"
#include "platform/codesign/peer.h"
#include "platform/codesign/signature.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace platform::codesign;

namespace {

// Makes two key pairs but names just the first public key in the requirement. A file signed with
// "other.pem" therefore carries a valid signature by a key that is not accepted.
class SignatureTest : public ::testing::Test {
 protected:
  SignatureTest() {
    EXPECT_TRUE(generateKeyPair(file("key.pem"), file("key.pub"), nullptr));
    EXPECT_TRUE(generateKeyPair(file("other.pem"), file("other.pub"), nullptr));
    // Reading with >> takes the text up to the first white space, so a line end in the key file
    // does not become part of the key.
    std::ifstream in(file("key.pub"));
    in >> publicKey;
    EXPECT_TRUE(createRequirement(requirementText("com.plenvik424.mac", "QV7P424MAC"), {publicKey},
                                  requirement, nullptr));
  }
  std::string file(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
  // Replaces the content of an existing file. The temporary stream is closed at the end of its
  // statement, so the bytes are in place before the path is returned.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(file(name), std::ios::binary) << bytes;
    return file(name);
  }
  // The content is checked through an open descriptor, while the signature is looked up by a path
  // derived from the file's own.
  CheckResult check(const std::string& path, DigestCache* cache = nullptr) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    CheckResult r = checkFile(fd, signaturePathFor(path), requirement, cache);
    ::close(fd);
    return r;
  }

  QTemporaryDir dir;
  std::string publicKey;
  Requirement requirement;
};

TEST_F(SignatureTest, ChecksSignatureKeyDigestAndRequirement) {
  const std::string good = write("good", "code");
  ASSERT_TRUE(signFile(file("key.pem"), good, "com.plenvik424.mac", "QV7P424MAC", nullptr));
  const std::string none = write("unsigned", "code");
  const std::string foreign = write("foreign", "code");
  // Identifier and team are the right ones, so the key alone decides the result.
  ASSERT_TRUE(signFile(file("other.pem"), foreign, "com.plenvik424.mac", "QV7P424MAC", nullptr));
  const std::string tampered = write("tampered", "code");
  ASSERT_TRUE(signFile(file("key.pem"), tampered, "com.plenvik424.mac", "QV7P424MAC", nullptr));
  // Changed after signing, from "code" to "c0de": the length stays at four bytes, so the digest
  // has to reveal the change.
  write("tampered", "c0de");
  const std::string otherId = write("other-id", "code");
  // Signed with the accepted key, as is the other-team file below; each has one wrong field, which
  // must fail the requirement and not the signature.
  ASSERT_TRUE(signFile(file("key.pem"), otherId, "com.example", "QV7P424MAC", nullptr));
  const std::string otherTeam = write("other-team", "code");
  ASSERT_TRUE(signFile(file("key.pem"), otherTeam, "com.plenvik424.mac", "AAAAAAAAAA", nullptr));
  const std::string garbled = write("garbled", "code");
  // Valid JSON with a number in place of the digest text. It must count as malformed, not as
  // unsigned, which is the result for a file without a signature.
  write("garbled.sig", "{\"sha256\": 5}");
  const struct {
    std::string path;
    CheckStatus status;
  } cases[] = {{good, CheckStatus::Ok},
               {none, CheckStatus::Unsigned},
               {foreign, CheckStatus::Untrusted},
               {tampered, CheckStatus::Modified},
               {otherId, CheckStatus::RequirementFailed},
               {otherTeam, CheckStatus::RequirementFailed},
               {garbled, CheckStatus::Malformed}};
  for (const auto& c : cases)
    EXPECT_EQ(check(c.path).status, c.status) << c.path << ": " << check(c.path).text;
  EXPECT_EQ(check(good).identifier, "com.plenvik424.mac");
}

// Each case has one defect, so the exact error text shows which check refused it. "AAAA" is proper
// base64 but decodes to 3 bytes, whereas an Ed25519 public key has 32.
TEST_F(SignatureTest, RequirementNeedsAWellFormedTextTeamAndKey) {
  Requirement r;
  std::string error;
  const struct {
    std::string text;
    std::vector<std::string> keys;
    const char* why;
  } cases[] = {
      {"identifier com.plenvik424.mac", {publicKey}, "the requirement text is malformed"},
      {requirementText("com.plenvik424.mac", "short"),
       {publicKey},
       "the team identifier must be ten capital letters or digits"},
      {requirementText("com.plenvik424.mac", "QV7P424MAC"), {}, "no trusted key is configured"},
      {requirementText("com.plenvik424.mac", "QV7P424MAC"),
       {"AAAA"},
       "a trusted key is not a base64 Ed25519 public key"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(createRequirement(c.text, c.keys, r, &error));
    EXPECT_EQ(error, c.why);
  }
}

TEST_F(SignatureTest, DigestCacheNoticesAChangedFile) {
  const std::string path = write("code", "first");
  ASSERT_TRUE(signFile(file("key.pem"), path, "com.plenvik424.mac", "QV7P424MAC", nullptr));
  DigestCache cache;
  // The first check starts with an empty cache and the second with what the first left there; both
  // must agree before the file is changed.
  EXPECT_TRUE(check(path, &cache).ok());
  EXPECT_TRUE(check(path, &cache).ok());
  write("code", "other");  // same size, new change time
  EXPECT_EQ(check(path, &cache).status, CheckStatus::Modified);
}

TEST(PeerTest, NamesThePeerProcessWithAPidfdOnBothPaths) {
  for (bool fallback : {false, true}) {
    // The second round turns the peer's pidfd off, so that the same expectations are also met on
    // the fallback path.
    setPeerPidfdDisabledForTesting(fallback);
    int fds[2];
    // This process creates both ends, so the peer found at fds[0] is the process itself and can be
    // compared with its own ids.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    PeerProcess peer;
    std::string error;
    ASSERT_TRUE(peerOf(fds[0], bootTicksNow(), peer, &error)) << error;
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_TRUE(peer.alive());
    GuestCode code;
    ASSERT_TRUE(copyGuestCode(peer, code, &error)) << error;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    // readlink() does not end its result with a zero byte, so the text is built from the returned
    // length.
    EXPECT_EQ(code.path, std::string(self, static_cast<std::size_t>(n)));
    if (fallback) {
      // A connection older than the process cannot be this process's.
      EXPECT_FALSE(peerOf(fds[0], processStartTicks(::getpid()) - 1, peer, &error));
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // The switch outlives the test body, so it is set back for tests that run later in this process.
  setPeerPidfdDisabledForTesting(false);
}

}  // namespace
