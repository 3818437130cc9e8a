#pragma once
// Detached code signatures: a file `<executable>.sig` beside the signed file holds the file's
// SHA-256, the identifier and team it is signed for, and an Ed25519 signature over the three,
// made with the build's private key. Verification trusts only the public keys it is given.
//
// The signed message is the text
//   "plenvik code signature v1\nidentifier=<identifier>\nteam=<team>\nsha256=<hex>\n"
// followed, for a file signed with a version (update packages), by "version=<version>\n".

#include <sys/stat.h>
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
  std::string version;    // signed with the file when not empty
};

std::string signingMessage(const std::string& identifier, const std::string& team,
                           const std::string& sha256, const std::string& version = {});

// The signature file of a signed file.
std::string signaturePathFor(const std::string& file);

// The largest signature file that is read at all.
inline constexpr std::size_t kMaxSignatureBytes = 4096;

// True for a file that only root (or the user this process runs as) can change: owned by them
// and not writable by group or others.
bool isProtectedFile(const struct stat& st);

// Reads a signature file: opened without following a link anywhere on its path and without
// blocking, it must be a regular file of at most kMaxSignatureBytes, read within a second; with
// `mustBeProtected` also a protected file. Missing file: false with `missing` set. Otherwise
// false with the reason in `error`.
bool readSignatureFile(const std::string& path, SignatureRecord& record, bool& missing,
                       std::string* error, bool mustBeProtected = false);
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
              const std::string& identifier, const std::string& team, std::string* error,
              const std::string& version = {});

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

// True when the record's signature was made by one of the requirement's keys for its identifier
// and team. The signed file's digest is not looked at: for a judgement before the file is read.
bool signedFor(const SignatureRecord& record, const Requirement& requirement);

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
  std::string version;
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
// The same with a signature record already read.
CheckResult checkRecord(int fd, const SignatureRecord& record, const Requirement& requirement,
                        DigestCache* cache);

}  // namespace platform::codesign
