// The Japanese data carousel end to end on the real demultiplexer: generated carousels in,
// module files and interactive slot calls out.
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "DsmccFixture.h"

using namespace dsmcctest;
using tsgen::dsmcc::CarouselFile;
using tsgen::dsmcc::CarouselJpLayout;

namespace {

// The same seed gives the same bytes on every run, so a layout's content can later be compared
// with the file written from it.
Bytes Text(size_t n, uint32_t seed)
{
    // Compressible: words from a small vocabulary.
    static const char* words[] = {"carousel ", "module ", "block ", "data ", "event ", "\n"};
    std::mt19937 g(seed);
    Bytes b;
    // Whole words are added until there are at least n bytes, so the last one may overshoot and is
    // cut by the resize; n of 0 adds none and gives an empty module.
    while (b.size() < n) {
        const char* w = words[g() % 6];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(n);
    return b;
}

// Keeps the low 8 bits of each generator output. Such bytes hardly compress, so a module made here
// keeps about its size even with zlib on.
Bytes Random(size_t n, uint32_t seed)
{
    Bytes b(n);
    std::mt19937 g(seed);
    for (auto& x : b) x = (uint8_t)g();
    return b;
}

// Matches the start of a recorded call, so the end of the prefix matters: "file " with its space
// leaves out "files 128 3 1 2 3", while "file 128_1_1" would also match a call for 128_1_10.
size_t Count(const std::string& prefix)
{
    return (size_t)std::count_if(Calls().begin(), Calls().end(),
                                 [&](const std::string& c) { return c.compare(0, prefix.size(), prefix) == 0; });
}

// Offset of the n-th packet of pid in ts (the start of a carousel cycle for the PAT).
size_t PacketOffset(const Bytes& ts, uint16_t pid, size_t n)
{
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        // n is lowered only on a packet whose PID matches, because && stops before it otherwise.
        // It counts from 0: with n = 1 the first match lowers it to 0 and the second match is
        // returned. Too few matches give ts.size(), which as a cut point would put the whole
        // stream in the first half.
        if ((((ts[at + 1] & 0x1F) << 8) | ts[at + 2]) == pid && n-- == 0) return at;
    }
    return ts.size();
}

class JapanTest : public EngineFixture {};

// File names and slot calls give the carousel's tag in decimal, so 128 is 0x80 and 139 is 0x8B.
// Three modules on the first and one on the second make the 4 "file " calls expected below.
TEST_F(JapanTest, RoundTripWritesEveryModuleOnceAndReportsTheSlots)
{
    CarouselJpLayout layout;
    layout.zlib = true;
    layout.files = {{"a", Text(1000, 1)}, {"big", Text(300000, 2)}, {"empty", {}}};
    layout.files8B = {{"b", Text(5000, 3)}};
    layout.cycles = 3;
    Start();
    Feed(tsgen::dsmcc::generateCarouselJp(layout));
    const std::string dir = ChannelDir();
    EXPECT_EQ(ReadFile(dir + "128_1_1"), layout.files[0].content);
    EXPECT_EQ(ReadFile(dir + "128_2_1"), layout.files[1].content) << "inflates past 260,224 bytes";
    // This module has no bytes, so what can be checked is that its file was created.
    EXPECT_TRUE(Exists(dir + "128_3_1"));
    EXPECT_EQ(ReadFile(dir + "139_1_1"), layout.files8B[0].content);
    EXPECT_FALSE(Exists(dir + "128_1_1.part"));
    // Each module once, although the carousel went round three times.
    EXPECT_EQ(Count("file 128_1_1"), 1u);
    EXPECT_EQ(Count("file 139_1_1"), 1u);
    EXPECT_EQ(Count("file "), 4u);
    EXPECT_EQ(Count("files 128 3 1 2 3"), 1u);
    // The 0x8B carousel's first DII in the download is a version change for it: taken twice.
    EXPECT_GE(Count("files 139 1 1"), 1u);
    EXPECT_GE(Count("dataevent 1 128 0"), 1u);
    EXPECT_GE(Count("dataevent 1 139 0"), 1u);
    EXPECT_GE(Count("affiliation 0102"), 1u);
    // The id is reported as two decimal bytes after the group, high byte first: 0x0100 becomes "1
    // 0".
    EXPECT_GE(Count("event 1 1 0 1 657630 89 2"), 1u) << "event_msg_id 0x0100 of the first cycle on 0x89";
    EXPECT_EQ(Count("aux 1 mark 1 text 2/2 'TEXT' loc 1,3"), 1u) << "the same message id is taken once";
    // Complete: back to the version check on every data PID.
    EXPECT_EQ(manager->carouselFilterActive, 1);
    EXPECT_EQ(manager->carouselInitialised, 0);
    EXPECT_EQ(manager->diiVersion80, 1);
    EXPECT_EQ(manager->diiVersion8B, 1);
}

TEST_F(JapanTest, PlainModulesAndANewVersion)
{
    CarouselJpLayout layout;
    layout.files = {{"x", Random(9000, 4)}, {"y", Random(10, 5)}};
    layout.events = false;
    layout.bit = false;
    layout.cycles = 4;
    layout.bumpAfter = 2;
    // Read before Start, so that the checks below count only the filters added here, whatever the
    // fixture already holds.
    uint16_t before = Mpeg2System_GetFilterCount(System());
    Start();
    Feed(tsgen::dsmcc::generateCarouselJp(layout));
    const std::string dir = ChannelDir();
    EXPECT_EQ(ReadFile(dir + "128_1_1"), layout.files[0].content);
    EXPECT_EQ(ReadFile(dir + "128_2_1"), layout.files[1].content);
    // The new version's modules under the new names; the old files stay.
    EXPECT_EQ(ReadFile(dir + "128_1_2"), layout.files[0].content);
    EXPECT_EQ(ReadFile(dir + "128_2_2"), layout.files[1].content);
    // Two modules in two versions make 4, so the repeated cycles of a version add no further
    // write.
    EXPECT_EQ(Count("file "), 4u);
    EXPECT_EQ(manager->diiVersion80, 2);
    // Completion without a 0x8B stream: version check on the carousel PID alone (and the BIT).
    EXPECT_EQ(manager->carouselFilterActive, 1);
    EXPECT_EQ(Mpeg2System_GetFilterCount(System()), before + 2);
    DSMCC_StopVersionCheck(manager);
    EXPECT_EQ(Mpeg2System_GetFilterCount(System()), before);
}

TEST_F(JapanTest, ShuffledRepeatedAndLostBlocks)
{
    CarouselJpLayout layout;
    layout.files = {{"x", Random(30000, 11)}, {"y", Text(20000, 12)}};
    layout.zlib = true;
    // Random bytes do not shrink under zlib, so the first module still needs at least 30 blocks of
    // this size, while the text module needs fewer than its plain 20.
    layout.blockSize = 1000;
    layout.shuffleSeed = 77;
    layout.repeatBlocks = true;
    // The gap left by a lost block can only be filled by a repetition, so blocks already received
    // have to be kept, in whatever order they came.
    layout.dropEvery = 3;
    layout.cycles = 4;
    Start();
    Feed(tsgen::dsmcc::generateCarouselJp(layout));
    EXPECT_EQ(ReadFile(ChannelDir() + "128_1_1"), layout.files[0].content);
    EXPECT_EQ(ReadFile(ChannelDir() + "128_2_1"), layout.files[1].content);
    EXPECT_EQ(Count("file "), 2u);
}

TEST_F(JapanTest, RefusedWriteIsRetriedAtTheNextRepetition)
{
    CarouselJpLayout layout;
    layout.files = {{"x", Random(5000, 6)}};
    layout.events = false;
    layout.cycles = 2;
    Bytes ts = tsgen::dsmcc::generateCarouselJp(layout);
    // Index 1 is the second PAT, so the first half fed below is one whole cycle and the second
    // half is its repetition.
    size_t second = PacketOffset(ts, 0x0000, 1);
    ASSERT_LT(second, ts.size());
    Start();
    // The first delivery meets a directory at the file's path.
    ASSERT_EQ(mkdir(base.c_str(), 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir((base + "/14").c_str(), 0700) == 0 || errno == EEXIST, true);
    // An existing entry is not accepted here, unlike for the two parents, because the test needs
    // this path to be an empty directory that rmdir can take away later.
    ASSERT_EQ(mkdir((ChannelDir() + "128_1_1").c_str(), 0700), 0);
    Feed(Bytes(ts.begin(), ts.begin() + second));
    EXPECT_EQ(Count("file "), 0u);
    // A failed write leaves done at 0, which lets the next cycle deliver the module again; were it
    // set, the module would count as finished without a file.
    EXPECT_EQ(manager->moduleTable80[0].done, 0u);
    ASSERT_EQ(rmdir((ChannelDir() + "128_1_1").c_str()), 0);
    Feed(Bytes(ts.begin() + second, ts.end()));
    EXPECT_EQ(Count("file 128_1_1"), 1u);
    EXPECT_EQ(ReadFile(ChannelDir() + "128_1_1"), layout.files[0].content);
}

// Links planted in the output folder: the channel directory a link to another folder, a link at a
// module's temporary name, a link at a module's final name. None is written through; modules
// whose names are free are written, and the final-name link is replaced, not followed.
TEST_F(JapanTest, LinksInTheOutputFolderAreNeverFollowed)
{
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char outsideTemplate[] = "/tmp/dsmcc-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outsideTemplate), nullptr);
    const std::string outside = outsideTemplate;
    // echo appends a newline, so the file holds the five bytes compared near the end of the test.
    ASSERT_EQ(system(("echo keep > '" + outside + "/victim'").c_str()), 0);
    CarouselJpLayout layout;
    layout.files = {{"a", Random(3000, 11)}, {"b", Random(4000, 12)}, {"c", Random(500, 13)}};
    layout.events = false;
    layout.cycles = 2;
    const Bytes ts = tsgen::dsmcc::generateCarouselJp(layout);
    // Reads the file when called, not here, so the later check sees what the target holds after
    // both runs.
    const auto before = [&] { return ReadFile(outside + "/victim"); };

    // The channel directory is a link to a folder outside.
    ASSERT_EQ(symlink(outside.c_str(), (base + "/14").c_str()), 0);
    Start();
    Feed(ts);
    EXPECT_EQ(Count("file "), 0u);
    EXPECT_FALSE(Exists(outside + "/128_1_1")) << "nothing written through the channel link";
    EXPECT_FALSE(Exists(outside + "/128_1_1.part"));
    // Stopped first, so that no filter of the first run is left when the manager is started again.
    DSMCC_StopVersionCheck(manager);
    Wipe();
    // unlink removes the link itself; the folder it points to and the file in it stay for the
    // second run.
    ASSERT_EQ(unlink((base + "/14").c_str()), 0);

    // A link at the first module's temporary name and one at the third module's final name.
    ASSERT_EQ(mkdir((base + "/14").c_str(), 0700), 0);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (ChannelDir() + "128_1_1.part").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (ChannelDir() + "128_3_1").c_str()), 0);
    Calls().clear();
    Start();
    Feed(ts);
    EXPECT_EQ(before(), Bytes({'k', 'e', 'e', 'p', '\n'})) << "the link's target keeps its bytes";
    // The link occupies the name this module is first written under, and the second cycle changes
    // nothing about that. The other two modules are still written, so one refusal does not end the
    // download.
    EXPECT_EQ(Count("file 128_1_1"), 0u);
    EXPECT_EQ(manager->moduleTable80[0].done, 0u) << "refused, so still to be written";
    EXPECT_EQ(ReadFile(ChannelDir() + "128_2_1"), layout.files[1].content);
    struct stat st;
    // lstat looks at the entry itself. stat would follow a link left in place, find the regular
    // file behind it and let the check pass.
    ASSERT_EQ(lstat((ChannelDir() + "128_3_1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the final name's link is replaced by the module";
    EXPECT_EQ(ReadFile(ChannelDir() + "128_3_1"), layout.files[2].content);
    (void)system(("rm -rf '" + outside + "'").c_str());
}

// An OS table whose FileWrite writes short: the module stays to be written, no file appears.
uint32_t g_writeBudget = 0;
// g_writeBudget caps each call and is not used up: with 100, a request for 5000 bytes writes 100
// and returns 100. With 0 the file is not touched.
uint32_t ShortWrite(void* f, const void* buf, uint32_t n)
{
    uint32_t k = std::min(n, g_writeBudget);
    return k == 0 ? 0 : (uint32_t)fwrite(buf, 1, k, (FILE*)f);
}

TEST_F(JapanTest, ShortWriteLeavesNoFile)
{
    CarouselJpLayout layout;
    layout.files = {{"x", Random(5000, 7)}};
    layout.events = false;
    layout.cycles = 2;
    Bytes ts = tsgen::dsmcc::generateCarouselJp(layout);
    size_t second = PacketOffset(ts, 0x0000, 1);
    OSDriver saved = *TansyBase_GetOSDriver();
    // Only FileWrite is replaced, so opening and removing files still work and a file can be
    // created and then come up short.
    OSDriver failing = saved;
    failing.FileWrite = ShortWrite;
    g_writeBudget = 100;
    TansyBase_SetOSDriver(&failing);
    Start();
    Feed(Bytes(ts.begin(), ts.begin() + second));
    EXPECT_FALSE(Exists(ChannelDir() + "128_1_1"));
    // After a short write the temporary file has to go as well, not just the final name be
    // withheld.
    EXPECT_FALSE(Exists(ChannelDir() + "128_1_1.part"));
    EXPECT_EQ(Count("file "), 0u);
    // The working table is back before the second cycle, so the module left pending by the first
    // can now be written whole.
    TansyBase_SetOSDriver(&saved);
    Feed(Bytes(ts.begin() + second, ts.end()));
    EXPECT_EQ(ReadFile(ChannelDir() + "128_1_1"), layout.files[0].content);
}

// 255 modules are taken; 256 are refused as a whole, with no list and no file even for the first
// 255.
TEST_F(JapanTest, ModuleTableLimits)
{
    for (uint32_t count : {255u, 256u}) {
        SCOPED_TRACE(count);
        // Both counts run in one fixture, so filters, files and recorded calls of the first are
        // cleared before the second.
        DSMCC_StopVersionCheck(manager);
        Wipe();
        Calls().clear();
        tsgen::dsmcc::DiiLayout dii;
        dii.extension = 1;
        dii.blockSize = 100;
        std::vector<Bytes> blocks;
        for (uint32_t i = 0; i < count; ++i) {
            // The low byte of the index comes first, so each module has its own content: index 254
            // is module 255 and gives {254, 0}, as checked below. Two bytes fit in one 100-byte
            // block, which is why element [0] is the whole module.
            Bytes data{(uint8_t)i, (uint8_t)(i >> 8)};
            dii.modules.push_back({(uint16_t)(i + 1), 2, 0, {}});
            blocks.push_back(tsgen::dsmcc::moduleBlocks((uint16_t)(i + 1), 0, 0, data, 100)[0]);
        }
        CarouselJpLayout layout;
        tsgen::Packetiser p;
        p.section(0x1FC8, tsgen::dsmcc::carouselPmt(layout));
        Bytes diiSection = tsgen::dsmcc::dii(dii);
        p.section(layout.pid80, diiSection);  // version check
        p.section(layout.pid80, diiSection);  // download: the module table
        p.sections(layout.pid80, blocks, true);
        Start();
        Feed(p.take());
        if (count == 255) {
            EXPECT_EQ(Count("files 128 255"), 1u);
            EXPECT_EQ(Count("file "), 255u);
            EXPECT_EQ(ReadFile(ChannelDir() + "128_255_1"), (Bytes{254, 0}));
            EXPECT_EQ(manager->carouselFilterActive, 1) << "complete";
        } else {
            EXPECT_EQ(Count("files "), 0u);
            EXPECT_EQ(Count("file "), 0u);
        }
    }
}

class AuxiliaryTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        manager->DSMCCPid = 0x150;
        manager->DSMCCPid89 = 0x152;
        // No id sent below is 0xFFFF, so the first message cannot pass for a repeat.
        manager->lastAuxiliaryEventMessageId = 0xFFFF;
    }
    // Hands a section with one event descriptor straight to the section callback, without packets
    // or filters. The PID decides the tag text in the reported call: 0x152 gives 89 and 0x150
    // gives 80.
    int Send(const Bytes& priv, uint16_t id = 0xC801, uint16_t group = 1, uint16_t pid = 0x152)
    {
        tsgen::dsmcc::GeneralEvent e;
        e.groupId = group;
        e.eventMsgId = id;
        e.privateData = priv;
        Bytes s = tsgen::dsmcc::streamDescriptorSection(3, group, tsgen::dsmcc::generalEventDescriptor(e));
        return DSMCC_SectionCB_Japan(pid, s.data(), (uint32_t)s.size(), nullptr, manager, 0, 0, 0);
    }
};

TEST_F(AuxiliaryTest, MessageRows)
{
    using tsgen::dsmcc::dpaEmsubi;
    // Takes the bytes by value, so each row alters its own copy and mark stays as built.
    auto withAt = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    Bytes mark = dpaEmsubi("DMARK", 7, 12, 'B', 'R', "Hello");
    Bytes noText = dpaEmsubi("DMARK", 3, 0, 'T', 'L', "");
    // The rows at the length limit rest on this size: 43 bytes are reported as an event message,
    // and the same bytes with a '|' added make 44 and are taken as a mark.
    ASSERT_EQ(noText.size(), 43u);
    Bytes exact44 = withAt(dpaEmsubi("DMARK", 1, 1, 'T', 'L', "XY"), 44, 'Z');
    // Keeps indices 0 to 43, so the Z set at index 44 is cut away and the message ends at its 44th
    // byte.
    exact44.resize(44);
    struct Row {
        const char* name;
        Bytes priv;
        uint16_t id;
        std::string call;  // expected slot call, "" for none
    };
    // The order of the rows matters, since the last message id is kept between them. 0xC801 comes
    // twice to show the repeat. 0xC803 comes first as an event message, which must not store the
    // id, or the mark that follows under the same id would not be taken. The letters B and R are
    // expected as loc 2,4, and T and L as loc 1,3.
    std::vector<Row> rows = {
        {"mark with text", mark, 0xC801, "aux 1 mark 7 text 2/12 'Hello' loc 2,4"},
        {"same id again: an event message", mark, 0xC801, "event 1 200 1 3 " + Hex(mark.data(), (uint32_t)mark.size()) + " 89 2"},
        {"clear", dpaEmsubi("CLEAR", 0, 0, 'T', 'L', "ignored text"), 0xC802, "aux 3 mark 0 text 0/0 '' loc 0,0"},
        {"43 bytes: an event message", noText, 0xC803, "event 1 200 3 3 " + Hex(noText.data(), 43) + " 89 2"},
        {"mark without text", tsgen::concat({noText, Bytes{'|'}}), 0xC803, "aux 1 mark 3 text 0/0 '' loc 1,3"},
        {"separator", withAt(mark, 19, '#'), 0xC804, ""},
        {"command", withAt(mark, 11, 'X'), 0xC805, ""},
        {"location1", withAt(mark, 38, 'M'), 0xC806, ""},
        {"location2", withAt(mark, 40, 'M'), 0xC807, ""},
        {"text to the end of exactly 44 bytes", exact44, 0xC808, ""},
        {"not DPA-EMSUBI: skipped", withAt(mark, 0, 'X'), 0xC809, ""},
        {"group other than 1: an event message", mark, 0xC80A, "group"},
        {"not 0xC8: an event message", Bytes{1, 2}, 0x0105, "event 1 1 5 3 0102 89 2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Calls().clear();
        // "group" is a marker, not an expected call: it sends the message in group 2 and checks
        // only how the reported call begins.
        uint16_t group = std::string(r.call) == "group" ? 2 : 1;
        Send(r.priv, r.id, group);
        if (r.call == "group") {
            ASSERT_EQ(Calls().size(), 1u);
            EXPECT_EQ(Calls()[0].compare(0, 8, "event 2 "), 0);
        } else if (r.call.empty()) {
            // The text after << is evaluated only when the check fails, so Calls()[0] is not read
            // from an empty list.
            EXPECT_TRUE(Calls().empty()) << Calls()[0];
        } else {
            ASSERT_EQ(Calls().size(), 1u);
            EXPECT_EQ(Calls()[0], r.call);
        }
    }
    // The component tag text follows the PID.
    Calls().clear();
    Send(Bytes{1}, 0x0101, 1, 0x150);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0], "event 1 1 1 3 01 80 2");
}

}  // namespace

