// Certificate chains made with the openssl command in a temporary directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pki_fixture {

using Bytes = std::vector<uint8_t>;

class Pki {
public:
    Pki();
    ~Pki();
    bool ok() const { return ok_; }
    const std::string &dir() const { return dir_; }
    // Runs a shell command in the directory; false when it fails.
    bool run(const std::string &cmd);
    bool key(const std::string &name, unsigned bits);
    // Self-signed root from a key, subject in openssl's "/A=b/..." form.
    bool root(const std::string &name, const std::string &key, const std::string &subject,
              const std::string &digest = "sha1", const std::string &extra = "");
    // Certificate for a new key, signed by ca (cert name) with ca_key. ext holds lines of an
    // x509v3 section (may be empty for none).
    bool issue(const std::string &name, const std::string &key, const std::string &subject, const std::string &ca,
               const std::string &ca_key, const std::string &ext, const std::string &digest = "sha1",
               unsigned days = 3650);
    Bytes der(const std::string &name) const;
    std::string path(const std::string &file) const { return dir_ + "/" + file; }

private:
    std::string dir_;
    bool ok_ = false;
    unsigned serial_ = 100;
};

Bytes read_file(const std::string &path);

}  // namespace pki_fixture
