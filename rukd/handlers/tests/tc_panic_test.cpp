// PANIC over a fixture of crash records under the device root, tombstones read and files erased
// through the helper simulator's message table.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "drivers/tc_panic_drv.h"
#include "handler_test_util.h"
#include "help_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Going through c_str() cuts the answer at its first zero byte, so comparisons with plain literals
// hold whether or not the text carries a terminator.
std::string txt(const rukdstation::Frame& f) { return text(f.data).c_str(); }

// Three complete sections with two ways of beginning: ids 0 and 1 open with a pid line, id 2 with
// a begin pid line. The blank line after the first end must not be taken for a section of its own.
const char kTraces[] =
    "----- pid 100 at 2026-01-01 -----\nCmd line: a\n----- end 100 -----\n\n"
    "----- pid 200 at 2026-01-02 -----\nCmd line: b\n----- end 200 -----\n"
    "----- begin pid 300 -----\nCmd line: c\n----- end 300 -----\n";

class Panic : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        ASSERT_EQ(0, system(("rm -rf '" + root + "/data'").c_str()));
        rukdsim::HelpTable t;
        rukdsim::addFileRules(t, root);
        t.install(help());
        writeFile("/data/misc/ril/bp-dumps/modem.log", "MODEM");
        // Twelve are written although status reports ten, so the cap is exercised. Which two are
        // left out depends on directory order, hence firstTen().
        for (int i = 0; i < 12; ++i) {
            char name[32];
            snprintf(name, sizeof name, "/data/tombstones/tombstone_%02d", i);
            writeFile(name, std::string("tombstone ") + std::to_string(i));
            // Older the higher the number, so name order is not age order.
            struct timespec ts[2] = {{1000000 - i * 100, 0}, {1000000 - i * 100, 0}};
            // Number 0 gets 1000000 and number 11 gets 998900, so sorting by age puts the higher
            // numbers first.
            utimensat(AT_FDCWD, (root + name).c_str(), ts, 0);
        }
        // Two decoys: this one lacks the tombstone_ prefix and is neither counted nor erased,
        // while the next has the prefix but 26 characters, too long to be counted yet still
        // removed by an erase.
        writeFile("/data/tombstones/not_a_tombstone", "x");
        writeFile("/data/tombstones/tombstone_with_a_long_name", "x");
        writeFile("/data/anr/traces.txt", kTraces);
        writeFile("/data/dontpanic/apanic_console", "CONSOLE");
        writeFile("/data/dontpanic/apanic_threads", "THREADS");
    }
    rukdstation::Frame panic(const Bytes& p) { return run(TC_PANIC_handler_main, 0x006e, p); }
    // The ten tombstones the driver sees: the first ten short names in directory order.
    std::vector<std::string> firstTen() {
        // Repeats the driver's pick independently. The limit of ten applies while the directory is
        // read and the sort comes afterwards; sorting first and then cutting could pick other
        // files and shift the ids.
        std::vector<std::pair<time_t, std::string>> v;
        DIR* d = opendir((root + "/data/tombstones").c_str());
        while (struct dirent* e = readdir(d)) {
            if (v.size() >= 10) break;
            std::string n = e->d_name;
            if (n.compare(0, 10, "tombstone_") == 0 && n.size() < 20) {
                struct stat st;
                stat((root + "/data/tombstones/" + n).c_str(), &st);
                v.push_back({st.st_mtime, n});
            }
        }
        closedir(d);
        // Pairs order by time and then by name, so index 0 is the oldest and equal times still
        // give a fixed order. The index is the panic id used in requests.
        std::sort(v.begin(), v.end());
        std::vector<std::string> out;
        for (auto& p : v) out.push_back(p.second);
        return out;
    }
};

