// The sdvideo tool end to end: a generated stream (and a real capture when present) recorded
// to a temporary card, played back byte for byte, and read by ffprobe as the input is.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An unset variable gives an empty string, since appending a null pointer to a std::string is
// undefined.
const char* Env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

// Unlike a plain exit code check, a command ended by a signal reports -1, so it matches neither
// the 0 nor the 1 the tests expect. If the pipe cannot be opened, status keeps the value the
// caller gave it.
std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A missing file reads as empty, the same as a file with no bytes; the real capture test uses this
// to decide whether to skip.
Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool HaveFfprobe() { return system("ffprobe -version > /dev/null 2>&1") == 0; }

namespace fs = std::filesystem;

// Every entry below dir, links as links (never followed): the tree byte for byte.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // Keys are paths relative to dir, and each value starts with its kind, so a directory replaced
    // by an empty file or a link shows up as a difference. A directory that does not exist gives
    // an empty map, which is why callers check that their baseline is not empty.
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = fs::relative(it->path(), dir, ec).string();
        fs::file_status st = it->symlink_status(ec);
        if (fs::is_symlink(st)) {
            out[rel] = "link " + fs::read_symlink(it->path(), ec).string();
        } else if (fs::is_directory(st)) {
            out[rel] = "dir";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::string content = "file ";
            // The last read of a file usually comes up short and sets the fail bit, yet its bytes
            // still count, hence the gcount test in the loop. A file of 70000 bytes gives 65536
            // and then 4464.
            char buf[65536];
            while (in.read(buf, sizeof buf) || in.gcount() > 0) content.append(buf, static_cast<size_t>(in.gcount()));
            out[rel] = content;
        }
    }
    return out;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run and the expected refusals stay stable.
Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(g());
    return b;
}

// A failing ffprobe gives an empty string here, so two failed probes would compare equal; a caller
// has to check that one side is not empty.
std::string Probe(const std::string& file, const char* entries) {
    return Shell("ffprobe -v error -show_entries " + std::string(entries) + " -of csv=p=0 '" + file + "' 2>/dev/null");
}

class SdvideoTool : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sdvideotoolXXXXXX";
        dir_ = mkdtemp(tmpl);
        // Run merges standard error into the output and some tests compare that output whole, so a
        // log level inherited from the environment must not add lines.
        unsetenv("TANSY_LOG_LEVEL");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The shell changes into the test's directory first, so file arguments and the card directory
    // CARD/ are relative to it, and SDVIDEO has to name the tool in a way that works from there.
    // Standard error is merged in because the tests look for the refusal messages too.
    std::string Run(const std::string& args, int* status) {
        return Shell("cd '" + dir_ + "' && TANSY_SDCARD_DIR=CARD/ " + Env("SDVIDEO") + " " + args + " 2>&1", status);
    }
    // Records `in`, plays it back and checks the packets and what ffprobe finds.
    void RoundTrip(const Bytes& in, uint32_t perWrite, const std::string& nameArgs) {
        // Needs a card without recordings, since the stream is looked for as program 1, MO 1. A
        // failed ASSERT leaves only this helper; the calling test goes on.
        Write(dir_ + "/IN.ts", in);
        int status = -1;
        std::string out = Run("record IN.ts --packets " + std::to_string(perWrite) + nameArgs, &status);
        ASSERT_EQ(0, status) << out;
        // Only full writes are recorded. With 1000 packets and 31 per write, whole is 32, covering
        // 992 packets, and left is 8.
        size_t packets = in.size() / 188, whole = packets / perWrite;
        size_t left = packets - whole * perWrite;
        EXPECT_NE(std::string::npos, out.find("write: " + std::to_string(whole) + " sequences, 0")) << out;
        if (left) {
            EXPECT_NE(std::string::npos, out.find("left out: " + std::to_string(left) + " packets")) << out;
        }

        std::string tod = dir_ + "/CARD/SD_VIDEO/PRG001/MOV001.TOD";
        Bytes t = Read(tod);
        // Each write takes one packet more on the card than it was given, and each packet takes
        // 192 bytes instead of 188. A write of 31 packets therefore fills 32 x 192 = 6144 bytes,
        // and one of 15 fills 3072.
        ASSERT_EQ(whole * (perWrite + 1) * 192, t.size());
        Bytes recorded(in.begin(), in.begin() + static_cast<long>(whole * perWrite * 188));
        // ffprobe compares against the input cut to the recorded packets; the full input would
        // show extra data from the tail that was left out.
        Write(dir_ + "/REC.ts", recorded);

        out = Run("play 1 1 OUT.ts --count 5", &status);
        ASSERT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("then 100")) << out;
        EXPECT_TRUE(Read(dir_ + "/OUT.ts") == recorded) << "playback gives the recorded packets byte for byte";

        if (!HaveFfprobe()) {
            GTEST_LOG_(INFO) << "ffprobe not installed: the stream-level comparison is skipped";
            return;
        }
        std::string inStreams = Probe(dir_ + "/REC.ts", "stream=index,codec_type,codec_name,id");
        // Without this, a probe that fails on both files would pass the comparison below.
        EXPECT_FALSE(inStreams.empty());
        EXPECT_EQ(inStreams, Probe(tod, "stream=index,codec_type,codec_name,id"));
        // Timestamps and sizes must agree packet by packet. Byte positions are not asked for, as
        // they differ between 188-byte and 192-byte packets.
        std::string inPackets = Probe(dir_ + "/REC.ts", "packet=stream_index,pts,dts,size");
        EXPECT_EQ(inPackets, Probe(tod, "packet=stream_index,pts,dts,size"));
    }
    std::string dir_;
};

