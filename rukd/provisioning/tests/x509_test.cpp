// DER decoding, X.509 parsing and chain validation, checked against OpenSSL's parser and
// X509_verify on chains made by the openssl command.
#include "provisioning/crypto_mem_test_hook.h"
#include "provisioning/rsa.h"
#include "provisioning/x509.h"
#include "provisioning/x509_roots.h"

#include "ossl_ref.h"
#include "pki_fixture.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>
#include <memory>

using ossl_ref::Bytes;

namespace {

// Holds the decoder and parser to fixed byte tables, and the chain validator to certificates
// issued by the openssl command. The Der tests feed hand-made bytes with expected return codes;
// the Chains tests share one set of certificates, built once before the first of them and kept as
// DER in a map by name. A test picks certificates from that map, links them root first and
// compares the result code, or compares parsed fields with what OpenSSL reads from the same bytes.
// Because the map is shared, a test that alters an entry has to put it back. The last tests cover
// key export and the built-in roots.
Bytes b(const u8 *p, size_t n)
{
    return p == nullptr ? Bytes() : Bytes(p, p + n);
}

// Gives the OID's content octets without tag and length, the form in which the parser reports oid
// and oid_length, so the two compare directly.
Bytes obj_bytes(const ASN1_OBJECT *o)
{
    return b(OBJ_get0_data(o), OBJ_length(o));
}

Bytes asn1_bytes(const ASN1_STRING *s)
{
    return b(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)));
}

X509 *d2i(const Bytes &der)
{
    const unsigned char *p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// The fixture: a root of 2048 bits, issuing certificates of 1024 bits and signers of several kinds.
class Chains : public ::testing::Test {
protected:
    // Static, because key generation and the many openssl runs happen once for the suite and not
    // per test.
    static std::unique_ptr<pki_fixture::Pki> pki;
    // Maps a certificate name to its DER bytes. The validator tests look entries up at call time,
    // so replacing an entry changes what signer_chain() checks.
    static std::map<std::string, Bytes> der;

    static void SetUpTestSuite()
    {
        pki = std::make_unique<pki_fixture::Pki>();
        auto &p = *pki;
        const std::string org = "/C=US/O=Tansy Devices";
        // The order matters: an issue() call names an issuer certificate and key that earlier
        // calls must have made, so keys come first, then roots, then issuing certificates, then
        // signers. The && chain stops at the first failure, leaving the error log to end with it.
        // The signers share one key and one issuer and differ in subject, extensions, digest or
        // dates, so a differing verdict can be traced to that one change.
        bool ok = p.ok() && p.key("root", 2048) && p.key("issuing", 1024) && p.key("signer", 1024) &&
                  p.root("root", "root", org + "/OU=Provisioning/CN=Test Root") &&
                  // The same key under the same attributes in another order.
                  p.root("root_reordered", "root", "/O=Tansy Devices/C=US/OU=Provisioning/CN=Test Root") &&
                  p.issue("issuing", "issuing", org + "/OU=Datablock Issuing/CN=Issuing CA", "root", "root",
                          "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign") &&
                  p.issue("issuing_by_reordered", "issuing", org + "/OU=Datablock Issuing/CN=Issuing CA",
                          "root_reordered", "root", "basicConstraints=critical,CA:TRUE") &&
                  p.issue("signer", "signer", org + "/OU=Datablock PKI Server/CN=Signer", "issuing", "issuing",
                          "extendedKeyUsage=codeSigning") &&
                  p.issue("signer_embedded", "signer", org + "/OU=xxPKI Serverxx/CN=Signer", "issuing", "issuing",
                          "") &&
                  p.issue("signer_ou9", "signer", org + "/OU=PKI Serve/CN=Signer", "issuing", "issuing", "") &&
                  p.issue("signer_no_ou", "signer", org + "/CN=PKI Server", "issuing", "issuing", "") &&
                  p.issue("signer_two_ou", "signer", org + "/OU=Factory/OU=Line PKI Server 2/CN=Signer", "issuing",
                          "issuing", "keyUsage=digitalSignature") &&
                  p.issue("signer_multivalued", "signer", org + "/OU=Unit PKI Server+CN=Signer", "issuing",
                          "issuing", "") &&
                  p.issue("signer_server_auth", "signer", org + "/OU=PKI Server/CN=Signer", "issuing", "issuing",
                          "extendedKeyUsage=codeSigning,serverAuth") &&
                  p.issue("signer_client_auth", "signer", org + "/OU=PKI Server/CN=Signer", "issuing", "issuing",
                          "extendedKeyUsage=clientAuth") &&
                  p.issue("signer_sha256", "signer", org + "/OU=PKI Server/CN=Signer", "issuing", "issuing", "",
                          "sha256") &&
                  // Not after beyond 2049: GeneralizedTime.
                  p.issue("signer_gentime", "signer", org + "/OU=PKI Server/CN=Signer", "issuing", "issuing",
                          "extendedKeyUsage=codeSigning", "sha1", 40000) &&
                  p.run("openssl x509 -in issuing.pem -pubkey -noout -out issuing.pub");
        // A fatal assertion here returns from the set-up, so no half-built set of certificates is
        // read into the map.
        ASSERT_TRUE(ok) << "openssl fixture failed; see " << p.path("errors.log");
        for (const char *n : {"root", "root_reordered", "issuing", "issuing_by_reordered", "signer",
                              "signer_embedded", "signer_ou9", "signer_no_ou", "signer_two_ou",
                              "signer_multivalued", "signer_server_auth", "signer_client_auth", "signer_sha256",
                              "signer_gentime"}) {
            // Reading all files now keeps the tests free of file access, and the check for
            // emptiness names the certificate that could not be read.
            der[n] = p.der(n);
            ASSERT_FALSE(der[n].empty()) << n;
        }
    }
    static void TearDownTestSuite()
    {
        der.clear();
        pki.reset();
    }

    // Turns a list of certificates, root first, into the linked list the validator takes and
    // returns its code. The links point into the callers' buffers, which must outlive the call.
    // Lengths are cast to u16, so a certificate must stay below 65536 bytes.
    static int chain(u32 mode, const std::vector<const Bytes *> &certs)
    {
        // Sized before the loop because the links point at one another; growing the vector later
        // would move the elements and leave next pointers dangling.
        std::vector<X509_CHAIN_LINK_T> links(certs.size());
        for (size_t i = 0; i < certs.size(); i++) {
            // With three certificates, link 0 gets root = 1 and points to link 1, link 1 points to
            // link 2, and link 2 ends the list with a null next.
            links[i] = {static_cast<u16>(certs[i]->size()), certs[i]->data(), static_cast<u8>(i == 0),
                        i + 1 < certs.size() ? &links[i + 1] : nullptr};
        }
        return x509_validate_chain(mode, links.data());
    }
    // Validates root, issuing and the named signer in mode 2, the mode that applies the signer
    // policy. The name must be a key of the map, since operator[] would add an empty certificate
    // for an unknown one.
    static int signer_chain(const std::string &signer)
    {
        return chain(2, {&der["root"], &der["issuing"], &der[signer]});
    }
};

std::unique_ptr<pki_fixture::Pki> Chains::pki;
std::map<std::string, Bytes> Chains::der;

// Compares a parsed name with OpenSSL's flat list of entries, in order, by OID, value and string
// tag. The tag check catches a value whose bytes are right but whose string type was lost.
void expect_attrs_match(const X509_ATTR_T *attrs, u16 count, const X509_NAME *name, const char *what)
{
    // Fatal, so that the loop below does not index past the shorter list. It leaves this helper
    // but not the calling test.
    ASSERT_EQ(X509_NAME_entry_count(name), count) << what;
    for (int i = 0; i < count; i++) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        EXPECT_EQ(obj_bytes(X509_NAME_ENTRY_get_object(e)), b(attrs[i].oid, attrs[i].oid_length)) << what << i;
        const ASN1_STRING *v = X509_NAME_ENTRY_get_data(e);
        EXPECT_EQ(asn1_bytes(v), b(attrs[i].value, attrs[i].value_length)) << what << i;
        EXPECT_EQ(ASN1_STRING_type(v), attrs[i].value_tag) << what << i;
    }
}

}  // namespace

