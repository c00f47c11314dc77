/*
 * Decodes DER data by walking templates in step with the bytes, and finds or counts elements by
 * tag. Each element first goes through der_read_header, which confines it to the bytes left before
 * its content is used. A decode writes values, lengths, tags and flags back into the template, so
 * a template carries state from one pass to the next. The name, extension and algorithm decoders
 * locate OIDs and run two_pass at each: one decode learns the lengths, the next copies into
 * buffers allocated in between. Those buffers then belong to the caller.
 */
#include "provisioning/der.h"

#include "provisioning/crypto_mem.h"

#include <cstring>

namespace {

// Sizes in bytes, with total = header + content. An element starting 30 82 01 0A has header 4,
// content 266 and total 270.
struct Tlv {
    u16 total;
    u16 header;
    u16 content;
};

int read_tlv(const u8 *bytes, u32 available, Tlv *t)
{
    // Lengths are 16-bit throughout, so a larger input is clipped; an element that needs more than
    // this is refused as malformed.
    u16 rem = available > 0xFFFF ? 0xFFFF : u16(available);
    u16 extra = 0;
    u16 clen = 0;
    int rc = der_read_header(bytes, &rem, &extra, &clen);
    if (rc != DER_OK) {
        return rc;
    }
    t->total = rem;
    t->header = u16(2 + extra);
    t->content = clen;
    return DER_OK;
}

// Tags whose content is copied as plain bytes even without DER_COPY.
bool copied_by_tag(u8 tag)
{
    return tag == DER_TAG_OCTET_STRING || tag == DER_TAG_OID || tag == DER_TAG_UTF8_STRING ||
           tag == DER_TAG_PRINTABLE_STRING || tag == DER_TAG_IA5_STRING;
}

int decode_element(DER_ELEMENT_T *e, const u8 *tlv, const Tlv &t, int nesting);

// On entry *length is the bytes available and *count the template entries; at the end they become
// the bytes consumed and the entries matched. Both keep their values on an early return. Bytes
// left over are no error here; decode_element checks for them inside constructed elements.
int decode_with(const u8 *bytes, u16 *length, DER_ELEMENT_T *tmpl, u16 *count, int nesting)
{
    // Templates are fixed and shallow; the bound only guards against a template that refers to itself.
    if (nesting > 16 || bytes == nullptr || length == nullptr || tmpl == nullptr || count == nullptr) {
        return DER_ERR_MALFORMED;
    }
    const u16 avail = *length;
    const u16 n = *count;
    u16 off = 0;
    u16 matched = 0;
    int result = DER_OK;
    for (u16 i = 0; i < n; i++) {
        DER_ELEMENT_T *e = &tmpl[i];
        bool match = false;
        Tlv t{};
        // Once the bytes run out, match stays false and the remaining entries go through the rules
        // for absent elements below.
        if (off < avail) {
            int rc = read_tlv(bytes + off, avail - off, &t);
            if (rc != DER_OK) {
                return rc;
            }
            const u8 next = bytes[off];
            const DER_ELEMENT_T *sub = static_cast<const DER_ELEMENT_T *>(e->pointer);
            // An entry matches by its exact tag, by accepting any tag, by its tag with the
            // constructed bit added (0x10 matches 0x30), or, for a nested entry, by the tag of the
            // entry it points to.
            match = next == e->tag || (e->flags & DER_ANY_TAG) ||
                    ((e->flags & DER_CONSTRUCTED) && u8(e->tag | 0x20) == next) ||
                    ((e->flags & DER_NESTED) && sub != nullptr &&
                     u8(sub->tag | ((sub->flags & DER_CONSTRUCTED) ? 0x20 : 0)) == next);
        }
        if (match) {
            if (e->flags & DER_ANY_TAG) {
                // The tag found is written back so that the caller can read it, and DER_COPY makes
                // the content come out as raw bytes, since its type was not known beforehand.
                e->tag = bytes[off];
                e->flags |= DER_COPY;
            }
            int rc = decode_element(e, bytes + off, t, nesting);
            if (rc == DER_ERR_SPACE) {
                // A buffer that is too small does not end the walk. The needed length is already
                // stored in the entry, and going on records the lengths of later entries too.
                result = rc;
            } else if (rc != DER_OK) {
                return rc;
            }
            matched++;
            // One choice of the group has matched, so the alternatives after it are marked skipped
            // and passed over; otherwise they would be tried on the next element.
            while (i + 1 < n && (tmpl[i + 1].flags & DER_ALTERNATIVE)) {
                tmpl[++i].flags |= DER_SKIP;
            }
            // Cannot wrap, because read_tlv kept total within avail - off.
            off = u16(off + t.total);
            continue;
        }
        // An absent entry followed by an alternative leaves the decision to that one and hands on
        // its optional flag, so the last of the group settles whether a missing choice is an
        // error.
        if (i + 1 < n && (tmpl[i + 1].flags & DER_ALTERNATIVE)) {
            e->flags |= DER_SKIP;
            tmpl[i + 1].flags |= (e->flags & DER_OPTIONAL);
        } else if (e->flags & DER_OPTIONAL) {
            e->flags |= DER_SKIP;
        } else if (!(e->flags & DER_DEFAULTED)) {
            return DER_ERR_MISSING;
        }
    }
    *length = off;
    *count = matched;
    return result;
}

int decode_element(DER_ELEMENT_T *e, const u8 *tlv, const Tlv &t, int nesting)
{
    // A nested entry is a wrapper around exactly one inner entry, which decodes the same element;
    // the nesting limit stops wrappers that point to each other. With DER_COPY the wrapper takes
    // the content itself.
    if ((e->flags & DER_NESTED) && !(e->flags & DER_COPY)) {
        DER_ELEMENT_T *sub = static_cast<DER_ELEMENT_T *>(e->pointer);
        if (sub == nullptr || e->length != 1 || nesting > 16) {
            return DER_ERR_MALFORMED;
        }
        return decode_element(sub, tlv, t, nesting + 1);
    }
    // The element was matched and its bytes are still stepped over by the caller; only its value
    // is dropped.
    if (e->flags & DER_SKIP) {
        return DER_OK;
    }
    const u8 tag = tlv[0];
    const u8 *content = tlv + t.header;
    u16 clen = t.content;
    if (tag == DER_TAG_INTEGER || tag == DER_TAG_ENUMERATED) {
        // Empty and negative numbers are refused.
        if (clen == 0 || (content[0] & 0x80)) {
            return DER_ERR_MALFORMED;
        }
        // The zero in front of 00 80 only keeps 128 positive, so 80 is left. This comes before the
        // copy below, so long integers are copied without it too.
        if (clen > 1 && content[0] == 0) {
            content++;
            clen--;
        }
    }
    // Here pointer is a child template and length its number of entries, not a buffer and its
    // size.
    if (((e->flags & DER_CONSTRUCTED) || tag == DER_TAG_SEQUENCE) && !(e->flags & DER_COPY)) {
        u16 used = clen;
        u16 count = e->length;
        int rc = decode_with(content, &used, static_cast<DER_ELEMENT_T *>(e->pointer), &count, nesting + 1);
        if (rc != DER_OK && rc != DER_ERR_SPACE) {
            return rc;
        }
        // The children must use up the content exactly; bytes left over make the element
        // malformed.
        return used == clen ? rc : DER_ERR_MALFORMED;
    }
    if ((e->flags & DER_COPY) || copied_by_tag(tag)) {
        // A null pointer asks only for the length, which is what the first pass of two_pass relies
        // on.
        if (e->pointer == nullptr) {
            e->length = clen;
            return DER_OK;
        }
        const u16 capacity = e->length;
        // Copies what fits, while length becomes the full size either way. DER_ERR_SPACE tells the
        // caller that the copy was cut.
        std::memcpy(e->pointer, content, clen < capacity ? clen : capacity);
        e->length = clen;
        return clen > capacity ? DER_ERR_SPACE : DER_OK;
    }
    switch (tag) {
    case DER_TAG_INTEGER:
    case DER_TAG_ENUMERATED:
        // A number without DER_COPY goes into a u16, and the entry must say so with length 2.
        if (e->length != 2 || e->pointer == nullptr) {
            return DER_ERR_TAG;
        }
        // The sign byte is already gone, so content 00 FF FF fits and gives 65535, while 01 00 00
        // is refused.
        if (clen > 2) {
            return DER_ERR_MALFORMED;
        }
        *static_cast<u16 *>(e->pointer) = clen == 2 ? u16((content[0] << 8) | content[1]) : content[0];
        return DER_OK;
    case DER_TAG_BIT_STRING:
        if (e->length != 2 || e->pointer == nullptr) {
            return DER_ERR_TAG;
        }
        // The first content byte is the unused-bit count, with at most two data bytes after it.
        // The first data byte goes into the high half, so 03 02 05 A0 gives 0xA000.
        if (clen < 1 || clen > 3) {
            return DER_ERR_MALFORMED;
        }
        *static_cast<u16 *>(e->pointer) =
            u16(((clen > 1 ? content[1] : 0) << 8) | (clen > 2 ? content[2] : 0));
        return DER_OK;
    case DER_TAG_BOOLEAN:
        if (clen != 1) {
            return DER_ERR_MALFORMED;
        }
        if (e->pointer == nullptr || e->length < 1) {
            return DER_ERR_TAG;
        }
        *static_cast<u8 *>(e->pointer) = content[0] != 0;
        return DER_OK;
    case DER_TAG_NULL:
        return clen == 0 ? DER_OK : DER_ERR_MALFORMED;
    default:
        return DER_ERR_TAG;
    }
}

// Walks in document order, parent before children. seen is shared by all levels, so the wanted
// occurrence is counted across them, and base turns a local offset into one from the start of the
// outermost input.
int find_rec(const u8 *bytes, u16 length, u8 tag, u8 depth, u32 wanted, u32 *seen, u16 base, u16 *found)
{
    u16 off = 0;
    while (off < length) {
        Tlv t{};
        int rc = read_tlv(bytes + off, length - off, &t);
        if (rc != DER_OK) {
            return rc;
        }
        if (bytes[off] == tag) {
            (*seen)++;
            if (*seen == wanted) {
                *found = u16(base + off);
                return DER_OK;
            }
        }
        if ((bytes[off] & 0x20) && depth > 0) {
            rc = find_rec(bytes + off + t.header, t.content, tag, u8(depth - 1), wanted, seen,
                          u16(base + off + t.header), found);
            // Only "not in this branch" lets the walk go on; a hit or a malformed element ends it
            // at once.
            if (rc != DER_ERR_MISSING) {
                return rc;
            }
        }
        off = u16(off + t.total);
    }
    return DER_ERR_MISSING;
}

// Offsets of every TLV with the tag within depth levels, in document order (one walk).
int collect_rec(const u8 *bytes, u16 length, u8 tag, u8 depth, u16 base, u16 *offsets, u16 capacity, u16 *n)
{
    u16 off = 0;
    while (off < length) {
        Tlv t{};
        int rc = read_tlv(bytes + off, length - off, &t);
        if (rc != DER_OK) {
            return rc;
        }
        if (bytes[off] == tag) {
            // The list was sized by a count with the same tag and depth, so a further hit means
            // the two walks disagree.
            if (*n >= capacity) {
                return DER_ERR_MALFORMED;
            }
            offsets[(*n)++] = u16(base + off);
        }
        if ((bytes[off] & 0x20) && depth > 0) {
            rc = collect_rec(bytes + off + t.header, t.content, tag, u8(depth - 1), u16(base + off + t.header),
                             offsets, capacity, n);
            if (rc != DER_OK) {
                return rc;
            }
        }
        off = u16(off + t.total);
    }
    return DER_OK;
}

// The OIDs of a Name or an Extensions value: their count and offsets (freed by the caller).
int oid_offsets(const u8 *bytes, u16 length, u16 **offsets, u16 *n)
{
    *offsets = nullptr;
    *n = 0;
    u16 count = 0;
    // Depth 2 covers the top level and two levels below it, which reaches SET, SEQUENCE, OID in a
    // Name. With no OID the result is DER_OK and a null list, so callers test the count as well.
    int rc = der_count(bytes, length, DER_TAG_OID, 2, &count);
    if (rc != DER_OK || count == 0) {
        return rc;
    }
    u16 *list = static_cast<u16 *>(crypto_mem_alloc(u32(count) * sizeof(u16)));
    if (list == nullptr) {
        return DER_ERR_SPACE;
    }
    u16 found = 0;
    rc = collect_rec(bytes, length, DER_TAG_OID, 2, 0, list, count, &found);
    if (rc != DER_OK || found != count) {
        crypto_mem_free(list);
        return rc != DER_OK ? rc : DER_ERR_MALFORMED;
    }
    *offsets = list;
    *n = count;
    return DER_OK;
}

// First pass with null outputs, buffers for every recorded length, second pass copying.
// The element outputs are allocated by the caller's list of content elements.
int two_pass(const u8 *bytes, u16 length, DER_ELEMENT_T *tmpl, u16 n, DER_ELEMENT_T **outputs, int nout)
{
    u16 len = length;
    u16 count = n;
    int rc = der_decode(bytes, &len, tmpl, &count);
    if (rc != DER_OK) {
        return rc;
    }
    for (int i = 0; i < nout; i++) {
        DER_ELEMENT_T *e = outputs[i];
        // An empty value gets no buffer, so it ends as a null pointer with length 0.
        if ((e->flags & DER_SKIP) || e->length == 0) {
            continue;
        }
        e->pointer = crypto_mem_alloc(e->length);
        if (e->pointer == nullptr) {
            return DER_ERR_SPACE;
        }
    }
    // The first decode overwrote both values, so they are set again. Each output's length now
    // holds the size just recorded and serves as the capacity of its new buffer.
    len = length;
    count = n;
    return der_decode(bytes, &len, tmpl, &count);
}

void free_outputs(DER_ELEMENT_T **outputs, int nout)
{
    for (int i = 0; i < nout; i++) {
        crypto_mem_free(outputs[i]->pointer);
        outputs[i]->pointer = nullptr;
    }
}

}  // namespace

