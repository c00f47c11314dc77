// DSM-CC section decoding, module reassembly in the manager's table, and the BIOP walk over the
// real object carousel's modules.
#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "DsmccFixture.h"

using namespace dsmcctest;
using tsgen::dsmcc::DdbLayout;
using tsgen::dsmcc::DiiLayout;
using tsgen::dsmcc::ModuleInfo;

namespace {

// The reassembly table keys an entry by PID and module id together, (pid << 16) | moduleId, so
// module 999 on this PID would be 0x015003E7.
const uint16_t kPid = 0x150;

// Passes the section without its last 4 bytes, the CRC. The three flags select which kinds of
// section are decoded: a test that sets one to 0 gets null for an otherwise good section. `s` must
// hold at least 4 bytes, because the subtraction is unsigned.
DSMCCSection* Decode(const Bytes& s, QZDSMCCManager* m, uint16_t pid = kPid, uint8_t dii = 1, uint8_t ddb = 1,
                     uint8_t ev = 1)
{
    return DecodeDSMCCSection(s.data(), (uint32_t)s.size() - 4, m, pid, dii, ddb, ev);
}

// Pseudo-random bytes fixed by the seed. The same size and seed give the same bytes again, so a
// test can rebuild the expected module instead of keeping it.
Bytes Pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    std::mt19937 g(seed);
    for (auto& x : b) x = (uint8_t)g();
    return b;
}

// Plays the part of the DII handling for the reassembly tests: List fills the manager's module
// table directly, Decode feeds blocks, and Delivered extracts the result and releases the record.
class SectionTest : public EngineFixture {
protected:
    // Lists one module of `size` bytes on the 0x80 PID.
    void List(uint16_t id, uint32_t size, uint16_t blockSize, uint32_t slot = 0)
    {
        manager->DSMCCPid = kPid;
        manager->blockSize80 = blockSize;
        // With the default slot a second List call replaces the first module, which the tests use
        // to change the listed size between steps.
        manager->moduleTable80[slot].moduleId = id;
        manager->moduleTable80[slot].moduleSize = size;
        // 0xFFFFFFFF marks a free entry. Entries that own a buffer keep their key, so listing a
        // module does not orphan one that is partly assembled.
        for (auto& e : manager->ddmBuffering) {
            if (e.buffer == nullptr) e.key = 0xFFFFFFFF;
        }
    }
    // The module data delivered by the section, or empty when none was.
    static Bytes Delivered(DSMCCSection* s)
    {
        // Takes over the record: `s` is released on the way out and must not be used afterwards.
        // An empty result covers a null record, a missing message and a missing block alike.
        Bytes out;
        if (s != nullptr && s->message != nullptr) {
            // `message` is untyped and its real type depends on the table, so this cast holds for
            // download data sections and not for the DII or event ones.
            DownloadDataBlock* b = static_cast<DownloadDataMessage*>(s->message)->downloadDataBlock;
            if (b != nullptr && b->blockDataByte != nullptr) out.assign(b->blockDataByte, b->blockDataByte + b->dataLength);
        }
        // The bytes were copied into `out` first because they belong to the record. A null record
        // is accepted here and gives 0.
        ClearDSMCCSection(s);
        return out;
    }
};