TEST(Der, HeaderForms)
{
    // The total covers tag, length bytes and content, extra counts the length bytes after the
    // first, and clen is the content length. For 04 82 00 01 09 that is 1 + 1 + 2 + 1 = 5 in
    // total, 2 extra and 1 of content.
    struct {
        Bytes in;
        u16 avail;
        int rc;
        u16 total, extra, clen;
    } cases[] = {
        {{0x30, 0x00}, 2, 0, 2, 0, 0},
        {{0x04, 0x02, 1, 2}, 4, 0, 4, 0, 2},
        {{0x04, 0x81, 0x01, 9}, 4, 0, 4, 1, 1},
        {{0x04, 0x82, 0x00, 0x01, 9}, 5, 0, 5, 2, 1},
        {{0x04, 0x83, 0x00, 0x00, 0x01, 9}, 6, 1, 0, 0, 0},  // three length bytes
        {{0x30, 0x80, 0x00, 0x00}, 4, 1, 0, 0, 0},          // indefinite
        {{0x04, 0x03, 1, 2}, 4, 1, 0, 0, 0},                // content beyond the input
        {{0x04, 0x82, 0xFF}, 3, 1, 0, 0, 0},                // length bytes beyond the input
        {{0x04, 0x82, 0xFF, 0xFF}, 4, 1, 0, 0, 0},
        {{0x04}, 1, 1, 0, 0, 0},
        {{0x1F, 0x01, 0x00}, 3, 1, 0, 0, 0},  // high tag number form
    };
    for (auto &c : cases) {
        // The same variable carries the number of available bytes in and the size of the whole
        // element out, so it is set again for each case. The outputs are compared on success
        // alone.
        u16 rem = c.avail, extra = 0, clen = 0;
        int rc = der_read_header(c.in.data(), &rem, &extra, &clen);
        EXPECT_EQ(c.rc, rc) << ::testing::PrintToString(c.in);
        if (rc == 0) {
            EXPECT_EQ(c.total, rem);
            EXPECT_EQ(c.extra, extra);
            EXPECT_EQ(c.clen, clen);
        }
    }
}

