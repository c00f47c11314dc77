// rukd-signer: the signing station's side of datablock provisioning, for host runs and tests
// (options in kUsage). The test chain is the issuing and signer certificates of DIR
// (tests/data); the production chain is made afresh under the production root with the root's
// test key. --corrupt breaks one check so that every earlier one still passes. PKI packs answer
// the data request's 228-byte record.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#ifndef RUKD_SIGNER_KEYS_DIR
// Both directories fall back to the working directory unless the build defines them; --keys and
// --roots override them at run time.
#define RUKD_SIGNER_KEYS_DIR "."
#endif
#ifndef RUKD_SIGNER_ROOTS_DIR
#define RUKD_SIGNER_ROOTS_DIR "."
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Ends with status 1, for failures of files, keys, certificates or the request; mistakes on the
// command line end with 2 through usageError.
[[noreturn]] void die(const std::string& why) {
    fprintf(stderr, "rukd-signer: %s\n", why.c_str());
    exit(1);
}

// Pairs up hex digits and skips everything else, so it reports no error itself: callers check the
// size of the result. A single digit left at the end is dropped.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) hi = v;
        else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// The whole of a file that must hold something: a missing file, a directory or an empty file
// end the program with the reason.
Bytes readFile(const std::string& path) {
    // Asked first because fopen can open a directory for reading, and the failure would then show
    // only at the first read, with a less useful message.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) die("cannot read " + path + ": " + strerror(errno));
    if (S_ISDIR(st.st_mode)) die(path + " is a directory, not a file");
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) die("cannot read " + path + ": " + strerror(errno));
    Bytes b;
    uint8_t buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
    // fread returns 0 both at the end and on an error, so the flag tells them apart. It has to be
    // taken before fclose ends the stream.
    bool err = ferror(f);
    fclose(f);
    if (err) die("cannot read " + path);
    if (b.empty()) die(path + " is empty");
    return b;
}

// The caller owns the key. The BIO reads straight from pem without copying it, so pem has to live
// until BIO_free.
EVP_PKEY* readKey(const std::string& path) {
    Bytes pem = readFile(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!k) die(path + " holds no PEM private key");
    return k;
}

// The caller owns the certificate. d2i_X509 moves the pointer it is given, hence the separate p.
X509* readDer(const std::string& path) {
    Bytes der = readFile(path);
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) die(path + " holds no DER certificate");
    return x;
}

// With a null pointer i2d_X509 allocates the buffer itself, so it is copied out and released with
// OPENSSL_free.
Bytes toDer(X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    if (n <= 0) die("cannot encode certificate");
    Bytes b(p, p + n);
    OPENSSL_free(p);
    return b;
}

// 1024 bits make signatures of 128 bytes, the one size that sign() accepts.
EVP_PKEY* newKey() {
    EVP_PKEY* k = EVP_RSA_gen(1024);
    if (!k) die("cannot make a key");
    return k;
}

// The context supplies the certificates that values such as "hash" and "keyid" are computed from,
// so the public key must be set before this is called. X509_add_ext adds a copy, which is why the
// extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!e || !X509_add_ext(cert, e, -1)) die("cannot add an extension");
    X509_EXTENSION_free(e);
}

// A certificate for key, signed by issuer (null: self) with issuerKey, sha1WithRSA.
X509* makeCert(EVP_PKEY* key, const std::string& ou, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
               bool ca, long serial) {
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from a day ago, so a verifier whose clock runs somewhat behind still accepts it, and
    // for 3650 days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tansy Devices"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ou.c_str()), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    if (ca) {
        addExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(x, issuer, NID_key_usage, "keyCertSign");
    } else {
        addExt(x, issuer, NID_ext_key_usage, "codeSigning");
        addExt(x, issuer, NID_key_usage, "digitalSignature");
    }
    // The subject identifier is a hash of this certificate's own key, while the authority
    // identifier is taken from the issuer, which links the two in the chain.
    addExt(x, issuer, NID_subject_key_identifier, "hash");
    addExt(x, issuer, NID_authority_key_identifier, "keyid");
    // Comes last because the signature covers every field and extension set above.
    if (!X509_sign(x, issuerKey, EVP_sha1())) die("cannot sign a certificate");
    return x;
}

