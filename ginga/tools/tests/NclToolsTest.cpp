// ncl-run and ncl-dump as a user runs them: usage, documents that are no documents, the
// application's root with the reason of every refusal, and a long chain of links.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

namespace {

// Runs the built command-line tools through the shell and checks their exit status and both output
// streams. The fixture gives each test a fresh temporary directory; a test writes its documents
// there, calls the tool and searches the text returned in a ToolRun. Paths must go through Quote
// before they enter a command line. Refusals are looked for in different streams, because ncl-run
// sends its trace to standard output and ncl-dump to standard error.
struct ToolRun {
    int status = -1;  // exit status, or 128 + the signal
    std::string out, err;
    bool Out(const std::string& s) const { return out.find(s) != std::string::npos; }
    bool Err(const std::string& s) const { return err.find(s) != std::string::npos; }
};

// Makes one shell word of any text. A single quote can't stand inside single quotes, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that can't be opened reads as an empty string, with no error of its own.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ginga_tools_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Symbolic links are resolved, since several tests search the tools' messages for paths
        // built from dir_.
        char real[4096];
        ASSERT_NE(realpath(tmpl, real), nullptr);
        dir_ = real;
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf " + Quote(dir_)).c_str()), 0); }

    // Runs one tool and waits for it. The args go to the shell as they are, so callers quote paths
    // themselves. The input always becomes the tool's standard input, which ncl-run reads as its
    // script when given "-". The three stream files are overwritten by the next call, but their
    // text is copied into the result first.
    ToolRun Tool(const std::string& tool, const std::string& args, const std::string& input = "") {
        std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
        std::ofstream(in) << input;
        std::string cmd = std::string(TANSY_BINARY_DIR) + "/bin/" + tool + " " + args + " < " + Quote(in) + " > " +
                          Quote(out) + " 2> " + Quote(err);
        int st = system(cmd.c_str());
        ToolRun r;
        // A tool killed by a signal gives the same number whether the shell reports it or was
        // itself replaced by the tool: signal 11 gives 139 both ways.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        return r;
    }
    // Creates the folders on the way, one for each slash after dir_: "app/doc/main.ncl" makes app,
    // then app/doc. A folder that already exists makes mkdir fail, which does no harm, so tests
    // can write into the same tree repeatedly.
    void Write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        for (size_t at = path.find('/', dir_.size() + 1); at != std::string::npos; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0700);
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string dir_;
};

TEST_F(Tools, HelpPrintsTheUsageAndSucceeds) {
    for (const char* tool : {"ncl-run", "ncl-dump"})
        for (const char* flag : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(tool) + " " + flag);
            ToolRun r = Tool(tool, flag);
            EXPECT_EQ(r.status, 0) << r.err;
            // rfind with position 0 can match only at the start, so the usage must be the very
            // first output.
            EXPECT_EQ(r.out.rfind(std::string("usage: ") + tool, 0), 0u) << r.out;
            EXPECT_TRUE(r.Out("--root DIR")) << r.out;
        }
    EXPECT_EQ(Tool("ncl-run", "--fake").status, 2) << "a wrong call still fails";
    EXPECT_EQ(Tool("ncl-dump", "").status, 2);
}