// Depth is the number of nested levels the search may enter, and occurrence counts matches in the
// order of the bytes. At depth 0 the outer SEQUENCE is stepped over and the first INTEGER is the
// one at offset 15; at depth 1 the one at offset 2 comes first and offset 15 becomes the second.
TEST(Der, FindWalksIntoConstructedTlvsWithinTheDepth)
{
    // SEQ { INT 1, SEQ { INT 2, SET { INT 3 } } }, INT 4
    const Bytes in = {0x30, 0x0D, 0x02, 0x01, 0x01, 0x30, 0x08, 0x02, 0x01, 0x02,
                      0x31, 0x03, 0x02, 0x01, 0x03, 0x02, 0x01, 0x04};
    struct {
        u8 depth, occurrence;
        int rc;
        u16 offset;
    } cases[] = {{0, 1, 0, 15}, {1, 1, 0, 2}, {1, 2, 0, 15}, {2, 2, 0, 7}, {2, 3, 0, 15},
                 {3, 3, 0, 12}, {3, 4, 0, 15}, {3, 5, 3, 0}};
    for (auto &c : cases) {
        // Carries the input size in and the offset of the match out, hence the reset in each
        // round.
        u16 pos = static_cast<u16>(in.size());
        EXPECT_EQ(c.rc, der_find(in.data(), &pos, DER_TAG_INTEGER, c.depth, &c.occurrence))
            << int(c.depth) << "/" << int(c.occurrence);
        if (c.rc == 0) {
            EXPECT_EQ(c.offset, pos) << int(c.depth) << "/" << int(c.occurrence);
        }
    }
    u16 count = 0;
    EXPECT_EQ(0, der_count(in.data(), static_cast<u16>(in.size()), DER_TAG_INTEGER, 3, &count));
    EXPECT_EQ(4, count);
    Bytes bad = in;
    // The inner SEQUENCE starts its content at offset 7 and now claims 32 bytes, while its parent
    // ends at offset 15. The SET lies behind that length, so the search must report malformed
    // input (1) and not a missing element (3).
    bad[6] = 0x20;  // inner length beyond its parent
    u16 pos = static_cast<u16>(bad.size());
    EXPECT_EQ(1, der_find(bad.data(), &pos, DER_TAG_SET, 3, nullptr));
}

TEST(Der, ContentDecodingRules)
{
    // The expected codes separate the causes: 0 decoded, 1 malformed content, 2 output buffer too
    // small, 3 required element missing, 4 tag or output form not supported. The copy that does
    // not fit still delivers the first two bytes.
    struct {
        const char *what;
        Bytes in;
        u8 tag;
        u16 flags;
        u16 capacity;
        int rc;
        Bytes out;
    } cases[] = {
        {"integer copied, leading zero dropped", {0x02, 0x02, 0x00, 0x80}, 0x02, DER_COPY, 8, 0, {0x80}},
        {"negative integer", {0x02, 0x01, 0x80}, 0x02, DER_COPY, 8, 1, {}},
        {"empty integer", {0x02, 0x00}, 0x02, DER_COPY, 8, 1, {}},
        {"zero stays", {0x02, 0x01, 0x00}, 0x02, DER_COPY, 8, 0, {0x00}},
        {"octet string copied by tag", {0x04, 0x03, 1, 2, 3}, 0x04, 0, 8, 0, {1, 2, 3}},
        {"copy longer than the buffer", {0x04, 0x03, 1, 2, 3}, 0x04, 0, 2, 2, {1, 2}},
        {"any tag", {0x13, 0x02, 'h', 'i'}, 0x00, DER_ANY_TAG, 8, 0, {'h', 'i'}},
        {"tag not supported", {0x09, 0x01, 0x00}, 0x09, 0, 8, 4, {}},
        {"missing", {0x04, 0x01, 0x00}, 0x02, 0, 8, 3, {}},
        {"optional absent", {0x04, 0x01, 0x00}, 0x02, DER_OPTIONAL, 8, 0, {}},
    };
    for (auto &c : cases) {
        u8 buf[8] = {0};
        // The length field is the buffer's capacity going in and the value's length coming out, so
        // the element is built anew for each case.
        DER_ELEMENT_T e[1] = {{c.tag, c.capacity, buf, c.flags}};
        u16 len = static_cast<u16>(c.in.size());
        u16 count = 1;
        int rc = der_decode(c.in.data(), &len, e, &count);
        EXPECT_EQ(c.rc, rc) << c.what;
        // An absent optional element also returns 0 but is marked DER_SKIP and has no value to
        // compare. The minimum keeps the read within the buffer should the reported length exceed
        // the capacity, as it may after code 2.
        if ((rc == 0 || rc == 2) && !(e[0].flags & DER_SKIP)) {
            EXPECT_EQ(c.out, Bytes(buf, buf + std::min<u16>(e[0].length, c.capacity))) << c.what;
        }
    }
    // A 16-bit INTEGER output must have capacity 2; BOOLEAN and BIT STRING values.
    u16 v = 0;
    const Bytes i2 = {0x02, 0x02, 0x01, 0x02};
    // Here the output is a u16 and not a byte buffer: content 01 02 must arrive as the number
    // 0x0102, whatever the byte order of the host.
    DER_ELEMENT_T e16[1] = {{0x02, 2, &v, 0}};
    u16 len = 4, count = 1;
    EXPECT_EQ(0, der_decode(i2.data(), &len, e16, &count));
    EXPECT_EQ(0x0102, v);
    // The same INTEGER with a capacity of 4 and no DER_COPY is refused with 4, since the numeric
    // form takes exactly two bytes.
    e16[0].length = 4;
    // Both values are updated through their pointers, so they are set again before each call.
    len = 4, count = 1;
    EXPECT_EQ(4, der_decode(i2.data(), &len, e16, &count));
    // The first content byte, 00, is the number of unused bits and is not part of the value, which
    // leaves A5 5A to fill the two bytes of v.
    const Bytes bits = {0x03, 0x03, 0x00, 0xA5, 0x5A};
    DER_ELEMENT_T eb[1] = {{0x03, 2, &v, 0}};
    len = 5, count = 1;
    EXPECT_EQ(0, der_decode(bits.data(), &len, eb, &count));
    EXPECT_EQ(0xA55A, v);
    // A constructed element must consume its whole content.
    const Bytes seq = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06};
    DER_ELEMENT_T inner[1] = {{0x02, 2, &v, 0}};
    // For a constructed element the length field is the number of inner elements and the pointer
    // leads to their descriptions. One INTEGER is described but two are present: the first uses 3
    // of the 6 content bytes, and the remaining 3 make the decoder return 1.
    DER_ELEMENT_T outer[1] = {{0x30, 1, inner, 0}};
    len = 8, count = 1;
    EXPECT_EQ(1, der_decode(seq.data(), &len, outer, &count));
}

