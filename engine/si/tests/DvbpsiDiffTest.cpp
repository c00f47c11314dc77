// The engine's section decoders against libdvbpsi on the same generated and mutated sections:
// both must agree record by record on every field both decode.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/dr_40.h>
#include <dvbpsi/dr_4d.h>
#include <dvbpsi/dr_54.h>
#include <dvbpsi/dr_55.h>
#include <dvbpsi/dr_58.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/tot.h>
}

#include "SiPrint.h"
#include "si/PsiSi.h"
#include "tsgen/tsgen.h"

using tsgen::Bytes;

namespace {

// The format attribute lets the compiler check each call's arguments against its format string.
// The result is cut at 511 characters, so strings of open length, such as quoted text or a
// section's hex dump, are joined with + and not passed as %s.
std::string Fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* f, ...)
{
    char b[512];
    va_list a;
    va_start(a, f);
    vsnprintf(b, sizeof b, f, a);
    va_end(a);
    return b;
}

// Both sides quote their text through this one helper, so two contents differ only where the bytes
// or the lengths differ.
std::string Text(const uint8_t* p, size_t n)
{
    return tsdump::Quote(reinterpret_cast<const char*>(p), n);
}

// Reads exactly three bytes, with no need for a terminator. Bytes outside printable ASCII become
// dots, so a mutated code 00 50 4E prints as ".PN" instead of cutting the string short.
std::string Lang(const uint8_t* p)
{
    std::string s;
    for (int i = 0; i < 3; ++i) {
        s += (p[i] >= 0x20 && p[i] <= 0x7E) ? (char)p[i] : '.';
    }
    return s;
}

// A descriptor as both sides see it: content is empty where a side has no decoded form.
struct Desc {
    unsigned tag;
    unsigned length;
    // An empty string on libdvbpsi's side means "not compared"; tag and length still are.
    std::string content;
};

// One entry of a table's inner loop: an elementary stream, a transport stream or an event, with
// its fixed fields printed into head.
struct Item {
    std::string head;
    std::vector<Desc> descriptors;
};

// The neutral form both decoders are reduced to. Each side prints its fields with matching format
// strings, so comparing strings compares fields; a format changed on one side must change on the
// other. An EIT leaves descriptors empty and a TOT leaves items empty.
struct Table {
    std::string head;
    std::vector<Desc> descriptors;
    std::vector<Item> items;
};

// Used for the failure trace: outer descriptors are indented by two spaces, those of an item by
// four, so the two dumps can be read side by side.
std::string Dump(const Table& t)
{
    std::string s = t.head + "\n";
    auto descs = [&](const std::vector<Desc>& v, const char* in) {
        for (auto& d : v) {
            s += Fmt("%sD %02x/%u ", in, d.tag, d.length) + d.content + "\n";
        }
    };
    descs(t.descriptors, "  ");
    for (auto& i : t.items) {
        s += "  " + i.head + "\n";
        descs(i.descriptors, "    ");
    }
    return s;
}

// With `prefix`, ours may stop earlier than libdvbpsi: libdvbpsi reads a loop that overlaps the
// CRC_32 or the end of its enclosing loop, which the engine refuses.
void CompareDescs(const std::vector<Desc>& ours, const std::vector<Desc>& theirs, const std::string& where,
                  bool prefix)
{
    // The size checks are ASSERTs because the loop below indexes theirs by positions of ours. A
    // failure returns from this helper only; Compare then carries on with the items.
    if (prefix) {
        ASSERT_LE(ours.size(), theirs.size()) << where;
    } else {
        ASSERT_EQ(ours.size(), theirs.size()) << where;
    }
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].tag, theirs[i].tag) << where;
        EXPECT_EQ(ours[i].length, theirs[i].length) << where;
        // Skips content that libdvbpsi has no decoder for here, such as 0xCD, or that it failed to
        // decode. An empty list, such as a content descriptor with no entries, is skipped the same
        // way, its length having been checked already.
        if (!theirs[i].content.empty()) {
            EXPECT_EQ(ours[i].content, theirs[i].content) << where;
        }
    }
}

void Compare(const Table& ours, const Table& theirs, const std::string& where, bool prefix)
{
    // The trace is attached to each failure raised until Compare returns, including those inside
    // CompareDescs, so a short message about one field comes with both full tables.
    SCOPED_TRACE(where + "\nours:\n" + Dump(ours) + "libdvbpsi:\n" + Dump(theirs));
    EXPECT_EQ(ours.head, theirs.head);
    CompareDescs(ours.descriptors, theirs.descriptors, "outer loop", prefix);
    if (prefix) {
        ASSERT_LE(ours.items.size(), theirs.items.size());
    } else {
        ASSERT_EQ(ours.items.size(), theirs.items.size());
    }
    for (size_t i = 0; i < ours.items.size(); ++i) {
        EXPECT_EQ(ours.items[i].head, theirs.items[i].head);
        CompareDescs(ours.items[i].descriptors, theirs.items[i].descriptors, Fmt("item %zu", i), prefix);
    }
}

// An MJD as hex digits, or "mjd?" outside 1900-03-01..2100-02-28, where the date conversion
// does not hold.
std::string MjdOf(unsigned mjd)
{
    return (mjd >= 15079 && mjd <= 73048) ? Fmt("%04x", mjd) : "mjd?";
}

