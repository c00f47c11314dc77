/*
 * Turns DER certificates into records of separately allocated fields and checks chains of them
 * link by link. Parsing decodes the same input twice: the first pass measures the elements,
 * buffers are then allocated, and the second pass fills them before names, extensions and the RSA
 * key are derived. Chain validation loads each link with its key and checks it against the subject
 * name and key of the link before it, which is then released. The record borrows the signed range
 * from the caller's input, so that input must outlive any use of it. Records and keys own their
 * other buffers until their release functions run.
 */
#include "provisioning/x509.h"

#include "provisioning/bn.h"
#include "provisioning/crypto_mem.h"
#include "provisioning/rsa.h"

#include <cstring>

namespace {

// The OIDs are bare content bytes without tag and length, because they are compared with decoded
// OID contents.
const u8 kOidRsaEncryption[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const u8 kOidSha1WithRsa[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
const u8 kOidOrganizationalUnit[3] = {0x55, 0x04, 0x0B};
const u8 kOidExtKeyUsage[3] = {0x55, 0x1D, 0x25};
const u8 kOidServerAuth[8] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
const u8 kOidClientAuth[8] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
const char kPkiServer[] = "PKI Server";
// Counts the letters without the terminating zero; sizeof would give 11 and the search would then
// demand a zero byte in the name.
const u16 kPkiServerLength = 10;

// Lengths are compared first, so memcmp never reads past the shorter range. Two empty ranges are
// equal even when their pointers are null, which happens for elements that got no buffer.
bool bytes_equal(const u8 *a, u16 la, const u8 *b, u16 lb)
{
    return la == lb && (la == 0 || std::memcmp(a, b, la) == 0);
}

// Plain substring search over bytes that need no terminator. The sum i + m is computed in 32 bits
// and cannot wrap; with n = 12 and m = 10 the offsets 0, 1 and 2 are tried, and with n < m nothing
// is read.
bool contains(const u8 *hay, u16 n, const char *needle, u16 m)
{
    for (u32 i = 0; i + m <= n; i++) {
        if (std::memcmp(hay + i, needle, m) == 0) {
            return true;
        }
    }
    return false;
}

// The certificate templates, allocated together and linked.
struct Templates {
    // Target of the version INTEGER: version_inner points here, so the decoder writes straight
    // into this struct.
    u16 version;
    DER_ELEMENT_T version_inner[1];
    DER_ELEMENT_T validity[4];
    DER_ELEMENT_T spki[2];
    DER_ELEMENT_T tbs[10];
    DER_ELEMENT_T certificate[3];
    DER_ELEMENT_T top[1];
};

// Links the tables by addresses inside *t, so the struct must stay where it is while it is in use;
// a copy would still point into the old one. The rows are built as local arrays and then copied
// in.
void build_templates(Templates *t)
{
    const DER_ELEMENT_T version_inner[1] = {{DER_TAG_INTEGER, 2, &t->version, 0}};
    // Two slots per time: 0 and 1 for the start, 2 and 3 for the end. Each pair offers UTCTime
    // first and GeneralizedTime as the alternative, and parse_steps picks the slot that was used.
    const DER_ELEMENT_T validity[4] = {
        {DER_TAG_UTC_TIME, 0, nullptr, DER_COPY},
        {DER_TAG_GENERALIZED_TIME, 0, nullptr, DER_ALTERNATIVE | DER_COPY},
        {DER_TAG_UTC_TIME, 0, nullptr, DER_COPY},
        {DER_TAG_GENERALIZED_TIME, 0, nullptr, DER_ALTERNATIVE | DER_COPY},
    };
    const DER_ELEMENT_T spki[2] = {
        {DER_TAG_SEQUENCE, 0, nullptr, DER_COPY},
        {DER_TAG_BIT_STRING, 0, nullptr, DER_COPY},
    };
    // The order follows the TBSCertificate, and parse_steps addresses the rows by index: 1 serial,
    // 2 signature algorithm, 3 issuer, 4 validity, 5 subject, 6 key, 9 extensions. Inserting a row
    // means changing those indexes and the count of 10 below. Rows 7 and 8 are skipped and get no
    // buffer.
    const DER_ELEMENT_T tbs[10] = {
        {0xA0, 1, t->version_inner, DER_CONSTRUCTED | DER_DEFAULTED},
        {DER_TAG_INTEGER, 0, nullptr, DER_COPY},
        {DER_TAG_SEQUENCE, 0, nullptr, DER_COPY},
        {DER_TAG_SEQUENCE, 0, nullptr, DER_ANY_TAG | DER_COPY},
        {DER_TAG_SEQUENCE, 4, t->validity, 0},
        {DER_TAG_SEQUENCE, 0, nullptr, DER_ANY_TAG | DER_COPY},
        {DER_TAG_SEQUENCE, 2, t->spki, 0},
        {0x81, 0, nullptr, DER_NESTED | DER_OPTIONAL | DER_SKIP | DER_COPY},
        {0x82, 0, nullptr, DER_NESTED | DER_OPTIONAL | DER_SKIP | DER_COPY},
        {0xA3, 0, nullptr, DER_CONSTRUCTED | DER_OPTIONAL | DER_COPY},
    };
    // The outer algorithm is skipped here because parse_steps compares its bytes directly in the
    // input at the end.
    const DER_ELEMENT_T certificate[3] = {
        {DER_TAG_SEQUENCE, 10, t->tbs, 0},
        {DER_TAG_SEQUENCE, 0, nullptr, DER_SKIP},
        {DER_TAG_BIT_STRING, 0, nullptr, DER_COPY},
    };
    // The value that stands for a certificate without a version field, which means v1.
    t->version = 0;
    std::memcpy(t->version_inner, version_inner, sizeof(version_inner));
    std::memcpy(t->validity, validity, sizeof(validity));
    std::memcpy(t->spki, spki, sizeof(spki));
    std::memcpy(t->tbs, tbs, sizeof(tbs));
    std::memcpy(t->certificate, certificate, sizeof(certificate));
    t->top[0] = {DER_TAG_SEQUENCE, 3, t->certificate, 0};
}

// Keeps lack of memory apart from bad input; every other decoder error becomes a structure error.
int as_parse_code(int rc)
{
    if (rc == DER_ERR_SPACE) {
        return X509_ERR_MEMORY_PARSE;
    }
    return rc == DER_OK ? X509_OK : X509_ERR_STRUCTURE;
}

// Strips the unused-bits byte within the same buffer, so the owner's pointer stays valid for
// freeing. The length changes only on success: 257 content bytes of a 2048-bit signature become
// 256.
int bitstring_in_place(u8 *bytes, u16 *length)
{
    DER_ELEMENT_T e = {DER_TAG_BIT_STRING, *length, bytes, 0};
    int rc = der_bitstring_to_bytes(&e);
    if (rc == DER_OK) {
        *length = e.length;
    }
    return rc;
}

// Expects key_bits with the unused-bits byte already removed, leaving a SEQUENCE of modulus and
// exponent. It uses the same measure, allocate and fill scheme as the certificate itself.
int decode_rsa_public_key(X509_CERT_T *cert)
{
    DER_ELEMENT_T inner[2] = {
        {DER_TAG_INTEGER, 0, nullptr, DER_COPY},
        {DER_TAG_INTEGER, 0, nullptr, DER_COPY},
    };
    DER_ELEMENT_T top[1] = {{DER_TAG_SEQUENCE, 2, inner, 0}};
    if (cert->key_bits == nullptr) {
        return DER_ERR_MALFORMED;
    }
    for (int pass = 0; pass < 2; pass++) {
        // Both values are inputs and outputs of the decoder, so they must be set again for each
        // pass.
        u16 len = cert->key_bits_length;
        u16 count = 1;
        int rc = der_decode(cert->key_bits, &len, top, &count);
        if (rc != DER_OK) {
            return rc;
        }
        // Bytes after the key SEQUENCE are refused.
        if (len != cert->key_bits_length) {
            return DER_ERR_MALFORMED;
        }
        if (pass == 0) {
            for (int i = 0; i < 2; i++) {
                inner[i].pointer = crypto_mem_alloc(inner[i].length);
                if (inner[i].pointer == nullptr) {
                    // Both integers are non-empty, so a null buffer means no memory.
                    crypto_mem_free(inner[0].pointer);
                    return DER_ERR_SPACE;
                }
            }
            // The certificate takes ownership before the second pass, so a failure there leaves
            // both buffers to x509_free. On the allocation failure above it has not taken them
            // yet, and the modulus is freed locally.
            cert->modulus = static_cast<u8 *>(inner[0].pointer);
            cert->exponent = static_cast<u8 *>(inner[1].pointer);
        }
    }
    cert->modulus_length = inner[0].length;
    cert->exponent_length = inner[1].length;
    return DER_OK;
}

// Allocates the buffer of a content element recorded in the first pass and hands it to the
// certificate record, which owns it from then on.
bool take_buffer(DER_ELEMENT_T *e, u8 **owner)
{
    *owner = nullptr;
    // A skipped or empty element counts as success with a null owner, so false means only that
    // memory ran out. Later steps must therefore test required fields for null.
    if ((e->flags & DER_SKIP) || e->length == 0) {
        return true;
    }
    // The second decoding pass writes through this pointer.
    e->pointer = crypto_mem_alloc(e->length);
    *owner = static_cast<u8 *>(e->pointer);
    return e->pointer != nullptr;
}

// Returns at the first error and leaves a partly filled record; x509_parse does the cleanup. The
// order matters, since each later step reads buffers or lengths set by an earlier one.
int parse_steps(X509_CERT_T *cert, const u8 *der, u16 length, Templates *t)
{
    build_templates(t);
    u16 len = length;
    u16 count = 1;
    int rc = der_decode(der, &len, t->top, &count);
    if (rc != DER_OK) {
        return as_parse_code(rc);
    }
    // Bytes after the certificate would not be covered by its signature.
    if (len != length) {
        return X509_ERR_STRUCTURE;
    }
    // The chain stops at the first failed allocation, and the buffers obtained until then already
    // belong to the record.
    bool ok = take_buffer(&t->tbs[1], &cert->serial) && take_buffer(&t->tbs[2], &cert->tbs_signature) &&
              take_buffer(&t->tbs[3], &cert->issuer) && take_buffer(&t->tbs[5], &cert->subject) &&
              take_buffer(&t->spki[0], &cert->key_algorithm) && take_buffer(&t->spki[1], &cert->key_bits) &&
              take_buffer(&t->certificate[2], &cert->signature) &&
              take_buffer(&t->tbs[9], &cert->extensions);
    // Remembers the slot chosen for each time, because its length and tag are read after the
    // second pass.
    DER_ELEMENT_T *times[2] = {nullptr, nullptr};
    for (int i = 0; ok && i < 2; i++) {
        // If the UTCTime slot was skipped, its neighbour holds the time: for i = 1, a skipped slot
        // 2 leads to slot 3.
        DER_ELEMENT_T *e = (t->validity[2 * i].flags & DER_SKIP) ? &t->validity[2 * i + 1] : &t->validity[2 * i];
        times[i] = e;
        ok = take_buffer(e, i == 0 ? &cert->not_before : &cert->not_after);
    }
    if (!ok) {
        return X509_ERR_MEMORY_PARSE;
    }
    // The first pass overwrote both values, so they are restored before the same input is decoded
    // again.
    len = length;
    count = 1;
    rc = der_decode(der, &len, t->top, &count);
    if (rc != DER_OK) {
        return as_parse_code(rc);
    }
    cert->version = t->version;
    cert->serial_length = t->tbs[1].length;
    cert->tbs_signature_length = t->tbs[2].length;
    cert->issuer_length = t->tbs[3].length;
    cert->subject_length = t->tbs[5].length;
    cert->key_algorithm_length = t->spki[0].length;
    cert->key_bits_length = t->spki[1].length;
    cert->signature_length = t->certificate[2].length;
    // An absent extensions field gets length 0, which also keeps the extension decoder below from
    // running on a null buffer.
    cert->extensions_length = (t->tbs[9].flags & DER_SKIP) ? 0 : t->tbs[9].length;
    cert->not_before_length = times[0]->length;
    cert->not_before_tag = times[0]->tag;
    cert->not_after_length = times[1]->length;
    cert->not_after_tag = times[1]->tag;

    rc = der_decode_name(cert->issuer, cert->issuer_length, &cert->issuer_attrs, &cert->issuer_count);
    if (rc == DER_OK) {
        rc = der_decode_name(cert->subject, cert->subject_length, &cert->subject_attrs, &cert->subject_count);
    }
    if (rc == DER_OK && cert->extensions_length > 0) {
        rc = der_decode_extensions(cert->extensions, cert->extensions_length, &cert->exts, &cert->ext_count);
    }
    if (rc != DER_OK) {
        return as_parse_code(rc);
    }
    // Must come before the RSA key is decoded and before any signature check, as both work on the
    // bytes without the unused-bits prefix.
    if (cert->signature == nullptr || cert->key_bits == nullptr ||
        bitstring_in_place(cert->signature, &cert->signature_length) != DER_OK ||
        bitstring_in_place(cert->key_bits, &cert->key_bits_length) != DER_OK) {
        return X509_ERR_STRUCTURE;
    }
    if (cert->key_algorithm == nullptr) {
        return X509_ERR_STRUCTURE;
    }
    u8 *oid = nullptr;
    u16 oid_length = 0;
    rc = der_decode_algorithm(cert->key_algorithm, cert->key_algorithm_length, &oid, &oid_length);
    if (rc != DER_OK) {
        return as_parse_code(rc);
    }
    // The OID is a temporary needed for this one comparison, so it is freed before the result is
    // acted on.
    const bool rsa = bytes_equal(oid, oid_length, kOidRsaEncryption, sizeof(kOidRsaEncryption));
    crypto_mem_free(oid);
    if (!rsa) {
        return X509_ERR_STRUCTURE;
    }
    rc = decode_rsa_public_key(cert);
    if (rc != DER_OK) {
        return as_parse_code(rc);
    }
    if (cert->tbs_signature == nullptr) {
        return X509_ERR_STRUCTURE;
    }
    // This OID comes from the signed part and stays in the record, where the chain validation
    // tests it.
    rc = der_decode_algorithm(cert->tbs_signature, cert->tbs_signature_length, &cert->sig_alg_oid,
                              &cert->sig_alg_oid_length);
    if (rc != DER_OK) {
        return as_parse_code(rc);
    }

    // The TBSCertificate runs from the second SEQUENCE to the third (the outer algorithm).
    const u8 second = 2;
    const u8 third = 3;
    // Each variable goes in as the input length and comes back as the offset of the SEQUENCE
    // found.
    u16 start = length;
    u16 end = length;
    if (der_find(der, &start, DER_TAG_SEQUENCE, 1, &second) != DER_OK ||
        der_find(der, &end, DER_TAG_SEQUENCE, 1, &third) != DER_OK || end <= start) {
        return X509_ERR_STRUCTURE;
    }
    cert->tbs = der + start;
    // The range includes the tag and length bytes, since the signature covers them. With a 4-byte
    // outer header and a TBSCertificate of 4 + 500 bytes, start is 4, end is 508 and the length is
    // 504.
    cert->tbs_length = u16(end - start);
    // The outer algorithm is not signed: it must repeat the signed one, so that no unsigned
    // byte of the certificate can change without failing.
    u16 rem = u16(length - end);
    u16 extra = 0;
    u16 clen = 0;
    // The content begins after the tag, the first length byte and any extra length bytes. For a
    // header 30 0D, extra is 0 and the 13 content bytes start at end + 2.
    if (der_read_header(der + end, &rem, &extra, &clen) != DER_OK ||
        !bytes_equal(der + end + 2 + extra, clen, cert->tbs_signature, cert->tbs_signature_length)) {
        return X509_ERR_STRUCTURE;
    }
    return X509_OK;
}

// Rejects keys the RSA code should not be given. The limit of four exponent bytes also guarantees
// that the value below fits in 32 bits.
bool key_fit_for_use(const u8 *modulus, u32 mlen, const u8 *exponent, u32 elen)
{
    if (modulus == nullptr || exponent == nullptr || mlen == 0 || elen == 0 || elen > 4) {
        return false;
    }
    const u32 bits = bn_bit_length(modulus, mlen);
    // A leading zero byte would make the byte length overstate the key size, and an RSA modulus, a
    // product of odd primes, must be odd.
    if (modulus[0] == 0 || (modulus[mlen - 1] & 1) == 0 || bits < RSA_MIN_BITS || bits > RSA_MAX_BITS) {
        return false;
    }
    // Reads the exponent big-endian: 01 00 01 gives 1, then 256, then 65537.
    u32 e = 0;
    for (u32 i = 0; i < elen; i++) {
        e = (e << 8) | exponent[i];
    }
    return (e & 1) != 0 && e >= 3;
}

// Copies modulus and exponent, so the key outlives the certificate. The old contents of *key are
// overwritten without being freed.
int key_from_cert(const X509_CERT_T *cert, X509_KEY_T *key)
{
    std::memset(key, 0, sizeof(*key));
    key->state = X509_KEY_EMPTY;
    if (!key_fit_for_use(cert->modulus, cert->modulus_length, cert->exponent, cert->exponent_length)) {
        return X509_ERR_STRUCTURE;
    }
    key->modulus = static_cast<u8 *>(crypto_mem_alloc(cert->modulus_length));
    key->exponent = static_cast<u8 *>(crypto_mem_alloc(cert->exponent_length));
    // One of the two allocations may have succeeded. The release frees it and, thanks to the
    // zeroing above, sees null for the other.
    if (key->modulus == nullptr || key->exponent == nullptr) {
        x509_key_release(key);
        return X509_ERR_MEMORY;
    }
    std::memcpy(key->modulus, cert->modulus, cert->modulus_length);
    std::memcpy(key->exponent, cert->exponent, cert->exponent_length);
    key->modulus_length = cert->modulus_length;
    key->exponent_length = cert->exponent_length;
    // Set last, so a key marked as held has both buffers and both lengths.
    key->state = X509_KEY_HELD;
    return X509_OK;
}

// Translates parser codes to those of the chain functions: out of memory changes from 2 to 11, and
// an empty link, code 5, becomes a structure error.
int parse_for_chain(X509_CERT_T *cert, const X509_CHAIN_LINK_T *link)
{
    int rc = x509_parse(cert, link->der, link->length);
    if (rc == X509_ERR_MEMORY_PARSE) {
        return X509_ERR_MEMORY;
    }
    return rc == X509_OK ? X509_OK : X509_ERR_STRUCTURE;
}

// A certificate parsed for the chain with its key record, which points at its subject.
struct Holder {
    X509_CERT_T cert;
    X509_KEY_T key;
};

// The key's subject pointer is borrowed from the certificate, and its attributes are freed once,
// by x509_free. Both calls zero their records, so a repeated release frees nothing twice.
void holder_release(Holder *h)
{
    x509_key_release(&h->key);
    x509_free(&h->cert);
}

// On failure the holder has already been released and the caller has nothing to clean up.
int holder_load(Holder *h, const X509_CHAIN_LINK_T *link)
{
    std::memset(h, 0, sizeof(*h));
    h->key.state = X509_KEY_EMPTY;
    int rc = parse_for_chain(&h->cert, link);
    if (rc == X509_OK) {
        rc = key_from_cert(&h->cert, &h->key);
    }
    if (rc != X509_OK) {
        holder_release(h);
        return rc;
    }
    // Has to follow key_from_cert, which zeroes the whole key record.
    h->key.subject = h->cert.subject_attrs;
    h->key.subject_count = h->cert.subject_count;
    return X509_OK;
}

// Attributes must agree in number, order and exact bytes; letter case and spacing are not
// normalized. Two empty names are equal, so the caller tests for an empty issuer itself.
bool names_equal(const X509_ATTR_T *a, u16 na, const X509_ATTR_T *b, u16 nb)
{
    if (na != nb) {
        return false;
    }
    for (u16 i = 0; i < na; i++) {
        if (!bytes_equal(a[i].oid, a[i].oid_length, b[i].oid, b[i].oid_length) ||
            !bytes_equal(a[i].value, a[i].value_length, b[i].value, b[i].value_length)) {
            return false;
        }
    }
    return true;
}

// Checks the PKCS#1 SHA-1 signature over the raw TBSCertificate bytes with the issuer's key. A
// signature that does not match is reported as a policy failure.
int verify_signed_by(const X509_CERT_T *cert, const X509_KEY_T *issuer)
{
    RSA_CTX_T rsa;
    // The size in bits is taken from the byte length, so a 256-byte modulus gives 2048 even when
    // its top bits are zero.
    int rc = rsa_init(RSA_SCHEME_PKCS1, CRYPTO_ALG_SHA1, 0, 8 * issuer->modulus_length, 0, &rsa);
    if (rc == CRYPTO_OK) {
        rc = rsa_set_key(&rsa, issuer->modulus, issuer->exponent, issuer->exponent_length, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr);
    }
    if (rc == CRYPTO_OK) {
        u32 siglen = cert->signature_length;
        if (cert->signature == nullptr || cert->tbs == nullptr) {
            rc = CRYPTO_ERR_ARG;
        } else {
            rc = rsa_sign_verify(&rsa, nullptr, RSA_OP_VERIFY, cert->tbs, cert->tbs_length, cert->signature,
                                 &siglen, 1);
        }
    }
    rsa_clear(&rsa);
    return rc == CRYPTO_ERR_VERIFY ? X509_ERR_POLICY : rc;
}

// The signer policy: an organizational unit naming "PKI Server", and no TLS purpose.
int check_signer_policy(const X509_CERT_T *cert)
{
    // One matching unit is enough. The text may stand anywhere in the value, so "PKI Server 01"
    // matches, but letter case counts.
    bool unit = false;
    for (u16 i = 0; i < cert->subject_count && !unit; i++) {
        const X509_ATTR_T &a = cert->subject_attrs[i];
        unit = bytes_equal(a.oid, a.oid_length, kOidOrganizationalUnit, sizeof(kOidOrganizationalUnit)) &&
               a.value_length > 9 && contains(a.value, a.value_length, kPkiServer, kPkiServerLength);
    }
    if (!unit) {
        return X509_ERR_POLICY;
    }
    // A certificate without this extension passes, and if the extension occurs more than once,
    // each occurrence is examined.
    for (u16 i = 0; i < cert->ext_count; i++) {
        const X509_EXT_T &x = cert->exts[i];
        if (!bytes_equal(x.oid, x.oid_length, kOidExtKeyUsage, sizeof(kOidExtKeyUsage))) {
            continue;
        }
        // ExtKeyUsageSyntax: SEQUENCE OF KeyPurposeId.
        u16 rem = x.value_length;
        u16 extra = 0;
        u16 clen = 0;
        if (x.value == nullptr || x.value[0] != DER_TAG_SEQUENCE ||
            der_read_header(x.value, &rem, &extra, &clen) != DER_OK || rem != x.value_length) {
            return X509_ERR_STRUCTURE;
        }
        const u8 *p = x.value + 2 + extra;
        u16 left = clen;
        // Walks the purposes by the bytes each one consumes: two 8-byte OIDs take 10 bytes each
        // with their headers, so left goes 20, 10, 0.
        while (left > 0) {
            // Declared anew for each purpose, so the pointer starts null and a failed first decode
            // leaves nothing stale to free.
            DER_ELEMENT_T e[1] = {{DER_TAG_OID, 0, nullptr, DER_COPY}};
            u16 used = left;
            u16 count = 1;
            int rc = der_decode(p, &used, e, &count);
            // The first decode gives the length and the second fills the buffer.
            if (rc == DER_OK && e[0].length > 0) {
                e[0].pointer = crypto_mem_alloc(e[0].length);
                if (e[0].pointer == nullptr) {
                    return X509_ERR_MEMORY;
                }
                used = left;
                count = 1;
                rc = der_decode(p, &used, e, &count);
            }
            // The result is stored because the OID buffer is freed before any of the returns
            // below.
            const bool forbidden =
                rc == DER_OK && (bytes_equal(static_cast<u8 *>(e[0].pointer), e[0].length, kOidServerAuth,
                                             sizeof(kOidServerAuth)) ||
                                 bytes_equal(static_cast<u8 *>(e[0].pointer), e[0].length, kOidClientAuth,
                                             sizeof(kOidClientAuth)));
            crypto_mem_free(e[0].pointer);
            // An entry that consumed nothing would keep the loop from ending.
            if (rc != DER_OK || used == 0) {
                return rc == DER_ERR_SPACE ? X509_ERR_MEMORY : X509_ERR_STRUCTURE;
            }
            if (forbidden) {
                return X509_ERR_POLICY;
            }
            p += used;
            left = u16(left - used);
        }
    }
    return X509_OK;
}

// Moves one pointer by one link and the other by two; they can meet again only in a cycle. For A,
// B, C with C leading back to B, the pairs are (B, C) and then (C, C). They are compared after
// moving, since both start at the same link.
bool has_loop(const X509_CHAIN_LINK_T *first)
{
    const X509_CHAIN_LINK_T *slow = first;
    const X509_CHAIN_LINK_T *fast = first;
    while (fast != nullptr && fast->next != nullptr) {
        slow = slow->next;
        fast = fast->next->next;
        if (slow == fast) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Zeroes the record before anything else, so a record that still holds a parsed certificate must
// go through x509_free first. After a failure it is zeroed again, with nothing left to free.
int x509_parse(X509_CERT_T *cert, const u8 *der, u16 length)
{
    if (cert == nullptr) {
        return X509_ERR_STRUCTURE;
    }
    std::memset(cert, 0, sizeof(*cert));
    if (der == nullptr || length == 0) {
        return X509_ERR_NO_DATA;
    }
    // The templates live only for this call; the buffers they point to belong to the certificate
    // record, so freeing the templates leaves those intact.
    Templates *t = static_cast<Templates *>(crypto_mem_alloc(sizeof(Templates)));
    if (t == nullptr) {
        return X509_ERR_MEMORY_PARSE;
    }
    int rc = parse_steps(cert, der, length, t);
    crypto_mem_free(t);
    if (rc != X509_OK) {
        x509_free(cert);
    }
    return rc;
}

// Needs a record that was zeroed or filled by x509_parse, because it frees whatever the fields
// hold. Zeroing at the end makes a second call free nothing.
void x509_free(X509_CERT_T *cert)
{
    if (cert == nullptr) {
        return;
    }
    // The tbs pointer is left out because it points into the caller's input.
    u8 *owned[] = {cert->serial,     cert->tbs_signature, cert->issuer,     cert->not_before,
                   cert->not_after,  cert->subject,       cert->key_algorithm, cert->key_bits,
                   cert->extensions, cert->signature,     cert->sig_alg_oid, cert->modulus,
                   cert->exponent};
    for (u8 *p : owned) {
        crypto_mem_free(p);
    }
    // The attribute and extension lists are freed with their counts, so this must happen before
    // the record is zeroed.
    der_free_attributes(cert->issuer_attrs, cert->issuer_count);
    der_free_attributes(cert->subject_attrs, cert->subject_count);
    der_free_extensions(cert->exts, cert->ext_count);
    std::memset(cert, 0, sizeof(*cert));
}

// Like the accessors below, it returns a pointer into the record without copying; the result is
// valid until x509_free. Without extensions the count is 0.
const X509_EXT_T *x509_get_extensions(const X509_CERT_T *cert, u16 *count)
{
    *count = cert->ext_count;
    return cert->exts;
}

// Unlike the other accessors, this returns a pointer into the DER passed to x509_parse, so that
// buffer must still exist.
const u8 *x509_get_tbs(const X509_CERT_T *cert, u16 *length)
{
    *length = cert->tbs_length;
    return cert->tbs;
}

const u8 *x509_get_signature(const X509_CERT_T *cert, u16 *length)
{
    *length = cert->signature_length;
    return cert->signature;
}

const X509_ATTR_T *x509_get_issuer(const X509_CERT_T *cert, u16 *count)
{
    *count = cert->issuer_count;
    return cert->issuer_attrs;
}

// Gives the bare OID from the signed AlgorithmIdentifier, without its parameters.
const u8 *x509_get_signature_algorithm(const X509_CERT_T *cert, u16 *length)
{
    *length = cert->sig_alg_oid_length;
    return cert->sig_alg_oid;
}

const X509_ATTR_T *x509_get_subject(const X509_CERT_T *cert, u16 *count)
{
    *count = cert->subject_count;
    return cert->subject_attrs;
}

const u8 *x509_get_modulus(const X509_CERT_T *cert, u16 *length)
{
    *length = cert->modulus_length;
    return cert->modulus;
}

const u8 *x509_get_exponent(const X509_CERT_T *cert, u16 *length)
{
    *length = cert->exponent_length;
    return cert->exponent;
}

// Parses into a temporary record and keeps just the key. An unreleased key in *key would be lost,
// as the record is zeroed first. The subject stays null, because its attributes go away with the
// temporary certificate.
int x509_get_public_key(const X509_DER_T *cert, X509_KEY_T *key)
{
    if (cert == nullptr || key == nullptr) {
        return X509_ERR_STRUCTURE;
    }
    std::memset(key, 0, sizeof(*key));
    key->state = X509_KEY_EMPTY;
    X509_CERT_T parsed;
    int rc = x509_parse(&parsed, cert->der, cert->length);
    // No x509_free is needed here, since a failed parse has already cleaned up.
    if (rc != X509_OK) {
        return rc == X509_ERR_MEMORY_PARSE ? X509_ERR_MEMORY : X509_ERR_STRUCTURE;
    }
    rc = key_from_cert(&parsed, key);
    x509_free(&parsed);
    return rc;
}

// Supports a size query: with both buffers null it only reports the lengths, such as 256 and 3 for
// a 2048-bit key with exponent 65537. A buffer that is too small also leaves the needed lengths
// behind.
int x509_key_export(const X509_KEY_T *key, u8 *modulus, u32 *modulus_length, u8 *exponent,
                    u32 *exponent_length)
{
    if (key == nullptr || modulus_length == nullptr || exponent_length == nullptr || key->state != X509_KEY_HELD) {
        return X509_ERR_STRUCTURE;
    }
    // The same variables carry the capacities in and the lengths out, so the capacities are saved
    // before being overwritten.
    const u32 mcap = *modulus_length;
    const u32 ecap = *exponent_length;
    *modulus_length = key->modulus_length;
    *exponent_length = key->exponent_length;
    if (modulus == nullptr && exponent == nullptr) {
        return X509_OK;
    }
    if (modulus == nullptr || exponent == nullptr) {
        return X509_ERR_STRUCTURE;
    }
    // Both sizes are checked before either copy, so a failed export writes no key bytes.
    if (mcap < key->modulus_length || ecap < key->exponent_length) {
        return X509_ERR_BUFFER;
    }
    std::memcpy(modulus, key->modulus, key->modulus_length);
    std::memcpy(exponent, key->exponent, key->exponent_length);
    return X509_OK;
}

// Leaves the subject alone, as it belongs to a certificate record. The empty state is not zero, so
// it has to be set after the zeroing.
void x509_key_release(X509_KEY_T *key)
{
    if (key == nullptr) {
        return;
    }
    crypto_mem_free(key->modulus);
    crypto_mem_free(key->exponent);
    std::memset(key, 0, sizeof(*key));
    key->state = X509_KEY_EMPTY;
}

// For root, A and B, signer mode checks A with the root's key, B with A's key, and then the policy
// on B. Root mode also checks the root with its own key first and applies no signer policy.
int x509_validate_chain(u32 mode, const X509_CHAIN_LINK_T *first)
{
    if (first == nullptr || (mode != X509_CHAIN_FROM_ROOT && mode != X509_CHAIN_SIGNER) || first->root != 1) {
        return X509_ERR_STRUCTURE;
    }
    // Must precede the walks below, which end only at a null link.
    if (has_loop(first)) {
        return X509_ERR_STRUCTURE;
    }
    // Only the first link may be the trust anchor, also when the walk starts after it.
    for (const X509_CHAIN_LINK_T *l = first->next; l != nullptr; l = l->next) {
        if (l->root) {
            return X509_ERR_STRUCTURE;
        }
    }
    const X509_CHAIN_LINK_T *link = mode == X509_CHAIN_SIGNER ? first->next : first;
    // A chain of the root alone proves nothing about a signer.
    if (link == nullptr) {
        return X509_ERR_STRUCTURE;
    }
    // Holds the key that the next link is checked against. In root mode the first link is loaded a
    // second time as the current one, which makes its first check a self-signature check.
    Holder issuer;
    int rc = holder_load(&issuer, first);
    if (rc != X509_OK) {
        return rc;
    }
    for (; link != nullptr; link = link->next) {
        Holder current;
        rc = holder_load(&current, link);
        if (rc != X509_OK) {
            // The failed load released its own holder, and the issuer is still released after the
            // loop.
            break;
        }
        const X509_CERT_T &c = current.cert;
        // An empty issuer name would otherwise match nothing and be waved through.
        if (c.issuer_count == 0 ||
            !names_equal(c.issuer_attrs, c.issuer_count, issuer.key.subject, issuer.key.subject_count)) {
            rc = X509_ERR_POLICY;
        } else if (!bytes_equal(c.sig_alg_oid, c.sig_alg_oid_length, kOidSha1WithRsa, sizeof(kOidSha1WithRsa))) {
            rc = X509_ERR_STRUCTURE;
        } else {
            rc = verify_signed_by(&c, &issuer.key);
        }
        // The policy is applied to the last link alone, and only once its name, algorithm and
        // signature have been accepted.
        if (rc == X509_OK && mode == X509_CHAIN_SIGNER && link->next == nullptr) {
            rc = check_signer_policy(&c);
        }
        // The old issuer is freed before the current link takes its place. The plain struct copy
        // moves ownership, so current must not be released as well; its subject pointer stays
        // valid because the attributes lie outside the struct.
        holder_release(&issuer);
        issuer = current;
        if (rc != X509_OK) {
            break;
        }
    }
    // Releases the last link taken over, or the previous issuer if loading a link failed.
    holder_release(&issuer);
    return rc;
}