namespace {

// The real DVB object carousel's sections beside a generated PAT and Japanese PMT, its DII
// re-stamped to a version the receiver takes.
TEST_F(JapanTest, RealCarouselModulesAsFiles)
{
    const std::string dir = SharedTestdata() + "/dsmcc/object-carousel/";
    if (!Exists(dir + "test-203.1.ts")) GTEST_SKIP() << "shared test data not present";
    std::vector<Bytes> sections = tsgen::dsmcc::liftSections(ReadFile(dir + "test-203.1.ts"), 0x76A);
    ASSERT_FALSE(sections.empty());
    // Tag 0x80 with data component 0x000D/0x000C is what the Japanese PMT discovery takes, so the
    // sections' own PID becomes the carousel PID.
    Bytes pmt = tsgen::pmt(1, 0x1FFF, {},
                           {{0x0D, 0x76A, tsgen::concat({tsgen::streamIdentifierDescriptor(0x80),
                                                         tsgen::dsmcc::dataComponentDescriptor(0x000D, 0x000C)})}});
    Bytes ts = tsgen::dsmcc::repacketise(sections, 0x76A, tsgen::pat(1, {{1, 0x1FC8}}), 0x1FC8, pmt, 0, 2);
    Start();
    Feed(ts);
    EXPECT_EQ(ReadFile(ChannelDir() + "128_1_3"), ReadFile(dir + "test-203.1.module_0001.bin"));
    EXPECT_EQ(ReadFile(ChannelDir() + "128_3_3"), ReadFile(dir + "test-203.1.module_0003.bin"));
    // Module 2 is checked by its length alone.
    EXPECT_EQ(ReadFile(ChannelDir() + "128_2_3").size(), 756113u);
    EXPECT_EQ(Count("files 128 3 1 2 3"), 1u);
    EXPECT_EQ(Count("file "), 3u);
}

}  // namespace