TEST_F(SdvideoTool, GeneratedStreamRoundTripAndListing) {
    int status = -1;
    std::string gen = Shell(std::string(Env("TSGEN")) + " -o '" + dir_ + "/gen.ts' --cycles 300 --no-pad", &status);
    ASSERT_EQ(0, status) << gen;
    Bytes in = Read(dir_ + "/gen.ts");
    // Ensures more than ten full writes of 31 packets, which is over 58280 bytes.
    ASSERT_GT(in.size(), 188u * 31 * 10);
    RoundTrip(in, 31, " --name News --ext 4660:7:0a0b0c");

    std::string list = Run("list", &status);
    EXPECT_EQ(0, status);
    // The match stops after "20", so the rest of the MO's row is not compared.
    EXPECT_NE(std::string::npos, list.find("program 1 \"News\"\n  MO 1 20")) << list;

    std::string frames = Run("iframes 1 1", &status);
    EXPECT_EQ(0, status) << frames;
    EXPECT_NE(std::string::npos, frames.find("0 I-frames")) << "recordings from a file carry no index entries";

    // The third field is 208 characters long here; the tool must exit with a failure and report 13
    // against the first ext entry.
    std::string bad = Run("record IN.ts --packets 31 --ext 1:1:" + std::string(208, 'a'), &status);
    EXPECT_NE(0, status);
    EXPECT_NE(std::string::npos, bad.find("ext 1: 13")) << bad;

    // The order matters: the first erase removes the only recording, so the same erase then fails
    // with 11, while erase-all still succeeds with nothing left to erase. The comparisons with
    // whole strings also require that nothing else is printed.
    EXPECT_EQ(std::string("start: 0\nstop: 0\n"), Run("erase 1 1", &status));
    EXPECT_NE(std::string::npos, Run("erase 1 1", &status).find("start: 11"));
    EXPECT_NE(0, status);
    EXPECT_EQ(std::string("start: 0\nstop: 0\n"), Run("erase-all", &status));
    EXPECT_EQ(std::string("no recordings\n"), Run("list", &status));
}

TEST_F(SdvideoTool, RealCaptureRoundTrip) {
    std::string capture = std::string(TANSY_SHARED_TESTDATA) + "/ts/brazil-isdbtb-204/test-171.2.ts";
    Bytes in = Read(capture);
    if (in.empty()) GTEST_SKIP() << "no " << capture;
    // A write of 15 packets covers a second block size beside the 31 of the generated stream.
    RoundTrip(in, 15, "");
}

