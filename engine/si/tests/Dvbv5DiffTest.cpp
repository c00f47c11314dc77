// The ISDB descriptors of the NIT (TS information 0xCD, partial reception 0xFB), which libdvbpsi
// does not decode, against libdvbv5 on generated NITs and on a real one.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libdvbv5/desc_network_name.h>
#include <libdvbv5/desc_partial_reception.h>
#include <libdvbv5/desc_ts_info.h>
#include <libdvbv5/descriptors.h>
#include <libdvbv5/dvb-fe.h>
#include <libdvbv5/nit.h>
}

#include "si/PsiSi.h"
#include "tsgen/tsgen.h"

using tsgen::Bytes;

namespace {

// A 16-bit value gives exactly four digits, so 0x0588 becomes "0588" and the terminator still fits
// in the buffer.
std::string Hex16(uint16_t v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

// libdvbv5 hands texts over converted to UTF-8, reading untagged bytes as ISO 8859-1; the
// engine keeps the bytes as sent.
std::string Latin1ToUtf8(const char* text)
{
    std::string out;
    // The cast to unsigned matters: with a signed char a byte such as 0xE9 would be negative and
    // pass the test for ASCII. As unsigned it becomes two bytes, 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
    // 0xA9.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p < 0x80) {
            out += (char)*p;
        } else {
            out += (char)(0xC0 | (*p >> 6));
            out += (char)(0x80 | (*p & 0x3F));
        }
    }
    return out;
}

// Per descriptor: the fields both decoders keep. libdvbv5 keeps only the first transmission
// type of a TS information descriptor, so only that one is compared.
std::string Ours(const DescriptorHead* d)
{
    // The text built here must match Theirs character for character, separators included, since
    // Compare checks the two strings for equality. Descriptors with other tags add nothing on
    // either side.
    std::string s;
    for (; d != nullptr; d = d->next) {
        if (d->descriptor_tag == 0xCD) {
            auto r = reinterpret_cast<const TSInformationDescriptor*>(d);
            s += "CD key=" + std::to_string(r->remote_control_key_id) + " name=" + Latin1ToUtf8(r->ts_name) +
                 " types=" + std::to_string(r->transmission_type_count);
            // The count printed above covers the whole list of types, while the details come from
            // its first record, which is absent when the descriptor carries no type.
            if (r->first != nullptr) {
                s += " info=" + std::to_string(r->first->transmission_type_info) + " ids=";
                for (unsigned i = 0; i < r->first->num_of_service; ++i) {
                    s += Hex16(r->first->service_id[i]) + ",";
                }
            }
            s += ";";
        } else if (d->descriptor_tag == 0xFB) {
            auto r = reinterpret_cast<const PartialReceptionDescriptor*>(d);
            s += "FB ";
            for (unsigned i = 0; i < r->count; ++i) {
                s += Hex16(r->service_id[i]) + ",";
            }
            s += ";";
        }
    }
    return s;
}

std::string Theirs(const dvb_desc* d)
{
    std::string s;
    for (; d != nullptr; d = d->next) {
        if (d->type == 0xCD) {
            auto r = reinterpret_cast<const dvb_desc_ts_info*>(d);
            s += "CD key=" + std::to_string(r->remote_control_key_id) +
                 " name=" + std::string(r->ts_name != nullptr ? r->ts_name : "") +
                 " types=" + std::to_string(r->transmission_type_count);
            // Here the first type is embedded in the struct instead of being linked by a pointer,
            // so the count has to tell whether it was filled.
            if (r->transmission_type_count > 0) {
                s += " info=" + std::to_string(r->transmission_type.transmission_type_info) + " ids=";
                for (unsigned i = 0; i < r->transmission_type.num_of_service; ++i) {
                    s += Hex16(r->service_id[i]) + ",";
                }
            }
            s += ";";
        } else if (d->type == 0xFB) {
            auto r = reinterpret_cast<const isdb_desc_partial_reception*>(d);
            s += "FB ";
            // This struct is read without a count of its own. A service id takes two bytes, so a
            // descriptor length of 18 gives nine ids.
            for (unsigned i = 0; i < d->length / 2u; ++i) {
                s += Hex16(r->partial_reception[i].service_id) + ",";
            }
            s += ";";
        }
    }
    return s;
}