// On entry *remaining is the bytes available; on success it becomes the size of the whole element,
// header included. Nothing is written on failure.
int der_read_header(const u8 *bytes, u16 *remaining, u16 *header_extra, u16 *content_length)
{
    if (bytes == nullptr || remaining == nullptr || header_extra == nullptr || content_length == nullptr ||
        *remaining < 2) {
        return DER_ERR_MALFORMED;
    }
    // Only single-byte tags occur in certificates; a high tag number form would be misread.
    if ((bytes[0] & 0x1F) == 0x1F) {
        return DER_ERR_MALFORMED;
    }
    const u8 first = bytes[1];
    u32 n = 0;
    u32 len = first;
    if (first & 0x80) {
        // In the long form the low 7 bits give the number of length bytes: 82 01 0A has two, for 1
        // * 256 + 10 = 266. The check also makes sure they are present before they are read.
        n = first & 0x7F;
        // Indefinite lengths are not DER; more than two length bytes cannot fit 16 bits.
        if (n == 0 || n > 2 || 2 + n > *remaining) {
            return DER_ERR_MALFORMED;
        }
        len = 0;
        for (u32 i = 0; i < n; i++) {
            len = (len << 8) | bytes[2 + i];
        }
    }
    // Added in 32 bits, where the largest sum, 2 + 2 + 65535, cannot wrap. Once it is within
    // *remaining, the casts below lose nothing.
    const u32 total = 2 + n + len;
    if (total > *remaining) {
        return DER_ERR_MALFORMED;
    }
    *remaining = u16(total);
    *header_extra = u16(n);
    *content_length = u16(len);
    return DER_OK;
}

