#pragma once
// Detached code signatures: a file `<executable>.sig` beside the signed file holds the file's
// SHA-256, the identifier and team it is signed for, and an Ed25519 signature over the three,
// made with the build's private key. Verification trusts only the public keys it is given.
//
// The signed message is the text
//   "plenvik code signature v1\nidentifier=<identifier>\nteam=<team>\nsha256=<hex>\n".

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace platform::codesign {

using PublicKey = std::array<unsigned char, 32>;

struct SignatureRecord {
  std::string identifier;
  std::string team;
  std::string sha256;     // lower-case hex of the file's digest
  std::string signature;  // raw Ed25519 signature (64 bytes)
};

std::string signingMessage(const std::string& identifier, const std::string& team,
                           const std::string& sha256);

// The signature file of a signed file.
std::string signaturePathFor(const std::string& file);

// Reads a signature file. Missing file: false with `missing` set. Unreadable or malformed:
// false with the reason in `error`.
bool readSignatureFile(const std::string& path, SignatureRecord& record, bool& missing,
                       std::string* error);
bool writeSignatureFile(const std::string& path, const SignatureRecord& record, std::string* error);

// SHA-256 of everything readable from `fd` (read from offset 0), as lower-case hex.
bool sha256OfFd(int fd, std::string& hex, std::string* error);

// Base64 of the raw 32-byte public key, and back.
std::string encodePublicKey(const PublicKey& key);
bool decodePublicKey(const std::string& text, PublicKey& key);

// Key pairs and signing (the build's signing step).
bool generateKeyPair(const std::string& privateKeyPath, const std::string& publicKeyPath,
                     std::string* error);
bool signFile(const std::string& privateKeyPath, const std::string& file,
              const std::string& identifier, const std::string& team, std::string* error);

// True when `signature` over `message` verifies with one of `keys`.
bool verifyWithAny(const std::vector<PublicKey>& keys, const std::string& message,
                   const std::string& signature);

// A signing requirement: the identifier and team a file must be signed for, and the keys
// trusted to have signed it. Its text reads
//   anchor trusted and identifier "<identifier>" and team "<team>"
struct Requirement {
  std::string identifier;
  std::string team;
  std::vector<PublicKey> keys;
};

std::string requirementText(const std::string& identifier, const std::string& team);
// Parses a requirement text and the trusted keys (base64). Fails on a malformed text, a team
// that is not ten letters or digits, no key, or a key that does not decode.
bool createRequirement(const std::string& text, const std::vector<std::string>& trustedKeys,
                       Requirement& requirement, std::string* error);

enum class CheckStatus {
  Ok,
  Unsigned,
  Malformed,
  Untrusted,
  Modified,
  RequirementFailed,
  ReadFailed
};

struct CheckResult {
  CheckStatus status = CheckStatus::ReadFailed;
  std::string text;  // the message for the status
  std::string identifier;
  bool ok() const { return status == CheckStatus::Ok; }
};

// Caches file digests keyed by device, inode, size and change times, so that an unchanged
// executable is hashed once. Everything else is checked every time.
class DigestCache {
 public:
  bool digest(int fd, std::string& hex, std::string* error);

 private:
  using Key = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;
  std::mutex mutex_;
  std::map<Key, std::string> digests_;
};

// Checks the file open at `fd` against its detached signature at `signaturePath` and the
// requirement. `cache` may be null.
CheckResult checkFile(int fd, const std::string& signaturePath, const Requirement& requirement,
                      DigestCache* cache);

}  // namespace platform::codesign
