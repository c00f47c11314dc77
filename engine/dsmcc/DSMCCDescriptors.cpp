/*
 * Turns raw descriptors (tag byte, length byte, body) from DII, DSM-CC section, AIT and PMT loops
 * into zero-filled heap records, and frees them again. A decoder gets d at the tag byte, builds
 * its record through NewRecord and reads the body from d + 2, trusting that d[1] + 2 bytes are
 * readable; WalkList checks that before it calls one. When memory runs out, a decoder frees what
 * it has built so far and returns null. Records begin with a common head whose tag later selects
 * the matching clear. The same tag can mean different records in different loops (0x01 is a type
 * in a DII, an application name in an AIT), so a chain must go to the clear of its own loop.
 */
#include "dsmcc/DSMCCDescriptors.h"

#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

#define DSMCC_TRACE(...) DebugPolicy_Trace(QE_DSMCC, "", 0, __VA_ARGS__)

namespace {

// Buffers from OsDriver_AllocZero go back through this driver's Free; keep the two paired when
// adding an allocation.
OSDriver* Os()
{
    return TansyBase_GetOSDriver();
}

// Allocates the record with its head; the out-word is written first. The head keeps a tag of the
// decoder that made the record (the descriptor's own when the decoder serves two), so the record
// is always released by the clear that matches its layout.
void* NewRecord(const uint8_t* d, uint32_t* consumed, uint32_t size, const char* failText, bool withTag, uint8_t tag,
                int otherTag = -1)
{
    // The length byte counts the body only, so the consumed size adds the tag and length bytes: a
    // length of 5 gives 7. It is set before the allocation so that a caller can step over the
    // descriptor even when no record comes back.
    uint32_t length = d[1];
    if (consumed != nullptr) {
        *consumed = length + 2;
    }
    // The block is treated as a head here and as the full record type by the decoder, so each
    // record type must begin with the head. The zero fill matters too: fields a short descriptor
    // does not reach stay 0 or null, and list links start out null.
    DescriptorHead* head = static_cast<DescriptorHead*>(OsDriver_AllocZero(size));
    if (head == nullptr) {
        // With withTag set, failText is itself the format and must hold one conversion for the
        // tag; otherwise it is printed as plain text.
        if (withTag) {
            DSMCC_TRACE(failText, d[0]);
        } else {
            DSMCC_TRACE("%s", failText);
        }
        return nullptr;
    }
    // With tag 0x03 and otherTag 0x06, a descriptor tagged 0x06 keeps 0x06 and one with another
    // tag is stored as 0x03. The default of -1 can match no tag byte, so the decoder's own tag is
    // used.
    head->descriptor_tag = (otherTag >= 0 && d[0] == otherTag) ? d[0] : tag;
    head->descriptor_length = length;
    return head;
}

// Holds one conversion, so it may only be passed to NewRecord together with withTag true.
const char kAllocText[] = "Descriptor Memory Alloc Error(descriptor_tag:%x)\n\r";

// n bytes in an own buffer, with a NUL after them when terminate; null for n 0.
template <typename T>
T* NewBytes(const uint8_t* src, uint32_t n, bool terminate, bool* failed)
{
    *failed = false;
    // Null is also the valid answer for an empty body, so callers have to test failed and not the
    // pointer.
    if (n == 0) {
        return nullptr;
    }
    // The terminator is the extra zeroed byte: 4 characters take 5 bytes and only 4 are copied. n
    // counts bytes, so T has to be a one-byte type.
    T* p = static_cast<T*>(OsDriver_AllocZero(n + (terminate ? 1 : 0)));
    if (p == nullptr) {
        *failed = true;
        return nullptr;
    }
    OsDriver_Copy(p, src, n);
    return p;
}

// Frees the nodes alone. Nodes that own a buffer, such as names and parameters, need their own
// loop in the clear. next is read before the node is freed, because afterwards it is gone.
template <typename T>
void FreeChain(T* item)
{
    while (item != nullptr) {
        T* next = item->next;
        Os()->Free(item);
        item = next;
    }
}

// Walks to the last link so that items keep the order they have in the descriptor. Working on the
// address of the link lets an empty list need no special case. The item's own next must be null,
// which the zero-filled allocation gives.
template <typename T>
void Append(T** first, T* item)
{
    T** at = first;
    while (*at != nullptr) {
        at = &(*at)->next;
    }
    *at = item;
}

// Big-endian read: bytes 0x12 0x34 give 0x1234. The caller has to know that both bytes lie inside
// the descriptor.
uint16_t U16(const uint8_t* p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

// Each of the upper bytes is widened to unsigned before its shift; a byte of 0x80 or more shifted
// by 24 as a plain int would run into the sign bit.
uint32_t U32(const uint8_t* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// 0 (after the trace) for a null record.
int NullClear(void* record, const char* text)
{
    if (record == nullptr) {
        DSMCC_TRACE("%s", text);
        return 0;
    }
    // Callers compare with 0 only, so this just means there is a record to free; the clear's final
    // result then comes from Release.
    return -1;
}

// Last step of a clear: buffers the record owns must be freed before this, since their pointers
// live inside it. The 1 becomes the clear's success result.
int Release(void* record)
{
    Os()->Free(record);
    return 1;
}

}  // namespace

// The text is kept without a terminator, so a reader must take its size from descriptor_length in
// the head. An empty body still gives a record, with text null.
void* Decode_type_descriptor(const uint8_t* d, uint32_t* consumed)
{
    TypeDescriptor* r = static_cast<TypeDescriptor*>(NewRecord(d, consumed, sizeof(TypeDescriptor), kAllocText, true, 0x01));
    if (r == nullptr) {
        return nullptr;
    }
    bool failed = false;
    r->text = NewBytes<uint8_t>(d + 2, d[1], false, &failed);
    // The record owns nothing else yet, so freeing the block alone is enough.
    if (failed) {
        DSMCC_TRACE("Decode_type_descriptor Memory Alloc Error\n\r");
        Os()->Free(r);
        return nullptr;
    }
    return r;
}

namespace {

// Common part of the two compression decoders, whose bodies share one layout: a method byte at
// d[2], then a 32-bit size at d[3] to d[6]. A body of 00 00 01 00 00 gives method 0 and size
// 65536. The method is read here for the trace only; the caller stores it, as the two record types
// name that field differently.
template <typename T>
void* DecodeCompression(const uint8_t* d, uint32_t* consumed, const char* traceText, uint8_t tag)
{
    T* r = static_cast<T*>(NewRecord(d, consumed, sizeof(T), kAllocText, true, tag));
    if (r == nullptr) {
        return nullptr;
    }
    // A shorter descriptor has no room for the size: it stays 0.
    if (d[1] >= 5) {
        r->original_size = U32(d + 3);
    }
    // With an empty body d[2] already lies past this descriptor, so the method counts as 0.
    uint8_t method = d[1] >= 1 ? d[2] : 0;
    DSMCC_TRACE(traceText, r->original_size, method);
    return r;
}

}  // namespace

void* Decode_compressed_module_descriptor(const uint8_t* d, uint32_t* consumed)
{
    void* p = DecodeCompression<CompressedModuleDescriptor>(d, consumed, "original_size %d / compression_method %d\n", 0x09);
    // The length is tested again because a record also comes back for an empty body, where there
    // is no method byte to store.
    if (p != nullptr && d[1] >= 1) {
        static_cast<CompressedModuleDescriptor*>(p)->compression_method = d[2];
    }
    return p;
}

// Differs from tag 0x09 in record type and field name; storing 0xC2 in the head is what leads
// Clear_DII_descriptors to the right clear.
void* Decode_compression_type_descriptor(const uint8_t* d, uint32_t* consumed)
{
    void* p = DecodeCompression<CompressionTypeDescriptor>(d, consumed, "original_size %d / compression_type %d\n", 0xC2);
    if (p != nullptr && d[1] >= 1) {
        static_cast<CompressionTypeDescriptor*>(p)->compression_type = d[2];
    }
    return p;
}

// Fixed part, 11 bytes from d[2] to d[12]: group id (12 bits), time mode at d[4], five time bytes
// from d[5], type at d[10], id at d[11]. Whatever follows from d[13] is private data. Unlike the
// other decoders here, it refuses a short body instead of returning a partly filled record.
void* Decode_General_event_descriptor(const uint8_t* d, uint32_t* consumed)
{
    // Set here as well as in NewRecord, because the short-body return below never gets that far.
    if (consumed != nullptr) {
        *consumed = d[1] + 2u;
    }
    // Below 11 bytes the fixed fields do not fit: no record.
    if (d[1] < 11) {
        DSMCC_TRACE("Decode_General_event_descriptor / descriptor_length(%d) below 11 Error\n\r", d[1]);
        return nullptr;
    }
    GeneralEventDescriptor* r = static_cast<GeneralEventDescriptor*>(
        NewRecord(d, consumed, sizeof(GeneralEventDescriptor), "General_event_descriptor Memory Alloc Error \n\r", false, 0x40));
    if (r == nullptr) {
        return nullptr;
    }
    // The group id is the upper 12 bits of the two bytes: 0x12 0x3F gives 0x1230 >> 4 = 0x123.
    r->event_msg_group_id = (uint16_t)(((d[2] << 8) | (d[3] & 0xF0)) >> 4);
    r->time_mode = d[4];
    // The mode decides which field receives the five time bytes. For other modes they are skipped
    // and all three time fields stay zero, while type and id are still read from their fixed
    // places.
    switch (r->time_mode) {
    case 1:
    case 5:
        OsDriver_Copy(r->event_msg_MJD_JST_time, d + 5, 5);
        break;
    case 2:
        // A 33-bit value: the lowest bit of d[5] goes first, then four whole bytes; the other bits
        // of d[5] are masked off.
        r->event_msg_NPT[0] = d[5] & 0x01;
        OsDriver_Copy(r->event_msg_NPT + 1, d + 6, 4);
        break;
    case 3:
        // As for NPT, but four bits of d[5] count, which makes a 36-bit value.
        r->event_msg_relativeTime[0] = d[5] & 0x0F;
        OsDriver_Copy(r->event_msg_relativeTime + 1, d + 6, 4);
        break;
    default:
        break;
    }
    r->event_msg_type = d[10];
    r->event_msg_id = U16(d + 11);
    if (d[1] > 11) {
        bool failed = false;
        // A length of 14 leaves 3 private bytes, d[13] to d[15].
        r->private_data_length = d[1] - 11u;
        r->private_data_byte = NewBytes<uint8_t>(d + 13, r->private_data_length, false, &failed);
        if (failed) {
            DSMCC_TRACE("Decode_General_event_descriptor private_data_byte  Memory Alloc Error \n\r");
            Os()->Free(r);
            return nullptr;
        }
    }
    return r;
}

void* Decode_stream_identifer_descriptor(const uint8_t* d, uint32_t* consumed)
{
    StreamIdentifierDescriptor* r = static_cast<StreamIdentifierDescriptor*>(
        NewRecord(d, consumed, sizeof(StreamIdentifierDescriptor), kAllocText, true, 0x52));
    // An empty body gives a record with component_tag 0; only descriptor_length tells it from a
    // tag that really is 0.
    if (r != nullptr && d[1] >= 1) {
        r->component_tag = d[2];
    }
    return r;
}

void* Decode_data_component_descriptor(const uint8_t* d, uint32_t* consumed)
{
    DataComponentDescriptor* r = static_cast<DataComponentDescriptor*>(
        NewRecord(d, consumed, sizeof(DataComponentDescriptor), kAllocText, true, 0xFD));
    if (r == nullptr) {
        return nullptr;
    }
    if (d[1] >= 2) {
        r->data_component_id = U16(d + 2);
    }
    // The extra word is read for component id 0x000D only. It sits at d[6] and d[7], so the body
    // must have 6 bytes; d[4] and d[5] are passed over.
    if (r->data_component_id == 0x000D && d[1] >= 6) {
        r->additional_info = U16(d + 6);
    }
    return r;
}

// Reads a counted loop of 5-byte profiles, a flags byte, a priority byte and then labels up to the
// end. A descriptor may stop after any of these parts: the record is still returned and the fields
// not reached stay 0 or null.
void* Decode_application_descriptor(const uint8_t* d, uint32_t* consumed)
{
    ApplicationDescriptor* r = static_cast<ApplicationDescriptor*>(
        NewRecord(d, consumed, sizeof(ApplicationDescriptor),
                  "Decode_application_descriptor / application_descriptor malloc Error\n", false, 0x00));
    if (r == nullptr) {
        return nullptr;
    }
    // Index just past the descriptor, counted from the tag byte like pos. Below 3 there is not
    // even a profile length byte.
    const uint32_t end = d[1] + 2u;
    if (end < 3) {
        return r;
    }
    r->application_profiles_length = d[2];
    // The loop's end is held inside the descriptor, while the stored length stays as received.
    // With a descriptor length of 8, end is 10; a profile length of 20 would reach 23 and is cut
    // to 10. One profile at 3 to 7 is kept, and no flags, priority or labels follow.
    uint32_t profilesEnd = 3u + r->application_profiles_length;
    if (profilesEnd > end) {
        profilesEnd = end;
    }
    uint32_t pos = 3;
    // A profile that would cross the loop's end is not kept.
    while (pos + 5 <= profilesEnd) {
        ApplicationProfile* p = static_cast<ApplicationProfile*>(OsDriver_AllocZero(sizeof(ApplicationProfile)));
        if (p == nullptr) {
            DSMCC_TRACE("Decode_application_descriptor / application_descriptor malloc Error\n");
            // Profiles read so far already hang on r->first, so the clear frees them along with
            // the record.
            Clear_application_descriptor(r);
            return nullptr;
        }
        p->application_profile = U16(d + pos);
        p->version_major = d[pos + 2];
        p->version_minor = d[pos + 3];
        p->version_micro = d[pos + 4];
        DSMCC_TRACE("Decode_application_descriptor / application_profile(%d)\n", p->application_profile);
        DSMCC_TRACE("Decode_application_descriptor / version_major(%d)\n", p->version_major);
        DSMCC_TRACE("Decode_application_descriptor / version_minor(%d)\n", p->version_minor);
        DSMCC_TRACE("Decode_application_descriptor / version_micro(%d)\n", p->version_micro);
        Append(&r->first, p);
        pos += 5;
    }
    // Goes to the loop's stated end, not to where reading stopped, so 1 to 4 leftover bytes in the
    // profile loop are not mistaken for the flags.
    pos = profilesEnd;
    if (pos < end) {
        // Bit 7 is the service flag and bits 6 and 5 the visibility: 0xA0 gives 1 and 1.
        r->service_bound_flag = d[pos] >> 7;
        r->visibility = (d[pos] >> 5) & 0x03;
        DSMCC_TRACE("Decode_application_descriptor / service_bound_flag(%d), visibility(%d)\n", r->service_bound_flag,
                    r->visibility);
        ++pos;
    }
    if (pos < end) {
        r->application_priority = d[pos];
        DSMCC_TRACE("Decode_application_descriptor / application_priority(%d)\n", r->application_priority);
        ++pos;
    }
    if (pos < end) {
        bool failed = false;
        // All that remains is labels of one byte each. At least five bytes come before them, so
        // the count fits in 8 bits.
        r->transport_protocol_label_length = (uint8_t)(end - pos);
        r->transport_protocol_label = NewBytes<uint8_t>(d + pos, end - pos, false, &failed);
        if (failed) {
            DSMCC_TRACE("Decode_application_descriptor / application_descriptor malloc Error\n");
            Clear_application_descriptor(r);
            return nullptr;
        }
        for (uint32_t i = 0; i < end - pos; ++i) {
            DSMCC_TRACE("Decode_application_descriptor / transport_protocol_label[%d] (0x%x)\n", i, d[pos + i]);
        }
    }
    return r;
}

// Reads entries of a 3-byte language code, a length byte and the name, up to the end of the
// descriptor.
void* Decode_application_name_descriptor(const uint8_t* d, uint32_t* consumed)
{
    ApplicationNameDescriptor* r = static_cast<ApplicationNameDescriptor*>(
        NewRecord(d, consumed, sizeof(ApplicationNameDescriptor),
                  "Decode_application_name_descriptor / application_name_descriptor malloc Error\n", false, 0x01));
    if (r == nullptr) {
        return nullptr;
    }
    const uint32_t end = d[1] + 2u;
    uint32_t pos = 2;
    while (pos + 4 <= end) {
        uint32_t nameLength = d[pos + 3];
        // An entry whose name would cross the end stops the loop; the entries before it are kept
        // and the record is returned.
        if (pos + 4 + nameLength > end) {
            break;
        }
        ApplicationName* n = static_cast<ApplicationName*>(OsDriver_AllocZero(sizeof(ApplicationName)));
        // One flag covers both allocations, the entry and its name, so a single branch cleans up
        // after either.
        bool failed = n == nullptr;
        if (n != nullptr) {
            OsDriver_Copy(n->ISO_639_language_code, d + pos, 3);
            n->application_name_length = (uint8_t)nameLength;
            n->application_name = NewBytes<char>(d + pos + 4, nameLength, true, &failed);
        }
        if (failed) {
            DSMCC_TRACE("Decode_application_name_descriptor / application_name_descriptor malloc Error\n");
            // The entry is not in the list yet, so the clear on the next line cannot reach it and
            // it has to be freed here.
            Os()->Free(n);
            Clear_application_name_descriptor(r);
            return nullptr;
        }
        DSMCC_TRACE("Decode_application_name_descriptor / ISO_639_language_code(%s)\n", n->ISO_639_language_code);
        // An entry with a name length of 0 has no buffer to print, but it is still added to the
        // list.
        if (n->application_name != nullptr) {
            DSMCC_TRACE("Decode_application_name_descriptor / application_name_char(%s)\n", n->application_name);
        }
        Append(&r->first, n);
        pos += 4 + nameLength;
    }
    return r;
}

void* Decode_transport_protocol_descriptor(const uint8_t* d, uint32_t* consumed)
{
    TransportProtocolDescriptor* r = static_cast<TransportProtocolDescriptor*>(
        NewRecord(d, consumed, sizeof(TransportProtocolDescriptor),
                  "Decode_transport_protocol_descriptor / transport_protocol_descriptor malloc Error\n", false, 0x02));
    if (r == nullptr) {
        return nullptr;
    }
    const uint32_t length = d[1];
    // The protocol id and the label take 3 bytes. A shorter body gives a record with these fields
    // at 0.
    if (length < 3) {
        return r;
    }
    r->protocol_id = U16(d + 2);
    // The cases differ only in what is traced; an unknown protocol id is kept like the others.
    switch (r->protocol_id) {
    case 1:
        DSMCC_TRACE("Decode_transport_protocol_descriptor / protocol_id(0x%x) / Object carousel Transport protocol\n",
                    r->protocol_id);
        break;
    case 2:
        DSMCC_TRACE("Decode_transport_protocol_descriptor / protocol_id(0x%x) / IP via DVB Multiprotocol Ecapsutation \n",
                    r->protocol_id);
        break;
    case 3:
        DSMCC_TRACE("Decode_transport_protocol_descriptor / protocol_id(0x%x) / reserved Error / Data Piping\n",
                    r->protocol_id);
        break;
    case 4:
        DSMCC_TRACE("Decode_transport_protocol_descriptor / protocol_id(0x%x) / Data carousel Transport protocol\n",
                    r->protocol_id);
        break;
    default:
        DSMCC_TRACE("Decode_transport_protocol_descriptor / protocol_id(0x%x) / reserved Error\n", r->protocol_id);
        break;
    }
    r->transport_protocol_label = d[4];
    DSMCC_TRACE("Decode_transport_protocol_descriptor / transport_protocol_label(0x%x)\n", r->transport_protocol_label);
    if (length == 3) {
        return r;
    }
    // The selector bytes are kept raw for every protocol, and for ids 1 and 4 they are also split
    // into fields below.
    const uint32_t n = length - 3;
    bool failed = false;
    r->selector_length = (uint8_t)n;
    r->selector_byte = NewBytes<uint8_t>(d + 5, n, false, &failed);
    if (failed) {
        DSMCC_TRACE("Decode_transport_protocol_descriptor / transport_protocol_descriptor malloc Error\n");
        Os()->Free(r);
        return nullptr;
    }
    // Protocols 1 and 4 share a selector layout that opens with the remote flag in bit 7 of d[5].
    // That byte exists, since a length of exactly 3 has already returned.
    if (r->protocol_id == 1 || r->protocol_id == 4) {
        r->remote_connection = d[5] >> 7;
        DSMCC_TRACE("Decode_transport_protocol_descriptor / selector_structure.remote_connection(0x%x)\n",
                    r->remote_connection);
        if (r->remote_connection == 1) {
            // A remote selector needs 8 bytes: the flag byte, three 16-bit ids at d[6] to d[11]
            // and the component tag at d[12]. A shorter one leaves the ids and the tag at 0.
            // Without the remote flag, the tag follows the flag byte directly, so 2 bytes are
            // enough.
            if (n >= 8) {
                r->original_network_id = U16(d + 6);
                r->transport_stream_id = U16(d + 8);
                r->service_id = U16(d + 10);
                r->component_tag = d[12];
                DSMCC_TRACE("Decode_transport_protocol_descriptor / selector_structure.original_network_id(0x%x)\n",
                            r->original_network_id);
                DSMCC_TRACE("Decode_transport_protocol_descriptor / selector_structure.transport_stream_id(0x%x)\n",
                            r->transport_stream_id);
                DSMCC_TRACE("Decode_transport_protocol_descriptor / selector_structure.service_id(0x%x)\n",
                            r->service_id);
            }
        } else if (n >= 2) {
            r->component_tag = d[6];
        }
        DSMCC_TRACE("Decode_transport_protocol_descriptor / selector_structure.component_tag(0x%x)\n",
                    r->component_tag);
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            DSMCC_TRACE("Decode_transport_protocol_descriptor / selector_byte[%d] (0x%x)\n", i, d[5 + i]);
        }
    }
    return r;
}

// Serves tags 0x03 and 0x06, and the head keeps whichever one arrived. The body is a run of
// parameters, each a length byte and its characters.
void* Decode_ginga_j_application_descriptor(const uint8_t* d, uint32_t* consumed)
{
    GingaJApplicationDescriptor* r = static_cast<GingaJApplicationDescriptor*>(
        NewRecord(d, consumed, sizeof(GingaJApplicationDescriptor),
                  "Decode_ginga_j_application_descriptor / ginga_j_application_descriptor malloc Error\n", false, 0x03, 0x06));
    if (r == nullptr) {
        return nullptr;
    }
    const uint32_t end = d[1] + 2u;
    uint32_t pos = 2;
    while (pos < end) {
        uint32_t n = d[pos];
        // A parameter that would cross the end stops the loop. A body of 02 61 62 00 gives two
        // parameters: "ab", then one of length 0 whose parameter_byte is null.
        if (pos + 1 + n > end) {
            break;
        }
        GingaJParameter* p = static_cast<GingaJParameter*>(OsDriver_AllocZero(sizeof(GingaJParameter)));
        bool failed = p == nullptr;
        if (p != nullptr) {
            p->parameter_length = (uint8_t)n;
            p->parameter_byte = NewBytes<char>(d + pos + 1, n, true, &failed);
        }
        if (failed) {
            DSMCC_TRACE("Decode_ginga_j_application_descriptor / ginga_j_application_descriptor malloc Error\n");
            // Not linked yet, so it is freed apart from the parameters the clear finds through
            // r->first.
            Os()->Free(p);
            Clear_ginga_j_application_descriptor(r);
            return nullptr;
        }
        DSMCC_TRACE("Decode_ginga_j_application_descriptor / parameter_byte (%s, %d)\n",
                    p->parameter_byte ? p->parameter_byte : "", n);
        Append(&r->first, p);
        pos += 1 + n;
    }
    return r;
}

// Serves tags 0x04 and 0x07. The base directory and the classpath extension each have a length
// byte; the initial class has none and takes all the rest. The strings get a terminator, so their
// stored lengths do not count it.
void* Decode_ginga_j_application_location_descriptor(const uint8_t* d, uint32_t* consumed)
{
    GingaJApplicationLocationDescriptor* r = static_cast<GingaJApplicationLocationDescriptor*>(NewRecord(
        d, consumed, sizeof(GingaJApplicationLocationDescriptor),
        "Decode_ginga_j_application_location_descriptor / ginga_j_application_location_descriptor malloc Error\n",
        false, 0x04, 0x07));
    if (r == nullptr) {
        return nullptr;
    }
    const uint32_t end = d[1] + 2u;
    uint32_t pos = 2;
    // Shared by all three strings: once one allocation fails, the later ones are not tried and the
    // single exit at the end cleans up.
    bool failed = false;
    // Each length is bounded by what the descriptor still holds.
    auto take = [&](uint8_t* len, char** out) {
        // With nothing left, the length stays 0 and the pointer null, so a missing string looks
        // the same as an empty one.
        if (pos >= end) {
            return;
        }
        uint32_t n = d[pos++];
        // A stated length of 10 with 4 bytes left becomes 4. The string is cut rather than
        // dropped, and pos can never pass end.
        if (n > end - pos) {
            n = end - pos;
        }
        *len = (uint8_t)n;
        *out = NewBytes<char>(d + pos, n, true, &failed);
        pos += n;
    };
    // The order of the calls is the order in the descriptor, because each call moves pos on to the
    // next length byte.
    take(&r->base_directory_length, &r->base_directory_byte);
    if (!failed) {
        DSMCC_TRACE("Decode_ginga_j_application_location_descriptor / base_directory_byte (%s, %d)\n",
                    r->base_directory_byte ? r->base_directory_byte : "", r->base_directory_length);
        take(&r->classpath_extension_length, &r->classpath_extension_byte);
    }
    if (!failed) {
        DSMCC_TRACE("Decode_ginga_j_application_location_descriptor / classpath_extension_byte (%s, %d)\n",
                    r->classpath_extension_byte ? r->classpath_extension_byte : "", r->classpath_extension_length);
        if (pos < end) {
            r->initial_class_length = (uint8_t)(end - pos);
            r->initial_class_byte = NewBytes<char>(d + pos, end - pos, true, &failed);
            if (!failed) {
                DSMCC_TRACE("Decode_ginga_j_application_location_descriptor / initial_class_byte (%s, %d)\n",
                            r->initial_class_byte, r->initial_class_length);
            }
        } else {
            DSMCC_TRACE("Decode_ginga_j_application_location_descriptor / initial_class_byte dose not exist\n");
        }
    }
    if (failed) {
        DSMCC_TRACE(
            "Decode_ginga_j_application_location_descriptor / ginga_j_application_location_descriptor malloc Error\n");
        // Strings already stored are fields of r, so the clear frees them with it.
        Clear_ginga_j_application_location_descriptor(r);
        return nullptr;
    }
    return r;
}

// As with the other record clears, the result is 1 after freeing and 0 for a null record. The
// owned text goes first, while the record holding its pointer still exists.
int Clear_type_descriptor(void* record)
{
    if (NullClear(record, "Clear_type_descriptor / parameter NULL Error\n\r") == 0) {
        return 0;
    }
    Os()->Free(static_cast<TypeDescriptor*>(record)->text);
    return Release(record);
}

// This record owns no further memory, so only its own block is freed.
int Clear_compressed_module_descriptor(void* record)
{
    return NullClear(record, "Clear_compressed_module_descriptor / parameter NULL Error\n\r") == 0 ? 0 : Release(record);
}

int Clear_compression_type_descriptor(void* record)
{
    return NullClear(record, "Clear_compression_type_descriptor / parameter NULL Error\n\r") == 0 ? 0 : Release(record);
}

int Clear_General_event_descriptor(void* record)
{
    if (NullClear(record, "Clear_General_event_descriptor / parameter NULL Error\n\r") == 0) {
        return 0;
    }
    Os()->Free(static_cast<GeneralEventDescriptor*>(record)->private_data_byte);
    return Release(record);
}

int Clear_stream_identifer_descriptor(void* record)
{
    return NullClear(record, "Clear_stream_identifer_descriptor / parameter NULL Error\n\r") == 0 ? 0 : Release(record);
}

int Clear_data_component_descriptor(void* record)
{
    return NullClear(record, "Clear_data_component_descriptor / parameter NULL Error\n\r") == 0 ? 0 : Release(record);
}

// Profiles hold plain numbers and no buffers, so FreeChain is enough for them; the labels are one
// separate block.
int Clear_application_descriptor(void* record)
{
    if (NullClear(record, "Clear_application_descriptor / parameter NULL Error\n\r") == 0) {
        return 0;
    }
    ApplicationDescriptor* r = static_cast<ApplicationDescriptor*>(record);
    FreeChain(r->first);
    Os()->Free(r->transport_protocol_label);
    return Release(record);
}

// Each entry owns its name, so the loop frees the name, then the entry, with next saved
// beforehand.
int Clear_application_name_descriptor(void* record)
{
    if (NullClear(record, "Clear_application_name_descriptor / parameter NULL Error\n\r") == 0) {
        return 0;
    }
    ApplicationName* n = static_cast<ApplicationNameDescriptor*>(record)->first;
    while (n != nullptr) {
        ApplicationName* next = n->next;
        Os()->Free(n->application_name);
        Os()->Free(n);
        n = next;
    }
    return Release(record);
}

int Clear_transport_protocol_descriptor(void* record)
{
    if (NullClear(record, "Clear_transport_protocol_descriptor / parameter NULL Error\n\r") == 0) {
        return 0;
    }
    Os()->Free(static_cast<TransportProtocolDescriptor*>(record)->selector_byte);
    return Release(record);
}

// Parameters own their characters, so the chain is taken apart here as it is for names.
int Clear_ginga_j_application_descriptor(void* record)
{
    if (NullClear(record, "Clear_ginga_j_application_descriptor / parameter NULL Error\n\r") == 0) {
        return 0;
    }
    GingaJParameter* p = static_cast<GingaJApplicationDescriptor*>(record)->first;
    while (p != nullptr) {
        GingaJParameter* next = p->next;
        Os()->Free(p->parameter_byte);
        Os()->Free(p);
        p = next;
    }
    return Release(record);
}

int Clear_ginga_j_application_location_descriptor(void* record)
{
    if (NullClear(record, "Clear_ginga_j_application_location_descriptor / parameter NULL Error\n\r") == 0) {
        return 0;
    }
    GingaJApplicationLocationDescriptor* r = static_cast<GingaJApplicationLocationDescriptor*>(record);
    Os()->Free(r->base_directory_byte);
    Os()->Free(r->classpath_extension_byte);
    Os()->Free(r->initial_class_byte);
    return Release(record);
}

// Tags and decoders are paired by index, so an entry has to be added at the same place in both
// tables. A new tag also needs a case in Clear_DII_descriptors.
const uint8_t DII_descriptor_matching[DII_DESCRIPTOR_COUNT] = {0x01, 0x09, 0xC2};
const DescriptorDecodeFunc g_pDIIDscrDecodeFunc_6[DII_DESCRIPTOR_COUNT] = {
    Decode_type_descriptor, Decode_compressed_module_descriptor, Decode_compression_type_descriptor};

const uint8_t DSMCC_section_descriptor_matching[DSMCC_SECTION_DESCRIPTOR_COUNT] = {0x40};
const DescriptorDecodeFunc g_pDSMCCSectionDscrDecodeFunc_6[DSMCC_SECTION_DESCRIPTOR_COUNT] = {
    Decode_General_event_descriptor};

// Paired by index with the decoder table below. 0x03 and 0x06 share a decoder, as do 0x04 and
// 0x07. The tags 0x05, 0x0B, 0x0C, 0x0D and 0x11 are listed with a null decoder.
const uint32_t AIT_descriptor_matching[AIT_DESCRIPTOR_COUNT] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                                                0x06, 0x07, 0x0B, 0x0C, 0x0D, 0x11};
const DescriptorDecodeFunc g_pAITDscrDecodeFunc_6[AIT_DESCRIPTOR_COUNT] = {
    Decode_application_descriptor,
    Decode_application_name_descriptor,
    Decode_transport_protocol_descriptor,
    Decode_ginga_j_application_descriptor,
    Decode_ginga_j_application_location_descriptor,
    nullptr,
    Decode_ginga_j_application_descriptor,
    Decode_ginga_j_application_location_descriptor,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Null means either that the tag is not in the table or that it is listed without a decoder, so
// the result must be tested before it is called.
DescriptorDecodeFunc DSMCC_FindAitDecoder(uint32_t tag)
{
    for (uint32_t i = 0; i < AIT_DESCRIPTOR_COUNT; ++i) {
        if (AIT_descriptor_matching[i] == tag) {
            return g_pAITDscrDecodeFunc_6[i];
        }
    }
    return nullptr;
}

namespace {

// Common walk behind the DII and section lists; dii selects only the trace texts. The result is a
// chain in broadcast order that the caller owns and must hand to the clear of the same kind.
DescriptorHead* WalkList(const uint8_t* bytes, uint32_t length, const uint8_t* tags, const DescriptorDecodeFunc* funcs,
                         uint32_t count, bool dii)
{
    // Empty input is traced as an error, yet it returns the same null as a loop in which nothing
    // could be decoded.
    if (bytes == nullptr || length == 0) {
        if (dii) {
            DSMCC_TRACE("DecodeDII_descriptor_list Input(0x%x, %d) parameter Error\n\r", (unsigned)(uintptr_t)bytes, length);
        } else {
            DSMCC_TRACE("DecodeDSMCC_descriptor_list Input(0x%x, %d) parameter Error\n\r", (unsigned)(uintptr_t)bytes,
                        length);
        }
        return nullptr;
    }
    DescriptorHead* first = nullptr;
    // Points at the link to fill next, so a record is added without walking the chain and the
    // first one needs no special case.
    DescriptorHead** tail = &first;
    uint32_t pos = 0;
    // A descriptor whose header or body would run past the loop ends the walk.
    while (pos + 2 <= length && pos + 2u + bytes[pos + 1] <= length) {
        const uint8_t* d = bytes + pos;
        DescriptorDecodeFunc f = Descriptor_FindDecoder(tags, funcs, count, d[0]);
        uint32_t used = d[1] + 2u;
        if (f != nullptr) {
            if (dii) {
                DSMCC_TRACE("DecodeDII_descriptor_list /  Descriptor Parsing(descriptor_tag : 0x%x, length : %d)\n", d[0],
                            d[1]);
            }
            DescriptorHead* r = static_cast<DescriptorHead*>(f(d, &used));
            if (r != nullptr) {
                *tail = r;
                // A descriptor whose decoder returned null is left out and the walk goes on. The
                // new record's next is null from its allocation, so the chain always has an end.
                tail = &r->next;
            }
        } else if (dii) {
            DSMCC_TRACE("DecodeDII_descriptor_list Unknown Descriptor Parsing(descriptor_tag : 0x%x, length : %d)\n\r",
                        d[0], d[1]);
        } else {
            DSMCC_TRACE("DecodeDSMCC_descriptor_list Unknown Descriptor Parsing(descriptor_tag:%x)\n\r", d[0]);
        }
        // Steps by the length byte itself, so an unknown tag or a failed decoder still leads to
        // the next descriptor. The step is at least 2, which guarantees that the walk finishes.
        pos += d[1] + 2u;
    }
    return first;
}

}  // namespace

DescriptorHead* DecodeDII_descriptor_list(const uint8_t* bytes, uint32_t length)
{
    return WalkList(bytes, length, DII_descriptor_matching, g_pDIIDscrDecodeFunc_6, DII_DESCRIPTOR_COUNT, true);
}

DescriptorHead* DecodeDSMCC_descriptor_list(const uint8_t* bytes, uint32_t length)
{
    return WalkList(bytes, length, DSMCC_section_descriptor_matching, g_pDSMCCSectionDscrDecodeFunc_6,
                    DSMCC_SECTION_DESCRIPTOR_COUNT, false);
}

// Variant that reports its result: null is traced and gives 0, whereas Clear_DII_descriptors takes
// null silently as an empty chain.
int ClearDII_descriptor_list(DescriptorHead* first)
{
    if (first == nullptr) {
        DSMCC_TRACE("ClearDII_descriptor_list / Input Parameter NULL Error\n\r");
        return 0;
    }
    Clear_DII_descriptors(first);
    return 1;
}

int ClearDSMCC_descriptor_list(DescriptorHead* first)
{
    if (first == nullptr) {
        DSMCC_TRACE("ClearDSMCC_descriptor_list / Input Parameter NULL Error\n\r");
        return 0;
    }
    Clear_DSMCC_descriptors(first);
    return 1;
}

// Picks each clear by the tag NewRecord stored, not by the original bytes, which need not exist
// any more. next is saved first because the clear frees the record that holds it.
void Clear_DII_descriptors(DescriptorHead* first)
{
    while (first != nullptr) {
        DescriptorHead* next = first->next;
        switch (first->descriptor_tag) {
        case 0x09: Clear_compressed_module_descriptor(first); break;
        case 0xC2: Clear_compression_type_descriptor(first); break;
        case 0x01: Clear_type_descriptor(first); break;
        default:
            DSMCC_TRACE("Clear_DII_descriptors descriptor_tag(0x%x) unknown Error\n\r", first->descriptor_tag);
            Os()->Free(first);
            break;
        }
        first = next;
    }
}

// Tag 0x40 is the only one the section table decodes, so it is the only one with a clear of its
// own here.
void Clear_DSMCC_descriptors(DescriptorHead* first)
{
    while (first != nullptr) {
        DescriptorHead* next = first->next;
        if (first->descriptor_tag == 0x40) {
            Clear_General_event_descriptor(first);
        } else {
            DSMCC_TRACE("Clear_DSMCC_escriptors descriptor_tag(0x%x) unknown Error\n\r", first->descriptor_tag);
            Os()->Free(first);
        }
        first = next;
    }
}

// Must cover each tag the AIT decoders can store, including the second tag of the two shared ones.
// Those clears also free the lists and buffers under the record.
void Clear_AIT_descriptors(DescriptorHead* first)
{
    while (first != nullptr) {
        DescriptorHead* next = first->next;
        switch (first->descriptor_tag) {
        case 0x00: Clear_application_descriptor(first); break;
        case 0x01: Clear_application_name_descriptor(first); break;
        case 0x02: Clear_transport_protocol_descriptor(first); break;
        case 0x03:
        case 0x06: Clear_ginga_j_application_descriptor(first); break;
        case 0x04:
        case 0x07: Clear_ginga_j_application_location_descriptor(first); break;
        default:
            DSMCC_TRACE("Clear_AIT_descriptors descriptor_tag(0x%x) unknown Error\n\r", first->descriptor_tag);
            Os()->Free(first);
            break;
        }
        first = next;
    }
}

// Fills in the PMT entries for 0x52 and 0xFD, finding them by tag so that their place in the table
// does not matter. Decoder and clear are set together, since a record has to be freed by the clear
// that knows its layout. Other entries are left as they are, and a second call writes the same
// pointers again.
void DSMCC_InstallPmtDescriptors(void)
{
    for (uint32_t i = 0; i < PMT_DESCRIPTOR_COUNT; ++i) {
        if (PMT_descriptor_matching[i] == 0x52) {
            g_pPMTDscrDecodeFunc_6[i] = Decode_stream_identifer_descriptor;
            g_pPMTDscrClearFunc_6[i] = Clear_stream_identifer_descriptor;
        } else if (PMT_descriptor_matching[i] == 0xFD) {
            g_pPMTDscrDecodeFunc_6[i] = Decode_data_component_descriptor;
            g_pPMTDscrClearFunc_6[i] = Clear_data_component_descriptor;
        }
    }
}
