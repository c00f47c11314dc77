// The Brazilian AIT, information file and object carousel on the real demultiplexer: generated
// and real carousels in, directory trees, "dsmccinfo.dat" bytes and slot calls out.
#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "DsmccFixture.h"
#include "dsmcc/DSMCCBrazil.h"
#include "tsgen/biop.h"

using namespace dsmcctest;
using tsgen::biop::CarouselBrLayout;
using tsgen::biop::Object;
using tsgen::biop::Tree;

namespace {

// Kept outside the fixture because the interface slots are plain function pointers: a lambda
// stored there cannot capture the test object. The list outlives each test, so SetUp clears it.
std::vector<std::string>& Events()
{
    static std::vector<std::string> events;
    return events;
}

InteractiveInterface BrazilInterface()
{
    InteractiveInterface ii = {};
    ii.CarouselCompleted = [](const char* path, uint32_t n) {
        // The length handed over must leave out the terminating zero.
        EXPECT_EQ(strlen(path), n);
        Events().push_back("completed " + std::string(path));
    };
    ii.CarouselVersionChanged = [](uint32_t a, uint32_t d) {
        Events().push_back("version " + std::to_string(a) + " " + std::to_string(d));
    };
    ii.Progress = [](uint32_t p) { ProgressValues().push_back(p); };
    return ii;
}

// Every regular file and directory below root, as relative path -> content ("/" for directories).
std::map<std::string, Bytes> Snapshot(const std::string& root, const std::string& rel = "")
{
    std::map<std::string, Bytes> out;
    DIR* d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
    // A directory that cannot be opened gives an empty map, so a tree that was never written fails
    // the comparison instead of stopping the test.
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        // lstat does not follow links. A link is recorded as "@" and not entered, so a planted
        // link can neither pass for a directory nor pull outside files into the result.
        if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[r] = Bytes{'/'};
            auto sub = Snapshot(root, r);
            out.insert(sub.begin(), sub.end());
        } else if (S_ISLNK(st.st_mode)) {
            out[r] = Bytes{'@'};
        } else {
            out[r] = ReadFile(root + "/" + r);
        }
    }
    closedir(d);
    return out;
}

std::map<std::string, Bytes> TreeOf(const Tree& t)
{
    std::map<std::string, Bytes> out;
    // Starts at 1 because object 0 is the gateway, which is the root directory itself and has no
    // entry in a Snapshot of that root.
    for (size_t i = 1; i < t.objects.size(); ++i) {
        const Object& o = t.objects[i];
        out[o.path] = o.kind == "dir" ? Bytes{'/'} : o.content;
    }
    return out;
}

// Letters in steps of 7 through the alphabet: seed 1 begins b, i, p. As 7 and 26 share no factor
// the pattern repeats only after 26 bytes, and different seeds let a swap of two files show up.
Bytes Text(size_t n, char seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)('a' + (i * 7 + seed) % 26);
    return b;
}

// A tree: gateway -> d/ (x), top file, e/ -> f/ (g).
Tree SampleTree()
{
    // The order of the objects matters to the tests, which address them by index: 1 is d, 2 is x,
    // 3 is index.html. Keys are the index plus one, so x has key 3 and index.html has key 4.
    Tree t;
    Object gw;
    gw.kind = "srg";
    gw.key = 1;
    t.objects.push_back(gw);
    auto add = [&](const std::string& name, const std::string& kind, int parent, Bytes content = {}) {
        Object o;
        o.name = name;
        o.kind = kind;
        o.parent = parent;
        // The path is built from the parent's path, so a parent has to be added before its
        // children. Children of the gateway use the bare name, since object 0 has an empty path.
        o.path = parent == 0 ? name : t.objects[parent].path + "/" + name;
        o.key = (uint32_t)t.objects.size() + 1;
        o.content = content;
        t.objects.push_back(o);
        return (int)t.objects.size() - 1;
    };
    int d = add("d", "dir", 0);
    add("x", "fil", d, Text(5000, 1));
    add("index.html", "fil", 0, Text(300, 2));
    int e = add("e", "dir", 0);
    int f = add("f", "dir", e);
    add("g", "fil", f, Text(9000, 3));
    return t;
}

uint32_t Channel()
{
    return TansyBase_GetCurrentChannel();
}

// One 12-byte record of the information file: four single bytes, then two 32-bit DII versions.
// 0xFF and 0xFFFFFFFF mean no version. In these tests state goes from 0 after the AIT, with the
// AIT version in under, to 1 while modules arrive, to 2 once the tree is complete and its versions
// stand in done and doneDii.
Bytes Record(uint8_t ch, uint8_t done, uint8_t state, uint8_t under, uint32_t doneDii, uint32_t underDii)
{
    Bytes r{ch, done, state, under};
    tsgen::dsmcc::appendU32(r, doneDii);
    tsgen::dsmcc::appendU32(r, underDii);
    return r;
}

class BrazilTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        interface = BrazilInterface();
        TansyBase_SetRegion(1);
        Events().clear();
    }
    std::string Info() const { return base + "/dsmccinfo.dat"; }
    // Ends in a slash, so callers append "3/2" directly. The channel is asked for on each call, so
    // the result follows a change of frequency.
    std::string Dir() const { return base + "/" + std::to_string(Channel()) + "/"; }
    // Compares the start of each event. "completed " therefore counts all completions, while a
    // full text counts that event and any longer one that begins the same way.
    size_t Count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const std::string& e : Events()) n += e.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    Bytes Carousel(const Tree& t, CarouselBrLayout layout = {}) { return tsgen::biop::generateCarouselBr(t, layout); }
};

TEST_F(BrazilTest, CarouselOfATreeIsWrittenReportedAndRecorded)
{
    ASSERT_EQ(Channel(), 15u);
    Tree t = SampleTree();
    Start();
    Feed(Carousel(t));
    // The directory levels are channel, AIT version and DII version, here 15/3/2.
    const std::string root = Dir() + "3/2";
    EXPECT_EQ(Snapshot(root), TreeOf(t));
    ASSERT_EQ(Count("completed "), 1u);
    // Two version reports come before the completion: 4294967295 is 0xFFFFFFFF, no DII seen yet,
    // and the second report follows once DII version 2 is known.
    EXPECT_EQ(Events()[0], "version 3 4294967295");
    EXPECT_EQ(Events()[1], "version 3 2");
    EXPECT_EQ(Events().back(), "completed " + root + "/index.html");
    EXPECT_EQ(ReadFile(Info()), Record(15, 3, 2, 0xFF, 2, 0xFFFFFFFF));
    ASSERT_FALSE(ProgressValues().empty());
    EXPECT_EQ(ProgressValues().back(), 100u);
    for (size_t i = 1; i < ProgressValues().size(); ++i) EXPECT_GE(ProgressValues()[i], ProgressValues()[i - 1]);
    // Completion ends the download state but leaves the carousel filter open.
    EXPECT_EQ(manager->carouselInitialised, 0);
    EXPECT_EQ(manager->carouselFilterActive, 1);
}