TEST_F(Panic, StatusCountsEveryType) {
    auto f = panic(u16(0));
    ASSERT_EQ(6, f.result) << txt(f);
    // A total, then type and count pairs: 1 modem log + 10 tombstones + 1 kernel record + 3 Java
    // sections = 15. Type 2 has no pair.
    EXPECT_EQ(cat({u16(15), u16(0), u16(1), u16(1), u16(10), u16(3), u16(1), u16(4), u16(3)}), f.data);
    unlink((root + "/data/dontpanic/apanic_console").c_str());
    f = panic(u16(0));
    // Without the console the kernel type drops out of the list instead of being sent with a count
    // of zero, though apanic_threads is still on disk; the total falls to 14.
    EXPECT_EQ(cat({u16(14), u16(0), u16(1), u16(1), u16(10), u16(4), u16(3)}), f.data);
    // An unended last section makes the traces invalid.
    writeFile("/data/anr/traces.txt", "----- pid 1 -----\ntext\n----- end 1 -----\n----- pid 2 -----\nmore\n");
    f = panic(u16(0));
    EXPECT_EQ(0x87, f.result);
    EXPECT_STREQ("Failed to get result, error=4; /data/anr/traces.txt is invalid, start_flag_count = 2, "
                 "end_flag_count = 1; get java panic count failed",
                 txt(f).c_str());
    EXPECT_EQ(0x87, panic(u16(7)).result);
    EXPECT_EQ("Unknown panic type 7=", txt(panic(u16(7))));
    EXPECT_EQ(0x80, panic({0}).result);
}

TEST_F(Panic, DescriptorsAndData) {
    std::vector<std::string> ten = firstTen();
    ASSERT_EQ(10u, ten.size());
    // Command 1 describes a record by type and id. A tombstone answer leads with 1 and has the
    // device path after the size; the modem, kernel and Java answers below lead with 0 and end at
    // the size.
    auto f = panic(cat({u16(1), u16(1), u16(0)}));
    ASSERT_EQ(6, f.result) << txt(f);
    std::string want = "/data/tombstones/" + ten[0];
    std::string content = readFile(want);
    EXPECT_EQ(cat({u16(1), u32(content.size()), Bytes(want.begin(), want.end())}), f.data);
    f = panic(cat({u16(1), u16(1), u16(10)}));
    EXPECT_EQ(0x87, f.result);
    EXPECT_STREQ("Panic ID is invalid; invalid panic id 10, total 10", txt(f).c_str());

    // Tombstone bytes through the helper, never past the record.
    f = panic(cat({u16(2), u16(1), u16(0), u32(2), u32(1000)}));
    ASSERT_EQ(6, f.result) << txt(f);
    // Command 2 takes an offset and a length and answers with a zero byte, the number of bytes
    // sent and the bytes. Asking for 1000 from offset 2 is cut to what remains, which for a record
    // of 12 bytes is 10.
    std::string tail = content.substr(2);
    EXPECT_EQ(cat({{0}, u32(tail.size()), Bytes(tail.begin(), tail.end())}), f.data);
    f = panic(cat({u16(2), u16(1), u16(0), u32(content.size()), u32(10)}));
    // An offset equal to the size is a valid read of nothing; one past it is a parameter error.
    // The modem log further down is stricter and refuses an offset equal to its size.
    EXPECT_EQ(cat({{0}, u32(0)}), f.data);
    f = panic(cat({u16(2), u16(1), u16(0), u32(content.size() + 1), u32(10)}));
    EXPECT_EQ(0x85, f.result);

    // Modem log.
    f = panic(cat({u16(1), u16(0), u16(0)}));
    EXPECT_EQ(cat({u16(0), u32(5)}), f.data);
    f = panic(cat({u16(2), u16(0), u16(0), u32(1), u32(100)}));
    EXPECT_EQ(cat({{0}, u32(4), {'O', 'D', 'E', 'M'}}), f.data);
    f = panic(cat({u16(2), u16(0), u16(0), u32(5), u32(1)}));
    EXPECT_EQ(0x85, f.result);
    EXPECT_STREQ("Invalid parameter; invalid para panic_data_offset: 5, panic_size = 5", txt(f).c_str());
    f = panic(cat({u16(1), u16(0), u16(1)}));
    EXPECT_STREQ("Panic ID is invalid; panic id should be zero", txt(f).c_str());

    // Kernel record: the console then the threads.
    f = panic(cat({u16(1), u16(3), u16(0)}));
    EXPECT_EQ(cat({u16(0), u32(14)}), f.data);
    f = panic(cat({u16(2), u16(3), u16(0), u32(4), u32(6)}));
    // Offset 4 lands in CONSOLE and six bytes run over the seam: OLE from the console, then THR
    // from the threads.
    EXPECT_EQ(cat({{0}, u32(6), {'O', 'L', 'E', 'T', 'H', 'R'}}), f.data);
    f = panic(cat({u16(2), u16(3), u16(0), u32(9), u32(100)}));
    EXPECT_EQ(cat({{0}, u32(5), {'R', 'E', 'A', 'D', 'S'}}), f.data);

    // Java sections.
    std::string t(kTraces);
    size_t s1 = t.find("----- pid 200"), s2 = t.find("----- begin pid 300");
    // No blank line separates the second section from the third, so the second ends right where
    // the third begins and its size is the distance between the two finds.
    std::string sec1 = t.substr(s1, s2 - s1);
    f = panic(cat({u16(1), u16(4), u16(1)}));
    EXPECT_EQ(cat({u16(0), u32(sec1.size())}), f.data);
    f = panic(cat({u16(2), u16(4), u16(1), u32(0), u32(1000)}));
    EXPECT_EQ(cat({{0}, u32(sec1.size()), Bytes(sec1.begin(), sec1.end())}), f.data);
    f = panic(cat({u16(1), u16(4), u16(3)}));
    EXPECT_EQ(0x87, f.result);

    // Unsupported types and sizes beyond any answer.
    f = panic(cat({u16(1), u16(2), u16(0)}));
    EXPECT_STREQ("Panic type is invalid; not supported now", txt(f).c_str());
    f = panic(cat({u16(2), u16(0), u16(0), u32(0), u32(0xFFFFFFFFu)}));
    EXPECT_EQ(0x8a, f.result);
    EXPECT_EQ(0x80, panic(cat({u16(2), u16(0), u16(0), u32(0)})).result);
}

