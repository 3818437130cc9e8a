/*
 * Creates and checks detached signatures for files. Signing hashes the file, builds a text message
 * from the hash and the identity fields, signs it with the private key and stores the record as
 * JSON beside the file. Checking reads that JSON back, rebuilds the message from the record's own
 * fields, verifies it against the requirement's keys and only then hashes the open file to
 * compare. Both sides build the message with signingMessage, so its exact bytes are the contract
 * between them. What changes between calls is DigestCache's map, which its mutex guards.
 */
#include "signature.h"

#include "staged_copy.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace platform::codesign {

namespace {

using Json = nlohmann::ordered_json;

// The high four bits come first: byte 0x3f gives "3f". checkRecord compares digests as text, so
// the lower case matters: a record holding upper-case hex would not match.
std::string toHex(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string base64(const std::string& raw) {
  // Base64 makes 4 characters of each started group of 3 bytes, and EVP_EncodeBlock adds a closing
  // NUL, hence the extra byte: a 64-byte signature needs 4 * 22 + 1 = 89.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  // The returned length does not count the NUL, so this cuts it off: 88 characters remain of the
  // 89.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool unbase64(const std::string& text, std::string& raw) {
  // Takes whole groups of four only, so base64 without its padding is refused.
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' takes one off: a
  // 32-byte key is 44 characters ending in one '=', which decode to 33 bytes and are cut to 32.
  std::size_t size = static_cast<std::size_t>(n);
  if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  raw = std::move(out);
  return true;
}

// A line break inside a field could pass for another "name=value" line of the signed message, and
// a quote would end the field early in the requirement text.
bool plainField(const std::string& s) {
  return !s.empty() && s.find_first_of("\n\r\"") == std::string::npos;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey readPrivateKey(const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // With no callback and no passphrase given, OpenSSL asks on the terminal when the key is
  // encrypted.
  Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!key && error) *error = path + " holds no private key";
  return key;
}

}  // namespace

std::string signingMessage(const std::string& identifier, const std::string& team,
                           const std::string& sha256, const std::string& version) {
  // Any change to a word, the order or a line break here makes existing signatures fail. The
  // version line is left out when there is no version, so adding a version to a signed record, or
  // dropping it, changes the message and breaks the signature.
  return "plenvik code signature v1\nidentifier=" + identifier + "\nteam=" + team +
         "\nsha256=" + sha256 + "\n" + (version.empty() ? "" : "version=" + version + "\n");
}

std::string signaturePathFor(const std::string& file) { return file + ".sig"; }

bool isProtectedFile(const struct stat& st) {
  // 022 are the write bits of group and others: mode 0644 passes, 0664 does not.
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0;
}

bool readSignatureFile(const std::string& path, SignatureRecord& record, bool& missing,
                       std::string* error, bool mustBeProtected) {
  missing = false;
  const auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Never a link, a device, a pipe or a large file: the helper reads this as root for any caller.
  UniqueFd fd(openNoLinks(path));
  if (!fd) {
    // Only ENOENT sets `missing`, which checkFile reports as Unsigned instead of Malformed. ELOOP
    // is what the open gives for a symbolic link.
    missing = errno == ENOENT;
    return fail(errno == ELOOP ? std::string("the signature file is a link")
                               : std::string("cannot read the signature: ") + std::strerror(errno));
  }
  struct stat st {};
  // Looks at the open descriptor, not the path, so the checks below hold for the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail("cannot read the signature");
  if (!S_ISREG(st.st_mode)) return fail("the signature is not a regular file");
  if (st.st_size > static_cast<off_t>(kMaxSignatureBytes))
    return fail("the signature file is larger than " + std::to_string(kMaxSignatureBytes) +
                " bytes");
  if (mustBeProtected && !isProtectedFile(st))
    return fail("the signature file may be changed by others");
  std::string text;
  char buffer[1024];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The size is bounded again here because the file may grow after fstat. At exactly 4096 bytes
  // the loop reads once more, which finds either the end or the excess, so at most 4096 + 1024
  // bytes are held.
  while (text.size() <= kMaxSignatureBytes) {
    // Tested before each read, also after an interrupted one, so that many small reads or signals
    // cannot keep the loop going.
    if (std::chrono::steady_clock::now() > deadline) return fail("the signature read timed out");
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot read the signature: ") + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxSignatureBytes)
    return fail("the signature file is larger than " + std::to_string(kMaxSignatureBytes) +
                " bytes");
  // Parsing without exceptions turns bad JSON into a discarded value, which the next test looks
  // for first.
  const Json j = Json::parse(text, nullptr, false);
  std::string signature;
  // Only the digest and the signature are required. The order of the tests matters: on a const
  // object, [] with an absent key is undefined, so contains must come first.
  if (j.is_discarded() || !j.is_object() || !j.contains("sha256") || !j["sha256"].is_string() ||
      !j.contains("signature") || !j["signature"].is_string() ||
      !unbase64(j["signature"].get<std::string>(), signature)) {
    return fail("the signature is malformed");
  }
  // The caller's record is replaced only from here on, once the required fields are known to be
  // there. An optional field that is absent or not a string stays empty; if it was signed with a
  // value, the rebuilt message differs and verification fails.
  record = {};
  if (j.contains("identifier") && j["identifier"].is_string())
    record.identifier = j["identifier"].get<std::string>();
  if (j.contains("team") && j["team"].is_string()) record.team = j["team"].get<std::string>();
  if (j.contains("version") && j["version"].is_string())
    record.version = j["version"].get<std::string>();
  record.sha256 = j["sha256"].get<std::string>();
  record.signature = std::move(signature);
  return true;
}

bool writeSignatureFile(const std::string& path, const SignatureRecord& record,
                        std::string* error) {
  Json j = {{"identifier", record.identifier},
            {"team", record.team},
            {"sha256", record.sha256},
            {"signature", base64(record.signature)}};
  if (!record.version.empty()) j["version"] = record.version;
  // Written beside the target and then renamed over it, so a reader finds the old record or the
  // new one, not a half-written one. The same folder keeps the rename within one file system.
  const std::string tmp = path + ".tmp";
  {
    // The enclosing block closes the stream, and with that writes out its buffer, before the
    // rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump() << '\n';
    if (!out) {
      if (error) *error = "cannot write " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot replace " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool sha256OfFd(int fd, std::string& hex, std::string* error) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset, so the hash starts at byte 0 wherever the descriptor stands and
    // leaves that position unchanged for the caller.
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::string("cannot read the code: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  hex = toHex(digest, size);
  return true;
}

std::string encodePublicKey(const PublicKey& key) {
  return base64(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
}

bool decodePublicKey(const std::string& text, PublicKey& key) {
  std::string raw;
  // The length must be exactly 32 bytes before the copy below, which reads that many; `key` is
  // unchanged on failure.
  if (!unbase64(text, raw) || raw.size() != key.size()) return false;
  std::memcpy(key.data(), raw.data(), key.size());
  return true;
}

bool generateKeyPair(const std::string& privateKeyPath, const std::string& publicKeyPath,
                     std::string* error) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    if (error) *error = "key generation failed";
    return false;
  }
  // Takes ownership of the new key at once, so the returns below free it.
  Pkey key(raw);
  // The mode is given at creation, so a new private key file starts out readable by its owner
  // only.
  const int fd = ::open(privateKeyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f || !PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    if (f) std::fclose(f);
    if (error) *error = "cannot write " + privateKeyPath;
    return false;
  }
  std::fclose(f);
  PublicKey pub{};
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len);
  std::ofstream out(publicKeyPath, std::ios::trunc);
  out << encodePublicKey(pub) << '\n';
  if (!out) {
    if (error) *error = "cannot write " + publicKeyPath;
    return false;
  }
  return true;
}

bool signFile(const std::string& privateKeyPath, const std::string& file,
              const std::string& identifier, const std::string& team, std::string* error,
              const std::string& version) {
  // Refused before the key is read, so no signature is made over a message whose lines could be
  // read in two ways.
  if (!plainField(identifier) || !plainField(team) || (!version.empty() && !plainField(version))) {
    if (error) *error = "identifier and team must be one line of text each";
    return false;
  }
  Pkey key = readPrivateKey(privateKeyPath, error);
  if (!key) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "cannot open " + file + ": " + std::strerror(errno);
    return false;
  }
  SignatureRecord record{identifier, team, {}, {}, version};
  // The digest goes into the record first, because the message signed below contains it.
  const bool hashed = sha256OfFd(fd, record.sha256, error);
  ::close(fd);
  if (!hashed) return false;
  const std::string message = signingMessage(identifier, team, record.sha256, version);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // An Ed25519 signature is 64 bytes. `size` gives the room on the way in and the length used on
  // the way out.
  std::size_t size = 64;
  record.signature.assign(size, '\0');
  // No digest is named because Ed25519 hashes the message itself; OpenSSL therefore supports it
  // only through the one-shot EVP_DigestSign, not through update calls.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) <= 0 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(record.signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) <= 0) {
    if (error) *error = "signing failed";
    return false;
  }
  record.signature.resize(size);
  return writeSignatureFile(signaturePathFor(file), record, error);
}

bool verifyWithAny(const std::vector<PublicKey>& keys, const std::string& message,
                   const std::string& signature) {
  for (const PublicKey& k : keys) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.data(), k.size()));
    // A key that OpenSSL does not accept is passed over, since a later one may still match. An
    // empty list of keys ends in false.
    if (!key) continue;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Only 1 means a valid signature: 0 is a mismatch and a negative value an error, so testing
    // for non-zero would accept errors.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) > 0 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1)
      return true;
  }
  return false;
}