// Separates two levels of refusal. A bad section header gives no record at all, while a good
// header around a bad message gives a record whose `message` is null.
TEST_F(SectionTest, DiiRefusalsAndAcceptance)
{
    DiiLayout base;
    base.extension = 3;
    base.modules = {{1, 100, 0, tsgen::dsmcc::typeDescriptor("a")}};
    struct Row {
        const char* name;
        std::function<void(Bytes&)> edit;
        bool record;
        bool message;
    };
    // Replaces the CRC after an edit, so the edited field stays the only thing wrong with the
    // section.
    auto fix = [](Bytes& s) { s.resize(s.size() - 4); tsgen::appendCrc(s); };
    // Offsets count from the start of the section: 5 holds version and current_next, 6
    // section_number, and the message starts at 8. The last row reaches 8 + 12 + 18 + 1 = 39, the
    // low byte of the module count, and claims 9 modules where one is present.
    std::vector<Row> rows = {
        {"plain", [](Bytes&) {}, true, true},
        {"section_number 1", [&](Bytes& s) { s[6] = 1; fix(s); }, false, false},
        {"version_number 2", [&](Bytes& s) { s = tsgen::dsmcc::restampVersion(s, 2); }, false, false},
        {"version_number 1", [&](Bytes& s) { s = tsgen::dsmcc::restampVersion(s, 1); }, true, true},
        {"current_next 0", [&](Bytes& s) { s[5] &= 0xFE; fix(s); }, false, false},
        {"syntax indicator 0", [&](Bytes& s) { s[1] &= 0x7F; fix(s); }, false, false},
        {"protocolDiscriminator", [&](Bytes& s) { s[8] = 0x12; fix(s); }, true, false},
        {"messageId 0x1006 (a DSI)", [&](Bytes& s) { s[11] = 0x06; fix(s); }, true, false},
        {"transaction_id bits", [&](Bytes& s) { s[12] = 0x40; fix(s); }, true, false},
        {"module loop past the end", [&](Bytes& s) { s[8 + 12 + 18 + 1] = 9; fix(s); }, true, false},
    };
    // Each row edits a fresh copy of the same DII, so edits do not add up.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes s = tsgen::dsmcc::dii(base);
        r.edit(s);
        DSMCCSection* d = Decode(s, manager);
        // Compares presence with the row's expectation. The null test below is still needed, since
        // the refused rows pass this line with no record to look into.
        ASSERT_EQ(d != nullptr, r.record);
        if (d != nullptr) {
            EXPECT_EQ(d->table_id_extension, 3);
            EXPECT_EQ(d->message != nullptr, r.message);
            if (d->message != nullptr) {
                // The cast is valid because the rows that keep a message leave the DII's message
                // header as it was built.
                auto* u = static_cast<UserNetworkMessage*>(d->message);
                ASSERT_NE(u->firstModule, nullptr);
                EXPECT_EQ(u->firstModule->moduleSize, 100u);
                ASSERT_NE(u->firstModule->moduleDescriptors, nullptr);
                EXPECT_EQ(u->firstModule->moduleDescriptors->descriptor_tag, 0x01u);
            }
            ClearDSMCCSection(d);
        }
    }
    // Not taken: released without a record.
    EXPECT_EQ(Decode(tsgen::dsmcc::dii(base), manager, kPid, 0, 1, 1), nullptr);

    // 65 modules are accepted (with a trace); a compatibility descriptor is parsed.
    DiiLayout many = base;
    many.modules.clear();
    for (uint16_t i = 0; i < 65; ++i) many.modules.push_back({i, 10, 0, {}});
    // The 11 is the count of bytes after it. The model 1, version 2 and sub-descriptor type 5
    // checked below come from these bytes.
    many.compatibility = {0x00, 0x01, 0x01, 11, 0x01, 0x00, 0x00, 0x0E, 0x00, 0x01, 0x00, 0x02, 0x01, 0x05, 0x00};
    DSMCCSection* d = Decode(tsgen::dsmcc::dii(many), manager);
    ASSERT_NE(d, nullptr);
    auto* u = static_cast<UserNetworkMessage*>(d->message);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->numberOfModules, 65);
    size_t count = 0;
    // Walks the list rather than relying on numberOfModules, so a parser that stored the count but
    // dropped entries would be caught.
    for (DiiModule* m = u->firstModule; m != nullptr; m = m->next) ++count;
    EXPECT_EQ(count, 65u);
    ASSERT_NE(u->compatibilityDescriptor, nullptr);
    ASSERT_NE(u->compatibilityDescriptor->first, nullptr);
    EXPECT_EQ(u->compatibilityDescriptor->first->model, 1);
    EXPECT_EQ(u->compatibilityDescriptor->first->version, 2);
    ASSERT_NE(u->compatibilityDescriptor->first->firstSubDescriptor, nullptr);
    EXPECT_EQ(u->compatibilityDescriptor->first->firstSubDescriptor->subDescriptorType, 5);
    ClearDSMCCSection(d);

    // Other tables.
    Bytes t3a = tsgen::longSection({0x3A, 1, 0, true, 0, 0}, Bytes(10, 0));
    Bytes t3e = tsgen::longSection({0x3E, 1, 0, true, 0, 0}, Bytes(10, 0));
    Bytes t40 = tsgen::longSection({0x40, 1, 0, true, 0, 0}, Bytes(10, 0));
    // None of these tables gives a record, even with all three flags set.
    for (const Bytes& s : {t3a, t3e, t40}) EXPECT_EQ(Decode(s, manager), nullptr);
    EXPECT_EQ(ClearDSMCCSection(nullptr), 0);
}