int der_skip(const u8 *bytes, u16 *remaining)
{
    u16 extra = 0;
    u16 clen = 0;
    return der_read_header(bytes, remaining, &extra, &clen);
}

// *position carries the number of bytes to search on entry and the offset of the hit on success;
// otherwise it is unchanged. A null or zero occurrence means the first.
int der_find(const u8 *bytes, u16 *position, u8 tag, u8 depth, const u8 *occurrence)
{
    if (bytes == nullptr || position == nullptr) {
        return DER_ERR_MALFORMED;
    }
    u32 wanted = (occurrence == nullptr || *occurrence == 0) ? 1 : *occurrence;
    u32 seen = 0;
    u16 found = 0;
    int rc = find_rec(bytes, *position, tag, depth, wanted, &seen, 0, &found);
    if (rc == DER_OK) {
        *position = found;
    }
    return rc;
}

int der_count(const u8 *bytes, u16 length, u8 tag, u8 depth, u16 *count)
{
    if (bytes == nullptr || count == nullptr) {
        return DER_ERR_MALFORMED;
    }
    u32 seen = 0;
    u16 found = 0;
    // Occurrence 0x10000 is out of reach, so the walk covers the whole input. DER_ERR_MISSING is
    // then the normal end, with the count in seen.
    int rc = find_rec(bytes, length, tag, depth, 0x10000, &seen, 0, &found);
    if (rc == DER_OK) {
        return DER_ERR_MALFORMED;  // more than 0xFFFF: cannot happen within 16-bit lengths
    }
    if (rc != DER_ERR_MISSING) {
        return rc;
    }
    *count = u16(seen);
    return DER_OK;
}