// The engine hands out a calendar date while libdvbpsi hands out the raw 16-bit day number, so the
// date is turned back into an MJD: 2000-01-01 is day 51544 and prints as c958. Dates outside the
// window give "mjd?", the same text MjdOf gives for the raw number.
std::string MjdOfDate(const BroadcastTime& t)
{
    bool valid = t.year >= 1900 && t.year <= 2100 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
                 !(t.year == 1900 && t.month < 3) && !(t.year == 2100 && t.month > 2);
    return valid ? MjdOf(tsgen::mjd((int)t.year, (int)t.month, (int)t.day)) : "mjd?";
}

// ---- our side ---------------------------------------------------------------------------------

std::string OurLto(const LocalTimeOffsetDescriptor* r)
{
    std::string s;
    for (auto* i = r->first; i != nullptr; i = i->next) {
        const BroadcastTime& c = i->time_of_change;
        // Must match the 0x58 case of TheirDescs character for character. For JPN, region 0,
        // polarity 1, offset 1:00, change at 2000-01-01 00:00:00 and next offset 2:00, both print
        // "[JPN 0 1 0100 c958000000 0200]".
        s += Fmt("[%s %u %u %02u%02u ", Lang((const uint8_t*)i->country_code).c_str(), i->country_region_id,
                 i->local_time_offset_polarity, i->local_time_offset.hour, i->local_time_offset.minute) +
             MjdOfDate(c) +
             Fmt("%02u%02u%02u %02u%02u]", c.hour, c.minute, c.second, i->next_time_offset.hour,
                 i->next_time_offset.minute);
    }
    return s;
}

// Walks the engine's linked list in order; a null head gives an empty vector. The tag alone
// decides which record type the head is cast to, so each case must name the type the decoder
// builds for that tag. Tags without a case stay in the list with empty content, which keeps
// positions and counts comparable.
std::vector<Desc> OurDescs(const DescriptorHead* d)
{
    std::vector<Desc> out;
    for (; d != nullptr; d = d->next) {
        Desc x{d->descriptor_tag, d->descriptor_length, ""};
        switch (d->descriptor_tag) {
        case 0x40: {
            auto r = reinterpret_cast<const NetworkNameDescriptor*>(d);
            x.content = Text((const uint8_t*)r->name, r->name_length);
            break;
        }
        case 0x4D: {
            auto r = reinterpret_cast<const ShortEventDescriptor*>(d);
            x.content = std::string(r->ISO_639_language_code) + " " +
                        Text((const uint8_t*)r->event_name, r->event_name_length) + " " +
                        Text((const uint8_t*)r->text, r->text_length);
            break;
        }
        case 0x54: {
            auto r = reinterpret_cast<const ContentDescriptor*>(d);
            for (auto* i = r->first; i != nullptr; i = i->next) {
                // The engine splits each entry into four nibbles, libdvbpsi keeps two bytes. One
                // hex digit per nibble makes them equal: nibbles 1, 2, 15, 0 print "[12 f0]", as
                // do the bytes 0x12 and 0xF0.
                x.content += Fmt("[%x%x %x%x]", i->content_nibble_level_1, i->content_nibble_level_2,
                                 i->user_nibble_1, i->user_nibble_2);
            }
            break;
        }
        case 0x55: {
            auto r = reinterpret_cast<const ParentalRatingDescriptor*>(d);
            for (auto* i = r->first; i != nullptr; i = i->next) {
                x.content += "[" + Text((const uint8_t*)i->country_code, 3) + Fmt(" %u]", i->rating);
            }
            break;
        }
        case 0x58:
            x.content = OurLto(reinterpret_cast<const LocalTimeOffsetDescriptor*>(d));
            break;
        default:
            break;
        }
        out.push_back(x);
    }
    return out;
}

// Returns false and leaves the table untouched when the engine refuses the section. Otherwise
// everything is copied into strings before the record is cleared, so the Table holds no pointers
// into it. The NIT, EIT and TOT versions follow the same pattern.
bool OurPmt(const Bytes& s, Table* t)
{
    PmtSection* p = DecodePmtSection(s.data(), (uint32_t)s.size());
    if (p == nullptr) {
        return false;
    }
    t->head = Fmt("PMT %04x v%u pcr %04x", p->program_number, p->version_number, p->PCR_PID);
    t->descriptors = OurDescs(p->first_descriptor);
    for (auto* e = p->first_stream; e != nullptr; e = e->next) {
        t->items.push_back({Fmt("ES %02x %04x", e->stream_type, e->elementary_PID), OurDescs(e->first_descriptor)});
    }
    ClearPmtSection(p);
    return true;
}

bool OurNit(const Bytes& s, Table* t)
{
    NitSection* n = DecodeNitSection(s.data(), (uint32_t)s.size());
    if (n == nullptr) {
        return false;
    }
    t->head = Fmt("NIT %04x v%u", n->network_id, n->version_number);
    t->descriptors = OurDescs(n->first_descriptor);
    for (auto* x = n->first_transport_stream; x != nullptr; x = x->next) {
        t->items.push_back({Fmt("TS %04x %04x", x->transport_stream_id, x->original_network_id),
                            OurDescs(x->first_descriptor)});
    }
    ClearNitSection(n);
    return true;
}

bool OurEit(const Bytes& s, Table* t)
{
    EitSection* e = DecodeEitSection(s.data(), (uint32_t)s.size());
    if (e == nullptr) {
        return false;
    }
    t->head = Fmt("EIT %02x %04x v%u ts %04x on %04x seg %u last %02x", e->table_id, e->service_id, e->version_number,
                  e->transport_stream_id, e->original_network_id, e->segment_last_section_number, e->last_table_id);
    for (auto* v = e->first_event; v != nullptr; v = v->next) {
        // The start time is printed as its five undecoded bytes and the duration as its three, so
        // odd dates and non-decimal digits are compared without any conversion.
        const uint8_t* st = v->start_time;
        t->items.push_back({Fmt("EV %04x %02x%02x%02x%02x%02x %02x%02x%02x rs%u ca%u", v->event_id, st[0], st[1], st[2],
                                st[3], st[4], v->duration[0], v->duration[1], v->duration[2], v->running_status,
                                v->free_CA_mode),
                            OurDescs(v->first_descriptor)});
    }
    ClearEitSection(e);
    return true;
}