// Signs with SHA-1 and RSA. The first EVP_DigestSign call, without a buffer, only asks for the
// length; the second one signs.
Bytes sign(EVP_PKEY* key, const uint8_t* data, size_t n) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    Bytes sig;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 && EVP_DigestSign(ctx, nullptr, &len, data, n) == 1) {
        sig.resize(len);
        if (EVP_DigestSign(ctx, sig.data(), &len, data, n) != 1) sig.clear();
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    // The response keeps a slot of exactly 128 bytes for its signature, so a key of another size
    // would shift everything after it.
    if (sig.size() != 128) die("the signer key must give 128-byte signatures");
    return sig;
}

// Big-endian; bits above the low 16 are dropped, so callers keep the value in range.
void put16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Lays out two slots of 1202 bytes, each a 16-bit length and up to 1200 bytes of DER: the signer's
// at 0 and the issuing certificate's at 1202, 2404 bytes together. The unused end of a slot stays
// zero.
Bytes certArea(const Bytes& signer, const Bytes& issuing) {
    if (signer.size() > 1200 || issuing.size() > 1200) die("certificate too long for its slot");
    Bytes a(2404, 0);
    put16(&a[0], static_cast<unsigned>(signer.size()));
    memcpy(&a[2], signer.data(), signer.size());
    put16(&a[1202], static_cast<unsigned>(issuing.size()));
    memcpy(&a[1204], issuing.data(), issuing.size());
    return a;
}

}  // namespace

const char kUsage[] =
    "usage: rukd-signer imei|cid [--chain test|production] [--count 1|2] [--imei HEX] [--imei2 HEX]\n"
    "                   [--corrupt FIELD] [--keys DIR] [--roots DIR] [--request HEX] --out FILE\n"
    "       rukd-signer pki [--types T,...] [--key-length N] [--total N] [--request HEX] --out FILE\n"
    "The signing station's side of datablock provisioning, for host runs and tests (test keys only).\n"
    "It reads the daemon's request as rukd-station prints it (the last \"data=\" of stdin) or from\n"
    "--request, and writes the answer the station sends back to FILE:\n"
    "  imei, cid      the signature response, signed with OpenSSL: --chain test (the issuing and\n"
    "                 signer certificates of --keys DIR) or production (made afresh under the\n"
    "                 production root of --roots DIR); --count IMEI datablocks (--imei, --imei2:\n"
    "                 8 bytes each); --corrupt breaks one check (length version msgid status crc\n"
    "                 serial signature nonce count type uid mac ou dbsig)\n"
    "  pki            a PKI pack for the data request's answer: one type record per valid type\n"
    "                 (or per --types) with --key-length bytes of key data (default 100), padded\n"
    "                 to --total bytes\n";

[[noreturn]] void usageError(const std::string& why) {
    fprintf(stderr, "rukd-signer: %s (see rukd-signer --help)\n", why.c_str());
    exit(2);
}

// Base 0 accepts decimal, 0x and octal, so 010 is 8. errno is cleared first because strtol sets it
// only on a failure, and the test of *end refuses trailing text such as 100x.
long number(const std::string& option, const std::string& v, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    long n = strtol(v.c_str(), &end, 0);
    if (errno || end == v.c_str() || *end || n < lo || n > hi)
        usageError(option + " wants a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " + v);
    return n;
}

