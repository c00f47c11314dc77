// DSM-CC and AIT descriptor decoders from hand-built bytes, and the PMT's data-stream records.
#include <gtest/gtest.h>

#include "dsmcc/DSMCCDescriptors.h"
#include "os/OSDriver.h"
#include "si/PsiSi.h"
#include "tsgen/dsmcc.h"

using tsgen::Bytes;
using tsgen::descriptor;

namespace {

// Registering the local driver comes first in every test. The PMT decoder installation matters to
// the last test, which goes through the general PMT section decoder and not through a decoder
// called by name.
class DescriptorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        DSMCC_InstallPmtDescriptors();
    }
};

// Follows the next links and collects the tags in list order, so one comparison checks both which
// records were kept and their sequence. A null list gives an empty vector.
std::vector<uint32_t> Tags(DescriptorHead* d)
{
    std::vector<uint32_t> tags;
    for (; d != nullptr; d = d->next) tags.push_back(d->descriptor_tag);
    return tags;
}

TEST_F(DescriptorTest, DiiLoopKeepsOrderAndSkipsUnknownAndOverrun)
{
    // The 0x77 entry sits between two known ones, so the expected pair 0x01, 0xC2 shows that an
    // unknown tag is stepped over by its length, leaves no node and does not end the walk.
    Bytes loop = tsgen::concat({tsgen::dsmcc::typeDescriptor("text/html"), descriptor(0x77, {1, 2, 3}),
                                tsgen::dsmcc::compressionTypeDescriptor(0, 31946)});
    DescriptorHead* first = DecodeDII_descriptor_list(loop.data(), (uint32_t)loop.size());
    ASSERT_EQ(Tags(first), (std::vector<uint32_t>{0x01, 0xC2}));
    // The cast works because each record begins with its DescriptorHead. The text is read with the
    // length from that head, 9 for "text/html", so the check does not depend on a terminator.
    TypeDescriptor* t = reinterpret_cast<TypeDescriptor*>(first);
    EXPECT_EQ(std::string((char*)t->text, t->head.descriptor_length), "text/html");
    CompressionTypeDescriptor* c = reinterpret_cast<CompressionTypeDescriptor*>(first->next);
    EXPECT_EQ(c->original_size, 31946u);
    EXPECT_EQ(c->compression_type, 0);
    EXPECT_EQ(ClearDII_descriptor_list(first), 1);

    // A descriptor claiming more than the loop holds ends the walk (the DVB carousel's module
    // info starts with a "descriptor" of length 147 in a 28-byte loop).
    Bytes bad = tsgen::concat({tsgen::dsmcc::compressedModuleDescriptor(8, 294), Bytes{0x09, 147, 0x78}});
    // The tail claims 147 bytes where one follows. It carries the same tag as the good descriptor
    // before it, so a single 0x09 in the result shows that the earlier record is kept and the
    // overrunning one adds nothing.
    first = DecodeDII_descriptor_list(bad.data(), (uint32_t)bad.size());
    ASSERT_EQ(Tags(first), (std::vector<uint32_t>{0x09}));
    EXPECT_EQ(reinterpret_cast<CompressedModuleDescriptor*>(first)->original_size, 294u);
    EXPECT_EQ(reinterpret_cast<CompressedModuleDescriptor*>(first)->compression_method, 8);
    ClearDII_descriptor_list(first);

    // A valid pointer with length zero gives no list, and clearing a null list is allowed: it
    // returns 0, against 1 for the real list above.
    EXPECT_EQ(DecodeDII_descriptor_list(loop.data(), 0), nullptr);
    EXPECT_EQ(ClearDII_descriptor_list(nullptr), 0);
    EXPECT_EQ(ClearDSMCC_descriptor_list(nullptr), 0);
}