TEST(Der, NamesWithManyAttributes)
{
    // SET { SEQ { OID 55 04 03, PrintableString "vNNNN" } } repeated, multi-valued every 7th.
    Bytes name;
    // With 1500 attributes, 214 of them folded into a preceding SET, the name is 1286 * 16 + 214 *
    // 14 = 23572 bytes, well inside a u16 length.
    const int n = 1500;  // the attribute records must fit one 16-bit allocation
    for (int i = 0; i < n; i++) {
        const u8 digits[4] = {u8('0' + i / 1000 % 10), u8('0' + i / 100 % 10), u8('0' + i / 10 % 10), u8('0' + i % 10)};
        Bytes atv = {0x30, 0x0C, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x05, 'v', digits[0], digits[1], digits[2], digits[3]};
        // At i % 7 == 6 the previous round has appended a plain SET of 16 bytes, so its length
        // byte is 15 from the end. It becomes 0x1C, 28, for two attributes of 14 bytes each.
        if (i % 7 == 6 && name.size() >= 16) {
            // Fold into the previous SET: SET { SEQ, SEQ }.
            name[name.size() - 15] = 0x1C;
            name.insert(name.end(), atv.begin(), atv.end());
            continue;
        }
        name.push_back(0x31);
        name.push_back(0x0E);
        name.insert(name.end(), atv.begin(), atv.end());
    }
    ASSERT_LT(name.size(), 0xFFFFu);
    X509_ATTR_T *attrs = nullptr;
    u16 count = 0;
    ASSERT_EQ(0, der_decode_name(name.data(), static_cast<u16>(name.size()), &attrs, &count));
    ASSERT_EQ(n, count);
    // Attribute 6 is the second member of a folded SET, so its place at index 6 shows that
    // multi-valued sets are flattened in order. Attribute 1234 holds "v1234", whose byte 4 is '4'.
    for (int i : {0, 6, 1234, n - 1}) {
        ASSERT_EQ(5, attrs[i].value_length);
        EXPECT_EQ('0' + i % 10, attrs[i].value[4]) << i;
        EXPECT_EQ(DER_TAG_PRINTABLE_STRING, attrs[i].value_tag);
    }
    // The array was allocated by der_decode_name() and belongs to the caller, who frees it with
    // the count it was given.
    der_free_attributes(attrs, count);
}

// The content of a BIT STRING begins with the number of unused low bits. The conversion drops that
// byte and shifts the rest right: 04 AB C0 becomes 0xABC0 >> 4 = 0x0ABC. A count above 7 is
// refused, and so is a count other than 0 with no data after it.
TEST(Der, BitStringShift)
{
    struct {
        Bytes in;
        int rc;
        Bytes out;
    } cases[] = {
        {{0x00, 0xAB, 0xCD}, 0, {0xAB, 0xCD}},
        {{0x04, 0xAB, 0xC0}, 0, {0x0A, 0xBC}},
        {{0x01, 0x81}, 0, {0x40}},
        {{0x00}, 0, {}},
        {{0x08, 0xFF}, 1, {}},
        {{0x03}, 1, {}},
    };
    for (auto &c : cases) {
        Bytes buf = c.in;
        // The conversion works in place, so it gets a copy of the case's bytes and shortens
        // e.length to the bytes that remain.
        DER_ELEMENT_T e = {0x03, static_cast<u16>(buf.size()), buf.data(), 0};
        EXPECT_EQ(c.rc, der_bitstring_to_bytes(&e)) << ::testing::PrintToString(c.in);
        if (c.rc == 0) {
            EXPECT_EQ(c.out, Bytes(buf.begin(), buf.begin() + e.length));
        }
    }
}