// The engine's and libdvbv5's view of the NIT's ISDB descriptors, loop by loop.
void Compare(const Bytes& section, const std::string& where)
{
    // ASSERT macros return from this function, not from the test that called it, so a caller that
    // loops has to look for failures itself.
    NitSection* ours = DecodeNitSection(section.data(), (uint32_t)section.size());
    ASSERT_NE(ours, nullptr) << where;
    dvb_v5_fe_parms* parms = dvb_fe_dummy();
    dvb_table_nit* theirs = nullptr;
    // A result of zero or below means that libdvbv5 could not parse the section; the pointer
    // starts as null so that the call allocates the table.
    ssize_t used = dvb_table_nit_init(parms, section.data(), (ssize_t)section.size(), &theirs);
    ASSERT_GT(used, 0) << where;
    ASSERT_NE(theirs, nullptr) << where;
    EXPECT_EQ(Ours(ours->first_descriptor), Theirs(theirs->descriptor)) << where << " network loop";
    const NitTransportStream* a = ours->first_transport_stream;
    const dvb_table_nit_transport* b = theirs->transport;
    // Both lists advance in step, which makes the order of the transport streams part of the
    // comparison. The loop ends with the shorter list, and the check after it fails if one side
    // still has entries.
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        EXPECT_EQ(a->transport_stream_id, b->transport_id) << where;
        EXPECT_EQ(a->original_network_id, b->network_id) << where;
        EXPECT_EQ(Ours(a->first_descriptor), Theirs(b->descriptor)) << where;
    }
    EXPECT_TRUE(a == nullptr && b == nullptr) << where << ": transport stream counts differ";
    // The three results have different owners: the table and the dummy frontend go back to
    // libdvbv5, the decoded section to the engine's Clear function.
    dvb_table_nit_free(theirs);
    dvb_fe_close(parms);
    ClearNitSection(ours);
}

}  // namespace

TEST(Dvbv5Diff, GeneratedNits)
{
    // The fixed seed makes a failing round come back on the next run of the same build, so the
    // round number in the message is enough to find it.
    std::mt19937 rng(0x15DB);
    // Draws from 0 to n - 1. Passing 0 would wrap the upper bound to the largest unsigned value.
    auto u = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
    for (int round = 0; round < 200; ++round) {
        auto ids = [&](unsigned max) {
            std::vector<uint16_t> v(u(max + 1));
            for (auto& i : v) {
                i = (uint16_t)u(65536);
            }
            return v;
        };
        // From 0 to 19 capital letters. The length is drawn once in the loop header; drawing it in
        // the condition would change the limit on each pass.
        std::string name;
        for (unsigned i = 0, n = u(20); i < n; ++i) {
            name += (char)('A' + u(26));
        }
        // One to three types with up to six ids each. Those after the first influence the
        // comparison through the count alone.
        std::vector<tsgen::TransmissionTypeLayout> types(1 + u(3));
        for (auto& t : types) {
            t.info = (uint8_t)u(256);
            t.serviceIds = ids(6);
        }
        std::vector<tsgen::NitTsLayout> streams(u(4));
        for (auto& t : streams) {
            t.tsId = (uint16_t)u(65536);
            t.onId = (uint16_t)u(65536);
            // Nine ids is the most drawn here because the engine's decoder gives no record for
            // ten, as the partial reception cases in PsiSiTest.cpp expect.
            t.descriptors = tsgen::concat({tsgen::tsInformationDescriptor((uint8_t)u(256), name, types),
                                           tsgen::partialReceptionDescriptor(ids(9))});
        }
        Bytes network = u(2) ? tsgen::partialReceptionDescriptor(ids(9)) : Bytes{};
        Compare(tsgen::nit((uint16_t)u(65536), network, streams, (uint8_t)u(32)), "round " + std::to_string(round));
        // Ends the test at the first bad round, including one where an ASSERT left Compare early,
        // rather than repeating similar messages for the remaining rounds.
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(Dvbv5Diff, RealNit)
{
    std::string path = std::string(TANSY_SHARED_TESTDATA) + "/ts/brazil-isdbtb-204/sections/test-170.tstables.bin";
    FILE* in = std::fopen(path.c_str(), "rb");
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
    int nits = 0;
    // Three bytes are needed to read the length field, so a shorter remainder ends the walk.
    for (size_t pos = 0; pos + 3 <= all.size();) {
        // The low 12 bits of bytes 1 and 2 count what follows the three leading bytes: 0xF0 0x17
        // gives 0x017 = 23, a section of 26 bytes. The result is at least 3, so the walk moves
        // forward even on a zero length.
        size_t size = 3 + ((((size_t)all[pos + 1] & 0x0F) << 8) | all[pos + 2]);
        ASSERT_LE(pos + size, all.size());
        // Sections of other tables in the file are stepped over by their length.
        if (all[pos] == 0x40) {
            Compare(Bytes(all.begin() + (long)pos, all.begin() + (long)(pos + size)), "real NIT");
            ++nits;
        }
        pos += size;
    }
    // Without this count a file holding no NIT would pass with nothing compared.
    EXPECT_EQ(nits, 1);
}