// The 5 and 0x123 given to the builder must come back as two separate fields, and the general
// event descriptor must become the message.
TEST_F(SectionTest, EventSectionCarriesDataEventAndGroup)
{
    tsgen::dsmcc::GeneralEvent e;
    e.eventMsgId = 0x0102;
    Bytes s = tsgen::dsmcc::streamDescriptorSection(5, 0x123, tsgen::concat({tsgen::dsmcc::generalEventDescriptor(e),
                                                                              tsgen::descriptor(0x17, {1})}));
    DSMCCSection* d = Decode(s, manager);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->data_event_id, 5);
    EXPECT_EQ(d->event_msg_group_id, 0x123);
    auto* g = static_cast<GeneralEventDescriptor*>(d->message);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->event_msg_id, 0x0102);
    // The section carries a second descriptor with tag 0x17. A null `next` shows that it was left
    // out of the chain.
    EXPECT_EQ(g->head.next, nullptr);
    ClearDSMCCSection(d);
    // The same section gives no record once the event flag is 0.
    EXPECT_EQ(Decode(s, manager, kPid, 1, 1, 0), nullptr);
}

// Blocks are placed by section number, so arrival order and repeats must not matter. A 3500-byte
// module in 1000-byte blocks has sections 0 to 3, the last holding 500 bytes, while 3000 bytes
// make three full blocks with no short one.
TEST_F(SectionTest, ReassemblyOrdersRepeatsAndShortBlocks)
{
    const uint16_t blockSize = 1000;
    struct Row {
        const char* name;
        size_t size;
        std::vector<int> order;  // section numbers in arrival order
        bool delivered;
    };
    std::vector<Row> rows = {
        {"in order", 3500, {0, 1, 2, 3}, true},
        {"reversed", 3500, {3, 2, 1, 0}, true},
        {"shuffled with repeats", 3500, {2, 2, 0, 3, 0, 1}, true},
        {"one missing", 3500, {0, 1, 3}, false},
        {"exact blocks", 3000, {1, 0, 2}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows reuse module 7, so each starts from a wiped table. Otherwise the three blocks
        // left over by "one missing" would still be there for the next row.
        Wipe();
        List(7, (uint32_t)r.size, blockSize);
        Bytes data = Pattern(r.size, (uint32_t)r.size);
        auto blocks = tsgen::dsmcc::moduleBlocks(7, 4, 0x10, data, blockSize);
        Bytes got;
        size_t deliveries = 0;
        for (size_t i = 0; i < r.order.size(); ++i) {
            Bytes d = Delivered(Decode(blocks[r.order[i]], manager));
            if (!d.empty()) {
                got = d;
                ++deliveries;
                // In "shuffled with repeats" the order is 2, 2, 0, 3, 0, 1, so the set is complete
                // only at index 5. An earlier delivery would mean that a repeat was counted as a
                // new block.
                EXPECT_EQ(i, r.order.size() - 1) << "delivered by the section completing the set";
            }
        }
        EXPECT_EQ(deliveries, r.delivered ? 1u : 0u);
        if (r.delivered) {
            EXPECT_EQ(got, data);
        }
    }

    // A short block that is not the last resets the entry: the module needs every block again.
    Wipe();
    List(7, 2500, blockSize);
    Bytes data = Pattern(2500, 1);
    auto blocks = tsgen::dsmcc::moduleBlocks(7, 4, 0x10, data, blockSize);
    // Block 1 of a module whose last section is 2, cut to 500 bytes where a middle block must have
    // 1000.
    DdbLayout shortMiddle{7, 4, 1, 0x10, Bytes(data.begin() + 1000, data.begin() + 1500), 2};
    EXPECT_TRUE(Delivered(Decode(blocks[0], manager)).empty());
    EXPECT_EQ(Decode(tsgen::dsmcc::ddb(shortMiddle), manager), nullptr);
    EXPECT_TRUE(Delivered(Decode(blocks[1], manager)).empty());
    EXPECT_TRUE(Delivered(Decode(blocks[2], manager)).empty()) << "block 0 was dropped with the reset";
    // After the reset the table held blocks 1 and 2 only, so sending block 0 again completes the
    // set.
    EXPECT_EQ(Delivered(Decode(blocks[0], manager)), data);

    // A section of 0 of 0 bypasses the table; one under 26 bytes is refused.
    Wipe();
    // 30 bytes fit in one block, which makes section 0 of 0. Module 9 was never listed, so
    // delivery here shows that no table entry is needed.
    Bytes single = tsgen::dsmcc::moduleBlocks(9, 1, 0x10, Pattern(30, 2), blockSize)[0];
    EXPECT_EQ(Delivered(Decode(single, manager)), Pattern(30, 2));
    // 8 header bytes and 14 payload bytes leave 22 once Decode drops the CRC. It is section 1 of
    // 2, so the single-section path does not apply.
    Bytes tiny = tsgen::longSection({0x3C, 9, 0, true, 1, 2}, Bytes(14, 0));
    EXPECT_EQ(Decode(tiny, manager), nullptr);
}

// Runs through the limits of the table: no listing, an unlisted id, too many blocks, a size over
// the cap and no free entry. Refused blocks must leave no buffer or key behind.
TEST_F(SectionTest, ReassemblyRefusesWhatTheTableCannotHold)
{
    const uint16_t blockSize = 100;
    // No DII handled yet.
    auto blocks = tsgen::dsmcc::moduleBlocks(1, 0, 0x10, Pattern(250, 3), blockSize);
    EXPECT_EQ(Decode(blocks[0], manager), nullptr);

    // A module the DII did not list has no buffer: never stored, never delivered.
    List(2, 250, blockSize);
    // The blocks belong to module 1 while only module 2 is listed.
    for (auto& b : blocks) EXPECT_EQ(Decode(b, manager), nullptr);
    for (auto& e : manager->ddmBuffering) EXPECT_EQ(e.buffer, nullptr);

    // 94 blocks (the real carousel's module 2) deliver whole.
    Wipe();
    // 93 full blocks and 17 bytes make 9317 bytes in 94 blocks. Shuffling lets the short last
    // block arrive anywhere, so its size cannot be used to guess the module's end.
    Bytes big = Pattern(93 * blockSize + 17, 4);
    List(3, (uint32_t)big.size(), blockSize);
    auto many = tsgen::dsmcc::moduleBlocks(3, 0, 0x10, big, blockSize);
    ASSERT_EQ(many.size(), 94u);
    std::shuffle(many.begin(), many.end(), std::mt19937(5));
    Bytes got;
    for (auto& b : many) {
        Bytes d = Delivered(Decode(b, manager));
        if (!d.empty()) got = d;
    }
    EXPECT_EQ(got, big);

    // A size above 256 blocks or the cap is refused before any allocation.
    Wipe();
    // 257 blocks of 100 bytes are listed, but the block sent comes from an ordinary 300-byte
    // module. The refusal therefore rests on the listed size and not on the block.
    List(4, 257 * blockSize, blockSize);
    EXPECT_EQ(Decode(tsgen::dsmcc::moduleBlocks(4, 0, 0x10, Pattern(300, 6), blockSize)[0], manager), nullptr);
    // The 250-byte module is over the cap of 200. The variable is removed right after the one
    // decode it is meant for, because the environment is shared by the whole test process.
    setenv("TANSY_DSMCC_MODULE_CAP", "200", 1);
    List(4, 250, blockSize);
    EXPECT_EQ(Decode(tsgen::dsmcc::moduleBlocks(4, 0, 0x10, Pattern(250, 6), blockSize)[0], manager), nullptr);
    unsetenv("TANSY_DSMCC_MODULE_CAP");

    // 255 modules at once fill the table; the 256th is refused.
    Wipe();
    manager->DSMCCPid = kPid;
    manager->blockSize80 = blockSize;
    // Each module needs three blocks and gets only its first, so all 255 stay incomplete and keep
    // their entries.
    for (uint32_t i = 0; i < 255; ++i) {
        manager->moduleTable80[i].moduleId = (uint16_t)(i + 1);
        manager->moduleTable80[i].moduleSize = 250;
    }
    for (auto& e : manager->ddmBuffering) e.key = 0xFFFFFFFF;
    for (uint16_t id = 1; id <= 255; ++id) {
        EXPECT_EQ(Decode(tsgen::dsmcc::moduleBlocks(id, 0, 0x10, Pattern(250, id), blockSize)[0], manager), nullptr);
    }
    for (auto& e : manager->ddmBuffering) ASSERT_NE(e.key, 0xFFFFFFFFu);
    // Slot 100 held module 101, whose entry stays in the buffering table. Since 999 is now listed,
    // the lack of a free entry is what refuses it.
    manager->moduleTable80[100].moduleId = 999;  // a listed 256th module
    EXPECT_EQ(Decode(tsgen::dsmcc::moduleBlocks(999, 0, 0x10, Pattern(250, 9), blockSize)[0], manager), nullptr);
    for (auto& e : manager->ddmBuffering) EXPECT_NE(e.key, ((uint32_t)kPid << 16) | 999u);
    // The others still complete.
    auto rest = tsgen::dsmcc::moduleBlocks(1, 0, 0x10, Pattern(250, 1), blockSize);
    // Block 0 of module 1 was stored in the loop above, so blocks 1 and 2 are enough. Pattern with
    // seed 1 rebuilds the same data.
    Decode(rest[1], manager);
    EXPECT_EQ(Delivered(Decode(rest[2], manager)), Pattern(250, 1));
    // The other 254 modules still hold partial data, so the table is reset before the test ends.
    DSMCC_ResetDdmBuffering(manager, 0, 1);
}

// Blocks 0 and 1 of version 1 followed by block 2 of version 2 would fill every position. The set
// must start over instead, and finish only with blocks 0 and 1 of the new version.
TEST_F(SectionTest, VersionChangeMidModuleRestarts)
{
    const uint16_t blockSize = 100;
    List(5, 250, blockSize);
    Bytes oldData = Pattern(250, 10), newData = Pattern(250, 11);
    auto oldBlocks = tsgen::dsmcc::moduleBlocks(5, 1, 0x10, oldData, blockSize);
    auto newBlocks = tsgen::dsmcc::moduleBlocks(5, 2, 0x10, newData, blockSize);
    EXPECT_TRUE(Delivered(Decode(oldBlocks[0], manager)).empty());
    EXPECT_TRUE(Delivered(Decode(oldBlocks[1], manager)).empty());
    EXPECT_TRUE(Delivered(Decode(newBlocks[2], manager)).empty()) << "a mixed module must not be delivered";
    EXPECT_TRUE(Delivered(Decode(newBlocks[0], manager)).empty());
    EXPECT_EQ(Delivered(Decode(newBlocks[1], manager)), newData);
}

TEST_F(SectionTest, ProgressStaysBelowHundred)
{
    const uint16_t blockSize = 100;
    List(5, 400, blockSize);
    // The total is the divisor of the percentage: 118 * 100 / 400 is 29.5, reported as 29.
    manager->totalModuleSize = 400;
    auto blocks = tsgen::dsmcc::moduleBlocks(5, 1, 0x10, Pattern(400, 12), blockSize);
    for (auto& b : blocks) Delivered(Decode(b, manager));
    ASSERT_FALSE(ProgressValues().empty());
    // Header bytes are counted too, so the received count can pass the module total. The reported
    // value must still stop at 99.
    for (uint32_t p : ProgressValues()) EXPECT_LE(p, 99u);
    EXPECT_EQ(ProgressValues().front(), 29u);  // 118 bytes of 400 (section 0 carries the headers)
    // Without the slot nothing is counted.
    interface.Progress = nullptr;
    uint32_t before = manager->receivedByteCount;
    Delivered(Decode(blocks[0], manager));
    EXPECT_EQ(manager->receivedByteCount, before);
}

// ---- the real object carousel ----

Bytes Inflate(const Bytes& z, size_t max)
{
    // `max` has to cover the whole inflated module, since uncompress fails when the output does
    // not fit. `n` goes in as the capacity and comes back as the real size.
    Bytes out(max);
    uLongf n = max;
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns Bytes.
    EXPECT_EQ(uncompress(out.data(), &n, z.data(), z.size()), Z_OK);
    out.resize(n);
    return out;
}

// Replays sections lifted from a recorded transport stream. Modules does the work of a DII
// handler, filling the module table from the decoded DII so that the later blocks can be
// assembled.
class RealCarouselTest : public SectionTest {
protected:
    void SetUp() override
    {
        SectionTest::SetUp();
        dir = SharedTestdata() + "/dsmcc/object-carousel/";
        // Skipping in SetUp keeps the test body from running, so the tests may assume that
        // `sections` was loaded.
        if (!Exists(dir + "test-203.1.ts")) GTEST_SKIP() << "shared test data not present";
        sections = tsgen::dsmcc::liftSections(ReadFile(dir + "test-203.1.ts"), 0x76A);
    }
    // Delivered modules by id, the DII taken (re-stamped) into the manager's table first.
    std::map<uint16_t, Bytes> Modules()
    {
        std::map<uint16_t, Bytes> modules;
        manager->DSMCCPid = 0x76A;
        for (auto& e : manager->ddmBuffering) e.key = 0xFFFFFFFF;
        for (const Bytes& raw : sections) {
            // The decoder refuses a DII with version_number 2 and accepts 0, so the recorded one
            // is restamped to 0. Data blocks pass unchanged.
            Bytes s = raw[0] == 0x3B ? tsgen::dsmcc::restampVersion(raw, 0) : raw;
            DSMCCSection* d = Decode(s, manager, 0x76A);
            if (d == nullptr) continue;
            if (d->table_id == 0x3B) {
                auto* u = static_cast<UserNetworkMessage*>(d->message);
                // Only the first DII fills the table. Repeats are ignored, so sizes and slots stay
                // the same while blocks are being collected.
                if (u != nullptr && manager->moduleTable80[0].moduleSize == 0) {
                    diiVersion = d->table_id_extension;
                    manager->blockSize80 = u->blockSize;
                    uint32_t i = 0;
                    for (DiiModule* m = u->firstModule; m != nullptr; m = m->next, ++i) {
                        manager->moduleTable80[i].moduleId = m->moduleId;
                        manager->moduleTable80[i].moduleSize = m->moduleSize;
                    }
                } else if (u == nullptr) {
                    ++notDii;
                }
                ClearDSMCCSection(d);
                continue;
            }
            Bytes data = Delivered(d);
            if (!data.empty()) {
                // The module id is read from the raw section, as its table_id_extension, because
                // Delivered has already released the record.
                auto* d2 = &modules[static_cast<uint16_t>(s[3] << 8 | s[4])];
                *d2 = data;
                for (uint32_t i = 0; i < 3; ++i) {
                    if (manager->moduleTable80[i].moduleId == (uint16_t)(s[3] << 8 | s[4])) {
                        manager->moduleTable80[i].done = 1;
                    }
                }
            }
        }
        return modules;
    }
    std::string dir;
    std::vector<Bytes> sections;
    uint16_t diiVersion = 0xFFFF;
    int notDii = 0;
};

TEST_F(RealCarouselTest, ModulesReassembleAndInflate)
{
    auto modules = Modules();
    EXPECT_GT(notDii, 0) << "the DSI shares table 0x3B and is no DII";
    EXPECT_EQ(diiVersion, 3);
    ASSERT_EQ(modules.size(), 3u);
    EXPECT_EQ(Inflate(modules[1], 1 << 20), ReadFile(dir + "test-203.1.module_0001.bin"));
    EXPECT_EQ(Inflate(modules[3], 1 << 20), ReadFile(dir + "test-203.1.module_0003.bin"));
    // Only the size of module 2 is compared. The other two are checked byte for byte.
    EXPECT_EQ(Inflate(modules[2], 1 << 21).size(), 756113u);
}

// A file message carries its object key but no name, and the gateway's bindings carry names with
// keys. The test collects both sides and joins them by key at the end.
TEST_F(RealCarouselTest, BiopListsTheObjects)
{
    auto modules = Modules();
    ASSERT_EQ(modules.size(), 3u);
    std::vector<std::string> objects;
    std::map<std::string, std::string> keyToName;
    std::map<std::string, Bytes> contentByKey;
    for (uint16_t id : {1, 2, 3}) {
        Bytes m = Inflate(modules[id], 1 << 21);
        // Modules 1 and 2 hold one object each and module 3 holds two, four objects in all.
        EXPECT_EQ(GetObjectNumber(m.data(), (uint32_t)m.size()), id == 3 ? 2u : 1u);
        BIOPMessage* first = DecodeBIOP(m.data(), (uint32_t)m.size());
        ASSERT_NE(first, nullptr);
        for (BIOPMessage* b = first; b != nullptr; b = b->next) {
            std::string key = Hex(b->objectKey, b->objectKey_length);
            if (b->kind == BIOP_KIND_SERVICE_GATEWAY) {
                objects.push_back("srg");
                auto* dm = static_cast<DirectoryMessage*>(b->body);
                ASSERT_NE(dm, nullptr);
                for (BIOPBinding* bind = dm->firstBinding; bind != nullptr; bind = bind->next) {
                    ASSERT_NE(bind->ior, nullptr);
                    ASSERT_NE(bind->ior->firstProfile, nullptr);
                    BIOPProfileBody* pb = bind->ior->firstProfile->profileBody;
                    ASSERT_NE(pb, nullptr);
                    keyToName[Hex(pb->objectKey, pb->objectKey_length)] = bind->id;
                    EXPECT_STREQ(bind->kind, "fil");
                }
            } else if (b->kind == BIOP_KIND_FILE) {
                auto* fm = static_cast<FileMessage*>(b->body);
                ASSERT_NE(fm, nullptr);
                // The content is copied before ClearBIOP releases the chain and before `m` goes
                // out of scope.
                contentByKey[key] = Bytes(fm->content, fm->content + fm->content_length);
                objects.push_back("fil");
            }
        }
        EXPECT_EQ(ClearBIOP(first), 1);
    }
    EXPECT_EQ(objects, (std::vector<std::string>{"srg", "fil", "fil", "fil"}));
    std::set<std::string> names;
    for (auto& kv : keyToName) names.insert(kv.second);
    EXPECT_EQ(names, (std::set<std::string>{"deja.ttf", "index.html", "rj45.gif"}));
    std::map<std::string, Bytes> byName;
    // A file without a binding would land under an empty name, and the comparisons by name below
    // would then fail.
    for (auto& kv : contentByKey) byName[keyToName[kv.first]] = kv.second;
    EXPECT_EQ(byName["index.html"], ReadFile(dir + "test-203.1.file.index.html"));
    EXPECT_EQ(byName["rj45.gif"], ReadFile(dir + "test-203.1.file.rj45.gif"));
    // Module 2 inflates to 756113 bytes. The 41 bytes more than here are the BIOP message around
    // the file.
    EXPECT_EQ(byName["deja.ttf"].size(), 756072u);
}

TEST_F(SectionTest, BiopRefusalsAndBodilessKinds)
{
    // A hand-built module: a stream object then a file object.
    auto message = [](const char kind[4], const Bytes& body, uint8_t minor = 0, uint32_t kindLength = 4) {
        // The byte after the 1 is the minor version. `kindLength` is written apart from the 4 kind
        // bytes really appended, so a caller can make the two disagree. The message size covers
        // only what follows it.
        Bytes m{'B', 'I', 'O', 'P', 1, minor, 0, 0};
        Bytes rest{1, 0x42};  // objectKey_length, objectKey
        tsgen::dsmcc::appendU32(rest, kindLength);
        rest.insert(rest.end(), kind, kind + 4);
        rest.insert(rest.end(), body.begin(), body.end());
        tsgen::dsmcc::appendU32(m, (uint32_t)rest.size());
        m.insert(m.end(), rest.begin(), rest.end());
        return m;
    };
    Bytes fileBody{0x00, 0x08};  // objectInfo_length 8: the ContentSize only
    Bytes size8(8, 0);
    size8[7] = 3;
    fileBody.insert(fileBody.end(), size8.begin(), size8.end());
    fileBody.push_back(0);  // serviceContextList_count
    // 7 is the body length: 4 bytes for the content length and 3 for the content.
    tsgen::dsmcc::appendU32(fileBody, 7);
    tsgen::dsmcc::appendU32(fileBody, 3);
    fileBody.insert(fileBody.end(), {'a', 'b', 'c'});
    Bytes module = tsgen::concat({message("str", {0, 0}), message("fil", fileBody)});
    BIOPMessage* first = DecodeBIOP(module.data(), (uint32_t)module.size());
    ASSERT_NE(first, nullptr);
    // A kind without a decoded body keeps its place in the chain with a null `body`, so the walk
    // still reaches the file after it.
    EXPECT_EQ(first->kind, (uint32_t)BIOP_KIND_STREAM);
    EXPECT_EQ(first->body, nullptr);
    ASSERT_NE(first->next, nullptr);
    auto* fm = static_cast<FileMessage*>(first->next->body);
    ASSERT_NE(fm, nullptr);
    EXPECT_EQ(Bytes(fm->content, fm->content + fm->content_length), (Bytes{'a', 'b', 'c'}));
    ClearBIOP(first);

    // A minor version of 1 or a kind length of 8 refuses the whole module, even though the stream
    // object before it is good.
    for (const Bytes& bad : {tsgen::concat({message("fil", fileBody, 1)}), tsgen::concat({message("fil", fileBody, 0, 8)})}) {
        Bytes m = tsgen::concat({message("str", {0, 0}), bad});
        EXPECT_EQ(DecodeBIOP(m.data(), (uint32_t)m.size()), nullptr);
    }
    // A content length past the message is refused, not read.
    Bytes overrun = fileBody;
    // The last three bytes are the content, so this is the low byte of its length, which grows
    // from 3 to 127. Unlike a bad header, a bad body keeps the record and only leaves `body` null.
    overrun[overrun.size() - 4] = 0x7F;
    Bytes m = message("fil", overrun);
    first = DecodeBIOP(m.data(), (uint32_t)m.size());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->body, nullptr);
    ClearBIOP(first);
    EXPECT_EQ(ClearBIOP(nullptr), 0);

    // An IOR whose type_id has 5 bytes has 3 alignment bytes before the profile count.
    Bytes ior;
    tsgen::dsmcc::appendU32(ior, 5);
    ior.insert(ior.end(), {'f', 'i', 'l', 'e', 0, 0xAA, 0xAA, 0xAA});
    tsgen::dsmcc::appendU32(ior, 1);
    tsgen::dsmcc::appendU32(ior, TAG_LITE_OPTIONS);
    tsgen::dsmcc::appendU32(ior, 2);
    ior.insert(ior.end(), {0, 0});
    uint32_t used = 0;
    IOP_IOR* r = DecodeIOP_IOR(ior.data(), (uint32_t)ior.size(), &used);
    ASSERT_NE(r, nullptr);
    // 4 length bytes, 8 for the padded type_id, 4 for the count and 10 for the profile make 26.
    // Skipping the padding wrongly would read the count from the 0xAA bytes.
    EXPECT_EQ(used, ior.size());
    EXPECT_EQ(r->taggedProfiles_count, 1u);
    EXPECT_STREQ(r->type_id, "file");
    ClearIOP_IOR(r);
    // The low byte of the type_id length makes it 240, in an IOR of 26 bytes.
    ior[3] = 0xF0;  // a type_id longer than the IOR
    EXPECT_EQ(DecodeIOP_IOR(ior.data(), (uint32_t)ior.size(), &used), nullptr);
}

}  // namespace