// Packing orders through the walk: each written tree equals the tree generated.
TEST_F(BrazilTest, WalkOrders)
{
    struct Row {
        const char* name;
        bool filesFirst, gatewayLast, onePerModule, zlib;
        uint32_t moduleSize;
    };
    // The file contents add up to 14300 bytes, so a limit of 1 << 20 does not split the tree. A
    // limit of 0 is not applied and leaves the layout's own value in place.
    const Row rows[] = {
        {"one module", false, false, false, false, 1 << 20},
        {"files before their directories (Temp)", true, false, false, false, 1 << 20},
        {"gateway after files", false, true, false, false, 1 << 20},
        {"every object its own module", false, false, true, false, 0},
        {"files first, one per module", true, false, true, false, 0},
        {"zlib modules", false, false, false, true, 6000},
        {"small modules", false, true, false, false, 4000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Stop comes before the directory is emptied, because a stop can still write the
        // information file and remove queued directories. In the other order, a record from the
        // previous row could turn up in the next one.
        DSMCC_StopVersionCheck(manager);
        Wipe();
        (void)system(("rm -rf '" + base + "'/*").c_str());
        Events().clear();
        ProgressValues().clear();
        Tree t = SampleTree();
        CarouselBrLayout layout;
        layout.filesFirst = r.filesFirst;
        layout.gatewayLast = r.gatewayLast;
        layout.oneObjectPerModule = r.onePerModule;
        layout.zlib = r.zlib;
        if (r.moduleSize) layout.moduleSizeLimit = r.moduleSize;
        layout.cycles = 4;
        Start();
        Feed(Carousel(t, layout));
        const std::string root = Dir() + "3/2";
        EXPECT_EQ(Snapshot(root), TreeOf(t));
        EXPECT_EQ(Count("completed "), 1u);
        // Files that arrive before their directory is known wait in Temp. By completion each must
        // have moved to its real place and the folder must be gone.
        EXPECT_FALSE(Exists(root + "/Temp"));
        EXPECT_EQ(ReadFile(Info()), Record(15, 3, 2, 0xFF, 2, 0xFFFFFFFF));
    }
}

// Carousels that must never be reported complete.
TEST_F(BrazilTest, CarouselsThatNeverComplete)
{
    struct Row {
        const char* name;
        std::function<void(Tree&, CarouselBrLayout&)> change;
    };
    const Row rows[] = {
        {"a stream object", [](Tree& t, CarouselBrLayout&) {
             Object o;
             o.name = "s";
             o.kind = "str";
             o.parent = 0;
             o.path = "s";
             // Outside the keys 1 to 7 that SampleTree gives out, so the stream object cannot be
             // mistaken for another object.
             o.key = 99;
             t.objects.push_back(o);
         }},
        {"zlib stream not 0x78 0x9C", [](Tree&, CarouselBrLayout& c) {
             c.zlib = true;
             // Level 1 makes zlib write the header 0x78 0x01, where the default level writes 0x78
             // 0x9C. The data is valid zlib all the same.
             c.zlibLevel = 1;
         }},
        {"no BIOP profile first", [](Tree& t, CarouselBrLayout&) { t.objects[2].noBiopProfile = true; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DSMCC_StopVersionCheck(manager);
        Wipe();
        Events().clear();
        Tree t = SampleTree();
        CarouselBrLayout layout;
        r.change(t, layout);
        Start();
        Feed(Carousel(t, layout));
        EXPECT_EQ(Count("completed "), 0u);
        // Stays 1, where a completed carousel sets it to 0: the download remains open and
        // unreported.
        EXPECT_EQ(manager->carouselInitialised, 1);
    }
}

// Names from the air that would leave the download root, and initial classes that would.
TEST_F(BrazilTest, EvilNamesStayInsideTheRoot)
{
    // A writable array, since mkdtemp replaces the X characters in place.
    char outsideTemplate[] = "/tmp/dsmcc-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outsideTemplate), nullptr);
    const std::string outside = outsideTemplate;
    (void)system(("echo keep > '" + outside + "/victim'").c_str());
    const auto before = Snapshot(outside);
    // Four steps up from 15/3/2 below the base lead to the parent of the base: 2, 3, 15, then the
    // base itself. The name of the outside directory follows.
    const std::string rel = "../../../../" + outside.substr(outside.rfind('/') + 1);
    // Covers the parent and current directory, an empty name, both kinds of separator, an absolute
    // path, a zero in the middle and a relative climb. The zero at the end of some of them is part
    // of the name as sent.
    const std::vector<Bytes> names = {
        Bytes{'.', '.', 0}, Bytes{'.', 0}, Bytes{0},
        tsgen::biop::nameOf("a/b"), tsgen::biop::nameOf("a\\b"), tsgen::biop::nameOf(outside),
        Bytes{'x', 0, 'y', 0}, tsgen::biop::nameOf(rel),
    };
    for (const Bytes& name : names) {
        SCOPED_TRACE(Hex(name.data(), (uint32_t)name.size()));
        DSMCC_StopVersionCheck(manager);
        Wipe();
        (void)system(("rm -rf '" + base + "'/*").c_str());
        Events().clear();
        Tree t = SampleTree();
        // The same name is used once below a directory and once directly below the gateway, so
        // both places where a binding is turned into a path are tried.
        t.objects[2].idOverride = name;  // the file x in d
        t.objects[3].idOverride = name;  // the top file
        Start();
        Feed(Carousel(t));
        // One refused name is enough to hold back the completion of the whole carousel.
        EXPECT_EQ(Count("completed "), 0u);
    }
    // The last entry is one character above the longest class accepted, 254, as Lookups checks.
    const std::vector<std::string> classes = {"../x", "/etc/passwd", "a//b", "./index.html", "d/../../x",
                                              std::string(255, 'a')};
    for (const std::string& c : classes) {
        SCOPED_TRACE(c);
        DSMCC_StopVersionCheck(manager);
        Wipe();
        (void)system(("rm -rf '" + base + "'/*").c_str());
        Events().clear();
        CarouselBrLayout layout;
        layout.initialClass = c;
        Start();
        Feed(Carousel(SampleTree(), layout));
        EXPECT_EQ(Count("completed "), 0u);
        EXPECT_EQ(Count("version "), 0u) << "an unusable initial class counts as absent";
        EXPECT_FALSE(Exists(Info()));
    }
    // A link planted inside the download tree, pointing outside.
    DSMCC_StopVersionCheck(manager);
    Wipe();
    (void)system(("rm -rf '" + base + "'/*").c_str());
    Events().clear();
    // Asserted because the rest would pass without testing anything if the links were not there.
    // One link stands where a directory is to be made, the other where a file is to be written.
    ASSERT_EQ(system(("mkdir -p '" + Dir() + "3/2' && ln -s '" + outside + "' '" + Dir() + "3/2/d'").c_str()), 0);
    ASSERT_EQ(system(("ln -s '" + outside + "/victim' '" + Dir() + "3/2/index.html'").c_str()), 0);
    Start();
    Feed(Carousel(SampleTree()));
    EXPECT_EQ(Count("completed "), 0u);
    // Compares contents as well as names, so writing through the index.html link into victim would
    // show here too.
    EXPECT_EQ(Snapshot(outside), before);
    (void)system(("rm -rf '" + outside + "'").c_str());
}

// The first AIT, no AUTOSTART, no initial class; stop and start; a new DII version; many channels.
TEST_F(BrazilTest, InformationFileSequences)
{
    {
        SCOPED_TRACE("not AUTOSTART");
        CarouselBrLayout layout;
        layout.controlCode = 2;
        Start();
        Feed(Carousel(SampleTree(), layout));
        // 0xFF means that no AIT was taken: an application that is not AUTOSTART leaves the
        // manager as it was.
        EXPECT_EQ(manager->aitVersion, 0xFF);
        EXPECT_FALSE(Exists(Info()));
        EXPECT_TRUE(Events().empty());
        DSMCC_StopVersionCheck(manager);
        Wipe();
    }
    {
        SCOPED_TRACE("no initial class");
        CarouselBrLayout layout;
        layout.initialClass = "";
        Start();
        Feed(Carousel(SampleTree(), layout));
        // Unlike the case before, the AIT is taken and its version kept. Without an initial class
        // there is still no record, directory or report.
        EXPECT_EQ(manager->aitVersion, 3);
        EXPECT_FALSE(Exists(Info()));
        EXPECT_TRUE(Events().empty());
        DSMCC_StopVersionCheck(manager);
        Wipe();
    }
    {
        SCOPED_TRACE("the first AIT on a channel");
        Start();
        Tree t = SampleTree();
        CarouselBrLayout layout;
        layout.cycles = 1;
        Bytes ts = Carousel(t, layout);
        // PAT, PMT and AIT only: the first packets up to the DII.
        Bytes head(ts.begin(), ts.begin() + 188 * 3);
        Feed(head);
        // State 0 with 3 in under: the AIT is noted while its DII is still awaited. Both DII
        // fields are empty, as is the completed version.
        EXPECT_EQ(ReadFile(Info()), Record(15, 0xFF, 0, 3, 0xFFFFFFFF, 0xFFFFFFFF));
        ASSERT_EQ(Events().size(), 1u);
        EXPECT_EQ(Events()[0], "version 3 4294967295");
        EXPECT_TRUE(Exists(Dir() + "3"));
        Feed(Bytes(ts.begin() + 188 * 3, ts.end()));
        Feed(Carousel(t));
        EXPECT_EQ(ReadFile(Info()), Record(15, 3, 2, 0xFF, 2, 0xFFFFFFFF));
    }
    {
        SCOPED_TRACE("stop and start reports without writing");
        struct stat st;
        ASSERT_EQ(stat((Dir() + "3/2/d/x").c_str(), &st), 0);
        // Rewriting a file with the same bytes would leave its content equal, so the modification
        // time, down to nanoseconds, is what shows that x was not touched.
        const auto mtime = st.st_mtim;
        const Bytes info = ReadFile(Info());
        DSMCC_StopVersionCheck(manager);
        Wipe();
        Events().clear();
        ProgressValues().clear();
        Start();
        Feed(Carousel(SampleTree()));
        // The whole list is compared, so a version report would fail here. A tree already on
        // record is announced again with one completion and a single progress value of 100.
        EXPECT_EQ(Events(), std::vector<std::string>{"completed " + Dir() + "3/2/index.html"});
        EXPECT_EQ(ProgressValues(), std::vector<uint32_t>{100});
        ASSERT_EQ(stat((Dir() + "3/2/d/x").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
        EXPECT_EQ(ReadFile(Info()), info);
    }
    {
        SCOPED_TRACE("DII 4 downloads into its own directory");
        DSMCC_StopVersionCheck(manager);
        Wipe();
        Events().clear();
        CarouselBrLayout layout;
        layout.diiVersion = 4;
        Start();
        Feed(Carousel(SampleTree(), layout));
        EXPECT_EQ(Snapshot(Dir() + "3/4"), TreeOf(SampleTree()));
        EXPECT_EQ(Count("completed " + Dir() + "3/4/index.html"), 1u);
        EXPECT_EQ(ReadFile(Info()), Record(15, 3, 2, 0xFF, 4, 0xFFFFFFFF));
        // The finished version 3/2 is only queued at this point; queued directories are removed at
        // the next stop.
        ASSERT_EQ(manager->oldDirectoryWillBeRemovedCount, 1u);
        EXPECT_EQ(std::string(manager->oldDirectories[0]), Dir() + "3/2");
    }
    {
        SCOPED_TRACE("61 channels before ours, and a trailing partial record");
        DSMCC_StopVersionCheck(manager);
        Wipe();
        Events().clear();
        (void)system(("rm -rf '" + base + "'/*").c_str());
        Bytes file;
        // Channels 100 to 160 give 61 records, 732 bytes, none of them for channel 15. The 5 stray
        // bytes after them are too few for a record, so the new one has to start at offset 732 and
        // replace them.
        for (int ch = 100; ch < 161; ++ch) {
            Bytes r = Record((uint8_t)ch, 1, 2, 0xFF, 7, 0xFFFFFFFF);
            file.insert(file.end(), r.begin(), r.end());
        }
        Bytes withPartial = file;
        withPartial.insert(withPartial.end(), {1, 2, 3, 4, 5});
        std::ofstream(Info(), std::ios::binary).write((const char*)withPartial.data(), (std::streamsize)withPartial.size());
        Start();
        Feed(Carousel(SampleTree()));
        Bytes expect = file;
        Bytes ours = Record(15, 3, 2, 0xFF, 2, 0xFFFFFFFF);
        expect.insert(expect.end(), ours.begin(), ours.end());
        EXPECT_EQ(ReadFile(Info()), expect);
        EXPECT_EQ(Count("completed "), 1u);
    }
}

TEST_F(BrazilTest, StopDuringADownloadReturnsTheRecordToIdle)
{
    Tree t = SampleTree();
    CarouselBrLayout layout;
    layout.cycles = 1;
    // With files first and one object per module, half a cycle leaves files waiting for their
    // directories, so the stop has an unfinished download and a Temp folder to deal with.
    layout.filesFirst = true;
    layout.oneObjectPerModule = true;
    Bytes ts = Carousel(t, layout);
    Start();
    // Dividing before multiplying cuts on a packet boundary: 101 packets would give 50 whole ones.
    Feed(Bytes(ts.begin(), ts.begin() + (ts.size() / 188 / 2) * 188));
    ASSERT_EQ(manager->carouselInitialised, 1);
    // State 1: nothing completed, AIT 3 and DII 2 in progress. The stop below must empty these
    // again, so that the next start does not find a download nobody is running.
    EXPECT_EQ(ReadFile(Info()), Record(15, 0xFF, 1, 3, 0xFFFFFFFF, 2));
    DSMCC_StopVersionCheck(manager);
    EXPECT_EQ(ReadFile(Info()), Record(15, 0xFF, 0, 0xFF, 0xFFFFFFFF, 0xFFFFFFFF));
    EXPECT_FALSE(Exists(Dir() + "3/2/Temp"));
}

// An OS table whose FileWrite gives up half way: nothing under the final name, never complete.
TEST_F(BrazilTest, FailingWritesLeaveNoPartialFile)
{
    // Static so that the replacement below can reach it: a lambda used as a plain function pointer
    // cannot capture a local variable.
    static uint32_t (*real)(void*, const void*, uint32_t) = nullptr;
    OSDriver* os = TansyBase_GetOSDriver();
    real = os->FileWrite;
    os->FileWrite = [](void* f, const void* b, uint32_t n) -> uint32_t {
        // Writes half and returns that shorter count. The file x of 5000 bytes stops at 2500,
        // while index.html with its 300 bytes is written in full, which is why it is expected to
        // exist.
        if (n > 1000) return real(f, b, n / 2);  // the big files only
        return real(f, b, n);
    };
    Start();
    Feed(Carousel(SampleTree()));
    // The driver table is shared, so it is restored before the checks and later tests get the real
    // function.
    os->FileWrite = real;
    EXPECT_EQ(Count("completed "), 0u);
    EXPECT_FALSE(Exists(Dir() + "3/2/d/x"));
    EXPECT_TRUE(Exists(Dir() + "3/2/index.html"));
    auto snap = Snapshot(Dir() + "3/2");
    // Looks for leftovers under a temporary name, since a write that gave up could leave one even
    // when the final name is absent.
    for (const auto& kv : snap) EXPECT_EQ(kv.first.find("part"), std::string::npos) << kv.first;
}

TEST_F(BrazilTest, Lookups)
{
    const uint8_t k[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(MemOfUnderFourByteToInt(k, 0), 0u);
    // Bytes are read with the first as the highest. Four bytes fill the result; a fifth gives
    // 0xFFFFFFFF instead of a truncated key that could match another object.
    EXPECT_EQ(MemOfUnderFourByteToInt(k, 3), 0x010203u);
    EXPECT_EQ(MemOfUnderFourByteToInt(k, 4), 0x01020304u);
    EXPECT_EQ(MemOfUnderFourByteToInt(k, 5), 0xFFFFFFFFu);
    EXPECT_EQ(FindDsmccHierarchy(nullptr, 1), nullptr);
    EXPECT_EQ(FindLastDsmccHierarchy(nullptr), nullptr);
    // An empty list counts as not complete, so a walk that has found no objects yet cannot be
    // reported as finished.
    EXPECT_EQ(IsAllDirFileComplete(nullptr), 0);
    DsmccHierarchy a = {}, b = {};
    a.next = &b;
    a.objectKeyData = 7;
    a.complete = 1;
    // Both entries have key 7 to show that the lookup returns the first match in list order.
    b.objectKeyData = 7;
    b.refused = 0;
    EXPECT_EQ(FindDsmccHierarchy(&a, 7), &a);
    EXPECT_EQ(FindLastDsmccHierarchy(&a), &b);
    EXPECT_EQ(IsAllDirFileComplete(&a), 0);
    b.complete = 1;
    EXPECT_EQ(IsAllDirFileComplete(&a), 1);
    struct NameRow {
        std::string name;
        int safe;
    };
    // One zero at the end is accepted, as names are sent with it, but a zero further in is
    // refused. Only exactly "." and ".." are special, so "..." passes.
    for (const NameRow& r : {NameRow{"a", 1}, NameRow{std::string("a\0", 2), 1}, NameRow{"", 0}, NameRow{".", 0},
                             NameRow{"..", 0}, NameRow{"...", 1}, NameRow{"a/b", 0}, NameRow{"a\\b", 0},
                             NameRow{std::string("a\0b", 3), 0}}) {
        EXPECT_EQ(DSMCC_IsSafeBindingName(r.name.data(), (uint32_t)r.name.size()), r.safe) << r.name;
    }
    // Here slashes may separate parts, but no part may be empty, "." or "..". Unlike a binding
    // name, a class with a zero at its end is refused.
    for (const NameRow& r : {NameRow{"index.html", 1}, NameRow{"a/b/c.ncl", 1}, NameRow{"/a", 0}, NameRow{"a/", 0},
                             NameRow{"a//b", 0}, NameRow{"./a", 0}, NameRow{"a/../b", 0},
                             NameRow{std::string(254, 'a'), 1}, NameRow{std::string(255, 'a'), 0},
                             NameRow{std::string("a\0", 2), 0}}) {
        EXPECT_EQ(DSMCC_IsSafeInitialClass(r.name.data(), (uint32_t)r.name.size()), r.safe) << r.name;
    }
}

// The real AITs: PRESENT on 0x1EC5 and 0x1EC7 ignored, AUTOSTART on 0x1EC6 taken.
TEST_F(BrazilTest, RealAit)
{
    const std::string file = SharedTestdata() + "/ait/test-018.ts";
    if (!Exists(file)) GTEST_SKIP() << "shared test data not present";
    Bytes ts = ReadFile(file);
    Start();
    // 0x1EC6 comes last on purpose: the two before it must leave no version and no file, and that
    // could not be checked once an AIT had been taken.
    for (uint16_t pid : {0x1EC5, 0x1EC7, 0x1EC6}) {
        SCOPED_TRACE(pid);
        std::vector<Bytes> sections = tsgen::dsmcc::liftSections(ts, pid);
        ASSERT_FALSE(sections.empty());
        Bytes s = sections[0];
        AitSection* ait = DecodeAitSection(s.data(), (uint32_t)s.size());
        ASSERT_NE(ait, nullptr);
        ASSERT_NE(ait->sub_table, nullptr);
        EXPECT_EQ(ait->table_id, 0x74);
        if (pid != 0x1EC6) {
            EXPECT_EQ(ait->sub_table->application_control_code, 2);
        } else {
            EXPECT_EQ(ait->sub_table->application_control_code, 1);
            std::set<uint8_t> tags;
            for (DescriptorHead* d = ait->sub_table->first_descriptor; d; d = d->next) {
                tags.insert(d->descriptor_tag);
                if (d->descriptor_tag == 0x02) {
                    // The tag tells which record type the common descriptor head belongs to, so it
                    // is tested before the cast.
                    auto* tp = reinterpret_cast<TransportProtocolDescriptor*>(d);
                    EXPECT_EQ(tp->protocol_id, 1);
                    EXPECT_EQ(tp->component_tag, 0x0A);  // the descriptor's bytes: 02 05 0001 01 7f 0a
                }
                if (d->descriptor_tag == 0x04) {
                    auto* loc = reinterpret_cast<GingaJApplicationLocationDescriptor*>(d);
                    EXPECT_STREQ(loc->initial_class_byte, "bd.BDXlet");
                }
                if (d->descriptor_tag == 0x01) {
                    auto* n = reinterpret_cast<ApplicationNameDescriptor*>(d);
                    ASSERT_NE(n->first, nullptr);
                    EXPECT_NE(n->first->application_name, nullptr);
                }
            }
            EXPECT_TRUE(tags.count(0x01) && tags.count(0x02) && tags.count(0x04));
        }
        EXPECT_EQ(ClearAitSection(ait), 1);
        // Called directly with the raw section, so this test does not depend on the demultiplexer
        // finding the AIT's PID.
        DSMCC_AitCB_BrzilVersionCheck(pid, s.data(), (uint32_t)s.size(), nullptr, manager, 0, 0, 0);
        if (pid != 0x1EC6) {
            EXPECT_EQ(manager->aitVersion, 0xFF);
            EXPECT_FALSE(Exists(Info()));
        }
    }
    EXPECT_EQ(std::string(manager->initialObjectName), "bd.BDXlet");
    EXPECT_EQ(manager->initialObjectNameLength, 9u);
    Bytes info = ReadFile(Info());
    ASSERT_EQ(info.size(), 12u);
    EXPECT_EQ(info[0], 15);
    EXPECT_EQ(info[2], 0);
    EXPECT_EQ(info[3], manager->aitVersion);
}

// Header refusals, unknown tags, and loops bounded by the section and the buffer.
TEST_F(BrazilTest, GeneratedAitHeaders)
{
    using tsgen::biop::AitApp;
    AitApp app;
    app.descriptors = tsgen::concat({tsgen::descriptor(0x55, {1, 2, 3}),
                                     tsgen::biop::locationDescriptor(0x07, "/", "", {'m', '.', 'n', 'c', 'l'})});
    // One unknown tag is placed in the common loop and one ahead of the location descriptor.
    // Skipping the second must not lose what follows: 0x07 has to be the first and only descriptor
    // of the application.
    Bytes good = tsgen::biop::ait(9, 5, tsgen::descriptor(0x66, {9}), {app});
    AitSection* a = DecodeAitSection(good.data(), (uint32_t)good.size());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->first_descriptor, nullptr) << "unknown common tag skipped";
    ASSERT_NE(a->sub_table, nullptr);
    ASSERT_NE(a->sub_table->first_descriptor, nullptr);
    EXPECT_EQ(a->sub_table->first_descriptor->descriptor_tag, 0x07);
    EXPECT_EQ(a->sub_table->first_descriptor->next, nullptr);
    EXPECT_EQ(a->version_number, 5);
    ClearAitSection(a);
    // Each change is made to a fresh copy, so refusals do not build up. ClearAitSection is called
    // whatever the outcome, also with null.
    auto refused = [&](std::function<void(Bytes&)> change) {
        Bytes s = good;
        change(s);
        AitSection* r = DecodeAitSection(s.data(), (uint32_t)s.size());
        ClearAitSection(r);
        return r == nullptr;
    };
    // The four refusals are a different table_id, a cleared section syntax bit, a cleared
    // current_next bit, and a section length of 0x3FE, one above the AIT limit of 1021. The
    // unchanged section after them shows that the helper does not refuse everything.
    EXPECT_TRUE(refused([](Bytes& s) { s[0] = 0x75; }));
    EXPECT_TRUE(refused([](Bytes& s) { s[1] &= 0x7F; }));
    EXPECT_TRUE(refused([](Bytes& s) { s[5] &= 0xFE; }));
    EXPECT_TRUE(refused([](Bytes& s) { s[1] = (uint8_t)((s[1] & 0xF0) | 0x03); s[2] = 0xFE; }));  // 1022
    EXPECT_FALSE(refused([](Bytes&) {}));
    // A descriptor loop claiming more than the section holds, and a buffer cut short.
    Bytes longLoop = good;
    longLoop[10 + 3 + 7] = 0xFF;  // first application's loop length low byte
    a = DecodeAitSection(longLoop.data(), (uint32_t)longLoop.size());
    ClearAitSection(a);
    // Tries each shorter length, 0 included. The copy holds exactly cut bytes, so a read past the
    // end leaves the buffer and a sanitizer can catch it. Either result is accepted.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        Bytes s(good.begin(), good.begin() + cut);
        ClearAitSection(DecodeAitSection(s.data(), (uint32_t)s.size()));
    }
}

// The sections of the real object carousel beside a generated PAT, Brazilian PMT and AIT.
TEST_F(BrazilTest, RealObjectCarousel)
{
    const std::string dir = SharedTestdata() + "/dsmcc/object-carousel/";
    if (!Exists(dir + "test-203.1.ts")) GTEST_SKIP() << "shared test data not present";
    Bytes ts = ReadFile(dir + "test-203.1.ts");
    std::vector<Bytes> sections = tsgen::dsmcc::liftSections(ts, 0x076A);
    ASSERT_FALSE(sections.empty());
    CarouselBrLayout layout;
    layout.carouselPid = 0x076A;
    layout.initialClass = "index.html";
    tsgen::Packetiser p;
    p.section(0, tsgen::pat(0x7FE1, {{0x0000, 0x0010}, {layout.programNumber, layout.pmtPid}}));
    p.section(layout.pmtPid, tsgen::biop::pmtBr(layout));
    p.section(layout.aitPid, tsgen::biop::aitFor(layout, Bytes{'i', 'n', 'd', 'e', 'x', '.', 'h', 't', 'm', 'l'}));
    // Receivers take DII sections of version 0 only: re-stamped with a fresh CRC.
    for (int r = 0; r < 2; ++r)
        for (const Bytes& s : sections) p.section(0x076A, s[0] == 0x3B ? tsgen::dsmcc::restampVersion(s, 0) : s);
    p.padTo(30);
    Start();
    Feed(p.take());
    const std::string root = Dir() + "3/";
    // The DII's version, whatever it is: the one directory below the AIT's.
    auto top = Snapshot(root);
    ASSERT_EQ(Count("completed "), 1u);
    // 10 is the length of "completed ". The tree is then found from the reported path, because the
    // DII version of the real carousel, and so the directory name, is not fixed here.
    const std::string done = Events().back().substr(10);
    const std::string tree = done.substr(0, done.rfind('/'));
    auto written = Snapshot(tree);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written["deja.ttf"].size(), 756072u);
    EXPECT_EQ(written["index.html"], ReadFile(dir + "test-203.1.file.index.html"));
    EXPECT_EQ(written["rj45.gif"], ReadFile(dir + "test-203.1.file.rj45.gif"));
    EXPECT_EQ(done, tree + "/index.html");
    Bytes info = ReadFile(Info());
    ASSERT_EQ(info.size(), 12u);
    EXPECT_EQ(info[2], 2);
    ASSERT_FALSE(ProgressValues().empty());
    EXPECT_EQ(ProgressValues().back(), 100u);
    for (size_t i = 1; i < ProgressValues().size(); ++i) EXPECT_GE(ProgressValues()[i], ProgressValues()[i - 1]);
}

}  // namespace

namespace {

// A completed path of exactly 255 bytes is reported; 256 bytes is not.
TEST_F(BrazilTest, CompletedPathOf255And256Bytes)
{
    for (size_t total : {255u, 256u}) {
        SCOPED_TRACE(total);
        DSMCC_StopVersionCheck(manager);
        Wipe();
        (void)system(("rm -rf '" + base + "'/*").c_str());
        Events().clear();
        const std::string dir = Dir() + "3/2/";
        CarouselBrLayout layout;
        // "d/" takes the 2. If dir had 40 characters, 213 letters would bring the path to 255. No
        // such file is in the tree, so the report depends on the length of the path and not on the
        // file being there.
        layout.initialClass = "d/" + std::string(total - dir.size() - 2, 'n');
        Start();
        Feed(Carousel(SampleTree(), layout));
        EXPECT_EQ(Count("completed "), total == 255 ? 1u : 0u);
        if (total == 255) {
            EXPECT_EQ(Events().back().size(), strlen("completed ") + 255);
        }
        EXPECT_EQ(Snapshot(Dir() + "3/2"), TreeOf(SampleTree())) << "the tree is written either way";
    }
}

// Old directories: queued at completion while fewer than 255, removed at stop when empty.
TEST_F(BrazilTest, OldDirectoriesOfEarlierVersions)
{
    // An empty queue, the last free slot, and a full queue.
    for (uint32_t queued : {0u, 254u, 255u}) {
        SCOPED_TRACE(queued);
        DSMCC_StopVersionCheck(manager);
        Wipe();
        (void)system(("rm -rf '" + base + "'/*").c_str());
        Events().clear();
        // Says that AIT 2 with DII 1 was completed earlier on this channel, which is the directory
        // 15/2/1 created below.
        Bytes old = Record(15, 2, 2, 0xFF, 1, 0xFFFFFFFF);
        std::ofstream(Info(), std::ios::binary).write((const char*)old.data(), (std::streamsize)old.size());
        ASSERT_EQ(system(("mkdir -p '" + base + "/15/2/1'").c_str()), 0);
        Start();
        // Set after Start and before the carousel arrives, so that the completion finds the queue
        // filled to this level.
        manager->oldDirectoryWillBeRemovedCount = queued;
        Feed(Carousel(SampleTree()));
        ASSERT_EQ(Count("completed "), 1u);
        EXPECT_EQ(ReadFile(Info()), Record(15, 3, 2, 0xFF, 2, 0xFFFFFFFF));
        if (queued < 255) {
            EXPECT_EQ(manager->oldDirectoryWillBeRemovedCount, queued + 1);
            EXPECT_EQ(std::string(manager->oldDirectories[queued]), base + "/15/2/1");
        } else {
            EXPECT_EQ(manager->oldDirectoryWillBeRemovedCount, 255u) << "the 256th is not queued";
        }
        DSMCC_StopVersionCheck(manager);
        // Only a queued directory is removed, so with the queue full the old one stays on disk.
        // The count returns to 0 either way.
        EXPECT_EQ(Exists(base + "/15/2/1"), queued == 255);
        EXPECT_EQ(manager->oldDirectoryWillBeRemovedCount, 0u);
    }
}

// A carousel that binds "Temp" itself shares the temporary folder: none of its objects is lost.
TEST_F(BrazilTest, CarouselBindingTempKeepsItsObjects)
{
    Tree t = SampleTree();
    t.objects[1].name = "Temp";
    t.objects[1].path = "Temp";
    // Named like the key of index.html, which waits while its gateway binding is unknown.
    t.objects[2].name = std::to_string(t.objects[3].key);
    // path is changed along with name, because TreeOf builds the expected tree from path.
    t.objects[2].path = "Temp/" + t.objects[2].name;
    CarouselBrLayout layout;
    layout.filesFirst = true;
    layout.oneObjectPerModule = true;
    layout.cycles = 4;
    Start();
    Feed(Carousel(t, layout));
    EXPECT_EQ(Count("completed "), 1u);
    EXPECT_EQ(Snapshot(Dir() + "3/2"), TreeOf(t));
}

// A new AIT version during a download opens no second filter and restarts under its directory.
TEST_F(BrazilTest, NewAitVersionDuringADownload)
{
    CarouselBrLayout first;
    first.cycles = 1;
    first.oneObjectPerModule = true;
    Bytes a = Carousel(SampleTree(), first);
    CarouselBrLayout second;
    second.aitVersion = 4;
    Start();
    Feed(Bytes(a.begin(), a.begin() + (a.size() / 188 / 2) * 188));
    ASSERT_EQ(manager->carouselInitialised, 1);
    // Counted while the first download has its filter open and compared right after the new AIT,
    // before its DII arrives, so a second filter opened by the AIT itself would show.
    const uint16_t filters = Mpeg2System_GetFilterCount(System());
    Bytes b = Carousel(SampleTree(), second);
    // PAT, PMT and the new AIT, then the first DII of the second stream.
    Feed(Bytes(b.begin(), b.begin() + 188 * 3));
    EXPECT_EQ(Mpeg2System_GetFilterCount(System()), filters);
    Feed(Bytes(b.begin() + 188 * 3, b.end()));
    EXPECT_EQ(Count("version 4 4294967295"), 1u);
    EXPECT_EQ(Count("version 4 2"), 1u);
    EXPECT_EQ(Count("completed " + Dir() + "4/2/index.html"), 1u);
    EXPECT_EQ(Snapshot(Dir() + "4/2"), TreeOf(SampleTree()));
    // Only version 4 is on record: the interrupted version 3 leaves nothing behind in the done or
    // in-progress fields.
    EXPECT_EQ(ReadFile(Info()), Record(15, 4, 2, 0xFF, 2, 0xFFFFFFFF));
}

}  // namespace

namespace {

// Channel 27, AIT version 3, DII version 2: file x bound in directory d lies at 27/3/2/d/x.
TEST_F(BrazilTest, PathOfAFileInADirectoryOnChannel27)
{
    // Set before Start because the channel becomes the first directory level and the first byte of
    // the record. The other tests run on 15, so a fixed channel number in a path would show here.
    ASSERT_EQ(TansyBase_SetFrequency(551143, 6000, 0), 1);
    ASSERT_EQ(Channel(), 27u);
    Tree t = SampleTree();
    Start();
    Feed(Carousel(t));
    EXPECT_EQ(ReadFile(base + "/27/3/2/d/x"), t.objects[2].content);
    EXPECT_EQ(Count("completed " + base + "/27/3/2/index.html"), 1u);
    EXPECT_EQ(ReadFile(Info()), Record(27, 3, 2, 0xFF, 2, 0xFFFFFFFF));
}

}  // namespace