// Runs over all certificates of the map, so multi-valued names, both time formats, several
// extensions and both key sizes pass through the same comparisons.
TEST_F(Chains, ParsedFieldsMatchOpenssl)
{
    for (auto &[name, bytes] : der) {
        X509_CERT_T c;
        ASSERT_EQ(0, x509_parse(&c, bytes.data(), static_cast<u16>(bytes.size()))) << name;
        X509 *x = d2i(bytes);
        ASSERT_NE(nullptr, x) << name;
        EXPECT_EQ(X509_get_version(x), c.version) << name;
        // OpenSSL keeps the magnitude of the INTEGER without a leading zero byte, which matches
        // the parser because it drops that byte too.
        EXPECT_EQ(asn1_bytes(X509_get0_serialNumber(x)), b(c.serial, c.serial_length)) << name;
        expect_attrs_match(c.issuer_attrs, c.issuer_count, X509_get_issuer_name(x), name.c_str());
        expect_attrs_match(c.subject_attrs, c.subject_count, X509_get_subject_name(x), name.c_str());
        ASSERT_EQ(X509_get_ext_count(x), c.ext_count) << name;
        for (int i = 0; i < c.ext_count; i++) {
            X509_EXTENSION *ext = X509_get_ext(x, i);
            EXPECT_EQ(obj_bytes(X509_EXTENSION_get_object(ext)), b(c.exts[i].oid, c.exts[i].oid_length));
            EXPECT_EQ(asn1_bytes(X509_EXTENSION_get_data(ext)), b(c.exts[i].value, c.exts[i].value_length));
        }
        // This is the algorithm inside the signed part, not the copy that follows it in the outer
        // certificate.
        const X509_ALGOR *alg = X509_get0_tbs_sigalg(x);
        const ASN1_OBJECT *obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
        EXPECT_EQ(obj_bytes(obj), b(c.sig_alg_oid, c.sig_alg_oid_length)) << name;
        EVP_PKEY *pk = X509_get0_pubkey(x);
        // Null on entry makes OpenSSL allocate the numbers, which is why they are freed below.
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(pk, "n", &n);
        EVP_PKEY_get_bn_param(pk, "e", &e);
        // The minimal encoding has no sign byte: a 1024-bit modulus is 128 bytes here although its
        // DER content is 129. A parser that kept the zero byte would fail this line.
        EXPECT_EQ(ossl_ref::bn_to_bytes(n, BN_num_bytes(n)), b(c.modulus, c.modulus_length)) << name;
        EXPECT_EQ(ossl_ref::bn_to_bytes(e, BN_num_bytes(e)), b(c.exponent, c.exponent_length)) << name;
        BN_free(n);
        BN_free(e);
        unsigned char *tbs = nullptr;
        // The tbs range must match the signed bytes exactly, header included, because the
        // signature check hashes this range.
        int tlen = i2d_re_X509_tbs(x, &tbs);
        EXPECT_EQ(b(tbs, static_cast<size_t>(tlen)), b(c.tbs, c.tbs_length)) << name;
        OPENSSL_free(tbs);
        const ASN1_BIT_STRING *sig = nullptr;
        X509_get0_signature(&sig, nullptr, x);
        // The unused-bits byte of the BIT STRING is not part of either side, so the length equals
        // the size of the issuer's modulus.
        EXPECT_EQ(asn1_bytes(sig), b(c.signature, c.signature_length)) << name;
        const ASN1_TIME *nb = X509_get0_notBefore(x);
        const ASN1_TIME *na = X509_get0_notAfter(x);
        // Times are compared as raw text together with their tag; no date is interpreted here.
        EXPECT_EQ(asn1_bytes(nb), b(c.not_before, c.not_before_length)) << name;
        EXPECT_EQ(ASN1_STRING_type(nb), c.not_before_tag) << name;
        EXPECT_EQ(asn1_bytes(na), b(c.not_after, c.not_after_length)) << name;
        EXPECT_EQ(ASN1_STRING_type(na), c.not_after_tag) << name;
        X509_free(x);
        x509_free(&c);
        // Freeing also clears the pointers in the structure, so a stale modulus cannot be used
        // afterwards.
        EXPECT_EQ(nullptr, c.modulus);
    }
    // GeneralizedTime parses like UTCTime.
    X509_CERT_T c;
    ASSERT_EQ(0, x509_parse(&c, der["signer_gentime"].data(), static_cast<u16>(der["signer_gentime"].size())));
    EXPECT_EQ(DER_TAG_GENERALIZED_TIME, c.not_after_tag);
    EXPECT_EQ(DER_TAG_UTC_TIME, c.not_before_tag);
    x509_free(&c);
}

// Tries 4 issuer keys against all 14 certificates, so most of the 56 pairs are wrong on purpose.
// X509_verify looks at the signature and not at names, which is why root and root_reordered,
// sharing one key, must give equal results.
TEST_F(Chains, EachLinkVerifiesAsX509Verify)
{
    const char *issuers[] = {"root", "root_reordered", "issuing", "signer"};
    for (const char *iname : issuers) {
        X509 *ix = d2i(der[iname]);
        X509_DER_T idr = {static_cast<u16>(der[iname].size()), der[iname].data()};
        X509_KEY_T key;
        ASSERT_EQ(0, x509_get_public_key(&idr, &key));
        for (auto &[sname, bytes] : der) {
            X509 *sx = d2i(bytes);
            const bool expected = X509_verify(sx, X509_get0_pubkey(ix)) == 1;
            X509_CERT_T c;
            ASSERT_EQ(0, x509_parse(&c, bytes.data(), static_cast<u16>(bytes.size())));
            RSA_CTX_T rsa;
            // The context takes the modulus size in bits while the key reports bytes: 128 bytes
            // become 1024.
            ASSERT_EQ(0, rsa_init(0, 13, 0, 8 * key.modulus_length, 0, &rsa));
            // Verification needs just the modulus and the public exponent, so the private parts
            // are null.
            ASSERT_EQ(0, rsa_set_key(&rsa, key.modulus, key.exponent, key.exponent_length, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr));
            u32 slen = c.signature_length;
            const int rc = rsa_sign_verify(&rsa, nullptr, RSA_OP_VERIFY, c.tbs, c.tbs_length, c.signature, &slen, 1);
            // SHA-256 signatures do not verify as SHA-1 ones.
            const bool sha1 = std::string(sname) != "signer_sha256";
            // Comparing two booleans catches both a good signature refused and a bad one accepted.
            // The SHA-256 signer is the exception: OpenSSL verifies it under the issuing key, but
            // this context hashes with SHA-1 and must refuse it.
            EXPECT_EQ(expected && sha1, rc == 0) << sname << " by " << iname;
            x509_free(&c);
            X509_free(sx);
        }
        x509_key_release(&key);
        // A released key must report the empty state, the one in which x509_key_export() refuses
        // it.
        EXPECT_EQ(static_cast<u32>(X509_KEY_EMPTY), key.state);
        X509_free(ix);
    }
}