namespace {

// Gives the module one version in the DII and another in its blocks. The DII goes in twice because
// the version check uses up the first and the download takes its module table from the second. 250
// bytes of data make blocks of 100, 100 and 50.
Bytes DownloadTs(uint8_t listedVersion, uint8_t blockVersion, const Bytes& data)
{
    CarouselJpLayout layout;
    tsgen::dsmcc::DiiLayout dii;
    dii.extension = 1;
    dii.blockSize = 100;
    dii.modules = {{1, (uint32_t)data.size(), listedVersion, {}}};
    tsgen::Packetiser p;
    p.section(0x1FC8, tsgen::dsmcc::carouselPmt(layout));
    p.section(layout.pid80, tsgen::dsmcc::dii(dii));
    p.section(layout.pid80, tsgen::dsmcc::dii(dii));
    p.sections(layout.pid80, tsgen::dsmcc::moduleBlocks(1, blockVersion, 0, data, 100), false);
    return p.take();
}

TEST_F(JapanTest, ModuleOfAnotherVersionIsNotWritten)
{
    Bytes data = Random(250, 8);
    Start();
    Feed(DownloadTs(5, 6, data));
    EXPECT_EQ(Count("file "), 0u);
    EXPECT_FALSE(Exists(ChannelDir() + "128_1_1"));
    // Goes to the same running manager: the refused blocks must not have closed the module, so
    // matching ones still complete it.
    Feed(DownloadTs(5, 5, data));
    EXPECT_EQ(ReadFile(ChannelDir() + "128_1_1"), data);
}

TEST_F(JapanTest, PathThatDoesNotFitIsRefusedNotCut)
{
    // Base, separator, channel and separator fit the 255-byte field; the module name does not.
    std::string longBase = base + "/" + std::string(244 - base.size() - 1, 'd');
    // 244 characters, a separator, "14" and another separator make 248. The name 128_1_1 adds 7
    // for 255, which leaves no byte for the terminating null.
    ASSERT_EQ(longBase.size(), 244u);
    ASSERT_EQ(mkdir(longBase.c_str(), 0700), 0);
    manager->pmtPid = 0x1FC8;
    ASSERT_EQ(DSMCC_StartVersionCheck(manager, longBase.c_str(), (uint32_t)longBase.size()), 1);
    Feed(DownloadTs(0, 0, Random(250, 9)));
    EXPECT_EQ(std::string(manager->channelBaseDirectory), longBase + "/14/");
    EXPECT_EQ(Count("file "), 0u);
    // The module list is still reported, although the file it names could not be written.
    EXPECT_EQ(Count("files 128 1 1"), 1u);
    // A base directory that leaves no room for the separator is not taken at all.
    std::string tooLong(254, 'x');
    DSMCC_StopVersionCheck(manager);
    // Start succeeds even so: 254 characters, a separator and the null would need 256 bytes, and
    // the directory is left empty instead of being cut.
    ASSERT_EQ(DSMCC_StartVersionCheck(manager, tooLong.c_str(), (uint32_t)tooLong.size()), 1);
    EXPECT_EQ(std::string(manager->baseDirectory), "");
    // ... and the carousel then writes nowhere (not under "/" or the working directory).
    Calls().clear();
    Feed(DownloadTs(0, 0, Random(250, 9)));
    EXPECT_EQ(Count("files 128 1 1"), 1u);
    EXPECT_EQ(Count("file "), 0u);
    EXPECT_EQ(std::string(manager->channelBaseDirectory), "");
}

}  // namespace
