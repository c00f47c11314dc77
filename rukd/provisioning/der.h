// Template-driven DER decoder for the certificate code. Lengths are 16-bit: length forms of more
// than two length bytes and the indefinite form are refused.
#pragma once

#include "provisioning/prov_types.h"

enum {
    DER_OK = 0,
    DER_ERR_MALFORMED = 1,  // malformed or out of bounds
    DER_ERR_SPACE = 2,      // output too small or out of memory
    DER_ERR_MISSING = 3,    // element missing or not found
    DER_ERR_TAG = 4,        // tag not supported
};

enum {
    DER_COPY = 0x01,         // copy the content bytes as they are
    DER_SKIP = 0x02,         // absent / alternative not taken; on input: pass the TLV over undecoded
    DER_ANY_TAG = 0x04,      // accept any tag and store it in the element (also sets DER_COPY)
    DER_OPTIONAL = 0x08,     // absence is no error and sets DER_SKIP
    DER_ALTERNATIVE = 0x10,  // an alternative to the element before it
    DER_DEFAULTED = 0x20,    // absence is no error (DER_SKIP is not set)
    DER_NESTED = 0x40,       // the pointer is a one-element sub-template for this position
    DER_CONSTRUCTED = 0x80,  // the tag also matches with bit 0x20, content decoded with the sub-template
};

enum {
    DER_TAG_BOOLEAN = 0x01,
    DER_TAG_INTEGER = 0x02,
    DER_TAG_BIT_STRING = 0x03,
    DER_TAG_OCTET_STRING = 0x04,
    DER_TAG_NULL = 0x05,
    DER_TAG_OID = 0x06,
    DER_TAG_ENUMERATED = 0x0A,
    DER_TAG_UTF8_STRING = 0x0C,
    DER_TAG_PRINTABLE_STRING = 0x13,
    DER_TAG_IA5_STRING = 0x16,
    DER_TAG_UTC_TIME = 0x17,
    DER_TAG_GENERALIZED_TIME = 0x18,
    DER_TAG_SEQUENCE = 0x30,
    DER_TAG_SET = 0x31,
};

typedef struct DER_ELEMENT_T {
    u8 tag;
    // Content element: capacity of the output on input, content length on output.
    // Constructed element: the number of elements of its sub-template.
    u16 length;
    void *pointer;  // output buffer (may be null in the first pass) or sub-template
    u16 flags;
} DER_ELEMENT_T;

// One attribute of a Name, multi-valued RDNs flattened.
typedef struct {
    u8 *oid;
    u16 oid_length;
    u8 *value;
    u16 value_length;
    u8 value_tag;
} X509_ATTR_T;

typedef struct {
    u8 *oid;
    u16 oid_length;
    u8 *value;  // the extnValue content
    u16 value_length;
} X509_EXT_T;

// Reads one TLV header. *remaining in: bytes available; out: the TLV's total length.
// *header_extra: the number of length bytes after the first one.
int der_read_header(const u8 *bytes, u16 *remaining, u16 *header_extra, u16 *content_length);
// *remaining in: bytes available; out: the TLV's total length.
int der_skip(const u8 *bytes, u16 *remaining);
// Finds the occurrence-th (1-based; null or 0: the first) TLV with the tag, entering constructed
// TLVs up to depth levels. *position in: bytes available; out: the TLV's offset.
int der_find(const u8 *bytes, u16 *position, u8 tag, u8 depth, const u8 *occurrence);
// Counts the TLVs with the tag within depth levels (at most 0xFFFF).
int der_count(const u8 *bytes, u16 length, u8 tag, u8 depth, u16 *count);
// Decodes TLVs with a template. *length in: bytes available; out: bytes consumed.
// *count in: template elements; out: elements matched.
int der_decode(const u8 *bytes, u16 *length, DER_ELEMENT_T *tmpl, u16 *count);
// Attribute list of a Name's content; the list is released with der_free_attributes.
int der_decode_name(const u8 *bytes, u16 length, X509_ATTR_T **list, u16 *count);
// Extension list of an Extensions SEQUENCE; released with der_free_extensions.
int der_decode_extensions(const u8 *bytes, u16 length, X509_EXT_T **list, u16 *count);
// The first OID of an AlgorithmIdentifier's content; released with crypto_mem_free.
int der_decode_algorithm(const u8 *bytes, u16 length, u8 **oid, u16 *oid_length);
// Drops the unused-bits byte of a copied BIT STRING, shifting the bits into place.
int der_bitstring_to_bytes(DER_ELEMENT_T *element);
void der_free_attributes(X509_ATTR_T *list, u16 count);
void der_free_extensions(X509_EXT_T *list, u16 count);