TEST_F(Chains, SignerPolicyAndChainRules)
{
    // In mode 2 an OU of the signer must contain "PKI Server", at any position, in any of several
    // OUs or within a multi-valued set. "PKI Serve" is one letter short, and a CN with the right
    // text does not count. Extended key usage may be absent or codeSigning; serverAuth or
    // clientAuth leads to 12, even next to codeSigning. The SHA-256 signer gives 1, not 12.
    struct {
        const char *signer;
        int rc;
    } signers[] = {
        {"signer", 0},           {"signer_embedded", 0},     {"signer_two_ou", 0},
        {"signer_multivalued", 0}, {"signer_gentime", 0},    {"signer_ou9", 12},
        {"signer_no_ou", 12},    {"signer_server_auth", 12}, {"signer_client_auth", 12},
        {"signer_sha256", 1},
    };
    for (auto &s : signers) {
        EXPECT_EQ(s.rc, signer_chain(s.signer)) << s.signer;
    }
    // Issuer names must match attribute by attribute, in order.
    EXPECT_EQ(12, chain(2, {&der["root"], &der["issuing_by_reordered"], &der["signer"]}));
    // Both roots hold the same key, so the signature is good in either chain and the order of the
    // name's attributes alone decides. The signer fits both issuing certificates, since these
    // share subject and key.
    EXPECT_EQ(0, chain(2, {&der["root_reordered"], &der["issuing_by_reordered"], &der["signer"]}));
    // The signer is not issued by the root itself.
    EXPECT_EQ(12, chain(2, {&der["root"], &der["signer"]}));
    // Mode 1 checks the root's own signature and no signer policy.
    EXPECT_EQ(0, chain(1, {&der["root"], &der["issuing"]}));
    // The signer that mode 2 refuses with 12 for its OU passes here.
    EXPECT_EQ(0, chain(1, {&der["root"], &der["issuing"], &der["signer_ou9"]}));
    Bytes bad_root = der["root"];
    // The signature is the last field of the certificate, so a byte 3 from the end lies in it and
    // the DER structure and the key stay intact.
    bad_root[bad_root.size() - 3] ^= 0x01;  // inside the root's signature
    EXPECT_EQ(12, chain(1, {&bad_root, &der["issuing"]}));
    // Mode 2 takes the root's key without checking the root's own signature, so the same damaged
    // root still carries a valid chain.
    EXPECT_EQ(0, chain(2, {&bad_root, &der["issuing"], &der["signer"]}));

    // List structure.
    std::vector<X509_CHAIN_LINK_T> links(3);
    // The list is built by hand so that one pointer or flag can be changed at a time; each change
    // is undone before the next, or two defects would overlap.
    const Bytes *certs[] = {&der["root"], &der["issuing"], &der["signer"]};
    for (int i = 0; i < 3; i++) {
        links[i] = {static_cast<u16>(certs[i]->size()), certs[i]->data(), static_cast<u8>(i == 0),
                    i < 2 ? &links[i + 1] : nullptr};
    }
    EXPECT_EQ(0, x509_validate_chain(2, links.data()));
    // Of the modes tried, 1 and 2 are accepted; the values on either side, 0 and 3, give 1.
    EXPECT_EQ(1, x509_validate_chain(3, links.data()));
    EXPECT_EQ(1, x509_validate_chain(0, links.data()));
    EXPECT_EQ(1, x509_validate_chain(2, nullptr));
    // The walk must end by itself with 1 when next leads back to an earlier link.
    links[2].next = &links[1];  // loop
    EXPECT_EQ(1, x509_validate_chain(2, links.data()));
    links[2].next = nullptr;
    links[1].root = 1;  // a second root
    EXPECT_EQ(1, x509_validate_chain(2, links.data()));
    links[1].root = 0;
    // With no link marked as root there is no starting key, which is an error of the list (1) and
    // not a failed verification (12).
    links[0].root = 0;
    EXPECT_EQ(1, x509_validate_chain(2, links.data()));
    links[0].root = 1;
    // Mode 2 needs a signer below the root. In mode 1 a root alone is acceptable, as the test of
    // the built-in roots relies on.
    links[0].next = nullptr;  // the root alone
    EXPECT_EQ(1, x509_validate_chain(2, links.data()));
}

// An empty issuer has no attributes to compare, so a loop over them would find no difference. The
// counts must be compared as well, and the good signature makes sure that the name is the one
// reason left for refusal.
TEST_F(Chains, EmptyIssuerDoesNotSkipTheNameCheck)
{
    // A signer with an empty issuer name and a good signature by the issuing key.
    FILE *f = std::fopen(pki->path("issuing.key").c_str(), "r");
    ASSERT_NE(nullptr, f);
    EVP_PKEY *ikey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    X509 *signer = d2i(der["signer"]);
    ASSERT_NE(nullptr, ikey);
    ASSERT_NE(nullptr, signer);
    X509_NAME *empty = X509_NAME_new();
    // OpenSSL copies the name into the certificate, so the caller's name is freed straight away.
    X509_set_issuer_name(signer, empty);
    X509_NAME_free(empty);
    // Signing comes after the change of issuer because the signature covers the name; the result
    // is the signature's size, or 0 on failure.
    ASSERT_GT(X509_sign(signer, ikey, EVP_sha1()), 0);
    unsigned char *out = nullptr;
    int n = i2d_X509(signer, &out);
    Bytes forged(out, out + n);
    OPENSSL_free(out);
    EXPECT_EQ(1, X509_verify(signer, ikey));
    X509_free(signer);
    EVP_PKEY_free(ikey);
    X509_CERT_T c;
    ASSERT_EQ(0, x509_parse(&c, forged.data(), static_cast<u16>(forged.size())));
    // The parser itself accepts an empty name, which leaves the refusal to the chain check below.
    EXPECT_EQ(0, c.issuer_count);
    x509_free(&c);
    EXPECT_EQ(12, chain(2, {&der["root"], &der["issuing"], &forged}));
}

