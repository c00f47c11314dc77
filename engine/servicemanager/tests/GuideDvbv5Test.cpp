// The guide built from the real NIT and EIT against libdvbv5's decoding of the same sections:
// network id, network name, remote control key, and every event's id, name and text.
#include <stdio.h>

extern "C" {
#include <libdvbv5/desc_event_short.h>
#include <libdvbv5/desc_network_name.h>
#include <libdvbv5/desc_ts_info.h>
#include <libdvbv5/descriptors.h>
#include <libdvbv5/dvb-fe.h>
#include <libdvbv5/eit.h>
#include <libdvbv5/nit.h>
}

#include <map>

#include "EngineFixture.h"

using namespace enginetest;

namespace {

// libdvbv5 converts untagged text to UTF-8 as ISO 8859-1; the guide keeps the bytes as sent.
std::string Latin1ToUtf8(const char* p, size_t n)
{
    // Bytes below 0x80 pass unchanged and the others become two bytes. 0xC7 gives 0xC0 | 3 = 0xC3
    // and 0x80 | 0x07 = 0x87. Every Latin-1 value fits in two bytes, so no longer form is needed.
    std::string out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c < 0x80) {
            out += (char)c;
        } else {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Picks the sections with one table id out of a file of sections laid end to end. A file that
// can't be opened gives an empty list, which the test turns into a skip.
std::vector<Bytes> RealSections(uint8_t tableId)
{
    std::vector<Bytes> out;
    std::string path = std::string(TANSY_SHARED_TESTDATA) + "/ts/brazil-isdbtb-204/sections/test-170.tstables.bin";
    FILE* in = fopen(path.c_str(), "rb");
    if (!in) return out;
    Bytes all;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) all.insert(all.end(), buf, buf + n);
    fclose(in);
    for (size_t pos = 0; pos + 3 <= all.size();) {
        // The low 12 bits of bytes 1 and 2 hold the length of what follows the 3-byte header.
        // Bytes F0 1A mean 26 more bytes, so the section takes 29. The loop condition keeps both
        // bytes inside the buffer.
        size_t size = 3 + ((((size_t)all[pos + 1] & 0x0F) << 8) | all[pos + 2]);
        // A section cut off at the end of the file is dropped, and nothing after it is looked at.
        if (pos + size > all.size()) break;
        if (all[pos] == tableId) out.emplace_back(all.begin() + (long)pos, all.begin() + (long)(pos + size));
        pos += size;
    }
    return out;
}

class GuideDvbv5 : public Engine {};

TEST_F(GuideDvbv5, RealNitAndEitAsLibdvbv5DecodesThem)
{
    // 0x40 is the NIT of the actual network and 0x4E the present/following EIT of the actual
    // stream.
    std::vector<Bytes> nits = RealSections(0x40), eits = RealSections(0x4E);
    if (nits.empty() || eits.empty()) GTEST_SKIP() << "real sections not found";
    // The dummy frontend gives the library the parameters its parsers want without opening a
    // tuner. It is closed only after the last table is parsed.
    dvb_v5_fe_parms* parms = dvb_fe_dummy();

    // Theirs: the network and its name, the key id of the first transport stream.
    dvb_table_nit* nit = nullptr;
    // A null table pointer asks the library to allocate a new table, which the test must free
    // itself.
    ASSERT_GT(dvb_table_nit_init(parms, nits[0].data(), (ssize_t)nits[0].size(), &nit), 0);
    std::string theirName;
    for (dvb_desc* d = nit->descriptor; d; d = d->next)
        if (d->type == 0x40) theirName = ((dvb_desc_network_name*)d)->network_name;
    ASSERT_NE(nit->transport, nullptr);
    uint16_t theirOnid = nit->transport->network_id, theirTsid = nit->transport->transport_id;
    // A key id is one byte, so -1 can't come from the stream. If the descriptor is missing, the
    // later comparison fails instead of matching by chance.
    int theirKey = -1;
    std::string theirTsName;
    for (dvb_desc* d = nit->transport->descriptor; d; d = d->next) {
        if (d->type == 0xCD) {
            theirKey = ((dvb_desc_ts_info*)d)->remote_control_key_id;
            theirTsName = ((dvb_desc_ts_info*)d)->ts_name ? ((dvb_desc_ts_info*)d)->ts_name : "";
        }
    }
    // Names and ids have been copied out by now; nothing may point into the table after this.
    dvb_table_nit_free(nit);
    std::map<uint16_t, std::pair<std::string, std::string>> theirEvents;
    for (auto& s : eits) {
        dvb_table_eit* eit = nullptr;
        ASSERT_GT(dvb_table_eit_init(parms, s.data(), (ssize_t)s.size(), &eit), 0);
        for (dvb_table_eit_event* e = eit->event; e; e = e->next) {
            for (dvb_desc* d = e->descriptor; d; d = d->next) {
                // 0x4D is the short event descriptor. An event without one never enters the map.
                if (d->type != 0x4D) continue;
                auto* se = (dvb_desc_event_short*)d;
                // Keyed by event id, so an event sent twice counts once and the later section
                // wins. A null name or text becomes an empty string, since a std::string can't be
                // built from null.
                theirEvents[e->event_id] = {se->name ? se->name : "", se->text ? se->text : ""};
            }
        }
        dvb_table_eit_free(eit);
    }
    dvb_fe_close(parms);

    // Ours: the guide after a scan of channel 20 (Brazil) and a service 0x5C20 playing.
    Region(1);
    // Replaces the whole set, so channel 20 at 509143 kHz is the only frequency that locks.
    R().locking = {Khz(20, 1)};
    DiscoveryOptions o = {};
    o.startFrequency = o.endFrequency = Khz(20, 1);
    o.step = 6000;
    o.mode = 1;
    ASSERT_EQ(1, Discovery_Start(Disc(), &o));
    FeedSection(0x0010, nits[0]);
    // No PMT is fed to this scan, so it is stopped by hand. Its purpose and multi-service flag are
    // then reset, so the PMT callback below starts from a plain state.
    Discovery_ForceStop_Preprocess();
    Discovery_ForceStop(Disc());
    Disc()->purpose = DISCOVERY_PURPOSE_NONE;
    Disc()->multiServiceFlag = 0;
    Bytes pmt = PlainPmt(0x5C20);
    // The direct call makes service 0x5C20 known from a made-up PMT. Only then can the start below
    // treat it as a stored service and not begin a manual scan.
    ASSERT_EQ(1, PmtProcessor_PmtCallback_MultiPmt(0x1FC8, pmt.data(), (uint32_t)pmt.size(), nullptr, Disc(), 0, 0, 0));
    ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 20, 0x5C20, theirOnid));
    for (auto& s : eits) FeedSection(0x0027, s);

    EXPECT_EQ(Epg()->networkId_ForceMakeSdt, theirOnid);
    EXPECT_EQ(Epg()->transportStreamId_ForceMakeSdt, theirTsid);
    EXPECT_EQ(Epg()->remoteControlKeyId, theirKey);
    // The TS information's name replaces the network name when it has one.
    std::string ours = Latin1ToUtf8(Epg()->networkName, Epg()->networkNameLength);
    EXPECT_EQ(ours, theirTsName.empty() ? theirName : theirTsName);
    LinearListMap* l = EPGManager_FindServiceList(Epg(), theirOnid, theirTsid);
    ASSERT_NE(l, nullptr);
    auto* s = (EpgServiceInfo*)LinearListMap_Find(l, SERVICE_KEY(0x5C20, 20));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->eventInfoList, nullptr);
    std::map<uint16_t, std::pair<std::string, std::string>> ourEvents;
    LinearListMapState* st = s->eventInfoList->state;
    // The list's head and tail are markers without an item, so the walk starts after one and stops
    // at the other.
    for (LinearListMapNode* n = st->head->next; n != st->tail; n = n->next) {
        auto* e = (EpgEventInfo*)n->item;
        ourEvents[e->event_id] = {Latin1ToUtf8(e->event_name_char, e->event_name_length),
                                  Latin1ToUtf8(e->text_char, e->text_length)};
    }
    EXPECT_EQ(ourEvents, theirEvents);
    // Two empty maps would also compare equal; the fixed count rules that out.
    EXPECT_EQ(ourEvents.size(), 2u);
}

}  // namespace