TEST_F(Tools, DocumentsThatAreNoDocumentsGiveAReason) {
    mkdir((dir_ + "/folder.ncl").c_str(), 0700);
    Write("empty.ncl", "");
    // The fixed seed gives the same 4096 bytes on every run, so a failure can be repeated.
    std::mt19937 random(49);
    std::string noise;
    for (int i = 0; i < 4096; i++) noise += (char)(random() & 0xff);
    Write("noise.ncl", noise);
    struct Case {
        const char* file;
        const char* reason;
    } cases[] = {{"missing.ncl", "cannot open "},
                 {"folder.ncl", "is a directory, not an NCL document"},
                 {"empty.ncl", "is empty, not an NCL document"},
                 {"noise.ncl", "not a well-formed NCL document"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string doc = Quote(dir_ + "/" + c.file);
        ToolRun run = Tool("ncl-run", "--fake " + doc + " --size 320x240");
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_TRUE(run.Err(c.reason)) << run.err;
        ToolRun dump = Tool("ncl-dump", doc);
        EXPECT_EQ(dump.status, 1) << dump.out << dump.err;
        // The noise passes the file checks and fails only in the parser, where ncl-dump reports a
        // result number instead of the sentence ncl-run prints.
        if (std::string(c.file) == "noise.ncl") {
            EXPECT_TRUE(dump.Err("parse failed with result -125")) << dump.err;
            EXPECT_TRUE(dump.Err("[GINGA_XML] line ")) << "the reader's own reason\n" << dump.err;
        } else {
            EXPECT_TRUE(dump.Err(c.reason)) << dump.err;
        }
        // In a build with AddressSanitizer a memory error is reported on standard error, so it is
        // caught here even if the status looks right.
        for (const ToolRun* r : {&run, &dump}) EXPECT_FALSE(r->Err("AddressSanitizer")) << r->err;
    }
}

// One full-screen region and its descriptor. The text must end in the closing head tag, because
// the chain test inserts its connectors just before it.
const char kRegions[] =
    "<head><regionBase><region id=\"r\" width=\"100%\" height=\"100%\"/></regionBase>"
    "<descriptorBase><descriptor id=\"d\" region=\"r\"/></descriptorBase></head>";

TEST_F(Tools, MediaMayLiveAnywhereInTheApplicationsRootAndRefusalsSayWhy) {
    // app/doc/main.ncl shows app/media/x.png, a sibling folder of the document's.
    Write("app/media/x.png", ReadAll(std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/media/hello.png"));
    Write("secret.png", "outside");
    Write("app/doc/main.ncl",
          "<ncl id=\"m\"><head><regionBase><region id=\"r\" width=\"50%\" height=\"100%\"/>"
          "<region id=\"s\" left=\"50%\" width=\"50%\" height=\"100%\"/></regionBase><descriptorBase>"
          "<descriptor id=\"d\" region=\"r\"/><descriptor id=\"e\" region=\"s\"/></descriptorBase></head>"
          "<body><port id=\"p\" component=\"a\"/><port id=\"q\" component=\"b\"/>"
          "<media id=\"a\" src=\"../media/x.png\" descriptor=\"d\"/>"
          "<media id=\"b\" src=\"../../secret.png\" descriptor=\"e\"/></body></ncl>");
    // Without --root the root is app/doc, so even the sibling media folder is out of reach. A
    // refused medium does not fail the run: the status stays 0.
    std::string doc = Quote(dir_ + "/app/doc/main.ncl");
    ToolRun plain = Tool("ncl-run", "--fake " + doc + " --size 320x240");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(plain.Out("src( ../media/x.png ) refused: leaves the application root " + dir_ + "/app/doc")) << plain.out;
    EXPECT_FALSE(plain.Out("GD_DrawImage_Png(")) << plain.out;

    ToolRun rooted = Tool("ncl-run", "--fake " + doc + " --size 320x240 --root " + Quote(dir_ + "/app"));
    EXPECT_EQ(rooted.status, 0) << rooted.err;
    EXPECT_TRUE(rooted.Out("GD_DrawImage_Png(" + dir_ + "/app/media/x.png,")) << rooted.out;
    EXPECT_TRUE(rooted.Out("src( ../../secret.png ) refused: leaves the application root " + dir_ + "/app")) << rooted.out;
    // The comma matters: a draw call has it right after the path, while the expected refusal text
    // has " )" there, so only a drawing would match.
    EXPECT_FALSE(rooted.Out("secret.png,")) << "what leaves the root is still refused\n" << rooted.out;

    // This root holds the picture but not the document, so the document itself is refused and
    // nothing is parsed.
    ToolRun outside = Tool("ncl-run", "--fake " + doc + " --root " + Quote(dir_ + "/app/media"));
    EXPECT_EQ(outside.status, 1);
    EXPECT_TRUE(outside.Err("refused: leaves the application root")) << outside.err;
}

// The same document is tried with three roots: its own folder refuses the import, app admits both
// files, and app/lib holds the import but not the document, so the document is refused.
TEST_F(Tools, ImportsOutsideTheRootAreRefusedWithTheReasonWithoutTrace) {
    Write("app/lib/conn.ncl",
          "<ncl id=\"c\"><head><connectorBase><causalConnector id=\"onBeginStart\"><simpleCondition role=\"onBegin\"/>"
          "<simpleAction role=\"start\"/></causalConnector></connectorBase></head></ncl>");
    Write("app/doc/main.ncl", "<ncl id=\"m\"><head><connectorBase><importBase alias=\"c\" documentURI=\"../lib/conn.ncl\"/>"
                              "</connectorBase></head><body/></ncl>");
    std::string doc = Quote(dir_ + "/app/doc/main.ncl");
    ToolRun plain = Tool("ncl-dump", doc);
    EXPECT_EQ(plain.status, 1);
    // No --trace is given: the line gets through because ErrorSink passes texts containing
    // "refused".
    EXPECT_TRUE(plain.Err("documentURI( ../lib/conn.ncl ) refused: leaves the application root " + dir_ + "/app/doc"))
        << plain.err;
    ToolRun rooted = Tool("ncl-dump", doc + " --root " + Quote(dir_ + "/app"));
    EXPECT_EQ(rooted.status, 0) << rooted.err;
    EXPECT_TRUE(rooted.Out("id \"c\" -> importBase")) << rooted.out;
    ToolRun elsewhere = Tool("ncl-dump", doc + " --root " + Quote(dir_ + "/app/lib"));
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_TRUE(elsewhere.Err("refused: leaves the application root " + dir_ + "/app/lib")) << elsewhere.err;
}

TEST_F(Tools, TwoHundredChainedLinksStartTwoHundredMedia) {
    std::string body = "<port id=\"p\" component=\"m0\"/>", links;
    for (int i = 0; i < 200; i++) {
        body += "<media id=\"m" + std::to_string(i) + "\" src=\"m.png\" descriptor=\"d\"/>";
        // The last medium starts nothing, so 200 media need 199 links: m0 starts m1, and so on
        // until m198 starts m199.
        if (i + 1 < 200)
            links += "<link xconnector=\"onBeginStart\"><bind role=\"onBegin\" component=\"m" + std::to_string(i) +
                     "\"/><bind role=\"start\" component=\"m" + std::to_string(i + 1) + "\"/></link>";
    }
    std::string head = kRegions;
    // The closing head tag is 7 characters long, so this puts the connector base in front of it,
    // inside the head.
    head.insert(head.size() - 7, "<connectorBase><causalConnector id=\"onBeginStart\"><simpleCondition role=\"onBegin\"/>"
                                 "<simpleAction role=\"start\"/></causalConnector></connectorBase>");
    Write("chain.ncl", "<ncl id=\"chain\">" + head + "<body>" + body + links + "</body></ncl>");
    ToolRun r = Tool("ncl-run", "--fake " + Quote(dir_ + "/chain.ncl") + " -", "stop m0\nstart m0\nstate m199\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The port has already started m0 before the script runs. Cutting at the echoed command keeps
    // those earlier transitions out of the count.
    std::string after = r.out.substr(r.out.find("> start m0"));
    size_t started = 0;
    // The spelling must be that of the trace text; "occurring" further down is ncl-run's own name
    // for the state.
    for (size_t at = after.find("sleeping -> occuring"); at != std::string::npos;
         at = after.find("sleeping -> occuring", at + 1))
        started++;
    // One transition is m0's own from the command, the other 199 come from the links.
    EXPECT_EQ(started, 200u) << r.out;
    EXPECT_TRUE(r.Out("m199 occurring")) << r.out;
    EXPECT_FALSE(r.Out("depth limit")) << r.out;
}

}  // namespace