// Input that is not a stream of 188-byte packets is refused before the card is touched.
TEST_F(SdvideoTool, RefusesWhatIsNotATransportStream) {
    int status = -1;
    std::string gen = Shell(std::string(Env("TSGEN")) + " -o '" + dir_ + "/gen.ts' --cycles 100 --no-pad", &status);
    ASSERT_EQ(0, status) << gen;
    Bytes ts = Read(dir_ + "/gen.ts");
    // The comma makes Run finish before status is read, so the value compared is this run's exit
    // code.
    ASSERT_EQ(0, status = (Run("record gen.ts --packets 31", &status), status));
    // The card already holds a good recording, so a refused run has something it could damage.
    // Every case below is compared with this one snapshot.
    const auto card = Snapshot(dir_ + "/CARD");
    ASSERT_FALSE(card.empty());

    Bytes wide;  // the same packets with a 16-byte trailer each, as a 204-byte capture holds them
    // Each unit becomes 188 + 16 = 204 bytes, so the byte at 188, where packet 1 should start, is
    // the first 0xFF of the trailer.
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        wide.insert(wide.end(), ts.begin() + static_cast<long>(at), ts.begin() + static_cast<long>(at + 188));
        wide.insert(wide.end(), 16, 0xFF);
    }
    // The 40 packets make one write of 31 with 9 left over. The broken sync byte is in packet 33,
    // at 33 x 188 = 6204, among the leftovers, so the check has to cover the whole input and not
    // just what would be recorded.
    Bytes late(ts.begin(), ts.begin() + 188 * 40);
    late[188 * 33] = 0x00;
    fs::create_directory(dir_ + "/folder.ts");
    // The length is exactly 62 packets, two full writes, so only the missing sync byte can cause
    // the refusal.
    Write(dir_ + "/random.ts", RandomBytes(188 * 62, 5));
    Write(dir_ + "/wide.ts", wide);
    Write(dir_ + "/late.ts", late);
    Write(dir_ + "/empty.ts", {});
    Write(dir_ + "/short.ts", Bytes(ts.begin(), ts.begin() + 188 * 30));
    const struct {
        const char* input;
        const char* says;
    } cases[] = {
        {"folder.ts", "cannot read folder.ts: not a regular file"},
        {"missing.ts", "cannot read missing.ts: No such file or directory"},
        {"random.ts", "no sync byte (0x47) at packet 0"},
        {"wide.ts", "no sync byte (0x47) at packet 1, byte 188"},
        {"late.ts", "no sync byte (0x47) at packet 33, byte 6204"},
        {"empty.ts", "0 whole packets, fewer than one write of 31"},
        {"short.ts", "30 whole packets, fewer than one write of 31"},
    };
    for (const auto& c : cases) {
        std::string out = Run(std::string("record ") + c.input + " --packets 31 --name X", &status);
        EXPECT_EQ(1, status) << c.input << ": " << out;
        EXPECT_NE(std::string::npos, out.find(c.says)) << c.input << ": " << out;
        // The tool prints "start:" when it begins a recording, so its absence shows that the input
        // was checked first.
        EXPECT_EQ(std::string::npos, out.find("start:")) << c.input << ": no recording is started";
        EXPECT_TRUE(card == Snapshot(dir_ + "/CARD")) << c.input << ": the card is left as it was";
    }
}