bool OurTot(const Bytes& s, Table* t)
{
    TotSection* x = DecodeTOTSection(s.data(), (uint32_t)s.size());
    if (x == nullptr) {
        return false;
    }
    const BroadcastTime& j = x->JST_time;
    t->head = "TOT " + MjdOfDate(j) + Fmt("%02u%02u%02u", j.hour, j.minute, j.second);
    // The engine's record holds a single local time offset descriptor, or null when there is none;
    // OnTot therefore keeps just the first one libdvbpsi lists.
    if (x->local_time_offset != nullptr) {
        t->descriptors = OurDescs(&x->local_time_offset->head);
    }
    ClearTOTSection(x);
    return true;
}

// ---- libdvbpsi's side -----------------------------------------------------------------------------

void NoMessages(dvbpsi_t*, const dvbpsi_msg_level_t, const char*) {}

// Which descriptors the engine's table keeps: the tags its dispatch table decodes (a partial
// reception list above nine entries yields no record).
using Keeps = bool (*)(const dvbpsi_descriptor_t*);

// libdvbpsi lists every descriptor of a loop, the engine only those it decodes. Since CompareDescs
// pairs them by position, the others have to be dropped before the comparison.
bool KeepsPmt(const dvbpsi_descriptor_t* d)
{
    return d->i_tag == 0xC1 || d->i_tag == 0xDE;
}
bool KeepsNit(const dvbpsi_descriptor_t* d)
{
    // Each entry takes two bytes, so a length of 18 (nine entries) is kept and 20 (ten) is
    // dropped. The generator makes 0 to 11 entries and so reaches both sides of the limit.
    return d->i_tag == 0x40 || d->i_tag == 0xCD || (d->i_tag == 0xFB && d->i_length / 2 <= 9);
}
bool KeepsEit(const dvbpsi_descriptor_t* d)
{
    return d->i_tag == 0x4D || d->i_tag == 0x54 || d->i_tag == 0x55;
}

// BCD digits read as the engine reads them: high nibble × 10 + low nibble per byte.
unsigned BcdByte(unsigned b)
{
    // Digits above 9 are not refused: 0x59 gives 59, and 0x1F gives 10 + 15 = 25. Mutated times
    // can therefore still be compared with the engine's decoded numbers.
    return ((b >> 4) & 0x0F) * 10 + (b & 0x0F);
}

// Hours in the high byte, minutes in the low one. The digits are decoded before printing, since
// hex would differ from the engine's numbers on bad digits: 0x0930 gives "0930", but 0x0A30 gives
// "1030".
std::string Bcd16(uint16_t v)
{
    return Fmt("%02u%02u", BcdByte(v >> 8), BcdByte(v & 0xFF));
}