TEST_F(Chains, MalformedCertificatesAreRefused)
{
    const Bytes &s = der["signer"];
    // Serial: Certificate and TBS headers (4 bytes each for these sizes), [0] version (5 bytes).
    ASSERT_EQ(0x30, s[0]);
    ASSERT_EQ(0x82, s[1]);
    ASSERT_EQ(0xA0, s[8]);
    ASSERT_EQ(0x02, s[13]);
    Bytes negative = s;
    ASSERT_EQ(0x01, s[14]);  // serials of the fixture are one byte
    // Setting the top bit of a one-byte INTEGER makes it negative: 0x05 would become 0x85.
    negative[15] = 0x80 | negative[15];
    X509_CERT_T c;
    EXPECT_EQ(1, x509_parse(&c, negative.data(), static_cast<u16>(negative.size())));
    // A failed parse must leave no pointer behind, so that the structure can be reused or passed
    // to x509_free().
    EXPECT_EQ(nullptr, c.serial);
    // A null pointer or a length of zero is a caller's error with its own code, 5, apart from
    // malformed data.
    EXPECT_EQ(5, x509_parse(&c, nullptr, 0));
    EXPECT_EQ(5, x509_parse(&c, s.data(), 0));
    // Trailing bytes after the certificate.
    Bytes trailing = s;
    trailing.push_back(0);
    EXPECT_EQ(1, x509_parse(&c, trailing.data(), static_cast<u16>(trailing.size())));
    // Out of memory at every allocation: 2, never a crash or a leak.
    const long before = crypto_mem_outstanding();
    int rc = 2;
    // Moves the failing allocation one step further each round until the parse succeeds, so each
    // allocation on the way gets its turn to fail.
    for (long n = 0; n < 200 && rc != 0; n++) {
        crypto_mem_fail_after(n);
        rc = x509_parse(&c, s.data(), static_cast<u16>(s.size()));
        // Switched off before the assertions, so a failing check does not leave the hook armed for
        // later code.
        crypto_mem_fail_after(-1);
        ASSERT_TRUE(rc == 2 || rc == 0) << n << ": " << rc;
        // Must also be harmless after a failed parse; the count on the next line would show
        // anything still held.
        x509_free(&c);
        ASSERT_EQ(before, crypto_mem_outstanding());
    }
    // Reaching 0 proves that the limit of 200 rounds was high enough to cover all allocations of
    // this parse.
    EXPECT_EQ(0, rc);
    // The validator reports lack of memory as 11 where the parser says 2. Starting from a value
    // other than 0 lets the loop begin.
    rc = 11;
    for (long n = 0; n < 2000 && rc != 0; n++) {
        crypto_mem_fail_after(n);
        rc = signer_chain("signer");
        crypto_mem_fail_after(-1);
        ASSERT_TRUE(rc == 11 || rc == 0) << n << ": " << rc;
        ASSERT_EQ(before, crypto_mem_outstanding());
    }
    EXPECT_EQ(0, rc);
}

// Changes each byte of the issuing and signer certificates once, including lengths and the outer
// algorithm identifier that the signature does not cover, and then cuts them short. Whatever code
// results, it must not be 0.
TEST_F(Chains, ByteFlipsAndTruncationsNeverValidate)
{
    // A fixed seed makes a failure repeat with the same bytes.
    std::mt19937_64 rng(14);
    const long before = crypto_mem_outstanding();
    for (const char *target : {"issuing", "signer"}) {
        // A copy and not a reference, because the map entry it comes from is overwritten in the
        // loops.
        const Bytes original = der[target];
        for (size_t i = 0; i < original.size(); i++) {
            Bytes m = original;
            // The mask lies between 1 and 255, so the byte is certain to change.
            m[i] ^= static_cast<u8>(1 + rng() % 255);
            der[target] = m;
            ASSERT_NE(0, signer_chain("signer")) << target << " byte " << i;
        }
        // Starts with an empty certificate and moves on by 1 to 7 bytes, stopping short of the
        // full length.
        for (size_t n = 0; n < original.size(); n += 1 + rng() % 7) {
            Bytes m(original.begin(), original.begin() + static_cast<long>(n));
            der[target] = m;
            ASSERT_NE(0, signer_chain("signer")) << target << " cut at " << n;
        }
        // Restored before the next target, which would otherwise be refused because of the
        // previous one's damage.
        der[target] = original;
    }
    // The untouched chain still validates, so the refusals above came from the changes.
    ASSERT_EQ(0, signer_chain("signer"));
    EXPECT_EQ(before, crypto_mem_outstanding());
}