// Builds a 137-byte header and one record of 41 bytes plus the key data for each type. With the
// default key length of 100, two types give 137 + 2 * 141 = 419 bytes.
int pkiPack(int argc, char** argv) {
    std::string out, request, types;
    long keyLength = 100, total = 0;
    for (int i = 2; i < argc; i += 2) {
        std::string k = argv[i];
        if (i + 1 >= argc) usageError(k + " needs a value");
        std::string v = argv[i + 1];
        if (k == "--out") out = v;
        else if (k == "--request") request = v;
        else if (k == "--types") types = v;
        else if (k == "--key-length") keyLength = number(k, v, 0, 4000);
        else if (k == "--total") total = number(k, v, 0, 0xFFFF);
        else usageError("unknown option " + k);
    }
    if (out.empty()) usageError("--out FILE is required");
    std::vector<uint16_t> list;
    if (!types.empty()) {
        // For the last item comma is npos, so the count given to substr is huge and is cut at the
        // end of the string.
        for (size_t pos = 0; pos < types.size();) {
            size_t comma = types.find(',', pos);
            list.push_back(static_cast<uint16_t>(strtoul(types.substr(pos, comma - pos).c_str(), nullptr, 0)));
            pos = comma == std::string::npos ? types.size() : comma + 1;
        }
    } else {
        if (request.empty()) {
            std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
            // The last match is used, so earlier answer lines in the input do not matter. The hex
            // runs to the next space or newline: with "data=" at 40 and the newline at 501, 501 -
            // 40 - 5 = 456 digits, the 228 bytes required below.
            size_t at = in.rfind("data=");
            if (at == std::string::npos) die("cannot find a request on stdin (rukd-station's answer line, data=HEX)");
            request = in.substr(at + 5, in.find_first_of(" \n", at) - at - 5);
        }
        Bytes rec = fromHex(request);
        if (rec.size() != 228 || rec[0] != 0) die("not a PKI data request answer");
        // Sixteen big-endian types stand at bytes 2 to 33; a slot holding 0 is empty and gets no
        // record.
        for (int i = 0; i < 16; ++i) {
            uint16_t t = static_cast<uint16_t>(rec[2 + 2 * i] << 8 | rec[3 + 2 * i]);
            if (t) list.push_back(t);
        }
    }
    // Bytes 0 and 1 wait for the final length and byte 136 holds the record count. The bytes
    // between get a fixed pattern, i * 31 modulo 256 (62 at byte 2, 23 at byte 9), so runs are
    // repeatable.
    Bytes pack(137, 0);
    pack[136] = static_cast<uint8_t>(list.size());
    for (size_t i = 2; i < 136; ++i) pack[i] = static_cast<uint8_t>(i * 31);
    for (uint16_t t : list) {
        // The type stands at 0, the key length at 35 and the key data from 41. The data depends on
        // the type's low byte, so for type 1 it begins with 42, and records of types that differ
        // there can be told apart.
        Bytes r(41 + static_cast<size_t>(keyLength), 0);
        put16(&r[0], t);
        put16(&r[35], static_cast<unsigned>(keyLength));
        for (size_t i = 41; i < r.size(); ++i) r[i] = static_cast<uint8_t>(t + i);
        pack.insert(pack.end(), r.begin(), r.end());
    }
    if (total > 0) {
        // Padding can only lengthen the pack. A total equal to its size is accepted, and 0 means
        // no padding.
        if (static_cast<size_t>(total) < pack.size() || total > 0xFFFF) die("--total below the records");
        pack.resize(static_cast<size_t>(total), 0);
    }
    // The length has to fit its 16-bit field. With 4000-byte keys, 16 records make 64793 bytes and
    // fit, while 17 would make 68834.
    if (pack.size() > 0xFFFF) die("pack too long");
    // Written after the padding, so the length counts it too.
    put16(&pack[0], static_cast<unsigned>(pack.size()));
    FILE* f = fopen(out.c_str(), "wb");
    // Buffered bytes may reach the disk only at fclose, so its result counts as part of the write.
    if (!f || fwrite(pack.data(), 1, pack.size(), f) != pack.size() || fclose(f) != 0) die("cannot write " + out);
    return 0;
}