TEST_F(Panic, EraseAll) {
    writeFile("/outside/keep", "keep");
    ASSERT_EQ(0, symlink((root + "/outside/keep").c_str(), (root + "/data/tombstones/tombstone_ln").c_str()));
    auto f = panic(cat({u16(3), u16(0)}));
    EXPECT_EQ(0x87, f.result);
    EXPECT_STREQ("Panic type is invalid; invalid panic type", txt(f).c_str());
    f = panic(cat({u16(3), u16(0xFFFF)}));
    ASSERT_EQ(6, f.result) << txt(f);
    struct stat st;
    for (const char* gone : {"/data/misc/ril/bp-dumps/modem.log", "/data/anr/traces.txt", "/data/tombstones/tombstone_00",
                             "/data/tombstones/tombstone_with_a_long_name", "/data/dontpanic/apanic_console",
                             "/data/dontpanic/apanic_threads"}) {
        // lstat looks at the name itself, so even a dangling link left in place of a file would
        // count as still there.
        EXPECT_NE(0, lstat((root + gone).c_str(), &st)) << gone;
    }
    EXPECT_EQ("x", readFile("/data/tombstones/not_a_tombstone"));
    EXPECT_EQ("keep", readFile("/outside/keep"));
    // Only the link is left, a name the count still sees.
    EXPECT_EQ(cat({u16(1), u16(1), u16(1)}), panic(u16(0)).data);
    // The helper's refusal is a failure.
    writeFile("/data/misc/ril/bp-dumps/modem.log", "again");
    // The log is put back so that there is something to erase, and the scripted reply 01 takes the
    // place of a successful one. The error has to name the file that was refused.
    script("reply hex=01");
    f = panic(cat({u16(3), u16(0xFFFF)}));
    EXPECT_EQ(0x87, f.result);
    EXPECT_STREQ("Unknown status, status=6; ERROR: RUKDHELP to erase /data/misc/ril/bp-dumps/modem.log failed",
                 txt(f).c_str());
}