TEST(X509Key, ExportAndRelease)
{
    u16 len = 0;
    const u8 *root = x509_root_get(X509_ROOT_TEST, &len);
    ASSERT_NE(nullptr, root);
    X509_DER_T d = {len, root};
    X509_KEY_T key;
    ASSERT_EQ(0, x509_get_public_key(&d, &key));
    EXPECT_EQ(static_cast<u32>(X509_KEY_HELD), key.state);
    u32 ml = 0, el = 0;
    // Null buffers ask for the sizes: 256 bytes for a 2048-bit modulus and 3 for the exponent.
    EXPECT_EQ(0, x509_key_export(&key, nullptr, &ml, nullptr, &el));
    EXPECT_EQ(256u, ml);
    EXPECT_EQ(3u, el);
    u8 m[256], e[4];
    // One byte too few gives 3 and writes the needed size back to ml. The lengths go in as
    // capacities and come out as sizes, so both are set before each call.
    ml = 255, el = 4;
    EXPECT_EQ(3, x509_key_export(&key, m, &ml, e, &el));
    EXPECT_EQ(256u, ml);
    ml = 256, el = 2;
    EXPECT_EQ(3, x509_key_export(&key, m, &ml, e, &el));
    ml = 256, el = 4;
    EXPECT_EQ(0, x509_key_export(&key, m, &ml, e, &el));
    // 01 00 01 is 65537, most significant byte first and without padding, although the buffer has
    // room for 4.
    EXPECT_EQ(Bytes({1, 0, 1}), Bytes(e, e + 3));
    x509_key_release(&key);
    // After release there is no key to export, not even its sizes.
    EXPECT_EQ(1, x509_key_export(&key, nullptr, &ml, nullptr, &el));
    X509_DER_T none = {0, nullptr};
    EXPECT_EQ(1, x509_get_public_key(&none, &key));
}

TEST(X509Roots, BuiltInRootsAreSelfSignedRsaCertificates)
{
    // The sizes pin the embedded data, so a root that was replaced or cut short is noticed here.
    const struct {
        u32 which;
        u16 size;
    } roots[] = {{X509_ROOT_PRODUCTION, 994}, {X509_ROOT_TEST, 924}};
    for (auto &r : roots) {
        u16 len = 0;
        const u8 *der = x509_root_get(r.which, &len);
        ASSERT_NE(nullptr, der);
        EXPECT_EQ(r.size, len);
        X509_CHAIN_LINK_T link = {len, der, 1, nullptr};
        // Mode 1 verifies the root's own signature, so a list of one link is enough to show that
        // the certificate is self-signed.
        EXPECT_EQ(0, x509_validate_chain(1, &link));
    }
    u16 len = 0;
    EXPECT_EQ(nullptr, x509_root_get(2, &len));
}

TEST(X509Roots, ChainsIssuedUnderTheBuiltInProductionRoot)
{
    // The keys of the default roots are kept with the tests so that host runs can issue chains.
    pki_fixture::Pki p;
    ASSERT_TRUE(p.ok());
    const std::string data = std::string(RUKD_PROVISIONING_DIR) + "/tests/data/";
    u16 plen = 0, tlen = 0;
    const u8 *prod = x509_root_get(X509_ROOT_PRODUCTION, &plen);
    const u8 *test = x509_root_get(X509_ROOT_TEST, &tlen);
    // The copies are named prod.key and test.key because issue() looks up an issuer's key by its
    // short name; the certificates converted below become prod.pem and test.pem for the same
    // reason.
    ASSERT_TRUE(p.run("cp " + data + "production_root.key.pem prod.key && cp " + data + "test_root.key.pem test.key"));
    ASSERT_TRUE(p.run("openssl x509 -inform DER -in " + data + "../../roots/production_root.der -out prod.pem"));
    ASSERT_TRUE(p.run("openssl x509 -inform DER -in " + data + "../../roots/test_root.der -out test.pem"));
    ASSERT_TRUE(p.key("i", 1024) && p.key("s", 1024));
    ASSERT_TRUE(p.issue("i", "i", "/C=US/O=Tansy Devices/CN=Issuing", "prod", "prod", "basicConstraints=CA:TRUE"));
    ASSERT_TRUE(p.issue("s", "s", "/C=US/O=Tansy Devices/OU=IMEI PKI Server/CN=Signer", "i", "i", ""));
    // The second pair reuses the keys and subjects of the first and differs in the root above it.
    ASSERT_TRUE(p.issue("ti", "i", "/C=US/O=Tansy Devices/CN=Issuing", "test", "test", "basicConstraints=CA:TRUE"));
    ASSERT_TRUE(p.issue("ts", "s", "/C=US/O=Tansy Devices/OU=IMEI PKI Server/CN=Signer", "ti", "i", ""));
    // The links below hold pointers into these buffers, so the buffers stay in scope until the
    // last validation.
    Bytes i = p.der("i"), s = p.der("s"), ti = p.der("ti"), ts = p.der("ts");
    // Built from the end of the list backwards, so that the link each next points to already
    // exists.
    X509_CHAIN_LINK_T l3 = {static_cast<u16>(s.size()), s.data(), 0, nullptr};
    X509_CHAIN_LINK_T l2 = {static_cast<u16>(i.size()), i.data(), 0, &l3};
    X509_CHAIN_LINK_T l1 = {plen, prod, 1, &l2};
    EXPECT_EQ(0, x509_validate_chain(2, &l1));
    X509_CHAIN_LINK_T t3 = {static_cast<u16>(ts.size()), ts.data(), 0, nullptr};
    X509_CHAIN_LINK_T t2 = {static_cast<u16>(ti.size()), ti.data(), 0, &t3};
    X509_CHAIN_LINK_T t1 = {tlen, test, 1, &t2};
    EXPECT_EQ(0, x509_validate_chain(2, &t1));
    // Swaps the root alone and keeps the rest of the test chain, so the result depends on whether
    // the issuing certificate belongs to this root.
    t1.der = prod;
    t1.length = plen;
    EXPECT_EQ(12, x509_validate_chain(2, &t1));  // a test chain does not chain to production
}