TEST_F(DescriptorTest, GeneralEventDescriptorRows)
{
    // One case per time mode. The last three fields are the expected contents of the record's
    // three time arrays, of which at most one is filled: mjd for modes 1 and 5, npt for 2, rel for
    // 3, none for 0.
    struct Row {
        uint8_t timeMode;
        Bytes priv;
        Bytes mjd, npt, rel;
    };
    // The top bit is set on purpose. Modes 1 and 5 must return 0x81 unchanged, while modes 2 and 3
    // must return 0x01, so that bit is not part of the value there.
    const Bytes time5{0x81, 0x22, 0x33, 0x44, 0x55};
    const Bytes zero(5, 0);
    std::vector<Row> rows = {
        {0, {}, zero, zero, zero},
        {1, {'a'}, time5, zero, zero},
        {5, {}, time5, zero, zero},
        {2, {'x', 'y'}, zero, {0x01, 0x22, 0x33, 0x44, 0x55}, zero},
        {3, {}, zero, zero, {0x01, 0x22, 0x33, 0x44, 0x55}},
    };
    for (const Row& r : rows) {
        tsgen::dsmcc::GeneralEvent e;
        e.groupId = 0xABC;
        e.timeMode = r.timeMode;
        e.time5 = time5;
        e.eventMsgType = 7;
        e.eventMsgId = 0xC801;
        e.privateData = r.priv;
        Bytes d = tsgen::dsmcc::generalEventDescriptor(e);
        // Receives the bytes consumed, the two header bytes included, which is why it is compared
        // with the whole descriptor size.
        uint32_t used = 0;
        auto* g = static_cast<GeneralEventDescriptor*>(Decode_General_event_descriptor(d.data(), &used));
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(used, d.size());
        EXPECT_EQ(g->event_msg_group_id, 0xABC);
        EXPECT_EQ(g->event_msg_type, 7);
        EXPECT_EQ(g->event_msg_id, 0xC801);
        EXPECT_EQ(Bytes(g->event_msg_MJD_JST_time, g->event_msg_MJD_JST_time + 5), r.mjd) << (int)r.timeMode;
        EXPECT_EQ(Bytes(g->event_msg_NPT, g->event_msg_NPT + 5), r.npt) << (int)r.timeMode;
        EXPECT_EQ(Bytes(g->event_msg_relativeTime, g->event_msg_relativeTime + 5), r.rel) << (int)r.timeMode;
        EXPECT_EQ(Bytes(g->private_data_byte, g->private_data_byte + g->private_data_length), r.priv);
        // Without private data the pointer is null and not an empty buffer. The range built on the
        // line before is still valid then, since the length is 0.
        EXPECT_EQ(g->private_data_byte == nullptr, r.priv.empty());
        Clear_General_event_descriptor(g);
    }
    // Below 11 bytes the fixed fields do not fit: no record, the walk goes on.
    Bytes shortOne = descriptor(0x40, Bytes(10, 0));
    // Starts again from zero so that the 12 below, 2 header bytes plus 10 of payload, can only
    // come from this call. A caller needs that count to move on even when no record is returned.
    uint32_t used = 0;
    EXPECT_EQ(Decode_General_event_descriptor(shortOne.data(), &used), nullptr);
    EXPECT_EQ(used, 12u);
}