int main(int argc, char** argv) {
    // Help is looked for before anything else is checked, so it works in any position and beside
    // invalid options.
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    if (argc < 2) usageError("no mode given");
    if (std::string(argv[1]) == "pki") return pkiPack(argc, argv);
    if (std::string(argv[1]) != "imei" && std::string(argv[1]) != "cid")
        usageError(std::string("unknown mode ") + argv[1] + " (imei, cid or pki)");
    std::string mode = argv[1], chain = "test", corrupt, out, request, keys = RUKD_SIGNER_KEYS_DIR,
                roots = RUKD_SIGNER_ROOTS_DIR;
    // The two defaults differ in their last byte, so two datablocks made without options are still
    // distinct.
    Bytes imei = fromHex("083a452143658709"), imei2 = fromHex("083a452143658719");
    int count = 1;
    for (int i = 2; i < argc; ++i) {
        std::string k = argv[i];
        if (i + 1 >= argc) usageError(k + " needs a value");
        std::string v = argv[++i];
        if (k == "--chain") chain = v;
        else if (k == "--corrupt") corrupt = v;
        else if (k == "--out") out = v;
        else if (k == "--request") request = v;
        else if (k == "--keys") keys = v;
        else if (k == "--roots") roots = v;
        else if (k == "--count") count = static_cast<int>(number(k, v, 1, 2));
        else if (k == "--imei") imei = fromHex(v);
        else if (k == "--imei2") imei2 = fromHex(v);
        else usageError("unknown option " + k);
    }
    if (out.empty()) usageError("--out FILE is required");
    if (chain != "test" && chain != "production") usageError("--chain is test or production, not " + chain);
    if (mode == "cid" && count != 1) usageError("a cid response holds one datablock (--count 1)");
    if (imei.size() != 8 || imei2.size() != 8) usageError("--imei and --imei2 are 8 bytes (16 hex digits)");
    static const char* kFields[] = {"", "length", "version", "msgid", "status", "crc", "serial", "signature",
                                    "nonce", "count", "type", "uid", "mac", "ou", "dbsig"};
    // An unknown field is refused here; otherwise a misspelled name would quietly produce an
    // intact response.
    bool known = false;
    for (const char* f : kFields) known = known || corrupt == f;
    if (!known) usageError("--corrupt names no field: " + corrupt);
    if (request.empty()) {
        std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        size_t at = in.rfind("data=");
        if (at == std::string::npos) die("cannot find a request on stdin (rukd-station's answer line, data=HEX)");
        request = in.substr(at + 5, in.find_first_of(" \n", at) - at - 5);
    }
    Bytes req = fromHex(request);
    // A request is an 83-byte head and the bytes to sign: 151 bytes in all for imei and 181 for
    // cid, or one more with the status byte in front.
    const size_t signedSize = mode == "imei" ? 68 : 98;
    // The answer data is the status byte and the request.
    if (req.size() == 1 + 83 + signedSize && req[0] == 0) req.erase(req.begin());
    // The exact size is required because fixed offsets are read below; it also refuses a request
    // of one mode given to the other.
    if (req.size() != 83 + signedSize || req[0] != 1) die("not a " + mode + " signature request");

    // The chain.
    EVP_PKEY* issuingKey;
    // The issuing certificate and key, from either branch, stay in use until the response is
    // complete and are freed at the end of main.
    X509* issuing;
    if (chain == "test") {
        issuing = readDer(keys + "/test_issuing.der");
        issuingKey = readKey(keys + "/test_issuing.key.pem");
    } else {
        // The root only signs the new issuing certificate and is then freed. It is not part of the
        // response, so the receiver must already know it.
        X509* root = readDer(roots + "/production_root.der");
        EVP_PKEY* rootKey = readKey(keys + "/production_root.key.pem");
        issuingKey = newKey();
        issuing = makeCert(issuingKey, "Provisioning", "Tansy Devices Identity Issuing CA", root, rootKey, true, 7001);
        EVP_PKEY_free(rootKey);
        X509_free(root);
    }
    EVP_PKEY* signerKey;
    Bytes signerDer;
    // The ou case needs a new signer even in the test chain: editing the stored certificate would
    // break its signature, while a new one with another OU still verifies under the issuing
    // certificate.
    if (chain == "test" && corrupt != "ou") {
        X509* signer = readDer(keys + "/test_signer.der");
        signerDer = toDer(signer);
        X509_free(signer);
        signerKey = readKey(keys + "/test_signer.key.pem");
    } else {
        signerKey = newKey();
        X509* s = makeCert(signerKey, corrupt == "ou" ? "Datablock Server" : "Datablock PKI Server",
                           "Tansy Devices Identity Signer", issuing, issuingKey, false, 7002);
        signerDer = toDer(s);
        X509_free(s);
    }
    Bytes area = certArea(signerDer, toDer(issuing));

    // The datablocks: the request's signed bytes, the IMEI put in, then the signature.
    std::vector<Bytes> blocks;
    // Each datablock starts from the same signed bytes of the request, and an IMEI takes bytes 40
    // to 47. With its 128-byte signature a block is 196 bytes for imei and 226 for cid.
    for (int n = 0; n < count; ++n) {
        Bytes db(req.begin() + 83, req.end());
        if (mode == "imei") memcpy(&db[40], n == 0 ? imei.data() : imei2.data(), 8);
        // These three changes come before the signing, so the datablock's signature covers them
        // and only the field itself is wrong. For dbsig the order is reversed: the signature is
        // altered after it is made.
        if (corrupt == "type") db[1] ^= 0x01;
        if (corrupt == "uid") db[8] ^= 0x01;
        if (corrupt == "mac") db[48] = 0x01;
        Bytes sig = sign(signerKey, db.data(), db.size());
        if (corrupt == "dbsig") sig[5] ^= 0x01;
        db.insert(db.end(), sig.begin(), sig.end());
        blocks.push_back(db);
    }

    // The fixed part is a 154-byte head, a 128-byte signature, 2404 bytes of certificates and a
    // 4-byte CRC, 2690 together. One IMEI datablock makes 2886 bytes, two make 3082, and a cid
    // response has 2916.
    size_t total = 2690 + blocks.size() * blocks[0].size();
    Bytes rsp(total, 0);
    put16(&rsp[0], static_cast<unsigned>(total));
    rsp[2] = corrupt == "version" ? 2 : 1;
    rsp[3] = corrupt == "msgid" ? 7 : 6;
    put16(&rsp[4], corrupt == "status" ? 1 : 0);
    rsp[70] = 0;
    rsp[71] = 8;
    // Bytes 1 to 64 of the request return at 72 and bytes 65 to 80 at 136, which ties the response
    // to this request. The serial and nonce corruptions each touch one byte of these copies.
    memcpy(&rsp[72], &req[1], 64);
    if (corrupt == "serial") rsp[100] = 0x01;
    memcpy(&rsp[136], &req[65], 16);
    if (corrupt == "nonce") rsp[140] ^= 0x01;
    // The count corruption claims one datablock too many, while the total length still describes
    // what is really there.
    put16(&rsp[152], static_cast<unsigned>(corrupt == "count" ? count + 1 : count));
    size_t pos = 154;
    for (const Bytes& b : blocks) {
        memcpy(&rsp[pos], b.data(), b.size());
        pos += b.size();
    }
    // Covers everything before its own slot: for one IMEI datablock that is 2886 - 2536 = 350
    // bytes, the 154 of the head and the 196 of the block. All fields, altered ones included, must
    // be in place by now.
    Bytes sig = sign(signerKey, rsp.data(), total - 2536);
    if (corrupt == "signature") sig[9] ^= 0x01;
    memcpy(&rsp[total - 2536], sig.data(), sig.size());
    memcpy(&rsp[total - 2408], area.data(), area.size());
    // Runs over all but its own four bytes, after the signature and certificates are in. A
    // corrupted signature or field therefore still comes with a matching CRC.
    uLong crc = crc32(0L, rsp.data(), static_cast<uInt>(total - 4));
    if (corrupt == "crc") crc ^= 1;
    rsp[total - 4] = static_cast<uint8_t>(crc >> 24);
    rsp[total - 3] = static_cast<uint8_t>(crc >> 16);
    rsp[total - 2] = static_cast<uint8_t>(crc >> 8);
    rsp[total - 1] = static_cast<uint8_t>(crc);
    // Changed last, so the signature and the CRC were computed over the true length and no longer
    // match the bytes written.
    if (corrupt == "length") put16(&rsp[0], static_cast<unsigned>(total + 1));

    // Opened only once the response is complete, so a refused request or a bad key leaves an
    // existing FILE as it was.
    FILE* f = fopen(out.c_str(), "wb");
    if (!f || fwrite(rsp.data(), 1, rsp.size(), f) != rsp.size() || fclose(f) != 0) die("cannot write " + out);
    EVP_PKEY_free(signerKey);
    EVP_PKEY_free(issuingKey);
    X509_free(issuing);
    return 0;
}