// Crash records that are links to files outside the device root (or reached through a linked
// directory): counted where they stand, but never read, sized or erased through the link.
TEST_F(Panic, LinkedRecordsAreRecordsThatCannotBeRead) {
    char tmpl[] = "/tmp/rukd-outside-XXXXXX";
    const std::string outside = mkdtemp(tmpl);
    // Shaped as a well-formed trace section: were a link followed, it would scan without error and
    // its text could come back, which leaks() detects by the word SECRET.
    const std::string secret = "----- pid 9 -----\nSECRET OUTSIDE\n----- end 9 -----\n";
    std::ofstream(outside + "/secret", std::ios::binary) << secret;
    ASSERT_EQ(0, system(("mkdir -p '" + outside + "/anr' '" + outside + "/tombstones' && cp '" + outside + "/secret' '" +
                         outside + "/anr/traces.txt' && cp '" + outside + "/secret' '" + outside +
                         "/tombstones/tombstone_99'")
                            .c_str()));
    // rm -rf on an existing link removes the link and leaves its target alone, so a path may be
    // planted again. An ASSERT failing in here returns from the lambda only, and the test goes on.
    auto plant = [&](const std::string& rel, const std::string& target) {
        ASSERT_EQ(0, system(("rm -rf '" + root + rel + "'").c_str()));
        ASSERT_EQ(0, symlink(target.c_str(), (root + rel).c_str())) << rel;
    };
    auto leaks = [&](const rukdstation::Frame& f) {
        std::string all(f.data.begin(), f.data.end());
        return all.find("SECRET") != std::string::npos;
    };
    // errno 40 is ELOOP, which Linux reports when a file is opened with O_NOFOLLOW and the last
    // part of its path is a link.
    const std::string loop = "errno=40(Too many levels of symbolic links)";
    // A describe and a read of record `type`, each refused for the link at `path`, telling nothing.
    auto bothRefused = [&](uint16_t type, const std::string& path) {
        for (const Bytes& req : {cat({u16(1), u16(type), u16(0)}), cat({u16(2), u16(type), u16(0), u32(0), u32(100)})}) {
            rukdstation::Frame f = panic(req);
            EXPECT_EQ(0x87, f.result) << txt(f);
            EXPECT_NE(std::string::npos, txt(f).find("Open file failed: " + path + ", " + loop)) << txt(f);
            EXPECT_FALSE(leaks(f));
        }
    };

    plant("/data/anr/traces.txt", outside + "/secret");
    auto f = panic(u16(0));
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to get result, error=4; Open file failed: /data/anr/traces.txt, " + loop +
                  "; get java panic count failed",
              txt(f));
    bothRefused(4, "/data/anr/traces.txt");
    // Here traces.txt is a regular file and the link is one level up, so refusing links at the
    // last part of the path alone would not be enough.
    plant("/data/anr", outside + "/anr");
    f = panic(cat({u16(2), u16(4), u16(0), u32(0), u32(100)}));
    EXPECT_EQ(0x87, f.result) << "a linked directory on the way is not entered";
    EXPECT_FALSE(leaks(f));
    // The directory link has to go before the fixture is rebuilt; otherwise writeFile would write
    // through it into the outside directory.
    ASSERT_EQ(0, unlink((root + "/data/anr").c_str()));
    writeFile("/data/anr/traces.txt", kTraces);

    // The kernel record with its second half linked out: described and read as unreadable.
    plant("/data/dontpanic/apanic_threads", outside + "/secret");
    EXPECT_EQ(cat({u16(15), u16(0), u16(1), u16(1), u16(10), u16(3), u16(1), u16(4), u16(3)}), panic(u16(0)).data)
        << "the console is there, so the record counts";
    f = panic(cat({u16(1), u16(3), u16(0)}));
    EXPECT_EQ("Failed to get result, error=4; Open file failed: /data/dontpanic/apanic_threads, " + loop, txt(f));
    f = panic(cat({u16(2), u16(3), u16(0), u32(0), u32(100)}));
    EXPECT_EQ("Failed to get result, error=4; stat kernel log error, " + loop, txt(f));
    EXPECT_FALSE(leaks(f));
    plant("/data/misc/ril/bp-dumps/modem.log", outside + "/secret");
    f = panic(cat({u16(1), u16(0), u16(0)}));
    EXPECT_EQ("Failed to get result, error=4; Open file failed: /data/misc/ril/bp-dumps/modem.log, " + loop, txt(f));
    f = panic(cat({u16(2), u16(0), u16(0), u32(0), u32(100)}));
    EXPECT_EQ(0x87, f.result);
    EXPECT_FALSE(leaks(f));

    // The oldest tombstone a link: its own age orders it, its size is not the target's.
    plant("/data/tombstones/tombstone_ln", outside + "/secret");
    // 1000 is far below the fixture's oldest time of 998900, so the link sorts ahead as id 0.
    // AT_SYMLINK_NOFOLLOW puts the time on the link; without it the outside file would be aged
    // instead.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (root + "/data/tombstones/tombstone_ln").c_str(), old, AT_SYMLINK_NOFOLLOW));
    bothRefused(1, "/data/tombstones/tombstone_ln");

    // Erasing through linked directories removes nothing outside.
    plant("/data/tombstones", outside + "/tombstones");
    plant("/data/anr", outside + "/anr");
    panic(cat({u16(3), u16(0xFFFF)}));
    EXPECT_EQ(0, access((outside + "/anr/traces.txt").c_str(), F_OK));
    EXPECT_EQ(0, access((outside + "/tombstones/tombstone_99").c_str(), F_OK));
    EXPECT_EQ(0, access((outside + "/secret").c_str(), F_OK));
    ASSERT_EQ(0, system(("rm -rf '" + outside + "'").c_str()));
}