int der_decode(const u8 *bytes, u16 *length, DER_ELEMENT_T *tmpl, u16 *count)
{
    return decode_with(bytes, length, tmpl, count, 0);
}

int der_decode_name(const u8 *bytes, u16 length, X509_ATTR_T **list, u16 *count)
{
    if (list == nullptr || count == nullptr || (bytes == nullptr && length != 0)) {
        return DER_ERR_MALFORMED;
    }
    *list = nullptr;
    *count = 0;
    if (length == 0) {
        return DER_OK;
    }
    u16 n = 0;
    u16 *offsets = nullptr;
    int rc = oid_offsets(bytes, length, &offsets, &n);
    if (rc != DER_OK || n == 0) {
        return rc;
    }
    // Keeps the size of the array within 16 bits.
    if (u32(n) * sizeof(X509_ATTR_T) > 0xFFFF) {
        crypto_mem_free(offsets);
        return DER_ERR_MALFORMED;
    }
    X509_ATTR_T *attrs = static_cast<X509_ATTR_T *>(crypto_mem_alloc(n * sizeof(X509_ATTR_T)));
    if (attrs == nullptr) {
        crypto_mem_free(offsets);
        return DER_ERR_SPACE;
    }
    // Each OID offset starts a fresh decode of the OID and the element after it. Bytes beyond
    // these two are ignored, because der_decode accepts a remainder.
    for (u32 i = 1; i <= n && rc == DER_OK; i++) {
        const u16 pos = offsets[i - 1];
        DER_ELEMENT_T t[2] = {
            {DER_TAG_OID, 0, nullptr, DER_COPY},
            {0, 0, nullptr, DER_ANY_TAG | DER_COPY},
        };
        DER_ELEMENT_T *outs[2] = {&t[0], &t[1]};
        rc = two_pass(bytes + pos, u16(length - pos), t, 2, outs, 2);
        if (rc != DER_OK) {
            free_outputs(outs, 2);
            break;
        }
        X509_ATTR_T *a = &attrs[i - 1];
        // From here the entry owns both buffers, and der_free_attributes releases them.
        a->oid = static_cast<u8 *>(t[0].pointer);
        a->oid_length = t[0].length;
        a->value = static_cast<u8 *>(t[1].pointer);
        a->value_length = t[1].length;
        a->value_tag = t[1].tag;
    }
    crypto_mem_free(offsets);
    if (rc != DER_OK) {
        der_free_attributes(attrs, n);
        return rc;
    }
    *list = attrs;
    *count = n;
    return DER_OK;
}

