/*
 * Builds certificates by running openssl through the shell inside a temporary directory that lives
 * as long as the Pki object. Names are file stems shared between calls: key writes the .key file
 * that root and issue sign with, and issue also needs the .pem of its issuer. Both finish by
 * writing the .der file that der reads back.
 */
#include "pki_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace pki_fixture {

// A file that cannot be opened gives an empty vector.
Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Pki::Pki()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pki_XXXXXX";
    // mkdtemp writes the final name into tmpl itself. On failure dir_ stays empty, and the
    // destructor then deletes nothing.
    if (mkdtemp(&tmpl[0]) != nullptr) {
        dir_ = tmpl;
        ok_ = true;
    }
}

Pki::~Pki()
{
    if (!dir_.empty()) {
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
}

bool Pki::run(const std::string &cmd)
{
    // The log name is relative, so errors.log lands in the temporary directory after the cd.
    const std::string full = "cd '" + dir_ + "' && " + cmd + " >/dev/null 2>>errors.log";
    return std::system(full.c_str()) == 0;
}

bool Pki::key(const std::string &name, unsigned bits)
{
    return run("openssl genrsa -out " + name + ".key " + std::to_string(bits));
}

bool Pki::root(const std::string &name, const std::string &key, const std::string &subject,
               const std::string &digest, const std::string &extra)
{
    return run("openssl req -new -x509 -" + digest + " -key " + key + ".key -subj '" + subject +
               "' -days 3650 -set_serial 1 " + extra + " -out " + name + ".pem") &&
           run("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
}

bool Pki::issue(const std::string &name, const std::string &key, const std::string &subject, const std::string &ca,
                const std::string &ca_key, const std::string &ext, const std::string &digest, unsigned days)
{
    std::string extopt;
    if (!ext.empty()) {
        // The temporary stream closes at the end of this statement, so the section is on disk
        // before openssl reads it.
        std::ofstream(dir_ + "/" + name + ".cnf") << "[v3]\n" << ext << "\n";
        extopt = " -extfile " + name + ".cnf -extensions v3";
    }
    return run("openssl req -new -multivalue-rdn -key " + key + ".key -subj '" + subject + "' -out " + name +
               ".csr") &&
           run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca_key + ".key -set_serial " +
               std::to_string(serial_++) + " -days " + std::to_string(days) + " -" + digest + extopt + " -out " +
               name + ".pem") &&
           run("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
}

Bytes Pki::der(const std::string &name) const
{
    return read_file(dir_ + "/" + name + ".der");
}

}  // namespace pki_fixture
