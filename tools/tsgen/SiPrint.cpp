/*
 * Turns decoded broadcast tables into lines of text. Each table printer writes a header line, then
 * walks the section's linked lists in their order and hands every descriptor chain to
 * PrintDescriptors, which prints each descriptor through one switch on its tag. Lines are appended
 * to a vector passed down by reference, so their order follows the nesting, and the indent shows
 * the depth. The input is only read, no state is kept between calls, and the section pointer
 * itself must not be null.
 */
#include "SiPrint.h"

#include <cstdarg>
#include <cstdio>

#include "dsmcc/DSMCCDescriptors.h"

namespace tsdump {

namespace {

// Declared apart from its definition because GCC does not accept the attribute on the definition
// in this position. It makes the compiler check the arguments against the format: 1 is the format,
// 2 the first value.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // vsnprintf cuts longer results to 1023 characters and still terminates them. Text of variable
    // length is therefore joined with + by the callers and not passed through here.
    char buf[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// Fields are printed as they are, without a range check, so a zeroed time reads 0000-00-00
// 00:00:00.
std::string Time(const BroadcastTime& t)
{
    return Format("%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Adds exactly one line per descriptor, whatever the tag; repeated items go on that same line. The
// casts rely on the decoder having built the record type that belongs to the tag, with the common
// head at its start.
void Descriptor(const DescriptorHead* d, const std::string& indent, std::vector<std::string>& out)
{
    std::string head = indent + Format("descriptor 0x%02x", d->descriptor_tag);
    switch (d->descriptor_tag) {
    case 0x40: {
        auto r = reinterpret_cast<const NetworkNameDescriptor*>(d);
        // The length comes from the record, so the name needs no terminating NUL.
        out.push_back(head + " network_name name=" + Quote(r->name, r->name_length));
        break;
    }
    case 0x4D: {
        auto r = reinterpret_cast<const ShortEventDescriptor*>(d);
        out.push_back(head + " short_event lang=" + r->ISO_639_language_code +
                      " name=" + Quote(r->event_name, r->event_name_length) + " text=" + Quote(r->text, r->text_length));
        break;
    }
    case 0x52: {  // decoded once the carousel's decoders are installed, as the engine does
        auto r = reinterpret_cast<const StreamIdentifierDescriptor*>(d);
        out.push_back(head + Format(" stream_identifier component_tag=0x%02x", r->component_tag));
        break;
    }
    case 0x54: {
        auto r = reinterpret_cast<const ContentDescriptor*>(d);
        std::string s = head + " content";
        // Nibbles are printed in hex, one group per item: 1, 0, 15, 15 becomes 1/0/f/f. An empty
        // list leaves just the word content.
        for (const ContentItem* i = r->first; i != nullptr; i = i->next) {
            s += Format(" %x/%x/%x/%x", i->content_nibble_level_1, i->content_nibble_level_2, i->user_nibble_1,
                        i->user_nibble_2);
        }
        out.push_back(s);
        break;
    }
    case 0x55: {
        auto r = reinterpret_cast<const ParentalRatingDescriptor*>(d);
        std::string s = head + " parental_rating";
        for (const ParentalRatingItem* i = r->first; i != nullptr; i = i->next) {
            // The code is taken as exactly three bytes, so no terminator is needed; a rating of 4
            // for BRA gives "BRA"=4.
            s += " " + Quote(i->country_code, 3) + Format("=%u", i->rating);
        }
        out.push_back(s);
        break;
    }
    case 0x58: {
        auto r = reinterpret_cast<const LocalTimeOffsetDescriptor*>(d);
        std::string s = head + " local_time_offset";
        for (const LocalTimeOffsetItem* i = r->first; i != nullptr; i = i->next) {
            // The polarity is printed as its raw value and not applied as a sign to the offset.
            // Hours and minutes are plain numbers here, so they are printed in decimal, unlike the
            // event duration in PrintEit.
            s += " " + Quote(i->country_code, 3) +
                 Format(" region=%u polarity=%u offset=%02u:%02u change=", i->country_region_id,
                        i->local_time_offset_polarity, i->local_time_offset.hour, i->local_time_offset.minute) +
                 Time(i->time_of_change) +
                 Format(" next=%02u:%02u", i->next_time_offset.hour, i->next_time_offset.minute);
        }
        out.push_back(s);
        break;
    }
    case 0xC1: {
        auto r = reinterpret_cast<const DigitalCopyControlDescriptor*>(d);
        std::string s = head + Format(" digital_copy_control recording=%u copy_type=%u aps=%u", r->digital_recording_control_data,
                                      r->copy_control_type, r->APS_control_data);
        // Printed only when the flag is set, so a missing bit rate cannot be mistaken for one of
        // 0.
        if (r->maximum_bitrate_flag) {
            s += Format(" max_bitrate=%u", r->maximum_bitrate);
        }
        // Brackets keep each component's values apart from the descriptor's own, which use the
        // same words.
        for (const DigitalCopyComponent* c = r->first; c != nullptr; c = c->next) {
            s += Format(" [tag=0x%02x recording=%u copy_type=%u aps=%u", c->component_tag,
                        c->digital_recording_control_data, c->copy_control_type, c->APS_control_data);
            if (c->maximum_bitrate_flag) {
                s += Format(" max_bitrate=%u", c->maximum_bitrate);
            }
            s += "]";
        }
        out.push_back(s);
        break;
    }
    case 0xCD: {
        auto r = reinterpret_cast<const TSInformationDescriptor*>(d);
        // types= shows the stored count, while the brackets after it come from walking the list.
        std::string s = head + Format(" ts_information remote_control_key_id=%u name=", r->remote_control_key_id) +
                        Quote(r->ts_name, r->length_of_ts_name) + Format(" types=%u", r->transmission_type_count);
        for (const TransmissionType* t = r->first; t != nullptr; t = t->next) {
            s += Format(" [0x%02x:", t->transmission_type_info);
            // num_of_service bounds the array, and a type without services prints as its info byte
            // alone.
            for (unsigned i = 0; i < t->num_of_service; ++i) {
                s += Format(" 0x%04x", t->service_id[i]);
            }
            s += "]";
        }
        out.push_back(s);
        break;
    }
    case 0xCE: {
        auto r = reinterpret_cast<const ExtensionBroadcasterDescriptor*>(d);
        std::string s = head + Format(" extension_broadcaster type=%u", r->broadcaster_type);
        // Only type 1 has the identifier and the affiliations printed; for another value the line
        // ends after the type.
        if (r->broadcaster_type == 1) {
            s += Format(" terrestrial_broadcaster_id=0x%04x affiliations=", r->terrestrial_broadcaster_id);
            for (unsigned i = 0; i < r->number_of_affiliation_id_loop; ++i) {
                // The comma goes before every entry but the first, as in 0x01,0x02; with no
                // entries nothing follows the equals sign.
                s += Format("%s0x%02x", i ? "," : "", r->affiliation_id[i]);
            }
            // The broadcasters are only counted here, not listed.
            s += Format(" broadcasters=%u", r->number_of_broadcaster_id_loop);
        }
        out.push_back(s);
        break;
    }
    case 0xDE: {
        auto r = reinterpret_cast<const ContentAvailabilityDescriptor*>(d);
        out.push_back(head + Format(" content_availability image_constraint=%u retention_mode=%u retention_state=%u "
                                    "encryption=%u",
                                    r->image_constraint_token, r->retention_mode, r->retention_state, r->encryption_mode));
        break;
    }
    case 0xFB: {
        auto r = reinterpret_cast<const PartialReceptionDescriptor*>(d);
        std::string s = head + " partial_reception";
        for (unsigned i = 0; i < r->count; ++i) {
            s += Format(" 0x%04x", r->service_id[i]);
        }
        out.push_back(s);
        break;
    }
    case 0xFD: {  // as 0x52
        auto r = reinterpret_cast<const DataComponentDescriptor*>(d);
        out.push_back(head + Format(" data_component data_component_id=0x%04x additional_info=0x%04x",
                                    r->data_component_id, r->additional_info));
        break;
    }
    default:
        // Only the head is used, so a tag without a case above needs no cast and still shows up in
        // the output.
        out.push_back(head + Format(" length=%u", d->descriptor_length));
        break;
    }
}

}  // namespace

// Keeps any byte string on one line of printable ASCII. The bytes A, a double quote, 0xC3, 0xA9
// come out as "A\"\xc3\xa9". A NUL inside is shown as \x00 and does not end the text.
std::string Quote(const char* text, size_t length)
{
    std::string s = "\"";
    // A null pointer gives an empty pair of quotes, whatever the length says.
    for (size_t i = 0; text != nullptr && i < length; ++i) {
        // Without the cast a byte from 0x80 up could be negative, and %02x would print it
        // sign-extended, as ffffffc3.
        unsigned char c = (unsigned char)text[i];
        // The backslash is escaped too, so a literal \x41 in the text stays distinct from an
        // escaped byte.
        if (c == '"' || c == '\\') {
            s += '\\';
            s += (char)c;
        } else if (c >= 0x20 && c < 0x7F) {
            s += (char)c;
        } else {
            s += Format("\\x%02x", c);
        }
    }
    return s + "\"";
}

// Appends to out and leaves the lines already there alone; a null chain adds nothing.
void PrintDescriptors(const DescriptorHead* first, const std::string& indent, std::vector<std::string>& out)
{
    for (const DescriptorHead* d = first; d != nullptr; d = d->next) {
        Descriptor(d, indent, out);
    }
}

std::vector<std::string> PrintEit(const EitSection* e)
{
    std::vector<std::string> out;
    out.push_back(Format("EIT table_id=0x%02x service_id=0x%04x ts_id=0x%04x on_id=0x%04x version=%u section=%u/%u "
                         "segment_last=%u last_table_id=0x%02x",
                         e->table_id, e->service_id, e->transport_stream_id, e->original_network_id, e->version_number,
                         e->section_number, e->last_section_number, e->segment_last_section_number, e->last_table_id));
    for (const EitEvent* ev = e->first_event; ev != nullptr; ev = ev->next) {
        // Zeroed first because two calls fill it from the five bytes of start_time: the first two
        // hold the date as MJD, the other three the time as BCD.
        BroadcastTime t{};
        ParseMJD(ev->start_time, &t);
        ParseBCD(ev->start_time + 2, &t);
        out.push_back(Format("  event event_id=0x%04x start=", ev->event_id) + Time(t) +
                      Format(" duration=%02x:%02x:%02x running_status=%u free_CA_mode=%u", ev->duration[0],
                             ev->duration[1], ev->duration[2], ev->running_status, ev->free_CA_mode));
        PrintDescriptors(ev->first_descriptor, "    ", out);
    }
    return out;
}

std::vector<std::string> PrintNit(const NitSection* n)
{
    std::vector<std::string> out;
    out.push_back(Format("NIT network_id=0x%04x version=%u section=%u/%u", n->network_id, n->version_number,
                         n->section_number, n->last_section_number));
    // The network's own descriptors come before the first ts line, indented by two; those of a
    // transport stream by four, so a reader can tell whose they are.
    PrintDescriptors(n->first_descriptor, "  ", out);
    for (const NitTransportStream* t = n->first_transport_stream; t != nullptr; t = t->next) {
        out.push_back(Format("  ts ts_id=0x%04x on_id=0x%04x", t->transport_stream_id, t->original_network_id));
        PrintDescriptors(t->first_descriptor, "    ", out);
    }
    return out;
}

// The caller supplies the PID because it belongs to the transport packets and is not a field of
// the section.
std::vector<std::string> PrintPmt(const PmtSection* p, uint16_t pid)
{
    std::vector<std::string> out;
    out.push_back(Format("PMT pid=0x%04x program_number=0x%04x version=%u PCR_PID=0x%04x", pid, p->program_number,
                         p->version_number, p->PCR_PID));
    // These apply to the whole programme; each stream's own descriptors follow its line with a
    // deeper indent.
    PrintDescriptors(p->first_descriptor, "  ", out);
    for (const PmtStream* s = p->first_stream; s != nullptr; s = s->next) {
        out.push_back(Format("  stream stream_type=0x%02x pid=0x%04x", s->stream_type, s->elementary_PID));
        PrintDescriptors(s->first_descriptor, "    ", out);
    }
    return out;
}

std::vector<std::string> PrintTot(const TotSection* t)
{
    std::vector<std::string> out;
    out.push_back("TOT jst=" + Time(t->JST_time));
    // The pointer is null when the table has no such descriptor, and then only the time line is
    // printed. Otherwise the walk starts at its head and goes on through whatever is linked after
    // it.
    if (t->local_time_offset != nullptr) {
        PrintDescriptors(&t->local_time_offset->head, "  ", out);
    }
    return out;
}

std::vector<std::string> PrintBit(const BitSection* b)
{
    std::vector<std::string> out;
    out.push_back(Format("BIT on_id=0x%04x version=%u section=%u/%u broadcast_view_propriety=%u",
                         b->original_network_id, b->version_number, b->section_number, b->last_section_number,
                         b->broadcast_view_propriety));
    // Descriptors of the whole network first, then each broadcaster followed by its own, as in
    // PrintNit.
    PrintDescriptors(b->first_descriptor, "  ", out);
    for (const BitBroadcaster* br = b->first_broadcaster; br != nullptr; br = br->next) {
        out.push_back(Format("  broadcaster broadcaster_id=0x%02x", br->broadcaster_id));
        PrintDescriptors(br->first_descriptor, "    ", out);
    }
    return out;
}

}  // namespace tsdump