TEST_F(DescriptorTest, PmtDescriptorsAndAitRows)
{
    uint32_t used = 0;
    Bytes dc = tsgen::dsmcc::dataComponentDescriptor(0x000D, 0x000C);
    auto* d = static_cast<DataComponentDescriptor*>(Decode_data_component_descriptor(dc.data(), &used));
    EXPECT_EQ(d->data_component_id, 0x000D);
    EXPECT_EQ(d->additional_info, 0x000C);
    Clear_data_component_descriptor(d);
    // Id 0x000D with descriptor_length 4: no room for the word.
    Bytes dc4 = descriptor(0xFD, {0x00, 0x0D, 0x3F, 0xFF});
    d = static_cast<DataComponentDescriptor*>(Decode_data_component_descriptor(dc4.data(), &used));
    // Two bytes, 0x3F and 0xFF, do follow the id here; they must not turn up in additional_info,
    // which stays 0.
    EXPECT_EQ(d->additional_info, 0);
    Clear_data_component_descriptor(d);

    // Transport protocol: length 3 has no selector; protocol 1 without remote connection takes
    // the component tag from byte 6.
    Bytes tp3 = descriptor(0x02, {0x00, 0x01, 0x05});
    auto* tp = static_cast<TransportProtocolDescriptor*>(Decode_transport_protocol_descriptor(tp3.data(), &used));
    EXPECT_EQ(tp->protocol_id, 1);
    EXPECT_EQ(tp->transport_protocol_label, 5);
    EXPECT_EQ(tp->selector_byte, nullptr);
    Clear_transport_protocol_descriptor(tp);
    // Counting from the tag as byte 0, the protocol id is bytes 2 and 3, the label 0x05 is byte 4,
    // the zero flag byte is byte 5 and the component tag 0x40 is byte 6.
    Bytes tp5 = descriptor(0x02, {0x00, 0x01, 0x05, 0x00, 0x40});
    tp = static_cast<TransportProtocolDescriptor*>(Decode_transport_protocol_descriptor(tp5.data(), &used));
    EXPECT_EQ(tp->remote_connection, 0);
    EXPECT_EQ(tp->component_tag, 0x40);
    Clear_transport_protocol_descriptor(tp);

    // Location whose directories fill the descriptor: no initial class.
    Bytes loc = descriptor(0x04, {2, 'd', 'r', 1, 'c'});
    auto* l = static_cast<GingaJApplicationLocationDescriptor*>(
        Decode_ginga_j_application_location_descriptor(loc.data(), &used));
    EXPECT_STREQ(l->base_directory_byte, "dr");
    EXPECT_STREQ(l->classpath_extension_byte, "c");
    EXPECT_EQ(l->initial_class_byte, nullptr);
    Clear_ginga_j_application_location_descriptor(l);
    // A directory length past the descriptor is cut at its end.
    Bytes over = descriptor(0x04, {9, 'a', 'b'});
    l = static_cast<GingaJApplicationLocationDescriptor*>(
        Decode_ginga_j_application_location_descriptor(over.data(), &used));
    EXPECT_STREQ(l->base_directory_byte, "ab");
    Clear_ginga_j_application_location_descriptor(l);

    // Application descriptor: one profile, flags, priority, two labels; a profile crossing the
    // descriptor's end is not kept.
    Bytes app = descriptor(0x00, {5, 0x00, 0x01, 1, 2, 3, 0xC0, 0x7F, 0x0A, 0x0B});
    auto* a = static_cast<ApplicationDescriptor*>(Decode_application_descriptor(app.data(), &used));
    ASSERT_NE(a->first, nullptr);
    EXPECT_EQ(a->first->application_profile, 1);
    EXPECT_EQ(a->first->version_micro, 3);
    EXPECT_EQ(a->service_bound_flag, 1);
    EXPECT_EQ(a->visibility, 2);
    EXPECT_EQ(a->application_priority, 0x7F);
    EXPECT_EQ(a->transport_protocol_label_length, 2);
    // From here the records are linked by hand, a to a2 to n to p, and none is cleared on its own,
    // because the chain call below releases them together.
    DescriptorHead* chain = &a->head;
    Bytes bad = descriptor(0x00, {9, 0x00, 0x01, 1});
    auto* a2 = static_cast<ApplicationDescriptor*>(Decode_application_descriptor(bad.data(), &used));
    EXPECT_EQ(a2->first, nullptr);
    a->head.next = &a2->head;
    // The second entry, "eng", has name length 0. It still gets a node, but its name pointer is
    // null and not an empty string.
    Bytes names = descriptor(0x01, {'p', 'o', 'r', 2, 'h', 'i', 'e', 'n', 'g', 0});
    auto* n = static_cast<ApplicationNameDescriptor*>(Decode_application_name_descriptor(names.data(), &used));
    ASSERT_NE(n->first, nullptr);
    EXPECT_STREQ(n->first->ISO_639_language_code, "por");
    EXPECT_STREQ(n->first->application_name, "hi");
    ASSERT_NE(n->first->next, nullptr);
    EXPECT_EQ(n->first->next->application_name, nullptr);
    a2->head.next = &n->head;
    // A zero-length parameter comes first, to show that it yields a node with a null pointer and
    // does not stop the walk before "ab".
    Bytes params = descriptor(0x06, {0, 2, 'a', 'b'});
    auto* p = static_cast<GingaJApplicationDescriptor*>(Decode_ginga_j_application_descriptor(params.data(), &used));
    ASSERT_NE(p->first, nullptr);
    EXPECT_EQ(p->first->parameter_byte, nullptr);
    EXPECT_STREQ(p->first->next->parameter_byte, "ab");
    n->head.next = &p->head;
    // After this call a, a2, n and p all dangle and must not be read or cleared again.
    Clear_AIT_descriptors(chain);  // the whole chain, each by its tag (leaks show under ASan)

    // For these tags the lookup must answer null, so whoever uses it has to test the result before
    // calling it.
    for (uint32_t tag : {0x05u, 0x0Bu, 0x0Cu, 0x0Du, 0x11u, 0x99u}) {
        EXPECT_EQ(DSMCC_FindAitDecoder(tag), nullptr) << tag;
    }
    // This is the same function that was run above on bytes tagged 0x04.
    EXPECT_EQ(DSMCC_FindAitDecoder(0x07), Decode_ginga_j_application_location_descriptor);
    EXPECT_EQ(Clear_type_descriptor(nullptr), 0);
    EXPECT_EQ(Clear_application_descriptor(nullptr), 0);
}

TEST_F(DescriptorTest, GeneratedPmtCarriesTheDataStreamRecords)
{
    tsgen::dsmcc::CarouselJpLayout layout;
    layout.files8B = {{"b", {1}}};
    Bytes pmt = tsgen::dsmcc::carouselPmt(layout);
    PmtSection* s = DecodePmtSection(pmt.data(), (uint32_t)pmt.size());
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> tags;
    for (PmtStream* e = s->first_stream; e != nullptr; e = e->next) {
        // The order is checked before the casts below because they rely on it: the first record is
        // read as a stream identifier and the second as a data component. A fatal assertion keeps
        // a wrong list from being read through the wrong type.
        ASSERT_EQ(Tags(e->first_descriptor), (std::vector<uint32_t>{0x52, 0xFD}));
        tags.push_back(reinterpret_cast<StreamIdentifierDescriptor*>(e->first_descriptor)->component_tag);
        auto* dc = reinterpret_cast<DataComponentDescriptor*>(e->first_descriptor->next);
        EXPECT_EQ(dc->data_component_id, 0x000D);
        EXPECT_EQ(dc->additional_info, 0x000C);
    }
    // Component tags are compared in stream order, which is not numeric: 0x8B comes before 0x89
    // and 0x8A.
    EXPECT_EQ(tags, (std::vector<uint8_t>{0x80, 0x8B, 0x89, 0x8A}));
    EXPECT_EQ(ClearPmtSection(s), 1);
}

}  // namespace
