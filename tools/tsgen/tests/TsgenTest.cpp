// The generator's CLI writes a stream that ffprobe lists and that the section dumper decodes
// into the records it was given.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs the command through the shell and returns what it wrote to standard output; text on
// standard error is captured only if the command itself ends in 2>&1. The status is the exit code,
// or -1 when the pipe cannot be opened or the command was ended by a signal.
std::string Shell(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Reading goes on until the command closes its output, so it cannot block on a full pipe while
    // pclose waits for it. Appending by count keeps any zero bytes.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    // pclose returns a wait status, not an exit code: an exit with 2 has to be unpacked with
    // WEXITSTATUS before a test can compare it with 2.
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string TempDir()
{
    // mkdtemp overwrites the six X in place, so the template has to be a writable array. The
    // returned std::string copies the name before the array goes out of scope.
    char tmpl[] = "/tmp/tsgen-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

const char* Env(const char* name)
{
    const char* v = std::getenv(name);
    // Callers build a std::string from the result, which is undefined for a null pointer, so an
    // unset variable becomes an empty string.
    return v != nullptr ? v : "";
}

}  // namespace

TEST(Tsgen, StreamIsListedByFfprobeAndDecodedByTheDumper)
{
    std::string dir = TempDir();
    std::string file = dir + "/isdbt.ts";
    int status = 0;
    Shell(std::string(Env("TSGEN")) + " -o " + file +
            " --network-name 'Tansy Net' --network-id 0x7fe2 --ts-id 0x7fe3 --ts-name TANSY --services 2"
            " --event-name 'Morning' --event-text 'Weather' --jst '2026-12-21 09:30:00' 2>&1",
        &status);
    ASSERT_EQ(status, 0);
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    // 5640 bytes are 30 packets of 188 bytes, so the file has to end on a whole group of 30
    // packets.
    EXPECT_EQ(st.st_size % 5640, 0);

    std::string dump = Shell(std::string(Env("TSDUMP")) + " " + file, &status);
    ASSERT_EQ(status, 0) << dump;
    // Each entry is searched for as one piece, newlines included, so the lines inside an entry
    // must follow one another directly, while the entries themselves may come in any order. The
    // second service shows the generator's steps: service 0x0001 + 8 = 0x0009, PMT PID 0x1fc8 + 1
    // and PCR PID 0x0111 + 0x10.
    for (const char* line : {
             "NIT network_id=0x7fe2 version=0 section=0/0\n"
             "  descriptor 0x40 network_name name=\"Tansy Net\"\n"
             "  ts ts_id=0x7fe3 on_id=0x7fe2\n"
             "    descriptor 0xcd ts_information remote_control_key_id=3 name=\"TANSY\" types=1 [0x0f: 0x0001 0x0009]\n"
             "    descriptor 0xfb partial_reception 0x0001 0x0009\n",
             "PMT pid=0x1fc8 program_number=0x0001 version=0 PCR_PID=0x0111\n",
             "PMT pid=0x1fc9 program_number=0x0009 version=0 PCR_PID=0x0121\n",
             "  event event_id=0x0100 start=2026-12-21 09:30:00 duration=01:00:00 running_status=4 free_CA_mode=0\n"
             "    descriptor 0x4d short_event lang=jpn name=\"Morning\" text=\"Weather\"\n",
             "TOT jst=2026-12-21 09:30:00\n"
             "  descriptor 0x58 local_time_offset \"JPN\" region=0 polarity=0 offset=09:00 change=2026-12-21 09:30:00 "
             "next=09:00\n",
         }) {
        EXPECT_NE(dump.find(line), std::string::npos) << "missing:\n" << line << "in:\n" << dump;
    }

    std::string probe = Shell("ffprobe -v error -show_entries program=program_num,pmt_pid:stream=codec_type -of compact " +
                                file + " 2>&1",
                            &status);
    // 127 is the shell's exit code for a command it cannot find; the text search also catches a
    // shell message that arrives with another code.
    if (status == 127 || probe.find("not found") != std::string::npos) {
        GTEST_SKIP() << "ffprobe is not installed";
    }
    ASSERT_EQ(status, 0) << probe;
    // ffprobe prints PIDs in decimal: 8136 is 0x1FC8 and 8137 is 0x1FC9, the PMT PIDs the dumper
    // showed above.
    EXPECT_NE(probe.find("program|program_num=1|pmt_pid=8136"), std::string::npos) << probe;
    EXPECT_NE(probe.find("program|program_num=9|pmt_pid=8137"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_type=video"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_type=audio"), std::string::npos) << probe;

    // Bad arguments are refused with a message, and nothing is written.
    std::string bad = Shell(std::string(Env("TSGEN")) + " -o " + dir + "/bad.ts --services 9 2>&1", &status);
    // The generator takes 1 to 8 services, so 9 is a usage error, which exits with 2; a failure on
    // a file exits with 1, as the dumper does below for a missing input.
    EXPECT_EQ(status, 2);
    EXPECT_NE(bad.find("bad or missing value for --services"), std::string::npos) << bad;
    // stat has to fail here. The -o option comes before the bad value, so this also shows that the
    // path is merely remembered while the arguments are parsed.
    EXPECT_NE(stat((dir + "/bad.ts").c_str(), &st), 0);
    Shell(std::string(Env("TSDUMP")) + " " + dir + "/missing.ts 2>&1", &status);
    EXPECT_EQ(status, 1);
    Shell("rm -rf " + dir, &status);
}

TEST(Tsgen, EitMovesToANewVersionWithItsOwnTexts)
{
    std::string dir = TempDir();
    std::string file = dir + "/versions.ts";
    int status = 0;
    // With a new version every 2 cycles, 4 cycles give two cycles of version 0 and two of version
    // 1.
    Shell(std::string(Env("TSGEN")) + " -o " + file +
            " --cycles 4 --eit-version-every 2 --event-name Morning --event-text Weather 2>&1",
        &status);
    ASSERT_EQ(status, 0);
    std::string dump = Shell(std::string(Env("TSDUMP")) + " " + file, &status);
    ASSERT_EQ(status, 0) << dump;
    for (int v : {0, 1}) {
        std::string head = "EIT table_id=0x4e service_id=0x0001 ts_id=0x7fe1 on_id=0x7fe1 version=" + std::to_string(v);
        std::string present = head + " section=0/1";
        // The position is kept so that the search for the present event's texts starts at this
        // version's own section and cannot match an earlier one.
        size_t at = dump.find(present);
        ASSERT_NE(at, std::string::npos) << present << "\nin:\n" << dump;
        std::string v_ = " V" + std::to_string(v);
        EXPECT_NE(dump.find("name=\"Morning" + v_ + "\" text=\"Weather" + v_ + "\"", at), std::string::npos) << dump;
        // Section 1 carries the following event, whose name gets a 2 before the version mark, as
        // in "Morning 2 V1". If the section is absent, the inner find returns npos, the outer
        // search starts there and finds nothing, so the check fails as it should.
        EXPECT_NE(dump.find("name=\"Morning 2" + v_ + "\"", dump.find(head + " section=1/1")), std::string::npos)
            << dump;
    }
    // The search covers the whole dump, so no printed table may reach version 2.
    EXPECT_EQ(dump.find("version=2"), std::string::npos) << "two versions in four cycles";
    Shell("rm -rf " + dir, &status);
}

TEST(Tsgen, MissingFoldersAboveTheOutputAreMade)
{
    std::string dir = TempDir();
    int status = 0;
    // Neither card nor card/sub exists yet, since TempDir makes just the top folder.
    std::string out = Shell(std::string(Env("TSGEN")) + " -o " + dir + "/card/sub/stream1.ts 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // Zeroed so that a failing stat leaves a size of 0 and the size check below fails too, instead
    // of reading an unset value.
    struct stat st{};
    EXPECT_EQ(stat((dir + "/card/sub/stream1.ts").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    Shell("rm -rf " + dir, &status);
}

// The dumper installs the carousel's PMT descriptor decoders as the engine does, so the stream
// identifier and data component descriptors of a carousel's PMT show with their values.
TEST(Tsgen, CarouselPmtDescriptorsAreDecodedAsTheEngineDecodesThem)
{
    std::string dir = TempDir();
    int status = 0;
    // Each directory holds one file and so makes a carousel of one module; the second directory is
    // handed over with --second.
    Shell("mkdir -p " + dir + "/a " + dir + "/b && echo one > " + dir + "/a/1 && echo two > " + dir + "/b/2", &status);
    Shell(std::string(Env("TSGEN")) + " --carousel jp " + dir + "/a --second " + dir + "/b -o " + dir + "/c.ts 2>&1",
          &status);
    ASSERT_EQ(status, 0);
    std::string dump = Shell(std::string(Env("TSDUMP")) + " " + dir + "/c.ts", &status);
    ASSERT_EQ(status, 0) << dump;
    // The two arrays are paired by index. The tags do not rise with the PIDs, so a swapped pair
    // would be caught.
    const char* pids[] = {"0x0150", "0x0151", "0x0152", "0x0153"};
    const char* tags[] = {"0x80", "0x8b", "0x89", "0x8a"};
    for (int i = 0; i < 4; ++i) {
        std::string want = std::string("  stream stream_type=0x0d pid=") + pids[i] +
                           "\n    descriptor 0x52 stream_identifier component_tag=" + tags[i] +
                           "\n    descriptor 0xfd data_component data_component_id=0x000d additional_info=0x000c\n";
        EXPECT_NE(dump.find(want), std::string::npos) << want << "in:\n" << dump;
    }
    Shell("rm -rf " + dir, &status);
}

// A DII is one section of at most 4096 bytes: the largest carousel that fits reaches the engine
// whole, one more file is refused with the limit instead of a DII whose section_length wraps.
TEST(Tsgen, JapaneseCarouselHoldsAsManyModulesAsOneDiiSection)
{
    std::string dir = TempDir();
    int status = 0;
    // seq -w pads the numbers to three digits, f001 to f119, so the generator's sort by name gives
    // numeric order and f119 becomes the last module.
    Shell("mkdir -p " + dir + "/files " + dir + "/card && cd " + dir +
              "/files && for i in $(seq -w 1 119); do echo module $i > f$i; done",
          &status);
    ASSERT_EQ(status, 0);
    std::string out =
        Shell(std::string(Env("TSGEN")) + " --carousel jp " + dir + "/files -o " + dir + "/card/stream1.ts 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    // TAP names the receiving program, which finds the stream under the card folder set here. Its
    // standard error is dropped so that only its report is searched.
    out = Shell("env -u TANSY_LOG_LEVEL TANSY_SDCARD_DIR=" + dir + "/card/ " + Env("TAP") +
                    " --file --khz 479143 --region jp --dsmcc " + dir + "/out --seconds 120 --until-completed 2>/dev/null",
                &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("files-info tag 0x80 modules 119: 1 2 3"), std::string::npos) << out;
    // cmp exits with 0 only if both files are identical. The 128 in the name is the component tag
    // 0x80 in decimal and 119 is the module.
    Shell("cmp " + dir + "/out/14/128_119_1 " + dir + "/files/f119", &status);
    EXPECT_EQ(status, 0) << "the last module, as written by the engine";
    // Counting the files completes the check on the last module: none of the 119 may be missing
    // and none may be added.
    std::string written = Shell("ls " + dir + "/out/14 | wc -l", &status);
    EXPECT_EQ(written, "119\n");

    Shell("echo module 120 > " + dir + "/files/f120", &status);
    out = Shell(std::string(Env("TSGEN")) + " --carousel jp " + dir + "/files -o " + dir + "/big.ts 2>&1", &status);
    // 1, not 2: the command line is valid, it is the directory's content that does not fit.
    EXPECT_EQ(status, 1) << out;
    // 4126 bytes are 30 over the limit, so leaving out one module's entry is enough to fit and the
    // limit named is 119.
    EXPECT_NE(out.find("holds 120 files, whose DII would take 4126 bytes; a DII is one section of at most 4096 bytes, "
                       "which announces at most 119 modules"),
              std::string::npos)
        << out;
    struct stat st{};
    EXPECT_NE(stat((dir + "/big.ts").c_str(), &st), 0) << "nothing is written";
    out = Shell(std::string(Env("TSGEN")) + " --carousel jp " + dir + "/files --zlib -o " + dir + "/big.ts 2>&1",
                &status);
    EXPECT_EQ(status, 1) << out;
    // Entries grow when modules are compressed, so fewer fit into the same 4096 bytes: 98 instead
    // of 119. The same 120 files are refused again.
    EXPECT_NE(out.find("at most 98 modules with --zlib"), std::string::npos) << out;
    Shell("rm -rf " + dir, &status);
}