// createRequirement parses this wording back with a fixed pattern, so the two must change
// together.
std::string requirementText(const std::string& identifier, const std::string& team) {
  return "anchor trusted and identifier \"" + identifier + "\" and team \"" + team + "\"";
}

bool createRequirement(const std::string& text, const std::vector<std::string>& trustedKeys,
                       Requirement& requirement, std::string* error) {
  // The whole text must match, with nothing before or after it. The team may be empty in this
  // pattern so that a bad team gets its own message below.
  static const std::regex form(
      R"re(anchor trusted and identifier "([^"\n]+)" and team "([^"\n]*)")re");
  std::smatch m;
  if (!std::regex_match(text, m, form)) {
    if (error) *error = "the requirement text is malformed";
    return false;
  }
  static const std::regex teamForm("[A-Z0-9]{10}");
  const std::string team = m[2].str();
  if (!std::regex_match(team, teamForm)) {
    if (error) *error = "the team identifier must be ten capital letters or digits";
    return false;
  }
  Requirement r{m[1].str(), team, {}};
  // One key that does not decode fails the whole requirement instead of being skipped. Inside the
  // loop `text` is a key, not the requirement's text.
  for (const std::string& text : trustedKeys) {
    PublicKey key{};
    if (!decodePublicKey(text, key)) {
      if (error) *error = "a trusted key is not a base64 Ed25519 public key";
      return false;
    }
    r.keys.push_back(key);
  }
  if (r.keys.empty()) {
    if (error) *error = "no trusted key is configured";
    return false;
  }
  // Assigned last, so a failure above leaves the caller's requirement as it was.
  requirement = std::move(r);
  return true;
}

