// plenvik-codesign: the build's signing step.
//   plenvik-codesign keygen PRIVATE.pem PUBLIC.key
//   plenvik-codesign sign --key PRIVATE.pem --identifier ID --team TEAM [--version V] FILE...
//     (update packages are signed as "com.plenvik424.mac.package" with their version)
//   plenvik-codesign verify --trusted PUBLIC.key --identifier ID --team TEAM FILE
// A signature is written beside each file as FILE.sig.

#include "platform/codesign/signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace platform::codesign;

namespace {

// Returns 2, which sets a wrong command line apart from a failed operation, which returns 1.
int usage() {
  std::cerr << "usage: plenvik-codesign keygen PRIVATE PUBLIC | sign --key PRIVATE --identifier ID "
               "--team TEAM [--version V] FILE... | "
               "verify --trusted PUBLIC --identifier ID --team TEAM FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string error;
  // A keygen with another number of arguments falls through to the option loop, leaves the key
  // empty and ends in the usage text.
  if (args[0] == "keygen" && args.size() == 3) {
    if (!generateKeyPair(args[1], args[2], &error)) {
      std::cerr << "plenvik-codesign: " << error << '\n';
      return 1;
    }
    return 0;
  }
  std::string key, identifier, team, version;
  std::vector<std::string> files;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Both options fill the same variable: the private key's path for sign, the public key's for
    // verify. The bound on i keeps ++i inside the list. For example, "sign --key k --identifier i
    // --team t a b" gives key "k" and files "a" and "b".
    if ((args[i] == "--key" || args[i] == "--trusted") && i + 1 < args.size())
      key = args[++i];
    else if (args[i] == "--identifier" && i + 1 < args.size())
      identifier = args[++i];
    else if (args[i] == "--team" && i + 1 < args.size())
      team = args[++i];
    else if (args[i] == "--version" && i + 1 < args.size())
      version = args[++i];
    else
      files.push_back(args[i]);
  }
  if (key.empty() || identifier.empty() || files.empty()) return usage();
  if (args[0] == "sign") {
    // Stops at the first failure; files earlier in the list have been signed by then.
    for (const std::string& file : files) {
      if (!signFile(key, file, identifier, team, &error, version)) {
        std::cerr << "plenvik-codesign: " << file << ": " << error << '\n';
        return 1;
      }
    }
    return 0;
  }
  if (args[0] == "verify" && files.size() == 1) {
    std::ifstream in(key);
    // Extraction with >> takes one word, so a trailing newline in the key file stays out of the
    // key.
    std::string publicKey;
    in >> publicKey;
    Requirement requirement;
    if (!createRequirement(requirementText(identifier, team), {publicKey}, requirement, &error)) {
      std::cerr << "plenvik-codesign: " << error << '\n';
      return 1;
    }
    const int fd = ::open(files[0].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::cerr << "plenvik-codesign: cannot open " << files[0] << ": " << std::strerror(errno)
                << '\n';
      return 1;
    }
    // The content is checked through the open descriptor, while the signature is found from the
    // file's path. The null argument means no digest cache is used.
    const CheckResult result = checkFile(fd, signaturePathFor(files[0]), requirement, nullptr);
    ::close(fd);
    // The verdict goes to standard output, and errors before the check go to standard error. Both
    // a failed check and such an error exit with 1.
    std::cout << (result.ok() ? "valid" : result.text) << '\n';
    return result.ok() ? 0 : 1;
  }
  return usage();
}
