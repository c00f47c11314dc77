// The EN 300 468 descriptor family against libdvbpsi's descriptor decoders: random descriptors of
// valid structure go through both, and the fields each keeps are compared.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/dr_41.h>
#include <dvbpsi/dr_43.h>
#include <dvbpsi/dr_44.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_49.h>
#include <dvbpsi/dr_4a.h>
#include <dvbpsi/dr_4b.h>
#include <dvbpsi/dr_4e.h>
#include <dvbpsi/dr_50.h>
#include <dvbpsi/dr_53.h>
#include <dvbpsi/dr_56.h>
#include <dvbpsi/dr_59.h>
#include <dvbpsi/dr_5a.h>
#include <dvbpsi/dr_66.h>
#include <dvbpsi/dr_69.h>
}

#include "si/descriptors/dvb/DvbDescriptors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Wraps one seeded generator whose draws supply the payloads, lengths and entry counts, so a run
// repeats exactly. The state moves on with each draw: an extra or removed call in one payload
// maker changes the data that later cases get.
struct Gen {
    std::mt19937 rng;
    explicit Gen(unsigned seed) : rng(seed) {}
    uint8_t byte() { return (uint8_t)(rng() & 0xFF); }
    // Both ends are included: upTo(4) gives 0, 1, 2, 3 or 4. Payload makers write 1 + upTo(k) when
    // a loop needs at least one entry. The argument must not be negative, since -1 would make the
    // divisor zero.
    int upTo(int n) { return (int)(rng() % (unsigned)(n + 1)); }
    void bytes(Bytes& b, int n) {
        for (int i = 0; i < n; ++i) b.push_back(byte());
    }
    // Appends lowercase ASCII only. DVB text may open with a control byte below 0x20 that selects
    // a character table; letters cannot be taken for one, so both sides should yield the text
    // unchanged.
    void letters(Bytes& b, int n) {
        for (int i = 0; i < n; ++i) b.push_back((uint8_t)('a' + rng() % 26));
    }
};