// A card damaged or with links planted in it, then each operation on a copy: the operation works
// or refuses; a refusal leaves the card byte for byte as it was, no recording's files ever change,
// nothing outside the card changes, and listing changes nothing.
TEST_F(SdvideoTool, DamagedCardsWorkOrRefuseAndKeepEveryRecording) {
    int status = -1;
    std::string gen = Shell(std::string(Env("TSGEN")) + " -o '" + dir_ + "/A.ts' --cycles 120 --no-pad", &status);
    ASSERT_EQ(0, status) << gen;
    gen = Shell(std::string(Env("TSGEN")) + " -o '" + dir_ + "/B.ts' --cycles 80 --no-pad", &status);
    ASSERT_EQ(0, status) << gen;
    // The card ends up with program 1 holding two MOs and program 2 holding one. The next program
    // is therefore 3 and the next MO in program 1 is 3, which the expected numbers and the planted
    // PRG003 and MOV003 links rely on.
    for (const char* args : {"record A.ts --name First", "record A.ts --name Second", "record A.ts --program 1"}) {
        std::string out = Run(args, &status);
        ASSERT_EQ(0, status) << args << ": " << out;
    }
    // The finished card is kept aside and copied for every run, so recording happens only once.
    fs::rename(dir_ + "/CARD", dir_ + "/TEMPLATE");
    const std::string prg = "CARD/SD_VIDEO/MGR_INFO/PRG_MGR", pgi = "CARD/SD_VIDEO/PRG001/PRG001.PGI";

    using Plant = std::function<void(const std::string& at)>;
    // Rewrites a whole file, so the change may also alter its length. The path and the change are
    // captured by value because the returned function runs long after this call ends.
    auto edit = [](const std::string& rel, std::function<void(Bytes&)> change) -> Plant {
        return [rel, change](const std::string& at) {
            Bytes b = Read(at + "/" + rel);
            change(b);
            Write(at + "/" + rel, b);
        };
    };
    // With moveAway the original goes to OUTSIDE under the target's name, so the link still leads
    // to valid data. Without it the original is deleted, and remove does not mind a path that does
    // not exist yet, as with MOV003.TOD and PRG003.
    auto linkTo = [](const std::string& rel, const std::string& target, bool moveAway) -> Plant {
        return [rel, target, moveAway](const std::string& at) {
            if (moveAway) fs::rename(at + "/" + rel, at + "/OUTSIDE/" + target);
            else fs::remove(at + "/" + rel);
            fs::create_symlink(at + "/OUTSIDE/" + target, at + "/" + rel);
        };
    };
    // Both zero and garble keep the file's length, so these cases differ from the emptied and
    // shortened ones in content alone.
    auto zero = [](Bytes& b) { std::fill(b.begin(), b.end(), 0); };
    auto garble = [](Bytes& b) { b = RandomBytes(b.size(), 9); };
    // Each row gives the damage and the outcome of the four operations. The single-byte edits set
    // a count of 2 to 1, and the swap exchanges two neighbouring 8-byte entries. With PRG003 taken
    // by a link, a new recording moves on to program 4; with MOV003.TOD taken, adding to program 1
    // is refused but a new program still works.
    const struct {
        const char* what;
        Plant plant;
        uint32_t recordsAs;  // program a new recording takes, 0 when refused
        bool addsToProgram1, erases, erasesAll;
    } cases[] = {
        {"PRG_MGR emptied", edit(prg, [](Bytes& b) { b.clear(); }), 3, false, false, true},
        {"PRG_MGR missing", [&](const std::string& at) { fs::remove(at + "/" + prg); }, 3, false, false, true},
        {"PRG_MGR zeroed", edit(prg, zero), 0, false, false, false},
        {"PRG_MGR garbled", edit(prg, garble), 0, false, false, false},
        {"PRG_MGR cut short", edit(prg, [](Bytes& b) { b.resize(100); }), 0, false, false, false},
        {"PRG_MGR counts a program less", edit(prg, [](Bytes& b) { b[39] = 1; }), 0, false, false, false},
        {"PGI emptied", edit(pgi, [](Bytes& b) { b.clear(); }), 3, false, false, false},
        {"PGI missing", [&](const std::string& at) { fs::remove(at + "/" + pgi); }, 3, false, false, true},
        {"PGI zeroed", edit(pgi, zero), 3, false, false, false},
        {"PGI garbled", edit(pgi, garble), 3, false, false, false},
        {"PGI counts an MO less", edit(pgi, [](Bytes& b) { b[28] = 1; }), 3, false, false, false},
        {"PGI lists its MOs out of order", edit(pgi, [](Bytes& b) { std::swap_ranges(b.begin() + 32, b.begin() + 40, b.begin() + 40); }),
         3, false, false, false},
        {"PRG_MGR a link to a file outside", linkTo(prg, "victim", false), 0, false, false, false},
        {"PGI a link to a file outside", linkTo(pgi, "victim", false), 3, false, false, false},
        {"PRG001 a link to its directory moved outside", linkTo("CARD/SD_VIDEO/PRG001", "PRG001", true), 3, false,
         false, false},
        {"MGR_INFO a link to its directory moved outside", linkTo("CARD/SD_VIDEO/MGR_INFO", "MGR_INFO", true), 0,
         false, false, false},
        {"the next MO's stream a link to a file outside", linkTo("CARD/SD_VIDEO/PRG001/MOV003.TOD", "victim", false),
         3, false, true, true},
        {"the next program's directory a link outside", linkTo("CARD/SD_VIDEO/PRG003", "empty", false), 4, true,
         true, false},
    };
    // The number in which selects the column of the case table that tells whether the operation
    // should succeed.
    const struct {
        const char* args;
        int which;
    } operations[] = {{"record B.ts --name Third", 0}, {"record B.ts --program 1", 1}, {"erase 1 1", 2}, {"erase-all", 3}};
    for (const auto& c : cases) {
        for (const auto& op : operations) {
            SCOPED_TRACE(std::string(c.what) + ", " + op.args);
            std::error_code ec;
            // Card and outside directory are rebuilt for each pair, so no operation sees what an
            // earlier one did. Removing a tree deletes a link itself and not what it points to.
            fs::remove_all(dir_ + "/CARD", ec);
            fs::remove_all(dir_ + "/OUTSIDE", ec);
            fs::copy(dir_ + "/TEMPLATE", dir_ + "/CARD", fs::copy_options::recursive);
            fs::create_directories(dir_ + "/OUTSIDE/empty");
            Write(dir_ + "/OUTSIDE/victim", Bytes{'k', 'e', 'e', 'p'});
            // Planting comes after OUTSIDE exists, because linkTo may move files into it, and
            // before the snapshots, because the damage itself must not count as a change made by
            // the tool.
            c.plant(dir_);
            const auto card = Snapshot(dir_ + "/CARD"), outside = Snapshot(dir_ + "/OUTSIDE");

            std::string out = Run(op.args, &status);
            bool works = op.which == 0 ? c.recordsAs != 0
                         : op.which == 1 ? c.addsToProgram1
                         : op.which == 2 ? c.erases
                                         : c.erasesAll;
            EXPECT_EQ(works ? 0 : 1, status) << out;
            const auto after = Snapshot(dir_ + "/CARD");
            EXPECT_TRUE(outside == Snapshot(dir_ + "/OUTSIDE")) << "written outside the card: " << out;
            // This also holds for an erase that succeeds: the MOV files have to stay on the card
            // unchanged. Files that an operation adds are not looked at, since the loop goes over
            // the entries from before it.
            for (const auto& e : card) {
                if (e.first.find("/MOV") == std::string::npos) continue;
                auto now = after.find(e.first);
                EXPECT_TRUE(now != after.end() && now->second == e.second) << e.first << " changed: " << out;
            }
            if (!works) {
                EXPECT_TRUE(card == after) << "a refusal changed the card: " << out;
                EXPECT_NE(std::string::npos, out.find("sdvideo: ")) << "the refusal is explained: " << out;
            }
            // Only a recording into a new program has its number checked, which shows that it
            // passed over names already taken.
            if (works && op.which == 0) {
                EXPECT_NE(std::string::npos, out.find("program " + std::to_string(c.recordsAs) + " MO file")) << out;
            }
            // Listing must succeed on every damaged card, after a refusal as well as after a
            // success. It is compared with the state after the operation, since that may rightly
            // differ from the one before.
            Run("list", &status);
            EXPECT_EQ(0, status);
            EXPECT_TRUE(after == Snapshot(dir_ + "/CARD")) << "listing changed the card";
        }
    }
}

}  // namespace