// Filters libdvbpsi's list and prints each kept descriptor in the form OurDescs uses. With
// firstLtoOnly set, keeps is not called and may be null; every 0x58 is then returned and the
// caller takes the front one.
std::vector<Desc> TheirDescs(dvbpsi_descriptor_t* d, Keeps keeps, bool firstLtoOnly = false)
{
    std::vector<Desc> out;
    for (; d != nullptr; d = d->p_next) {
        if (firstLtoOnly ? d->i_tag != 0x58 : !keeps(d)) {
            continue;
        }
        Desc x{d->i_tag, d->i_length, ""};
        switch (d->i_tag) {
        case 0x40: {
            // A null result leaves content empty, so only tag and length are compared. The decoded
            // record belongs to its descriptor and is freed along with the table in the callback,
            // so nothing is released here.
            auto* r = dvbpsi_DecodeNetworkNameDr(d);
            if (r != nullptr) {
                x.content = Text(r->i_name_byte, r->i_name_length);
            }
            break;
        }
        case 0x4D: {
            auto* r = dvbpsi_DecodeShortEventDr(d);
            if (r != nullptr) {
                x.content = Lang(r->i_iso_639_code) + " " + Text(r->i_event_name, (size_t)r->i_event_name_length) +
                            " " + Text(r->i_text, (size_t)r->i_text_length);
            }
            break;
        }
        case 0x54: {
            auto* r = dvbpsi_DecodeContentDr(d);
            if (r != nullptr) {
                for (int i = 0; i < r->i_contents_number; ++i) {
                    x.content += Fmt("[%02x %02x]", r->p_content[i].i_type, r->p_content[i].i_user_byte);
                }
            }
            break;
        }
        case 0x55: {
            auto* r = dvbpsi_DecodeParentalRatingDr(d);
            if (r != nullptr) {
                for (int i = 0; i < r->i_ratings_number; ++i) {
                    // libdvbpsi packs the three letters into one integer, the first letter
                    // highest: "JPN" is 0x4A504E and is unpacked to 4A 50 4E so that it can be
                    // quoted like the engine's character array.
                    uint32_t c = r->p_parental_rating[i].i_country_code;
                    uint8_t cc[3] = {(uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c};
                    x.content += "[" + Text(cc, 3) + Fmt(" %u]", r->p_parental_rating[i].i_rating);
                }
            }
            break;
        }
        case 0x58: {
            auto* r = dvbpsi_DecodeLocalTimeOffsetDr(d);
            if (r != nullptr) {
                for (int i = 0; i < r->i_local_time_offsets_number; ++i) {
                    auto& o = r->p_local_time_offset[i];
                    // A 40-bit value: the MJD in the upper 16 bits, then hours, minutes and
                    // seconds as one BCD byte each. 0xC958123000 splits into c958 and 12, 30, 00.
                    uint64_t t = o.i_time_of_change;
                    x.content += Fmt("[%s %u %u ", Lang(o.i_country_code).c_str(), o.i_country_region_id,
                                     o.i_local_time_offset_polarity) +
                                 Bcd16(o.i_local_time_offset) +
                                 " " + MjdOf((unsigned)(t >> 24)) +
                                 Fmt("%02u%02u%02u ", BcdByte((unsigned)(t >> 16) & 0xFF),
                                     BcdByte((unsigned)(t >> 8) & 0xFF), BcdByte((unsigned)t & 0xFF)) +
                                 Bcd16(o.i_next_time_offset) + "]";
                }
            }
            break;
        }
        default:
            break;
        }
        out.push_back(x);
    }
    return out;
}

// libdvbpsi takes transport packets, not sections, so the section is wrapped first. All copies go
// through one Packetiser and form one stream, which is then fed in steps of 188 bytes.
void PushSection(dvbpsi_t* h, uint16_t pid, const Bytes& section, int times = 1)
{
    tsgen::Packetiser p;
    for (int i = 0; i < times; ++i) {
        p.section(pid, section);
    }
    Bytes ts = p.take();
    for (size_t pos = 0; pos < ts.size(); pos += 188) {
        dvbpsi_packet_push(h, ts.data() + pos);
    }
}

// Carries the result out of libdvbpsi's callbacks. It lives on the stack of TheirPmt or
// TheirSubtable while the decoder holds its address, so the decoder has to be detached before
// those return.
struct Ctx {
    Table* table;
    bool got = false;
};

void OnPmt(void* data, dvbpsi_pmt_t* p)
{
    Ctx* c = static_cast<Ctx*>(data);
    // Only the first report fills the table; a second would append its items to the same list. The
    // callback owns the table it is given, so it is deleted on this path too.
    if (c->got) {
        dvbpsi_pmt_delete(p);
        return;
    }
    c->got = true;
    c->table->head = Fmt("PMT %04x v%u pcr %04x", p->i_program_number, p->i_version, p->i_pcr_pid);
    c->table->descriptors = TheirDescs(p->p_first_descriptor, KeepsPmt);
    for (auto* e = p->p_first_es; e != nullptr; e = e->p_next) {
        c->table->items.push_back({Fmt("ES %02x %04x", e->i_type, e->i_pid), TheirDescs(e->p_first_descriptor, KeepsPmt)});
    }
    dvbpsi_pmt_delete(p);
}

// The PMT decoder is attached directly, without the demux. It accepts only the program it was
// attached for, so the number is read from bytes 3 and 4 of the section, which must be present.
// Mutate leaves those bytes alone.
bool TheirPmt(const Bytes& s, Table* t)
{
    Ctx c{t};
    dvbpsi_t* h = dvbpsi_new(NoMessages, DVBPSI_MSG_NONE);
    dvbpsi_pmt_attach(h, (uint16_t)(s[3] << 8 | s[4]), OnPmt, &c);
    PushSection(h, 0x1FC8, s);
    dvbpsi_pmt_detach(h);
    dvbpsi_delete(h);
    return c.got;
}

void OnNit(void* data, dvbpsi_nit_t* n)
{
    Ctx* c = static_cast<Ctx*>(data);
    if (c->got) {
        dvbpsi_nit_delete(n);
        return;
    }
    c->got = true;
    c->table->head = Fmt("NIT %04x v%u", n->i_network_id, n->i_version);
    c->table->descriptors = TheirDescs(n->p_first_descriptor, KeepsNit);
    for (auto* x = n->p_first_ts; x != nullptr; x = x->p_next) {
        c->table->items.push_back(
            {Fmt("TS %04x %04x", x->i_ts_id, x->i_orig_network_id), TheirDescs(x->p_first_descriptor, KeepsNit)});
    }
    dvbpsi_nit_delete(n);
}

void OnEit(void* data, dvbpsi_eit_t* e)
{
    Ctx* c = static_cast<Ctx*>(data);
    if (c->got) {
        dvbpsi_eit_delete(e);
        return;
    }
    c->got = true;
    c->table->head = Fmt("EIT %02x %04x v%u ts %04x on %04x seg %u last %02x", e->i_table_id, e->i_extension,
                         e->i_version, e->i_ts_id, e->i_network_id, e->i_segment_last_section_number,
                         e->i_last_table_id);
    for (auto* v = e->p_first_event; v != nullptr; v = v->p_next) {
        // The five bytes of the start time sit in the low 40 bits, the first one at bits 39 to 32.
        // Shifting them out one by one gives the digits OurEit prints from its byte array.
        uint64_t st = v->i_start_time;
        c->table->items.push_back(
            {Fmt("EV %04x %02x%02x%02x%02x%02x %02x%02x%02x rs%u ca%u", v->i_event_id, (unsigned)(st >> 32) & 0xFF,
                 (unsigned)(st >> 24) & 0xFF, (unsigned)(st >> 16) & 0xFF, (unsigned)(st >> 8) & 0xFF,
                 (unsigned)st & 0xFF, (v->i_duration >> 16) & 0xFF, (v->i_duration >> 8) & 0xFF, v->i_duration & 0xFF,
                 v->i_running_status, v->b_free_ca ? 1 : 0),
             TheirDescs(v->p_first_descriptor, KeepsEit)});
    }
    dvbpsi_eit_delete(e);
}

void OnTot(void* data, dvbpsi_tot_t* x)
{
    Ctx* c = static_cast<Ctx*>(data);
    if (c->got) {
        dvbpsi_tot_delete(x);
        return;
    }
    c->got = true;
    uint64_t u = x->i_utc_time;
    c->table->head = "TOT " + MjdOf((unsigned)(u >> 24) & 0xFFFF) +
                     Fmt("%02u%02u%02u", BcdByte((unsigned)(u >> 16) & 0xFF), BcdByte((unsigned)(u >> 8) & 0xFF),
                         BcdByte((unsigned)u & 0xFF));
    // The filter may be null because the flag selects by tag alone. A TOT can carry two 0x58
    // descriptors here, and the engine's side shows one at most, so the rest are left out.
    auto all = TheirDescs(x->p_first_descriptor, nullptr, true);
    if (!all.empty()) {
        c->table->descriptors.push_back(all.front());
    }
    dvbpsi_tot_delete(x);
}

// Remembers which decoder was attached and under which table id and extension, because the detach
// calls need the same pair again.
struct Sub {
    Ctx* ctx;
    uint8_t tableId = 0;
    uint16_t extension = 0;
    bool attached = false;
};

// The demux calls this when it meets a table it has no decoder for. One decoder is attached per
// handle, chosen by table id; any other id is ignored and the caller then reports that nothing was
// decoded.
void OnNewSubtable(dvbpsi_t* h, uint8_t tableId, uint16_t extension, void* data)
{
    Sub* s = static_cast<Sub*>(data);
    if (s->attached) {
        return;
    }
    bool ok = false;
    if (tableId == 0x40) {
        ok = dvbpsi_nit_attach(h, tableId, extension, OnNit, s->ctx);
    } else if (tableId == 0x4E || (tableId >= 0x50 && tableId <= 0x5F)) {
        ok = dvbpsi_eit_attach(h, tableId, extension, OnEit, s->ctx);
    } else if (tableId == 0x73) {
        ok = dvbpsi_tot_attach(h, tableId, extension, OnTot, s->ctx);
    }
    // Recorded only on success, so that TheirSubtable does not detach a decoder that was not
    // attached.
    if (ok) {
        s->attached = true;
        s->tableId = tableId;
        s->extension = extension;
    }
}

// The path for NIT, EIT and TOT: the demux sees the section, OnNewSubtable attaches a decoder, and
// that decoder's callback fills the table. The result is false if no callback came.
bool TheirSubtable(const Bytes& section, uint16_t pid, Table* t)
{
    Ctx c{t};
    Sub sub{&c};
    dvbpsi_t* h = dvbpsi_new(NoMessages, DVBPSI_MSG_NONE);
    dvbpsi_AttachDemux(h, OnNewSubtable, &sub);
    // Its EIT decoder reports a table only once the section has come round again.
    PushSection(h, pid, section, 3);
    // Teardown runs from the inside out: the subtable decoder, then the demux, then the handle.
    // The last branch can only be an EIT, since the three attach branches are the only ones that
    // set attached.
    if (sub.attached) {
        if (sub.tableId == 0x40) {
            dvbpsi_nit_detach(h, sub.tableId, sub.extension);
        } else if (sub.tableId == 0x73) {
            dvbpsi_tot_detach(h, sub.tableId, sub.extension);
        } else {
            dvbpsi_eit_detach(h, sub.tableId, sub.extension);
        }
    }
    dvbpsi_DetachDemux(h);
    dvbpsi_delete(h);
    return c.got;
}

// ---- generated sections ------------------------------------------------------------------------------

struct Gen {
    std::mt19937 rng;
    explicit Gen(uint32_t seed) : rng(seed) {}
    // Gives 0 to n - 1. n must be at least 1: for 0 the upper bound would wrap to the largest
    // unsigned value.
    unsigned U(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }
    std::string Str(unsigned max)
    {
        std::string s;
        unsigned n = U(max + 1);
        for (unsigned i = 0; i < n; ++i) {
            // 0x20 plus 0 to 0x5E covers printable ASCII, space to tilde. The length is drawn
            // first and may be 0.
            s += (char)(0x20 + U(0x5F));
        }
        return s;
    }
    Bytes Raw(unsigned max)
    {
        Bytes b(U(max + 1));
        for (auto& v : b) {
            v = (uint8_t)U(256);
        }
        return b;
    }
    tsgen::DateTime Date()
    {
        // Days stop at 28 so that every month is valid, and the years 1995 to 2034 stay well
        // inside the range MjdOf prints.
        return {1995 + (int)U(40), 1 + (int)U(12), 1 + (int)U(28), (int)U(24), (int)U(60), (int)U(60)};
    }
    Bytes Desc(const std::vector<uint8_t>& tags)
    {
        uint8_t tag = tags[U((unsigned)tags.size())];
        switch (tag) {
        case 0x40: return tsgen::networkNameDescriptor(Str(20));
        // Str may return nothing, so the suffix guarantees at least three characters for the
        // language code. The country codes of the parental rating are built the same way.
        case 0x4D: return tsgen::shortEventDescriptor(Str(3) + "xyz", Str(30), Str(60));
        case 0x54: {
            std::vector<std::vector<uint8_t>> items(U(4));
            for (auto& i : items) {
                i = {(uint8_t)U(16), (uint8_t)U(16), (uint8_t)U(16), (uint8_t)U(16)};
            }
            return tsgen::contentDescriptorNibbles(items);
        }
        case 0x55: {
            std::vector<std::pair<std::string, uint8_t>> r(U(3));
            for (auto& x : r) {
                x = {Str(3) + "ABC", (uint8_t)U(256)};
            }
            return tsgen::parentalRatingDescriptor(r);
        }
        case 0x58: {
            std::vector<tsgen::LocalTimeOffsetLayout> v(1 + U(2));
            for (auto& x : v) {
                x.country = U(2) ? "JPN" : "BRA";
                x.regionId = (uint8_t)U(64);
                x.negative = U(2);
                x.offsetHour = (uint8_t)U(13);
                x.offsetMinute = (uint8_t)(U(4) * 15);
                x.timeOfChange = Date();
                x.nextHour = (uint8_t)U(13);
            }
            return tsgen::localTimeOffsetDescriptor(v);
        }
        case 0xCD: return tsgen::tsInformationDescriptor((uint8_t)U(12), Str(10), {{0x0F, {(uint16_t)U(65536)}}});
        case 0xFB: {
            std::vector<uint16_t> ids(U(12));
            for (auto& i : ids) {
                i = (uint16_t)U(65536);
            }
            return tsgen::partialReceptionDescriptor(ids);
        }
        // The last argument runs from -44 to 255, so negative values are drawn as well.
        case 0xC1: return tsgen::digitalCopyControlDescriptor((uint8_t)U(4), (uint8_t)U(4), (uint8_t)U(4), (int)U(300) - 44);
        case 0xDE: return tsgen::contentAvailabilityDescriptor(U(2), U(2), U(2), (uint8_t)U(8), U(2));
        // Tags without a builder get 0 to 12 random bytes. Both sides have to step over these by
        // length alone.
        default: return tsgen::descriptor(tag, Raw(12));
        }
    }
    Bytes Descs(const std::vector<uint8_t>& tags, unsigned max)
    {
        Bytes out;
        unsigned n = U(max + 1);
        for (unsigned i = 0; i < n; ++i) {
            Bytes d = Desc(tags);
            out.insert(out.end(), d.begin(), d.end());
        }
        return out;
    }
};

// The first three tags here and in the EIT list, and the first two in the PMT list, are those the
// Keeps functions let through. The others are mixed in so that skipped descriptors turn up before,
// between and after the kept ones.
const std::vector<uint8_t> kNitTags{0x40, 0xCD, 0xFB, 0x41, 0x5A, 0x99};
const std::vector<uint8_t> kEitTags{0x4D, 0x54, 0x55, 0x4E, 0x50, 0xC4};
const std::vector<uint8_t> kPmtTags{0xC1, 0xDE, 0x52, 0xFD, 0x09, 0x28};

// Zero to four streams, each with zero to three descriptors, so empty loops come up too. PIDs are
// kept within 13 bits and the version within 5.
Bytes RandomPmt(Gen& g)
{
    std::vector<tsgen::EsLayout> es(g.U(5));
    for (auto& e : es) {
        e = {(uint8_t)g.U(256), (uint16_t)g.U(0x2000), g.Descs(kPmtTags, 3)};
    }
    return tsgen::pmt((uint16_t)g.U(65536), (uint16_t)g.U(0x2000), g.Descs(kPmtTags, 3), es, (uint8_t)g.U(32));
}

Bytes RandomNit(Gen& g)
{
    std::vector<tsgen::NitTsLayout> ts(g.U(4));
    for (auto& t : ts) {
        t = {(uint16_t)g.U(65536), (uint16_t)g.U(65536), g.Descs(kNitTags, 3)};
    }
    return tsgen::nit((uint16_t)g.U(65536), g.Descs(kNitTags, 3), ts, (uint8_t)g.U(32));
}

Bytes RandomEit(Gen& g)
{
    std::vector<tsgen::EventLayout> ev(g.U(4));
    for (auto& e : ev) {
        e.eventId = (uint16_t)g.U(65536);
        e.start = g.Date();
        e.durationHour = (uint8_t)g.U(24);
        e.durationMinute = (uint8_t)g.U(60);
        e.runningStatus = (uint8_t)g.U(8);
        e.freeCaMode = g.U(2);
        e.descriptors = g.Descs(kEitTags, 4);
    }
    // Each of these ids is one OnNewSubtable attaches an EIT decoder for; any other would leave
    // libdvbpsi's side empty and fail the unmutated section.
    static const uint8_t ids[] = {0x4E, 0x50, 0x58, 0x5F};
    return tsgen::eit(ids[g.U(4)], (uint16_t)g.U(65536), (uint16_t)g.U(65536), (uint16_t)g.U(65536), 0, 0, ev,
                      (uint8_t)g.U(32), 0, 0);
}

Bytes RandomTot(Gen& g)
{
    // Listing 0x58 twice makes it two draws in three. With zero to two descriptors, a TOT may have
    // no local time offset, one or two.
    return tsgen::tot(g.Date(), g.Descs({0x58, 0x40, 0x58}, 2));
}

// True when a loop of the section runs past its enclosing loop or the CRC, or a descriptor past
// its loop. libdvbpsi then goes on from where the overrunning descriptor would have ended, not
// from the declared end of its loop, and reads what follows at the wrong place; the engine
// goes on from the declared end. Such sections are compared only by the unit tests and fuzzing.
bool Overruns(const Bytes& s)
{
    // The 12-bit length counts the bytes after the first three: B0 12 means 18, so 21 in total,
    // and the CRC starts at offset 17. Requiring at least 8 bytes keeps the subtraction below from
    // wrapping.
    uint32_t total = 3 + (((uint32_t)s[1] & 0x0F) << 8 | s[2]);
    if (total > s.size() || total < 8) {
        return true;
    }
    uint32_t crc = total - 4;
    // Loop lengths use the low 12 bits of two bytes; the upper four are ignored, so F0 0A reads as
    // 10.
    auto u12 = [&](uint32_t at) { return ((uint32_t)s[at] & 0x0F) << 8 | s[at + 1]; };
    // Checks that the loop ends by the given end, then steps from descriptor to descriptor. A
    // single byte left over, too short for a tag and a length, is not counted as an overrun.
    auto loop = [&](uint32_t start, uint32_t length, uint32_t end) {
        if (start + length > end) {
            return true;
        }
        for (uint32_t p = start; p + 2 <= start + length;) {
            uint32_t next = p + 2 + s[p + 1];
            if (next > start + length) {
                return true;
            }
            p = next;
        }
        return false;
    };
    switch (s[0]) {
    case 0x02: {
        if (crc < 12 || loop(12, u12(10), crc)) {
            return true;
        }
        // Each stream has five fixed bytes with its descriptor length at offset 3. The step reads
        // that length again, which by then has been checked to fit before the CRC.
        for (uint32_t p = 12 + u12(10); p + 5 <= crc; p += 5 + u12(p + 3)) {
            if (loop(p + 5, u12(p + 3), crc)) {
                return true;
            }
        }
        return false;
    }
    case 0x40: {
        // The third test makes sure the two-byte length of the transport stream loop, which
        // follows the network descriptors, also lies before the CRC.
        if (crc < 12 || loop(10, u12(8), crc) || 12 + u12(8) > crc) {
            return true;
        }
        uint32_t p = 12 + u12(8);
        // p is just past that length field. With 6 bytes of network descriptors, p is 18 and the
        // length is read at 16. Inner loops are then held to this end, not to the CRC.
        uint32_t end = p + u12(p - 2);
        if (end > crc) {
            return true;
        }
        for (; p + 6 <= end; p += 6 + u12(p + 4)) {
            if (loop(p + 6, u12(p + 4), end)) {
                return true;
            }
        }
        // Bytes left after the last whole entry, fewer than a six-byte header, count as an overrun
        // as well.
        return p != end;
    }
    case 0x73:
        return crc < 10 || loop(10, u12(8), crc);
    default: {  // EIT
        if (crc < 14) {
            return true;
        }
        // Events have no length of their own as a loop: they fill the space from offset 14 to the
        // CRC. Each has 12 fixed bytes with its descriptor length at offset 10, and a remainder
        // too short for another event counts as an overrun.
        uint32_t p = 14;
        for (; p + 12 <= crc; p += 12 + u12(p + 10)) {
            if (loop(p + 12, u12(p + 10), crc)) {
                return true;
            }
        }
        return p != crc;
    }
    }
}

// Mutations that keep the CRC valid: a changed byte in the body (which may break any inner
// length), a length field raised or lowered, or a cut before the CRC.
Bytes Mutate(Gen& g, const Bytes& s)
{
    Bytes m = s;
    // Leaves the first eight bytes as they are, so table id, extension, version and section
    // numbers still match what the decoders were attached for. In a TOT these bytes include the
    // time, so only its descriptor part is changed.
    size_t bodyStart = 8;
    // Without at least one byte between the header and the CRC there is nothing to change, and U
    // would be called with 0.
    if (m.size() <= bodyStart + 4) {
        return m;
    }
    size_t bodyEnd = m.size() - 4;
    switch (g.U(3)) {
    case 0:
        m[bodyStart + g.U((unsigned)(bodyEnd - bodyStart))] = (uint8_t)g.U(256);
        break;
    case 1: {
        size_t at = bodyStart + g.U((unsigned)(bodyEnd - bodyStart));
        // Moves the byte by 1 to 3 up or down, modulo 256; multiplying by 255 is the downward
        // step. For 5 and a step of 2 down: 5 + 510 = 515, which is 3 in eight bits.
        m[at] = (uint8_t)(m[at] + (g.U(2) ? 1 : 255) * (1 + g.U(3)));
        break;
    }
    default:
        m.erase(m.begin() + (long)(bodyStart + g.U((unsigned)(bodyEnd - bodyStart))), m.begin() + (long)bodyEnd);
        break;
    }
    // Has to come last, so that the checksum covers the changed or shortened body.
    tsgen::refreshSection(m);
    return m;
}

// Runs each generated section and three separate mutations of it through both decoders. The seed
// is fixed for a given name, so a failure reported by round and variant comes back on the next run
// with the same standard library.
template <typename OursFn, typename TheirsFn>
void RunDiff(const char* name, Bytes (*make)(Gen&), OursFn ours, TheirsFn theirs, int rounds)
{
    Gen g(0x7A115E + (uint32_t)std::string(name).size());
    int compared = 0;
    int mutated = 0;
    for (int i = 0; i < rounds; ++i) {
        Bytes base = make(g);
        for (int k = 0; k < 4; ++k) {
            Bytes s = k == 0 ? base : Mutate(g, base);
            if (s.size() > 1021) {
                continue;  // beyond what PSI allows
            }
            Table a, b;
            bool gotOurs = ours(s, &a);
            bool gotTheirs = theirs(s, &b);
            std::string hex;
            for (uint8_t v : s) {
                hex += Fmt("%02x", v);
            }
            // A generated section has to decode on both sides. Only mutated ones may be refused,
            // and then by both.
            if (k == 0) {
                ASSERT_TRUE(gotOurs) << name << " round " << i << " " << hex;
                ASSERT_TRUE(gotTheirs) << name << " round " << i << " " << hex;
            }
            // Tested after decoding, so both decoders still run on these sections; just the
            // comparison is dropped.
            if (k != 0 && Overruns(s)) {
                continue;
            }
            if (k != 0 && gotOurs != gotTheirs) {
                ADD_FAILURE() << name << " round " << i << " variant " << k << ": decoded by only one side: "
                              << (gotOurs ? "ours" : "libdvbpsi") << " " << hex;
                return;
            }
            if (gotOurs && gotTheirs) {
                ++compared;
                mutated += k != 0;
                Compare(a, b, Fmt("%s round %d variant %d: ", name, i, k) + hex, false);
                // Stops at the first section that differs, so one cause does not fill the log with
                // hundreds of dumps.
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
    // Guards against a run that passes because nearly everything was skipped. With 150 rounds, at
    // least 151 comparisons are needed, 38 of them on mutated sections.
    EXPECT_GT(compared, rounds);
    EXPECT_GT(mutated, rounds / 4) << "too few mutated sections compared";
}

}  // namespace

TEST(DvbpsiDiff, Pmt)
{
    RunDiff("PMT", RandomPmt, OurPmt, TheirPmt, 150);
}

TEST(DvbpsiDiff, Nit)
{
    // RunDiff calls theirs with a section and a table only, so the lambda supplies the PID the
    // packets are sent on.
    RunDiff("NIT", RandomNit, OurNit, [](const Bytes& s, Table* t) { return TheirSubtable(s, 0x0010, t); }, 150);
}

TEST(DvbpsiDiff, Eit)
{
    RunDiff("EIT", RandomEit, OurEit, [](const Bytes& s, Table* t) { return TheirSubtable(s, 0x0027, t); }, 150);
}

TEST(DvbpsiDiff, Tot)
{
    RunDiff("TOT", RandomTot, OurTot, [](const Bytes& s, Table* t) { return TheirSubtable(s, 0x0014, t); }, 150);
}

// Sections of a real Brazilian capture (another project's extraction): the PMTs, the NIT with
// its ISDB descriptors and the EIT with Portuguese text, decoded by both.
TEST(DvbpsiDiff, RealSections)
{
    std::string path = std::string(TANSY_SHARED_TESTDATA) + "/ts/brazil-isdbtb-204/sections/test-170.tstables.bin";
    FILE* in = std::fopen(path.c_str(), "rb");
    // The capture is optional: without it the test is reported as skipped, not failed.
    if (in == nullptr) {
        GTEST_SKIP() << "real sections not found: " << path;
    }
    Bytes all;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        all.insert(all.end(), buf, buf + n);
    }
    std::fclose(in);
    int compared = 0;
    std::vector<std::string> lines;
    for (size_t pos = 0; pos + 3 <= all.size();) {
        // The file is a plain run of sections, so each one's own length field gives the start of
        // the next. The check that follows stops the test if the last section is cut short.
        size_t size = 3 + ((((size_t)all[pos + 1] & 0x0F) << 8) | all[pos + 2]);
        ASSERT_LE(pos + size, all.size());
        Bytes s(all.begin() + (long)pos, all.begin() + (long)(pos + size));
        // Advanced before the table is looked at, so that the continue for other table ids still
        // moves on to the next section.
        pos += size;
        Table a, b;
        bool ours = false, theirs = false;
        if (s[0] == 0x02) {
            ours = OurPmt(s, &a);
            theirs = TheirPmt(s, &b);
        } else if (s[0] == 0x40) {
            ours = OurNit(s, &a);
            theirs = TheirSubtable(s, 0x0010, &b);
            // Decoded a second time because OurNit has already cleared its record, and the printer
            // needs a live one.
            NitSection* nit = DecodeNitSection(s.data(), (uint32_t)s.size());
            ASSERT_NE(nit, nullptr);
            for (auto& l : tsdump::PrintNit(nit)) {
                lines.push_back(l);
            }
            ClearNitSection(nit);
        } else if (s[0] == 0x4E) {
            // libdvbpsi reports an EIT only once every section of it is in: make this one the
            // only section, for both sides.
            s[6] = 0;
            s[7] = 0;
            // Byte 12 is segment_last_section_number. It has to agree with the single section that
            // bytes 6 and 7 now declare, and it is printed as "seg" in both heads.
            s[12] = 0;
            tsgen::refreshSection(s);
            ours = OurEit(s, &a);
            theirs = TheirSubtable(s, 0x0012, &b);
        } else {
            continue;
        }
        ASSERT_TRUE(ours && theirs) << "table 0x" << std::hex << (int)s[0] << " ours " << ours << " libdvbpsi " << theirs;
        Compare(a, b, Fmt("real table 0x%02x", s[0]), false);
        ++compared;
    }
    EXPECT_EQ(compared, 5);  // two PMTs, the NIT, the two EIT sections
    // The ISDB descriptors of the NIT, which libdvbpsi does not decode, as the capture holds them.
    std::string nit;
    for (auto& l : lines) {
        nit += l + "\n";
    }
    // The search text ends at the equals sign, so the presence of the key is checked and not its
    // value; the partial reception line below is checked with its service id.
    EXPECT_NE(nit.find("descriptor 0xcd ts_information remote_control_key_id="), std::string::npos) << nit;
    EXPECT_NE(nit.find("descriptor 0xfb partial_reception 0x5c38"), std::string::npos) << nit;
}