int der_decode_extensions(const u8 *bytes, u16 length, X509_EXT_T **list, u16 *count)
{
    if (list == nullptr || count == nullptr || (bytes == nullptr && length != 0)) {
        return DER_ERR_MALFORMED;
    }
    *list = nullptr;
    *count = 0;
    if (length == 0) {
        return DER_OK;
    }
    u16 n = 0;
    u16 *offsets = nullptr;
    int rc = oid_offsets(bytes, length, &offsets, &n);
    if (rc != DER_OK || n == 0) {
        return rc;
    }
    if (u32(n) * sizeof(X509_EXT_T) > 0xFFFF) {
        crypto_mem_free(offsets);
        return DER_ERR_MALFORMED;
    }
    X509_EXT_T *exts = static_cast<X509_EXT_T *>(crypto_mem_alloc(n * sizeof(X509_EXT_T)));
    if (exts == nullptr) {
        crypto_mem_free(offsets);
        return DER_ERR_SPACE;
    }
    for (u32 i = 1; i <= n && rc == DER_OK; i++) {
        const u16 pos = offsets[i - 1];
        // The BOOLEAN between OID and value may be absent; if present it is stepped over and its
        // value is not reported. outs therefore names only entries 0 and 2, the ones that need
        // buffers.
        DER_ELEMENT_T t[3] = {
            {DER_TAG_OID, 0, nullptr, DER_COPY},
            {DER_TAG_BOOLEAN, 0, nullptr, DER_SKIP | DER_DEFAULTED},
            {DER_TAG_OCTET_STRING, 0, nullptr, DER_COPY},
        };
        DER_ELEMENT_T *outs[2] = {&t[0], &t[2]};
        rc = two_pass(bytes + pos, u16(length - pos), t, 3, outs, 2);
        if (rc != DER_OK) {
            free_outputs(outs, 2);
            break;
        }
        X509_EXT_T *x = &exts[i - 1];
        x->oid = static_cast<u8 *>(t[0].pointer);
        x->oid_length = t[0].length;
        x->value = static_cast<u8 *>(t[2].pointer);
        x->value_length = t[2].length;
    }
    crypto_mem_free(offsets);
    if (rc != DER_OK) {
        der_free_extensions(exts, n);
        return rc;
    }
    *list = exts;
    *count = n;
    return DER_OK;
}

