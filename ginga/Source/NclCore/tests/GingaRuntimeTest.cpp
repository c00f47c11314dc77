/*
 * These tests run media source creation, NCL reference lookup, default settings and the string
 * hash against real files in a temporary directory. The fixture swaps the driver's trace function
 * for a recorder, so a test can check the error text a call emits as well as its return value.
 * Recorded lines collect in one global list that is emptied before each test. Media tests go
 * through Create, which supplies the fixture's document directory, and end each source they obtain
 * with GingaMediaSrc_TerminateMedia.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "NclCore/Ginga_EnvVar.h"
#include "NclCore/Ginga_Linker.h"
#include "NclCore/Ginga_MediaSource.h"
#include "NclCore/Ginga_Parser.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

// Global because the driver takes a plain function pointer, which cannot carry a pointer to the
// fixture.
std::vector<std::string> g_traces;
int RecordTrace(const char* text) {
    g_traces.push_back(text);
    return 1;
}

// Keeps a copy of the global driver for the length of a test and owns the temporary directory
// tree.
class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        // The copy must be taken before the trace function is replaced, since TearDown puts this
        // value back for whatever runs next.
        saved_ = g_gingaOsDriver;
        g_gingaOsDriver.DebugFunction_Trace = RecordTrace;
        GingaDebugPolicy_SwitchOnTrace(1);
        GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 1);
        g_traces.clear();
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/ginga_media_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        // Symbolic links are resolved here because the tests compare whole path strings built from
        // dir_. A linked /tmp could otherwise give a different spelling of the same place.
        ASSERT_NE(realpath(tmpl, real), nullptr);
        dir_ = real;
        mkdir((dir_ + "/doc").c_str(), 0700);
        // The hex escape ends at the space, so \xE1 is one byte and the file holds 9 bytes. The
        // temporary stream closes at the end of the statement, so the content is on disk before a
        // test reads it.
        std::ofstream(dir_ + "/doc/caption.txt") << "Ol\xE1 mundo";
        std::ofstream(dir_ + "/doc/empty.txt");
        // Placed beside doc, not in it, so it is reachable from the default directory only through
        // "..".
        std::ofstream(dir_ + "/secret.txt") << "secret";
    }
    void TearDown() override {
        g_gingaOsDriver = saved_;
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    // An empty dir selects doc without a trailing separator. Text is passed with its explicit
    // size, so a zero byte inside src still reaches the callee. The content root argument is left
    // to its default.
    GingaMediaSrc* Create(const std::string& src, std::string dir = "") {
        if (dir.empty()) dir = dir_ + "/doc";
        return GingaMediaSrc_CreateFromFile(src.data(), (int)src.size(), 0, dir.data(), (int)dir.size());
    }
    // Matches a whole recorded line, including the module prefix and the final newline; a partial
    // match does not count.
    bool Traced(const std::string& text) const {
        for (const std::string& t : g_traces)
            if (t == "[GINGA_CORE] " + text) return true;
        return false;
    }
    GingaOSDriver saved_;
    std::string dir_;
};

// Pins the type number for each kind of source. Extensions match in either case, and a dot in a
// directory name is not an extension: "dir.d/noext" gives 0.
TEST_F(Runtime, MediaTypes) {
    struct Case {
        std::string src;
        std::string dir;
        int type;
    } cases[] = {
        {"a.png", "", 3},
        {"a.png", "/", 3},  // directory with a trailing separator
        {"movie.MP4", "", 11},
        {"script.lua", "", 16},
        {"doc.ncl", "", 18},
        {"page.HTML", "", 6},
        {"page.html", "/", 6},
        {"page.xhtml", "", 7},
        {"pic.Jpg", "", 1},
        {"clip.3gp", "", 0},
        {"noext", "", 0},
        {"dir.d/noext", "", 0},
        {"sbtvd-ts://video", "", 17},
        {"SBTVD-TS://0x1FC8", "", 17},
        {"http://host/page", "", 0},
        {"rtp://host/stream", "", 0},
    };
    for (const Case& c : cases) {
        // The dir column is only a flag: "/" means doc with a trailing separator, anything else
        // means doc without one.
        std::string dir = c.dir == "/" ? dir_ + "/doc/" : dir_ + "/doc";
        GingaMediaSrc* m = Create(c.src, dir);
        ASSERT_NE(m, nullptr) << c.src;
        EXPECT_EQ(m->type, c.type) << c.src << " in " << dir;
        EXPECT_EQ(m->created, 1);
        GingaMediaSrc_TerminateMedia(m);
    }
    EXPECT_TRUE(Traced("GingaMediaSrc_DetermineMediaType / scheme is http: / None Implementation / Error\n"));
    EXPECT_TRUE(Traced("GingaMediaSrc_DetermineMediaType / scheme is rtp: / None Implementation / Error\n"));
    EXPECT_EQ(GingaMediaSrc_DetermineMediaType(nullptr, 0, "x", 1), 0);
    EXPECT_TRUE(Traced("GingaMediaSrc_DetermineMediaType / NULL == _title || 0 == _titleLength / Error\n"));
    // 200 letters plus "://x" make 204 characters, well formed apart from the length of the
    // scheme.
    std::string longScheme = std::string(200, 'a') + "://x";
    EXPECT_EQ(GingaMediaSrc_DetermineMediaType(longScheme.c_str(), (int)longScheme.size(), longScheme.c_str(),
                                               (int)longScheme.size()),
              0)
        << "a scheme too long for its buffer is no scheme";
}

// A relative source is joined to the directory with exactly one separator, and the result must lie
// under the content root. With no root given, the directory itself serves as the root, as the
// refusal trace shows.
TEST_F(Runtime, MediaPathsStayInsideTheContentRoot) {
    GingaMediaSrc* a = Create("a.png");
    GingaMediaSrc* b = Create("a.png", dir_ + "/doc/");
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(a->path, (dir_ + "/doc/a.png").c_str());
    EXPECT_STREQ(b->path, a->path);
    GingaMediaSrc_TerminateMedia(a);
    GingaMediaSrc_TerminateMedia(b);
    EXPECT_EQ(Create("../secret.txt"), nullptr);
    EXPECT_TRUE(Traced("GingaMediaSrc_CreateFromFile / src( ../secret.txt ) refused: leaves the application root " +
                       dir_ + "/doc / Error\n"));
    EXPECT_EQ(Create("/etc/passwd"), nullptr);
    // The count of 10 covers "a.png", the zero byte and "../x". Without it the string would stop
    // at 5 characters and name an ordinary file.
    EXPECT_EQ(Create(std::string("a.png\0../x", 10)), nullptr);
    EXPECT_EQ(GingaMediaSrc_CreateFromFile("a.png", 0, 0, "/", 1), nullptr);
    EXPECT_EQ(GingaMediaSrc_CreateFromFile(nullptr, 5, 0, "/", 1), nullptr);
    std::string dir = dir_ + "/doc";
    // The path is still resolved from doc, but the last argument moves the root up to dir_, so the
    // same source refused above now lands inside it.
    GingaMediaSrc* wide = GingaMediaSrc_CreateFromFile("../secret.txt", 13, 0, dir.c_str(), (int)dir.size(), dir_.c_str());
    ASSERT_NE(wide, nullptr) << "a wider content root admits it";
    EXPECT_STREQ(wide->text, "secret");
    GingaMediaSrc_TerminateMedia(wide);
    GingaMediaSrc* ts = Create("sbtvd-ts://video");
    EXPECT_STREQ(ts->path, "sbtvd-ts://video") << "a scheme is kept as written";
    GingaMediaSrc_TerminateMedia(ts);
}

// An empty file yields an empty string with length 0, while a missing file still yields a source
// whose text is null. Callers must therefore test text, not just the source pointer.
TEST_F(Runtime, TextSourcesHoldTheirFile) {
    GingaMediaSrc* t = Create("caption.txt");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, 5);
    EXPECT_STREQ(t->text, "Ol\xE1 mundo");
    EXPECT_EQ(t->textLength, 9u);
    // The slot receives a heap copy and the test keeps no pointer to it, so releasing it is left
    // to the source's termination.
    t->descriptorParam[GingaNode_DescriptorParamSlot("FONTSIZE")] = strdup("18");
    GingaMediaSrc_TerminateMedia(t);
    GingaMediaSrc* e = Create("empty.txt");
    ASSERT_NE(e->text, nullptr);
    EXPECT_STREQ(e->text, "");
    EXPECT_EQ(e->textLength, 0u);
    GingaMediaSrc_TerminateMedia(e);
    GingaMediaSrc* missing = Create("missing.txt");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->text, nullptr);
    GingaMediaSrc_TerminateMedia(missing);
    EXPECT_EQ(GingaNode_DescriptorParamSlot("x-align"), 0);
    EXPECT_EQ(GingaNode_DescriptorParamSlot("playerLife"), 28);
    // An unknown name gives -1, so a caller must check the result before using it as an index into
    // descriptorParam.
    EXPECT_EQ(GingaNode_DescriptorParamSlot("color"), -1);
    EXPECT_EQ(GingaNode_DestroyDescriptorParam(nullptr), 0);
}

// A reference is looked up by the part before the first '#', so "a#x" finds a. A failed lookup
// stores null in the output, whereas a null map leaves it untouched.
TEST_F(Runtime, ReferenceRule) {
    Ginga_HashMap* ids = GingaParser_CreateIdMap();
    GingaElementSyntax a = {}, x = {};
    ids->addItem(ids, "a", 1, &a);
    ids->addItem(ids, "x", 1, &x);
    // Starts at the wrong element so that getting &a proves the call wrote the output.
    GingaElementSyntax* out = &x;
    GingaNode_GetElementwithParsingAlias(ids, "a#x", 3, &out);
    EXPECT_EQ(out, &a);
    GingaNode_GetElementwithParsingAlias(ids, "a#y", 3, &out);
    EXPECT_EQ(out, &a) << "what follows the first '#' is not used";
    GingaNode_GetElementwithParsingAlias(ids, "x", 1, &out);
    EXPECT_EQ(out, &x);
    GingaNode_GetElementwithParsingAlias(ids, "ax", 2, &out);
    EXPECT_EQ(out, nullptr);
    GingaNode_GetElementwithParsingAlias(ids, "#x", 2, &out);
    EXPECT_EQ(out, nullptr);
    std::string longRef = "a#" + std::string(200, 'z');
    // Reset to a non-null value, because the previous lookup left null and would hide a call that
    // stores nothing.
    out = &x;
    GingaNode_GetElementwithParsingAlias(ids, longRef.c_str(), longRef.size(), &out);
    EXPECT_EQ(out, nullptr) << "too long means not found";
    out = &x;
    GingaNode_GetElementwithParsingAlias(nullptr, "a", 1, &out);
    EXPECT_EQ(out, &x) << "nothing stored for a null map";
    ids->terminate(ids);
    EXPECT_STREQ(GingaLinkerErrorText[10], "QE_GINGA_LINKER_ERR_NO_ENTRY");
    // The spelling is compared letter for letter, so it has to stay the same as in the table.
    EXPECT_STREQ(GingaLinkerErrorText[18], "QE_GINGA_LINKER_ERR_UNKOWN_ROLE_TYPE");
}

TEST_F(Runtime, EnvironmentDefaultsAndHash) {
    GingaEnvVar* v = GingaEnvVar_Create();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(GingaDefaultVar_GetFocusBorderColor(v), 13);
    EXPECT_EQ(GingaDefaultVar_GetSelBorderColor(v), 10);
    EXPECT_EQ(GingaDefaultVar_GetFocusBorderWidth(v), 3);
    EXPECT_EQ(GingaDefaultVar_GetFocusTransparency(v), 0);
    GingaEnvVar_Terminate(v);
    // A null argument gives 0 plus a trace, in contrast to the default of 10 read above.
    EXPECT_EQ(GingaDefaultVar_GetSelBorderColor(nullptr), 0);
    EXPECT_TRUE(Traced("GingaDefaultVar_GetSelBorderColor / parameter _envVars is NULL / Error\n"));
    GingaEnvVar_Terminate(nullptr);
    EXPECT_TRUE(Traced("GingaEnvVar Terminate / parameter _envVariable is NULL / Error\n"));
    EXPECT_EQ(GingaBase_HashFunction(""), 5381u);
    // The hash starts at 5381 and multiplies by 33 before adding each byte: 5381 * 33 + 97 =
    // 177670. Null gives 0, which keeps it distinct from the empty string.
    EXPECT_EQ(GingaBase_HashFunction("a"), 177670u);
    EXPECT_EQ(GingaBase_HashFunction(nullptr), 0u);
    EXPECT_EQ(GingaBase_Strlen("abc"), 3u);
    EXPECT_EQ(GingaBase_Strlen(nullptr), 0u);
}

}  // namespace