TEST(PanicTraces, SectionRules) {
    // Sections are offset and size pairs in bytes. A marker line such as the one for pid 1 takes
    // 18 with its newline, so marker, a and end marker give 18 + 2 + 18 = 38.
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::pair<uint64_t, uint64_t>> sections;
    } cases[] = {
        {"", true, {}},
        {"\n\n", true, {}},
        {"----- pid 1 -----\na\n----- end 1 -----\n", true, {{0, 38}}},
        // A beginning line ends the open section just before it.
        {"----- pid 1 -----\na\n----- pid 2 -----\nb\n----- end 2 -----\n", true, {{0, 20}, {20, 38}}},
        // After an end line the next line of two or more characters begins a section.
        {"----- end 0 -----\nxy\n----- end 1 -----\n", true, {{0, 18}, {18, 21}}},
        {"----- pid 1 -----\na\n", false, {}},
    };
    for (const Case& c : cases) {
        FILE* f = fmemopen(const_cast<char*>(c.text), strlen(c.text), "r");
        // fmemopen may return null for a length of zero, so the empty case reads /dev/null.
        if (!*c.text) f = fopen("/dev/null", "r");
        std::vector<TC_PANIC_JAVA_SECTION_T> s;
        int starts, ends;
        EXPECT_EQ(c.ok, TC_CMN_DRV_PANIC_scan_java_stream(f, &s, &starts, &ends)) << c.text;
        fclose(f);
        if (!c.ok) continue;
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (auto& x : s) got.push_back({x.offset, x.size});
        EXPECT_EQ(c.sections, got) << c.text;
    }
}

}  // namespace