std::string F(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 256-byte buffer, and vsnprintf cuts longer output instead of overrunning
// it. The rows pass only numbers through here and append names, texts and private bytes as strings
// outside, so long fields are not cut and zero bytes in them survive.
std::string F(const char* fmt, ...)
{
    char b[256];
    va_list a;
    va_start(a, fmt);
    vsnprintf(b, sizeof b, fmt, a);
    va_end(a);
    return b;
}

// Takes an explicit length because libdvbpsi gives its texts as byte arrays with a separate
// length. Zero bytes inside binary data are kept and so take part in the comparison.
std::string Str(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
std::string Lang3(const uint8_t* p) { return Str(p, 3); }

// One row: how to make a payload, and each side's rendering of what it decoded.
struct Row {
    uint8_t tag;
    // Returns only the bytes after tag and length; the test adds those two itself. The result must
    // hold at most 255 bytes to fit the length byte.
    std::function<Bytes(Gen&)> payload;
    // Gets the record as an untyped pointer and must cast it to the type that the decoder for this
    // tag returns. The output has to match the other side's format character for character, since
    // the two strings are compared whole.
    std::function<std::string(const void*)> ours;
    // Runs the libdvbpsi decoder for the tag and renders its result. A null result becomes a fixed
    // sentence that no rendering of a record matches, so a refusal appears as a readable mismatch
    // and not as a crash.
    std::function<std::string(dvbpsi_descriptor_t*)> theirs;
};

// The cast is unchecked: a type that does not fit the row's tag would still compile and read the
// wrong fields.
template <typename T>
const T* As(const void* r) { return static_cast<const T*>(r); }

// Builds the table that the comparison test walks from top to bottom. The rows share one
// generator, so inserting or moving a row changes the random payloads of the rows after it. A new
// row needs a payload of valid structure and two renderings with the same fields, order, number
// formats and separators.
std::vector<Row> Rows()
{
    std::vector<Row> rows;
    // Each entry is a 16-bit service id and an 8-bit type, so a payload is 3 to 60 bytes long and
    // holds 1 to 20 whole entries.
    rows.push_back({0x41,
                    [](Gen& g) { Bytes b; g.bytes(b, 3 * (1 + g.upTo(19))); return b; },
                    [](const void* r) {
                        auto* x = As<ServiceListDescriptor>(r);
                        std::string s;
                        for (int i = 0; i < x->count; ++i) s += F("%04x/%02x ", x->service_id[i], x->service_type[i]);
                        return s;
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeServiceListDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        std::string s;
                        for (int i = 0; i < x->i_service_count; ++i)
                            s += F("%04x/%02x ", x->i_service[i].i_service_id, x->i_service[i].i_service_type);
                        return s;
                    }});
    // The layout is a fixed 11 bytes with no loop, so fully random bytes are already valid in
    // structure. Frequency and symbol rate are BCD in the standard, but both sides print the raw
    // hex, so nibbles above 9 still compare. Seven hex digits cover the 28-bit symbol rate.
    rows.push_back({0x43,
                    [](Gen& g) { Bytes b; g.bytes(b, 11); return b; },
                    [](const void* r) {
                        auto* x = As<SatelliteDeliverySystemDescriptor>(r);
                        return F("%08x %04x %u %u %u %u %u %07x %x", x->frequency, x->orbital_position,
                                 x->west_east_flag, x->polarization, x->roll_off, x->modulation_system,
                                 x->modulation_type, x->symbol_rate, x->FEC_inner);
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeSatDelivSysDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        return F("%08x %04x %u %u %u %u %u %07x %x", x->i_frequency, x->i_orbital_position,
                                 x->i_west_east_flag, x->i_polarization, x->i_roll_off, x->i_modulation_system,
                                 x->i_modulation_type, x->i_symbol_rate, x->i_fec_inner);
                    }});
    // Also a fixed 11 bytes. Only named fields are printed, so the random bits in reserved
    // positions do not affect the result.
    rows.push_back({0x44,
                    [](Gen& g) { Bytes b; g.bytes(b, 11); return b; },
                    [](const void* r) {
                        auto* x = As<CableDeliverySystemDescriptor>(r);
                        return F("%08x %x %02x %07x %x", x->frequency, x->FEC_outer, x->modulation, x->symbol_rate,
                                 x->FEC_inner);
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeCableDelivSysDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        return F("%08x %x %02x %07x %x", x->i_frequency, x->i_fec_outer, x->i_modulation,
                                 x->i_symbol_rate, x->i_fec_inner);
                    }});
    rows.push_back({0x48,
                    [](Gen& g) {
                        Bytes b{g.byte()};
                        // Either name may come out empty, which covers a zero length byte in the
                        // middle and at the end. The largest payload is 1 + 1 + 40 + 1 + 40 = 83
                        // bytes.
                        int p = g.upTo(40), n = g.upTo(40);
                        b.push_back((uint8_t)p);
                        g.letters(b, p);
                        b.push_back((uint8_t)n);
                        g.letters(b, n);
                        return b;
                    },
                    [](const void* r) {
                        auto* x = As<ServiceDescriptor>(r);
                        return F("%02x ", x->service_type) + x->service_provider_name.text + "|" + x->service_name.text;
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeServiceDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        return F("%02x ", x->i_service_type) +
                               Str(x->i_service_provider_name, x->i_service_provider_name_length) + "|" +
                               Str(x->i_service_name, x->i_service_name_length);
                    }});
    rows.push_back({0x49,
                    [](Gen& g) {
                        // Setting the low seven bits leaves only the top bit random, so the byte
                        // is 0x7F or 0xFF: flag 0 or 1 with the reserved bits at one. Between 0
                        // and 20 three-letter country codes follow.
                        Bytes b{(uint8_t)(g.byte() | 0x7F)};
                        g.letters(b, 3 * g.upTo(20));
                        return b;
                    },
                    [](const void* r) {
                        auto* x = As<CountryAvailabilityDescriptor>(r);
                        std::string s = F("%u ", x->country_availability_flag);
                        for (int i = 0; i < x->count; ++i) s += std::string(x->country_code[i]) + " ";
                        return s;
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeCountryAvailability(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        // The flag is reduced to 0 or 1 here, so the other side must hold the
                        // shifted-down bit; a masked 0x80 would print as 128 and fail.
                        std::string s = F("%u ", x->b_country_availability_flag ? 1 : 0);
                        for (int i = 0; i < x->i_code_count; ++i) s += Lang3(x->code[i].iso_639_code) + " ";
                        return s;
                    }});
    rows.push_back({0x4A,
                    [](Gen& g) {
                        Bytes b;
                        // These six bytes are the transport stream, original network and service
                        // ids, 16 bits each; the linkage type follows as the seventh byte.
                        g.bytes(b, 6);
                        // Type 0x08 is not in the table. In EN 300 468 it is mobile hand-over,
                        // which puts fields of its own before the private data, whereas this row
                        // compares everything after the seventh byte as private data. The index
                        // bound 10 below is the last of the 11 entries and must change along with
                        // the table.
                        static const uint8_t kTypes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x09, 0x0A, 0x0B, 0x0C};
                        b.push_back(kTypes[g.upTo(10)]);
                        g.bytes(b, g.upTo(30));
                        return b;
                    },
                    [](const void* r) {
                        auto* x = As<LinkageDescriptor>(r);
                        return F("%04x %04x %04x %02x ", x->transport_stream_id, x->original_network_id, x->service_id,
                                 x->linkage_type) +
                               Str(x->private_data.bytes, x->private_data.length);
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeLinkageDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        return F("%04x %04x %04x %02x ", x->i_transport_stream_id, x->i_original_network_id,
                                 x->i_service_id, x->i_linkage_type) +
                               Str(x->i_private_data, x->i_private_data_length);
                    }});
    rows.push_back({0x4E,
                    [](Gen& g) {
                        // The first byte carries two 4-bit numbers, so any value is valid: 0x25 is
                        // descriptor number 2 with last number 5.
                        Bytes b{g.byte()};
                        g.letters(b, 3);
                        // The items are collected separately because their total size has to be
                        // written before them. At most 4 items of 2 + 12 + 20 bytes make 136,
                        // which fits the one-byte length, and the whole payload stays within 1 + 3
                        // + 1 + 136 + 1 + 40 = 182 bytes.
                        Bytes items;
                        for (int i = g.upTo(4); i > 0; --i) {
                            // Both lengths can be zero, so empty descriptions and empty items
                            // occur. The \"=\" and \";\" printed by the renderings are not
                            // letters, so a character moved from one field to its neighbour still
                            // changes the string.
                            int a = g.upTo(12), c = g.upTo(20);
                            items.push_back((uint8_t)a);
                            g.letters(items, a);
                            items.push_back((uint8_t)c);
                            g.letters(items, c);
                        }
                        b.push_back((uint8_t)items.size());
                        b.insert(b.end(), items.begin(), items.end());
                        int t = g.upTo(40);
                        b.push_back((uint8_t)t);
                        g.letters(b, t);
                        return b;
                    },
                    [](const void* r) {
                        auto* x = As<ExtendedEventDescriptor>(r);
                        std::string s = F("%u/%u ", x->descriptor_number, x->last_descriptor_number) +
                                        x->ISO_639_language_code + " ";
                        for (int i = 0; i < x->item_count; ++i)
                            s += std::string(x->items[i].item_description) + "=" + x->items[i].item + ";";
                        return s + " " + x->text.text;
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeExtendedEventDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        std::string s = F("%u/%u ", x->i_descriptor_number, x->i_last_descriptor_number) +
                                        Lang3(x->i_iso_639_code) + " ";
                        for (int i = 0; i < x->i_entry_count; ++i)
                            s += Str(x->i_item_description[i], x->i_item_description_length[i]) + "=" +
                                 Str(x->i_item[i], x->i_item_length[i]) + ";";
                        return s + " " + Str(x->i_text, (size_t)x->i_text_length);
                    }});
    rows.push_back({0x50,
                    [](Gen& g) {
                        Bytes b;
                        g.bytes(b, 3);
                        // The first three letters are the language code and the remaining 0 to 40
                        // are the text, which has no length byte of its own: its size follows from
                        // the descriptor length, 3 + 3 bytes less.
                        g.letters(b, 3 + g.upTo(40));
                        return b;
                    },
                    [](const void* r) {
                        auto* x = As<ComponentDescriptor>(r);
                        return F("%x %02x %02x ", x->stream_content, x->component_type, x->component_tag) +
                               x->ISO_639_language_code + " " + x->text.text;
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeComponentDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        // The first payload byte is fully random, so the mask leaves just the low
                        // four bits, the width of stream_content. The string must be complete
                        // before the next statement, because Str copies out of the text that is
                        // freed there.
                        std::string s = F("%x %02x %02x ", x->i_stream_content & 0x0F, x->i_component_type,
                                          x->i_component_tag) +
                                        Lang3(x->i_iso_639_code) + " " + Str(x->i_text, (size_t)x->i_text_length);
                        free(x->i_text);  // libdvbpsi 1.3 does not release the text with the descriptor
                        // The decoded structure still belongs to the descriptor, which the test
                        // deletes later; clearing the pointer means nothing can reach the freed
                        // text through it.
                        x->i_text = nullptr;
                        return s;
                    }});
    rows.push_back({0x56,
                    [](Gen& g) {
                        Bytes b;
                        // The count is drawn once, when the loop starts: 1 to 20 pages of five
                        // bytes, at most 100 bytes.
                        for (int i = 1 + g.upTo(19); i > 0; --i) {
                            g.letters(b, 3);
                            // In the standard the first of these bytes packs a 5-bit type above a
                            // 3-bit magazine number, and the second is the page number. 0x0A, for
                            // instance, is type 1, magazine 2, so a wrong shift on either side
                            // shows up as a mismatch.
                            g.bytes(b, 2);
                        }
                        return b;
                    },
                    [](const void* r) {
                        auto* x = As<TeletextDescriptor>(r);
                        std::string s;
                        for (int i = 0; i < x->count; ++i)
                            s += std::string(x->ISO_639_language_code[i]) +
                                 F(" %u %u %02x,", x->teletext_type[i], x->teletext_magazine_number[i],
                                   x->teletext_page_number[i]);
                        return s;
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeTeletextDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        std::string s;
                        for (int i = 0; i < x->i_pages_number; ++i)
                            s += Lang3(x->p_pages[i].i_iso6392_language_code) +
                                 F(" %u %u %02x,", x->p_pages[i].i_teletext_type, x->p_pages[i].i_teletext_magazine_number,
                                   x->p_pages[i].i_teletext_page_number);
                        return s;
                    }});
    rows.push_back({0x59,
                    [](Gen& g) {
                        Bytes b;
                        // Each of the 1 to 15 entries takes eight bytes: three letters, one type
                        // byte and two 16-bit page ids. The maximum is 120 bytes.
                        for (int i = 1 + g.upTo(14); i > 0; --i) {
                            g.letters(b, 3);
                            g.bytes(b, 5);
                        }
                        return b;
                    },
                    [](const void* r) {
                        auto* x = As<SubtitlingDescriptor>(r);
                        std::string s;
                        for (int i = 0; i < x->count; ++i)
                            s += std::string(x->ISO_639_language_code[i]) +
                                 F(" %02x %04x %04x,", x->subtitling_type[i], x->composition_page_id[i],
                                   x->ancillary_page_id[i]);
                        return s;
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeSubtitlingDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        std::string s;
                        for (int i = 0; i < x->i_subtitles_number; ++i)
                            s += Lang3(x->p_subtitle[i].i_iso6392_language_code) +
                                 F(" %02x %04x %04x,", x->p_subtitle[i].i_subtitling_type,
                                   x->p_subtitle[i].i_composition_page_id, x->p_subtitle[i].i_ancillary_page_id);
                        return s;
                    }});
    // Seven of the 11 bytes carry the printed fields. The last four are reserved in the standard;
    // they are random here and left out of both strings, so a decoder may ignore them.
    rows.push_back({0x5A,
                    [](Gen& g) { Bytes b; g.bytes(b, 11); return b; },
                    [](const void* r) {
                        auto* x = As<TerrestrialDeliverySystemDescriptor>(r);
                        return F("%08x %u %u %u %u %u %u %u %u %u %u %u", x->centre_frequency, x->bandwidth, x->priority,
                                 x->Time_Slicing_indicator, x->MPE_FEC_indicator, x->constellation,
                                 x->hierarchy_information, x->code_rate_HP_stream, x->code_rate_LP_stream,
                                 x->guard_interval, x->transmission_mode, x->other_frequency_flag);
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeTerrDelivSysDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        return F("%08x %u %u %u %u %u %u %u %u %u %u %u", x->i_centre_frequency, x->i_bandwidth,
                                 x->i_priority, x->i_time_slice_indicator, x->i_mpe_fec_indicator, x->i_constellation,
                                 x->i_hierarchy_information, x->i_code_rate_hp_stream, x->i_code_rate_lp_stream,
                                 x->i_guard_interval, x->i_transmission_mode, x->i_other_frequency_flag);
                    }});
    // Two bytes form the id, so the selector gets 1 to 31 bytes and is not empty in this row. It
    // is random binary data, which is why it is rendered by length.
    rows.push_back({0x66,
                    [](Gen& g) { Bytes b; g.bytes(b, 3 + g.upTo(30)); return b; },
                    [](const void* r) {
                        auto* x = As<DataBroadcastIdDescriptor>(r);
                        return F("%04x ", x->data_broadcast_id) + Str(x->id_selector.bytes, x->id_selector.length);
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodeDataBroadcastIdDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        return F("%04x ", x->i_data_broadcast_id) + Str(x->p_id_selector, x->i_id_selector_len);
                    }});
    // The top four bits are reserved and set to one, leaving a 20-bit label in the three bytes.
    rows.push_back({0x69,
                    [](Gen& g) { Bytes b{(uint8_t)(g.byte() | 0xF0)}; g.bytes(b, 2); return b; },
                    [](const void* r) {
                        uint32_t p = As<PDCDescriptor>(r)->programme_identification_label;
                        // day 5 bits, month 4, hour 5, minute 6
                        return F("%u.%u %u:%u", p >> 15, (p >> 11) & 0x0F, (p >> 6) & 0x1F, p & 0x3F);
                    },
                    [](dvbpsi_descriptor_t* d) {
                        auto* x = dvbpsi_DecodePDCDr(d);
                        if (x == nullptr) return std::string("refused by libdvbpsi");
                        return F("%u.%u %u:%u", x->i_PDC[0], x->i_PDC[1], x->i_PDC[2], x->i_PDC[3]);
                    }});
    return rows;
}

// Runs 200 payloads for each row through both decoders and compares the two strings. The seed is
// fixed, so a reported tag and case number can be reproduced as long as the rows and their payload
// makers stay the same.
TEST(DvbDescriptors, AgreeWithLibdvbpsi)
{
    Gen g(20261226);
    for (const Row& row : Rows()) {
        DescriptorDecodeFunc decode = DvbDescriptors_FindDecoder(row.tag);
        // An ASSERT leaves the whole test, here because a null function pointer could not be
        // called; the EXPECT checks further down let the run go on.
        ASSERT_NE(decode, nullptr) << std::hex << (int)row.tag;
        // libdvbpsi 1.3 refuses loops without an entry, so the payloads have at least one.
        for (int n = 0; n < 200; ++n) {
            Bytes payload = row.payload(g);
            // Must come before the size is narrowed to the length byte: 256 would turn into 0 and
            // the two sides would no longer see the same descriptor.
            ASSERT_LE(payload.size(), 255u);
            Bytes d{row.tag, (uint8_t)payload.size()};
            d.insert(d.end(), payload.begin(), payload.end());
            uint32_t consumed = 0;
            // This decoder takes the descriptor with its tag and length bytes, while
            // dvbpsi_NewDescriptor below takes tag, length and payload as separate arguments. Both
            // get the same payload bytes.
            void* ours = decode(d.data(), &consumed);
            ASSERT_NE(ours, nullptr);
            // The consumed count includes the two header bytes, so a 60-byte payload must report
            // 62. A caller walking a descriptor loop can step by this value.
            EXPECT_EQ(consumed, d.size());
            // Reading the tag through the head type relies on the head being at the very start of
            // the record, since the void pointer is converted without any adjustment.
            EXPECT_EQ(static_cast<DescriptorHead*>(ours)->descriptor_tag, row.tag);
            dvbpsi_descriptor_t* theirs = dvbpsi_NewDescriptor(row.tag, (uint8_t)payload.size(), payload.data());
            ASSERT_NE(theirs, nullptr);
            // Both strings are copies made while the records are alive. They have to be built
            // before the two releases below, because the renderings read memory owned by the
            // decoded records.
            std::string a = row.ours(ours), b = row.theirs(theirs);
            EXPECT_EQ(a, b) << "tag 0x" << std::hex << (int)row.tag << " case " << std::dec << n;
            dvbpsi_DeleteDescriptors(theirs);
            Clear_Descriptors(ours, 0);
            // Stops this row after its first mismatch, with both records already released, and
            // goes on to the next tag. One faulty field thus gives one report instead of up to
            // 200.
            if (a != b) break;
        }
    }
}

// Every decoder of the family over random bytes of every length: nothing is read past the
// descriptor (ASan), a record always comes back with its tag, and a chain of them releases.
TEST(DvbDescriptors, RandomBytesStayInsideTheDescriptor)
{
    Gen g(7);
    for (int tag = 0; tag < 256; ++tag) {
        DescriptorDecodeFunc decode = DvbDescriptors_FindDecoder((uint8_t)tag);
        // Tags that have no decoder are skipped before any random number is drawn.
        if (decode == nullptr) continue;
        DescriptorHead* chain = nullptr;
        // The step is 1 to 7, so the lengths start at 0 for each tag and then differ from tag to
        // tag. They end at 255 at the latest, the largest value the length byte can hold. Most of
        // these lengths do not fit a whole number of entries, which exercises cut-off loops.
        for (int len = 0; len < 256; len += 1 + g.upTo(6)) {
            // Exactly tag, length and the payload in its own allocation, so ASan sees any over-read.
            std::unique_ptr<uint8_t[]> d(new uint8_t[2 + len]);
            d[0] = (uint8_t)tag;
            d[1] = (uint8_t)len;
            for (int i = 0; i < len; ++i) d[2 + i] = g.byte();
            uint32_t consumed = 0;
            auto* r = static_cast<DescriptorHead*>(decode(d.get(), &consumed));
            ASSERT_NE(r, nullptr);
            // The decoder must report the full declared size whatever the payload contains, even
            // if it is empty or ends inside a field: length 0 gives 2.
            EXPECT_EQ(consumed, (uint32_t)len + 2);
            EXPECT_EQ(r->descriptor_tag, (uint32_t)tag);
            EXPECT_EQ(r->descriptor_length, (uint32_t)len);
            // Each record is put in front of the earlier ones, so the chain ends up in reverse
            // order of decoding. The input buffer is freed at the end of the iteration while the
            // record lives on, so a record must not depend on its input afterwards.
            r->next = chain;
            chain = r;
        }
        // One call on the head releases all records of this tag. By now their input buffers are
        // gone, so under ASan a release that still read from them would be reported.
        Clear_Descriptors(chain, 0);
    }
}

// Uses hand-written descriptors with known field values, where the random tests only compare two
// decoders or check sizes. Each record is released before the next section starts, and pointers
// and counts are asserted before anything is read through them.
TEST(DvbDescriptors, FieldsOfTheStandardsExamples)
{
    // NVOD references and CA system ids are 16-bit fields (EN 300 468 6.2.26, 6.2.5); libdvbpsi 1.3
    // keeps no NVOD reference, reads the CA ids a byte each and reads freed memory in its AAC
    // decoder, so these three are checked here.
    {
        // The length 4 covers the profile 0x58, a flag byte, the type and one further byte. In
        // 0x80 the top bit is set, which announces the type byte 0x03; what remains, 0xAB, is the
        // additional information.
        const uint8_t aac[] = {0x7C, 0x04, 0x58, 0x80, 0x03, 0xAB};
        uint32_t n = 0;
        auto* a = static_cast<AACDescriptor*>(Decode_AAC_descriptor(aac, &n));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->profile_and_level, 0x58);
        EXPECT_EQ(a->AAC_type_flag, 1);
        EXPECT_EQ(a->AAC_type, 0x03);
        ASSERT_EQ(a->additional_info.length, 1);
        EXPECT_EQ(a->additional_info.bytes[0], 0xAB);
        Clear_Descriptors(a, 0);
    }
    {
        const uint8_t nvod[] = {0x4B, 0x0C, 0x00, 0x10, 0x20, 0x01, 0x5C, 0x38, 0x00, 0x11, 0x20, 0x01, 0x5C, 0x39};
        uint32_t n = 0;
        auto* v = static_cast<NVODReferenceDescriptor*>(Decode_NVOD_reference(nvod, &n));
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->count, 2);
        // Checks the second entry, not the first: it is found only if the decoder advances by six
        // bytes per entry. The length 0x0C is 12, hence two entries.
        EXPECT_EQ(v->transport_stream_id[1], 0x0011);
        EXPECT_EQ(v->original_network_id[1], 0x2001);
        EXPECT_EQ(v->service_id[1], 0x5C39);
        Clear_Descriptors(v, 0);
        const uint8_t ca[] = {0x53, 0x05, 0x00, 0x05, 0x18, 0x10, 0x09};
        auto* c = static_cast<CAIdentifierDescriptor*>(Decode_CA_identifier(ca, &n));
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->count, 2);  // the odd last byte is no id
        EXPECT_EQ(c->CA_system_id[0], 0x0005);
        EXPECT_EQ(c->CA_system_id[1], 0x1810);
        Clear_Descriptors(c, 0);
    }
    // Terrestrial delivery at 474 MHz in units of 10 Hz, 8 MHz, 64-QAM, guard 1/4, 8k.
    const uint8_t terr[] = {0x5A, 0x0B, 0x02, 0xD3, 0x44, 0x40, 0x1F, 0x82, 0x19, 0xFF, 0xFF, 0xFF, 0xFF};
    // Reused by the decode calls after this one; each call sets it anew.
    uint32_t n = 0;
    auto* t = static_cast<TerrestrialDeliverySystemDescriptor*>(Decode_terrestrial_delivery_system(terr, &n));
    ASSERT_NE(t, nullptr);
    // The frequency bytes 02 D3 44 40 are 47,400,000 in units of 10 Hz. Multiplied by 10 that is
    // 474,000,000, which still fits in 32 bits.
    EXPECT_EQ(t->centre_frequency * 10u, 474000000u);
    // The next three bytes split into bit fields. 0x1F is 000 11111, so the bandwidth is 0; 0x82
    // is 10 000 010, so the constellation is 2; 0x19 is 000 11 00 1, so the guard interval is 3
    // and the transmission mode 0.
    EXPECT_EQ(t->bandwidth, 0);
    EXPECT_EQ(t->constellation, 2);
    EXPECT_EQ(t->guard_interval, 3);
    EXPECT_EQ(t->transmission_mode, 0);
    Clear_Descriptors(t, 0);
    // A service list cut inside its last entry keeps only the whole ones.
    const uint8_t list[] = {0x41, 0x07, 0x00, 0x01, 0x01, 0x00, 0x02, 0x02, 0x00};
    auto* s = static_cast<ServiceListDescriptor*>(Decode_service_list(list, &n));
    ASSERT_NE(s, nullptr);
    // The seven payload bytes hold two entries of three bytes and one left over. The count leaves
    // that byte out, but the consumed size still includes it, 2 + 7 = 9, so that a walk lands on
    // the next descriptor.
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(s->count, 2);
    EXPECT_EQ(s->service_id[1], 0x0002);
    Clear_Descriptors(s, 0);
    // An emergency information descriptor (ARIB): one service, start, level 1, two area codes.
    const uint8_t ews[] = {0xFC, 0x08, 0x5C, 0x38, 0xC0, 0x04, 0x12, 0x3F, 0x45, 0x6F};
    auto* e = static_cast<EmergencyInformationDescriptor*>(Decode_emergency_information_descriptor(ews, &n));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->count, 1);
    // The flag byte 0xC0 has its top two bits set: the first is the start flag, the second the
    // signal level. The following 0x04 is the size of the area codes in bytes, not their number,
    // so it stands for two codes.
    EXPECT_EQ(e->service[0].service_id, 0x5C38);
    EXPECT_EQ(e->service[0].start_end_flag, 1);
    EXPECT_EQ(e->service[0].signal_level, 1);
    ASSERT_EQ(e->service[0].area_code_count, 2);
    // An area code fills the upper 12 bits of its two bytes and the low four are reserved ones:
    // 0x123F gives 0x123 and 0x456F gives 0x456.
    EXPECT_EQ(e->service[0].area_code[0], 0x123);
    EXPECT_EQ(e->service[0].area_code[1], 0x456);
    Clear_Descriptors(e, 0);
}

}  // namespace