bool DigestCache::digest(int fd, std::string& hex, std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    if (error) *error = std::string("cannot read the code: ") + std::strerror(errno);
    return false;
  }
  // Times are joined into nanoseconds: 2 s and 5 ns give 2000000005. The status-change time is
  // included because a file's owner can set the modification time back, while doing so moves the
  // status-change time on.
  const Key key{st.st_dev, st.st_ino, st.st_size,
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  {
    // Held for the lookup only. Hashing runs unlocked, so a large file does not hold up other
    // threads; two threads may then hash the same file and store the same result.
    std::lock_guard lock(mutex_);
    auto it = digests_.find(key);
    if (it != digests_.end()) {
      hex = it->second;
      return true;
    }
  }
  if (!sha256OfFd(fd, hex, error)) return false;
  std::lock_guard lock(mutex_);
  // Keeps the map from growing without end as files change: with 257 entries held, the next new
  // digest empties it first. A lost entry only costs another hash.
  if (digests_.size() > 256) digests_.clear();
  digests_[key] = hex;
  return true;
}

CheckResult checkFile(int fd, const std::string& signaturePath, const Requirement& requirement,
                      DigestCache* cache) {
  SignatureRecord record;
  bool missing = false;
  std::string error;
  // Only an absent file counts as unsigned; any other failure to read or parse it becomes
  // Malformed, with the reader's reason as the text.
  if (!readSignatureFile(signaturePath, record, missing, &error)) {
    CheckResult result;
    result.status = missing ? CheckStatus::Unsigned : CheckStatus::Malformed;
    result.text = missing ? "the code is not signed at all" : error;
    return result;
  }
  return checkRecord(fd, record, requirement, cache);
}

bool signedFor(const SignatureRecord& record, const Requirement& requirement) {
  // The plain comparisons come first, so a record for another identifier or team costs no key
  // operation.
  return record.identifier == requirement.identifier && record.team == requirement.team &&
         verifyWithAny(
             requirement.keys,
             signingMessage(record.identifier, record.team, record.sha256, record.version),
             record.signature);
}

CheckResult checkRecord(int fd, const SignatureRecord& record, const Requirement& requirement,
                        DigestCache* cache) {
  CheckResult result;
  std::string error;
  // Filled in before the checks so that a refusal can still say what the record claims. Until the
  // signature has verified, they are only claims.
  result.identifier = record.identifier;
  result.version = record.version;
  // Comes before the hash because the record's digest means nothing until a trusted key vouches
  // for it, and an untrusted record then costs no read of the file.
  if (!verifyWithAny(requirement.keys,
                     signingMessage(record.identifier, record.team, record.sha256, record.version),
                     record.signature)) {
    result.status = CheckStatus::Untrusted;
    result.text = "the signature was not made by a trusted key";
    return result;
  }
  std::string digest;
  const bool hashed = cache ? cache->digest(fd, digest, &error) : sha256OfFd(fd, digest, &error);
  if (!hashed) {
    result.status = CheckStatus::ReadFailed;
    result.text = error;
    return result;
  }
  if (digest != record.sha256) {
    result.status = CheckStatus::Modified;
    result.text = "the code has been modified since it was signed";
    return result;
  }
  // Tested last, so RequirementFailed means an intact file with a valid signature for something
  // else; a changed file is reported as Modified whatever its identifier.
  if (record.identifier != requirement.identifier || record.team != requirement.team) {
    result.status = CheckStatus::RequirementFailed;
    result.text = "the code does not satisfy the requirement (signed as \"" + record.identifier +
                  "\" of team \"" + record.team + "\")";
    return result;
  }
  // The status starts as ReadFailed and becomes Ok only here, after all the checks.
  result.status = CheckStatus::Ok;
  return result;
}

}  // namespace platform::codesign
