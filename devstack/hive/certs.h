// Certificates for the development stack and the tests: a CA of its own and short-lived node
// certificates issued from it. Keys are made here; none is kept in the repository.
#pragma once

#include <string>
#include <vector>

namespace plenvik::hive {

struct Pem {
  std::string cert, key;
};

// A new CA (EC P-256, ten years).
Pem makeCa(const std::string& commonName);
// A server certificate for `host` (and the given IP addresses) signed by `ca`; empty on failure.
Pem issue(const Pem& ca, const std::string& host, const std::vector<std::string>& ips);

bool writeFile(const std::string& path, const std::string& text, bool secret);
std::string readFile(const std::string& path);

}  // namespace plenvik::hive
