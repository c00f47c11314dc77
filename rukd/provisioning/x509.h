// X.509 certificate parsing, public-key records and chain validation (root -> issuing
// certificate -> signer certificate) with the signer policy of the provisioning service.
#pragma once

#include "provisioning/der.h"

enum {
    X509_OK = 0,
    X509_ERR_STRUCTURE = 1,
    X509_ERR_MEMORY_PARSE = 2,  // x509_parse: out of memory
    X509_ERR_BUFFER = 3,
    X509_ERR_NO_DATA = 5,
    X509_ERR_MEMORY = 11,       // key and chain functions: out of memory
    X509_ERR_POLICY = 12,       // verification or policy failure
};

enum {
    X509_KEY_EMPTY = 24,
    X509_KEY_HELD = 20,
};

enum {
    X509_CHAIN_FROM_ROOT = 1,   // the root's own signature is checked as well
    X509_CHAIN_SIGNER = 2,      // from the link after the root, with the signer policy on the last link
};

typedef struct {
    u16 version;  // 0 for v1 (absent), 2 for v3
    u8 *serial;
    u16 serial_length;
    u8 *tbs_signature;  // content of the TBSCertificate's AlgorithmIdentifier
    u16 tbs_signature_length;
    u8 *issuer;  // content of the issuer Name
    u16 issuer_length;
    u8 *not_before;
    u16 not_before_length;
    u8 not_before_tag;  // 0x17 UTCTime or 0x18 GeneralizedTime
    u8 *not_after;
    u16 not_after_length;
    u8 not_after_tag;
    u8 *subject;
    u16 subject_length;
    u8 *key_algorithm;  // content of the SubjectPublicKeyInfo's AlgorithmIdentifier
    u16 key_algorithm_length;
    u8 *key_bits;  // subjectPublicKey without the unused-bits byte
    u16 key_bits_length;
    u8 *extensions;  // content of [3]: the Extensions SEQUENCE
    u16 extensions_length;
    u8 *signature;  // signatureValue without the unused-bits byte
    u16 signature_length;

    X509_ATTR_T *issuer_attrs;
    u16 issuer_count;
    X509_ATTR_T *subject_attrs;
    u16 subject_count;
    X509_EXT_T *exts;
    u16 ext_count;
    u8 *sig_alg_oid;
    u16 sig_alg_oid_length;
    u8 *modulus;  // leading zero removed
    u16 modulus_length;
    u8 *exponent;
    u16 exponent_length;
    const u8 *tbs;  // the TBSCertificate TLV inside the parsed input
    u16 tbs_length;
} X509_CERT_T;

typedef struct {
    u16 length;
    const u8 *der;
} X509_DER_T;

typedef struct {
    u32 state;  // 24 empty, 20 holds a key
    u8 *modulus;
    u32 modulus_length;
    u8 *exponent;
    u32 exponent_length;
    const X509_ATTR_T *subject;  // filled only by the chain validation
    u16 subject_count;
} X509_KEY_T;

typedef struct X509_CHAIN_LINK_T {
    u16 length;
    const u8 *der;
    u8 root;  // 1 on the trusted root only
    struct X509_CHAIN_LINK_T *next;
} X509_CHAIN_LINK_T;

// 0, 1, 2 (memory) or 5 (no data). The record is freed on failure; free it with x509_free after use.
int x509_parse(X509_CERT_T *cert, const u8 *der, u16 length);
void x509_free(X509_CERT_T *cert);

const X509_EXT_T *x509_get_extensions(const X509_CERT_T *cert, u16 *count);
const u8 *x509_get_tbs(const X509_CERT_T *cert, u16 *length);
const u8 *x509_get_signature(const X509_CERT_T *cert, u16 *length);
const X509_ATTR_T *x509_get_issuer(const X509_CERT_T *cert, u16 *count);
const u8 *x509_get_signature_algorithm(const X509_CERT_T *cert, u16 *length);
const X509_ATTR_T *x509_get_subject(const X509_CERT_T *cert, u16 *count);
const u8 *x509_get_modulus(const X509_CERT_T *cert, u16 *length);
const u8 *x509_get_exponent(const X509_CERT_T *cert, u16 *length);

// The certificate's RSA key, checked for use (odd modulus of 512-2048 bits without leading zero
// bytes, odd exponent of 3 or more in 1-4 bytes): 0, 1 or 11 (memory).
int x509_get_public_key(const X509_DER_T *cert, X509_KEY_T *key);
int x509_key_export(const X509_KEY_T *key, u8 *modulus, u32 *modulus_length, u8 *exponent,
                    u32 *exponent_length);
void x509_key_release(X509_KEY_T *key);

// 0 valid, 1 structure error, 11 out of memory, 12 verification or policy failure.
int x509_validate_chain(u32 mode, const X509_CHAIN_LINK_T *first);