// Returns a copy of the first OID found and ignores the parameters. The caller owns the buffer; on
// failure *oid stays null once the arguments are accepted.
int der_decode_algorithm(const u8 *bytes, u16 length, u8 **oid, u16 *oid_length)
{
    if (bytes == nullptr || oid == nullptr || oid_length == nullptr) {
        return DER_ERR_MALFORMED;
    }
    *oid = nullptr;
    *oid_length = 0;
    u16 pos = length;
    int rc = der_find(bytes, &pos, DER_TAG_OID, 2, nullptr);
    if (rc != DER_OK) {
        return rc;
    }
    DER_ELEMENT_T t[1] = {{DER_TAG_OID, 0, nullptr, DER_COPY}};
    DER_ELEMENT_T *outs[1] = {&t[0]};
    rc = two_pass(bytes + pos, u16(length - pos), t, 1, outs, 1);
    if (rc != DER_OK) {
        free_outputs(outs, 1);
        return rc;
    }
    *oid = static_cast<u8 *>(t[0].pointer);
    *oid_length = t[0].length;
    return DER_OK;
}

// Works in place on copied BIT STRING content: drops the leading unused-bit count and shifts the
// data right by that many bits. Content 04 12 30 becomes 01 23 with length 2.
int der_bitstring_to_bytes(DER_ELEMENT_T *element)
{
    if (element == nullptr || element->length < 1 || element->pointer == nullptr) {
        return DER_ERR_MALFORMED;
    }
    u8 *b = static_cast<u8 *>(element->pointer);
    const u8 unused = b[0];
    // At most 7 bits can be unused, and none when there is no data byte.
    if (unused > 7 || (unused != 0 && element->length < 2)) {
        return DER_ERR_MALFORMED;
    }
    const u16 n = u16(element->length - 1);
    // Goes from the last byte to the first, because each byte takes its upper bits from the one
    // before it, which must not be shifted yet.
    for (u16 j = n; j-- > 0;) {
        u8 hi = j > 0 ? b[j] : 0;  // the data byte before data[j] (data starts at b + 1)
        b[j + 1] = unused ? u8((b[j + 1] >> unused) | (hi << (8 - unused))) : b[j + 1];
    }
    std::memmove(b, b + 1, n);
    // Dropping the count byte frees one byte at the end, so this zero stays inside the buffer;
    // length does not include it.
    b[n] = 0;
    element->length = n;
    return DER_OK;
}

// Pass the list and count as der_decode_name returned them. The entries' buffers go first, since
// the array holds the only pointers to them here.
void der_free_attributes(X509_ATTR_T *list, u16 count)
{
    if (list == nullptr) {
        return;
    }
    for (u16 i = 0; i < count; i++) {
        crypto_mem_free(list[i].oid);
        crypto_mem_free(list[i].value);
    }
    crypto_mem_free(list);
}

void der_free_extensions(X509_EXT_T *list, u16 count)
{
    if (list == nullptr) {
        return;
    }
    for (u16 i = 0; i < count; i++) {
        crypto_mem_free(list[i].oid);
        crypto_mem_free(list[i].value);
    }
    crypto_mem_free(list);
}
