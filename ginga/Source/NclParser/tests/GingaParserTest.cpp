/*
 * Tests the NCL parser from document text to the records, id map entries, result codes and trace
 * lines it leaves behind. The Parser fixture swaps in a recording trace hook and builds a fresh id
 * map and parser; most tests feed a small document through Parse and then look records up by id.
 * Table tests rerun TearDown and SetUp for each row so that no entry or trace carries over.
 * Imports adds a temporary directory tree for documents that refer to one another, and a set of
 * fake player operations logs the calls made for importNCL.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NclCore/Ginga_Parser.h"
#include "NclCore/Ginga_ParserDump.h"
#include "NclParser/Ginga_ParserElements.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

const std::string kFixtures = std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/";

// Global because the trace hook of the driver is a plain function pointer and cannot reach the
// fixture.
std::vector<std::string> g_traces;
int RecordTrace(const char* text) {
    g_traces.push_back(text);
    return 1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One parser over a fresh id map, with parser traces recorded.
class Parser : public ::testing::Test {
protected:
    void SetUp() override {
        // The whole driver is copied, so any hook a test replaces later, such as OS_Malloc, is
        // undone by TearDown as well.
        saved_ = g_gingaOsDriver;
        g_gingaOsDriver.DebugFunction_Trace = RecordTrace;
        GingaDebugPolicy_SwitchOnTrace(1);
        GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 1);
        // Cleared for each run, since the list outlives the fixture and Traced would otherwise
        // match lines of an earlier test.
        g_traces.clear();
        ids_ = GingaParser_CreateIdMap();
        parser_ = GingaParser_Create(ids_);
        ASSERT_TRUE(ids_ && parser_);
        ASSERT_EQ(GingaParser_Init(parser_), 0);
    }
    // Also called by hand from the table tests. The parser goes before the id map it was created
    // with, and the driver is put back last so that both are released under the driver they were
    // used with.
    void TearDown() override {
        EXPECT_EQ(GingaParser_Terminate(parser_), 1);
        ids_->terminate(ids_);
        g_gingaOsDriver = saved_;
    }
    // Feeds the text and parses it without an importing player. A feed error is returned as it is
    // and the parse is skipped, so a caller sees whichever step failed first.
    int Parse(const std::string& doc) {
        int r = GingaParser_FeedDocument(parser_, doc.data(), (uint32_t)doc.size(), 1);
        return r ? r : GingaParser_ParseDocument(nullptr, parser_);
    }
    int ParseFile(const std::string& path) {
        // Set before the parse, because relative documentURI values are resolved against the
        // directory of this path.
        GingaParser_SetDocumentPath(parser_, path.c_str());
        return Parse(ReadFile(path));
    }
    // Compares whole lines including the module prefix, so the text passed in must carry the
    // trailing newline whenever the trace has one.
    bool Traced(const std::string& text) const {
        for (const std::string& t : g_traces)
            if (t == "[GINGA_CORE] " + text) return true;
        return false;
    }
    // Joins the recorded lines for failure messages and leaves out the per-node lines, which would
    // bury the error.
    std::string TraceList() const {
        std::string s;
        for (const std::string& t : g_traces)
            if (t.find("[Node type") == std::string::npos) s += t;
        return s;
    }
    template <typename T>
    T* Find(const char* id) {
        // The cast is unchecked: the caller must know what kind of record was entered under the
        // id, and a later element with the same id may have replaced the expected one. The result
        // is null when nothing was entered.
        return (T*)ids_->find(ids_, id, strlen(id));
    }
    // Null both when the parse failed and when the document has no head, so tests check it before
    // following it.
    GingaHeadSyntax* Head() { return parser_->ncl ? parser_->ncl->head : nullptr; }
    GingaBodySyntax* Body() { return parser_->ncl ? parser_->ncl->body : nullptr; }

    GingaOSDriver saved_;
    Ginga_HashMap* ids_ = nullptr;
    GingaParser* parser_ = nullptr;
};

// Wraps fragments in a complete document, so that a test spells out just the part under test. Both
// head and body are present even when their content is empty.
std::string Doc(const std::string& head, const std::string& body = "") {
    return "<ncl id=\"doc\"><head>" + head + "</head><body>" + body + "</body></ncl>";
}

TEST_F(Parser, GoldenDumpOfEveryElement) {
    ASSERT_EQ(ParseFile(kFixtures + "full.ncl"), 0) << TraceList();
    std::string dump;
    // The dump is compared with full.dump as exact text, so any change to a record or to the dump
    // format needs the fixture to change with it.
    GingaParser_Dump(parser_, 0, &dump);
    EXPECT_EQ(dump, ReadFile(kFixtures + "full.dump"));
}

TEST_F(Parser, FixtureResults) {
    // A null trace means that just the result is checked. Lying under bad does not by itself mean
    // refusal: zindex-999, link-cycle and empty-value are expected to give 0.
    struct Case {
        const char* file;
        int result;
        const char* trace;
    } cases[] = {
        {"hello.ncl", 0, nullptr},
        {"layout.ncl", 0, nullptr},
        {"nav.ncl", 0, nullptr},
        {"links.ncl", 0, nullptr},
        {"switch.ncl", 0, nullptr},
        {"import.ncl", 0, nullptr},
        {"bad/unclosed.ncl", -125, nullptr},
        {"bad/second-head.ncl", -125, "<ncl> content already exist in <ncl>\n"},
        {"bad/region-no-id.ncl", -125, "<region> id Error\n"},
        {"bad/role-onfocus.ncl", -125, "role value in simpleCondition is wrong\n"},
        {"bad/empty-compound-action.ncl", -125, "compoundAction must have at least 1 contents"},
        {"bad/zindex-999.ncl", 0, nullptr},
        {"bad/link-cycle.ncl", 0, nullptr},
        {"bad/empty-value.ncl", 0, nullptr},
        {"bad/self-import.ncl", -125, nullptr},
        {"bad/import-escape.ncl", -125, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The first row discards the fixture gtest has just built; the last SetUp is matched by
        // gtest's own TearDown. The fresh map is what makes the size check below meaningful.
        TearDown();
        SetUp();
        EXPECT_EQ(ParseFile(kFixtures + c.file), c.result) << TraceList();
        // The document record exists exactly when the parse succeeds; a failure must not leave a
        // partial tree.
        EXPECT_EQ(parser_->ncl != nullptr, c.result == 0);
        if (c.result != 0) {
            EXPECT_EQ(ids_->getSize(ids_), 0) << "no entry may point into released records";
        }
        if (c.trace) {
            EXPECT_TRUE(Traced(c.trace)) << TraceList();
        }
    }
}

// Pins the codes for the attribute words. Matching ignores case but does not trim, so OnBegin
// gives 2 while the same word with a trailing space gives 0. Unknown words give 0, except for
// booleans, where 0 already means false and -1 marks the unknown.
TEST_F(Parser, Vocabularies) {
    struct Case {
        int (*fn)(const char*);
        const char* text;
        int code;
    } cases[] = {
        {GingaProto_ConditionalRole, "OnBegin", 2},     {GingaProto_ConditionalRole, "OnBegin ", 0},
        {GingaProto_ConditionalRole, "onSelection", 7}, {GingaProto_ConditionalRole, "onEndAttribution", 9},
        {GingaProto_EventType, "Attribution", 3},       {GingaProto_EventType, "focus", 0},
        {GingaProto_Transition, "ABORTS", 5},           {GingaProto_LogicalOperator, "Or", 2},
        {GingaProto_LogicalOperator, "and", 1},         {GingaProto_ActionOperator, "SEQ", 2},
        {GingaProto_ActionOperator, "parallel", 0},     {GingaProto_ActionName, "set", 7},
        {GingaProto_ActionRole, "Resume", 5},           {GingaProto_Color, "Gray", 4},
        {GingaProto_Color, "teal", 16},                 {GingaProto_Color, "orange", 0},
        {GingaProto_Boolean, "TRUE", 1},                {GingaProto_Boolean, "false", 0},
        {GingaProto_Boolean, "yes", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fn(c.text), c.code) << c.text;
    EXPECT_EQ(g_gingaDefaultColor[GingaProto_Color("Gray")], 0xFFC0C0C0u);
    // Red fills the lowest byte and blue the third, so these values cannot be used as ordinary
    // red-first hex colours without swapping.
    EXPECT_EQ(g_gingaDefaultColor[GingaProto_Color("red")], 0xFF0000FFu);
    EXPECT_EQ(g_gingaDefaultColor[GingaProto_Color("blue")], 0xFFFF0000u);
    // Entry 0 is what an unknown colour word such as orange leads to, and it has no alpha at all.
    EXPECT_EQ(g_gingaDefaultColor[0], 0u);
    // The hash starts at 5381 and, for each character, multiplies by 33 and adds it: 5381 * 33 +
    // 97 = 177670 for the letter a.
    EXPECT_EQ(Ginga_HashFunction(""), 5381u);
    EXPECT_EQ(Ginga_HashFunction("a"), 177670u);
}

TEST_F(Parser, RegionValues) {
    // The unit is 1 for a percentage, 2 for pixels, with or without the px suffix, and 0 when no
    // value was given. A fraction is cut off, so 12.5% gives 12, and an empty attribute counts as
    // a missing one.
    struct Case {
        const char* attr;
        int number;
        int unit;
    } cases[] = {{" left=\"10%\"", 10, 1}, {" left=\"20\"", 20, 2},      {" left=\"15px\"", 15, 2},
                 {" left=\"12.5%\"", 12, 1}, {"", 0, 0},                 {" left=\"\"", 0, 0},
                 {" left=\"-5%\"", -5, 1},
                 // Beyond the int range a number saturates: it never wraps to another value.
                 {" left=\"99999999999999%\"", INT_MAX, 1}, {" left=\"2147483648\"", INT_MAX, 2},
                 {" left=\"-99999999999px\"", INT_MIN, 2}};
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        ASSERT_EQ(Parse(Doc(std::string("<regionBase><region id=\"r\"") + c.attr + "/></regionBase>")), 0);
        auto* r = Find<GingaRegionSyntax>("r");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->left, c.number) << c.attr;
        EXPECT_EQ(r->leftUnit, c.unit) << c.attr;
        // The unit of an attribute that was not written stays 0, which tells a missing top from a
        // top of 0.
        EXPECT_EQ(r->topUnit, 0);
    }
    // Init readies the same parser for another document, so the remaining cases need no new
    // fixture.
    ASSERT_EQ(GingaParser_Init(parser_), 0);
    ASSERT_EQ(Parse(Doc("<regionBase><region id=\"z\" zIndex=\"3\" width=\"50%\" height=\"7\"/></regionBase>")), 0);
    auto* z = Find<GingaRegionSyntax>("z");
    EXPECT_EQ(z->zIndex, 3);
    EXPECT_EQ(z->width, 50);
    EXPECT_EQ(z->widthUnit, 1);
    EXPECT_EQ(z->height, 7);
    EXPECT_EQ(z->heightUnit, 2);
    ASSERT_EQ(GingaParser_Init(parser_), 0);
    // These values would look harmless if they wrapped at 32 bits: 4294967297 would become 1 and
    // -4294967296 would become 0. Expecting the int limits shows that they saturate instead.
    ASSERT_EQ(Parse(Doc("<regionBase><region id=\"big\" zIndex=\"4294967297\" width=\"99999999999999%\" "
                        "height=\"-4294967296\"/></regionBase>")), 0);
    auto* big = Find<GingaRegionSyntax>("big");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->zIndex, INT_MAX);
    EXPECT_EQ(big->width, INT_MAX);
    EXPECT_EQ(big->height, INT_MIN);
}

TEST_F(Parser, ElementFailures) {
    // Each document breaks one rule and names a trace it must produce. Some texts come from the
    // element itself and others from its parent, which reports the failure of the child, as media
    // does for a bad area. Texts are matched exactly, spelling included.
    struct Case {
        std::string doc;
        const char* trace;
    } cases[] = {
        {"<ncl><head/><body/><body/></ncl>", "<ncl> content already exist in <ncl>\n"},
        {"<ncl><port/></ncl>", "<ncl> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("<ruleBase/><ruleBase/>"), "<head> cannot have more than 1 ruleBase\n"},
        {Doc("<descriptorBase/><descriptorBase/>"), "<head> cannot have more than 1 descriptorBase\n"},
        {Doc("<connectorBase/><connectorBase/>"), "<head> content already exist in <head>\n"},
        {Doc("<importedDocumentBase/><importedDocumentBase/>"), "<head> cannot have more than 1 importedDocumentBase\n"},
        {Doc("", "<media id=\"m\"><meta name=\"x\"/></media>"), "<media> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("", "<port id=\"p\"><meta/></port>"), "<port> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("", "<media id=\"m\"><property name=\"a\"><x/></property></media>"), "<property> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("", "<media id=\"m\"><area id=\"a\"><x/></area></media>"), "<media> GingaParser_ParseArea Error\n"},
        {Doc("", "<switch id=\"s\"><switchPort id=\"sp\"><x/></switchPort></switch>"), "<switchPort> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("", "<switch id=\"s\"><switchPort id=\"sp\"><mapping><x/></mapping></switchPort></switch>"), "<switchPort> GingaParser_ParseMapping Error\n"},
        {Doc("", "<context id=\"c\"><port id=\"p\"><x/></port></context>"), "<context> GingaParser_ParsePort Error\n"},
        {Doc("<regionBase><x/></regionBase>"), "<regionBase> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("<regionBase><region/></regionBase>"), "<region> id Error\n"},
        {Doc("<regionBase><region id=\"r\"><x/></region></regionBase>"), "<region> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("<descriptorBase><x/></descriptorBase>"), "<desciprtorBase> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("<descriptorBase><descriptor/></descriptorBase>"), "<descriptor> id Error\n"},
        {Doc("<descriptorBase><descriptor id=\"d\"><x/></descriptor></descriptorBase>"), "<descriptor> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("<descriptorBase><descriptorSwitch id=\"s\"><defaultDescriptor descriptor=\"a\"/><defaultDescriptor descriptor=\"b\"/></descriptorSwitch></descriptorBase>"),
         "<descriptorSwitch> cannot have more than 1 defaultDescriptor Error\n"},
        {Doc("<ruleBase><rule id=\"r\"><x/></rule></ruleBase>"), "<ruleBase> GingaParser_ParseRule Error\n"},
        {Doc("<ruleBase><compositeRule id=\"c\"><x/></compositeRule></ruleBase>"), "<compositeRule> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("<ruleBase><x/></ruleBase>"), "<ruleBase> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("", "<switch id=\"s\"><bindRule><x/></bindRule></switch>"), "<bindRule> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("<connectorBase><x/></connectorBase>"), "<connectorBase> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("<connectorBase><causalConnector/></connectorBase>"), "<causalConndector> id Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"/></connectorBase>"), "<causalConnector> XML_READER_TYPE_END_ELEMENT Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><simpleCondition role=\"onBegin\"/><compoundCondition operator=\"and\"/></causalConnector></connectorBase>"),
         "It's not allowed that causalConnector has more than one condition content Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><simpleAction role=\"start\"/><simpleAction role=\"stop\"/></causalConnector></connectorBase>"),
         "It's not allowed that causalConnector has more than one action content Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><connectorParam/></causalConnector></connectorBase>"), "<connectorParam> name Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><simpleCondition/></causalConnector></connectorBase>"), "<simpleCondition> role Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><SimpleCondition ROLE=\"onBegin\"/></causalConnector></connectorBase>"), "<simpleCondition> role Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><simpleCondition role=\"onBegin\" qualifier=\"xor\"/></causalConnector></connectorBase>"),
         "qualifier value in simpleCondition is wrong Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><simpleCondition role=\"onBegin\" transition=\"begins\"/></causalConnector></connectorBase>"),
         "transition value in simpleCondition is wrong Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><simpleCondition role=\"onBegin\" eventType=\"focus\"/></causalConnector></connectorBase>"),
         "eventType value in simpleCondition is wrong Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><simpleAction/></causalConnector></connectorBase>"), "<simpleAction> must have role attribute\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><simpleAction role=\"go\"/></causalConnector></connectorBase>"), "<causalConnector> GingaParser_ParseSimpleAction Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><simpleAction role=\"start\" qualifier=\"and\"/></causalConnector></connectorBase>"), "<causalConnector> GingaParser_ParseSimpleAction Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><simpleAction role=\"start\"><x/></simpleAction></causalConnector></connectorBase>"), "<simpleAction> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><compoundAction/></causalConnector></connectorBase>"), "<compoundAction> operator_ Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><compoundAction operator=\"alt\"><simpleAction role=\"start\"/></compoundAction></causalConnector></connectorBase>"),
         "operator value in compoundAction is wrong\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><compoundCondition operator=\"and\"><assessmentStatement/></compoundCondition></causalConnector></connectorBase>"),
         "<assessmentStatement> comparator Error\n"},
        {Doc("<connectorBase><causalConnector id=\"c\"><compoundCondition operator=\"and\"><assessmentStatement comparator=\"eq\"><x/></assessmentStatement></compoundCondition></causalConnector></connectorBase>"),
         "<assessmentStatement> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("", "<link id=\"l\"><bind><x/></bind></link>"), "<bind> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("", "<link id=\"l\"><bind><bindParam><x/></bindParam></bind></link>"), "<bind> GingaParser_ParseBindparam Error\n"},
        {Doc("<importedDocumentBase><importNCL documentURI=\"a.ncl\"/></importedDocumentBase>"), "<importNCL> alias Error\n"},
        {Doc("<importedDocumentBase><importNCL alias=\"a\"/></importedDocumentBase>"), "<importNCL> documentURI Error\n"},
        {Doc("<importedDocumentBase><x/></importedDocumentBase>"), "<importedDocumentBase> XML_READER_TYPE_ELEMENT Error\n"},
        {Doc("<regionBase><importBase alias=\"a\" documentURI=\"does-not-exist.ncl\"/></regionBase>"), "<ImportBase> File open failed - does-not-exist.ncl Error\n"},
        {Doc("<regionBase><importBase alias=\"a\"/></regionBase>"), "<ImportBase> File open failed - (null) Error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        TearDown();
        SetUp();
        // Whichever element is at fault, and however deep it lies, the error travels up and the
        // whole document fails with the same code.
        EXPECT_EQ(Parse(c.doc), -125);
        EXPECT_EQ(parser_->ncl, nullptr);
        EXPECT_TRUE(Traced(c.trace)) << TraceList();
    }
}

// Checks what the parser fills in when connector attributes are left out, and which texts it keeps
// as written instead of converting. One document serves all the checks, with c1 for simple
// children, c2 for a compound action and c3 for letter case.
TEST_F(Parser, ConnectorDefaults) {
    ASSERT_EQ(Parse(Doc("<connectorBase id=\"cb\"><causalConnector id=\"c1\">"
                        "<connectorParam name=\"p\"/><connectorParam name=\"q\" type=\"int\"/>"
                        "<simpleCondition role=\"onSelection\" key=\"RED\"/>"
                        "<simpleAction role=\"set\" value=\"50%\"></simpleAction></causalConnector>"
                        "<causalConnector id=\"c2\"><simpleCondition role=\"onAbort\"/>"
                        "<compoundAction operator=\"par\" delay=\"2s\"><simpleAction role=\"start\" max=\"unbounded\"/>"
                        "<simpleAction role=\"start\" max=\"3\"/></compoundAction></causalConnector>"
                        "<causalConnector id=\"c3\"><simpleCondition role=\"ONBEGIN\"/><simpleAction role=\"stop\"/></causalConnector>"
                        "</connectorBase>",
                        "<link id=\"l1\" xconnector=\"c1\"/><link id=\"l2\" xconnector=\"c2\"><linkParam name=\"x\" value=\"y\"/>"
                        "<bind role=\"onAbort\" component=\"m\"/></link>")),
              0)
        << TraceList();
    auto* c1 = Find<GingaCausalConnectorSyntax>("c1");
    ASSERT_NE(c1, nullptr);
    // A mode tells how a child slot is to be read: 0 for no child, 1 for a single one and 2 for
    // several, which are then reached through GingaSlot_At with that same mode.
    ASSERT_EQ(c1->connectorParamMode, 2);
    auto* p = (GingaConnectorParamSyntax*)GingaSlot_At(c1->connectorParam, 2, 0);
    auto* q = (GingaConnectorParamSyntax*)GingaSlot_At(c1->connectorParam, 2, 1);
    EXPECT_EQ(p->type, nullptr);
    // A missing type leaves a null pointer plus this mark, while a stated type sets the mark to 0,
    // as the second parameter shows.
    EXPECT_EQ(p->typeAbsent, 9);
    EXPECT_STREQ(q->type, "int");
    EXPECT_EQ(q->typeAbsent, 0);
    GingaSimpleConditionSyntax* sc = c1->simpleCondition;
    EXPECT_EQ(sc->role, 7);
    // Neither attribute was written: both values follow from role 7, which starts on a selection
    // event.
    EXPECT_EQ(sc->transition, 1);
    EXPECT_EQ(sc->eventType, 2);
    // With no bounds or qualifier in the document, the defaults 1, 1 and 2 remain.
    EXPECT_EQ(sc->min, 1);
    EXPECT_EQ(sc->max, 1);
    EXPECT_EQ(sc->qualifier, 2);
    EXPECT_STREQ(sc->key, "RED");
    EXPECT_EQ(Find<void>("RED"), sc) << "the key text is entered";
    GingaSimpleActionSyntax* sa = c1->simpleAction;
    // Action roles have their own numbering: 7 is set here, whereas 7 among the condition roles is
    // onSelection.
    EXPECT_EQ(sa->role, 7);
    // No eventType was written either, so it is derived from the role; 3 is the code of
    // attribution.
    EXPECT_EQ(sa->eventType, 3);
    EXPECT_EQ(sa->actionType, 2);
    EXPECT_EQ(sa->qualifier, 1);
    EXPECT_EQ(sa->repeat, 0);
    // The value stays text, with its percent sign, unlike region sizes, which are split into
    // number and unit.
    EXPECT_STREQ(sa->value, "50%");
    auto* c2 = Find<GingaCausalConnectorSyntax>("c2");
    // onAbort takes the transition 5 from its role and, being neither a selection nor an
    // attribution role, the presentation event type 1.
    EXPECT_EQ(c2->simpleCondition->transition, 5);
    EXPECT_EQ(c2->simpleCondition->eventType, 1);
    ASSERT_NE(c2->compoundAction, nullptr);
    // The delay is kept as the text that was written, with no conversion to a number of seconds.
    EXPECT_STREQ(c2->compoundAction->delay, "2s");
    EXPECT_EQ(c2->compoundAction->operator_, 1);
    ASSERT_EQ(c2->compoundAction->simpleActionMode, 2);
    // The word unbounded becomes INT_MAX, so code that compares a count with max needs no special
    // case.
    EXPECT_EQ(((GingaSimpleActionSyntax*)GingaSlot_At(c2->compoundAction->simpleAction, 2, 0))->max, INT_MAX);
    EXPECT_EQ(((GingaSimpleActionSyntax*)GingaSlot_At(c2->compoundAction->simpleAction, 2, 1))->max, 3);
    // Role words ignore case just as the other vocabularies do, so ONBEGIN gives the same 2 as
    // onBegin.
    EXPECT_EQ(Find<GingaCausalConnectorSyntax>("c3")->simpleCondition->role, 2);
    auto* l1 = Find<GingaLinkSyntax>("l1");
    // The link keeps the connector id as text; the parse does not replace it with the connector
    // record.
    EXPECT_STREQ(l1->xconnector, "c1");
    EXPECT_EQ(l1->bindMode, 0);
    auto* l2 = Find<GingaLinkSyntax>("l2");
    EXPECT_EQ(l2->bindMode, 1) << "the link parameter is skipped, the bind kept";
    // The name of the skipped linkParam must not show up in the id map either.
    EXPECT_EQ(Find<void>("x"), nullptr);
}

// Covers how records are laid out and entered: text packing, child slots, parent and map pointers,
// duplicate ids and elements that are skipped instead of refused.
TEST_F(Parser, RecordLayoutSlotsAndRegistry) {
    // The comment and the processing instruction ahead of the root, and the comment inside the
    // body, must be passed over without disturbing the parse.
    ASSERT_EQ(Parse("<!-- lead --><?pi x?><ncl id=\"doc\"><head>"
                    "<regionBase id=\"rb1\"/><regionBase id=\"rb2\"/><regionBase id=\"rb3\"/>"
                    "<descriptorBase><descriptor id=\"d\" focusBorderColor=\"red\" selBorderColor=\"Navy\" focusSrc=\"a.png\"/>"
                    "<descriptor id=\"d2\" focusBorderColor=\"orange\"/></descriptorBase></head>"
                    "<body><!-- c --><port id=\"abc\" component=\"abcd\" interface=\"\"/>"
                    "<media id=\"m1\" src=\"img.png\"/><media id=\"dup\"/><property name=\"top\" value=\"10%\"/>"
                    "<property name=\"top\" value=\"20%\"/><meta name=\"a\"><meta/></meta>"
                    "<switch id=\"sw\"><defaultComponent component=\"m\"><x/></defaultComponent>"
                    "<switchPort id=\"sp\"><mapping component=\"m\" interface=\"i\"/></switchPort></switch>"
                    "<context id=\"dup\"/></body></ncl>"),
              0)
        << TraceList();
    GingaHeadSyntax* head = Head();
    ASSERT_NE(head, nullptr);
    ASSERT_EQ(head->regionBaseMode, 2);
    // The three bases must come back in document order, which the loop checks through their ids
    // rb1 to rb3.
    ASSERT_EQ(GingaSlot_Count(head->regionBase, 2), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(GingaSlot_At(head->regionBase, 2, i)->id, ("rb" + std::to_string(i + 1)).c_str());
    auto* port = Find<GingaPortSyntax>("abc");
    ASSERT_NE(port, nullptr);
    // Texts follow one another in a single block, each with its terminator and rounded up to a
    // multiple of 4: abc needs 3 + 1 = 4 bytes, and abcd needs 4 + 1 = 5, rounded to 8.
    EXPECT_EQ(port->component - port->id, 4) << "3 characters take 4 bytes";
    EXPECT_EQ(port->interface - port->component, 8) << "4 characters take 8";
    // An empty attribute gives a pointer to an empty string, not null, so code can tell it from a
    // missing one.
    EXPECT_STREQ(port->interface, "") << "an empty text is present";
    EXPECT_EQ(port->parent, (GingaElementSyntax*)Body());
    EXPECT_EQ(port->idMap, ids_);
    auto* media = Find<GingaMediaSyntax>("m1");
    // The length counts the characters of img.png without the terminator.
    EXPECT_EQ(media->srcLength, 7);
    EXPECT_EQ(media->propertyMode, 0);
    EXPECT_EQ(media->areaMode, 0);
    // A media and then a context use the id dup. The map holds one entry per id, so the lookup
    // gives the context, although the media was parsed too.
    EXPECT_EQ(Find<GingaElementSyntax>("dup")->elementType, QE_GINGA_ELEMENT_CONTEXT) << "the later entry wins";
    // Properties are entered under their name, and here too the second one replaces the first.
    EXPECT_STREQ(Find<GingaPropertySyntax>("top")->value, "20%");
    auto* d = Find<GingaDescriptorSyntax>("d");
    EXPECT_EQ(d->focusBorderColor, 5);
    EXPECT_EQ(d->selBorderColor, 14);
    EXPECT_EQ(d->focusSrcLength, 5);
    // An unknown colour word is no error: the descriptor is kept and the colour is 0.
    EXPECT_EQ(Find<GingaDescriptorSyntax>("d2")->focusBorderColor, 0);
    EXPECT_EQ(Find<void>("i"), nullptr) << "mappings enter nothing";
    EXPECT_EQ(Find<GingaSwitchSyntax>("sw")->switchPortMode, 1);
    // defaultComponent and meta are passed over with their whole content, so the unknown x inside
    // does not fail the document. Inside a media, by contrast, a meta is refused.
    EXPECT_TRUE(Traced("<defaultComponent> start point detected - [ *** unknown element *** ]\n"));
    EXPECT_TRUE(Traced("<meta> end point detected - [ *** unknown element *** ]\n"));
}

TEST_F(Parser, NamesIgnoreCaseAttributesDoNot) {
    // Element names match in any letter case, but ID is a different attribute from id. It is
    // ignored, so its value must not reach the map.
    ASSERT_EQ(Parse("<NCL ID=\"upper\" id=\"lower\"><HEAD></HEAD><Body/></NCL>"), 0);
    ASSERT_NE(parser_->ncl, nullptr);
    EXPECT_STREQ(parser_->ncl->id, "lower");
    EXPECT_EQ(Find<void>("upper"), nullptr);
    EXPECT_NE(Body(), nullptr);
}

TEST_F(Parser, RootSearchAndEmptyDocuments) {
    // The root element need not be ncl: the search goes on through the wrapper until it meets one.
    EXPECT_EQ(Parse("<wrapper><x/><ncl id=\"inner\"/></wrapper>"), 0);
    ASSERT_NE(parser_->ncl, nullptr);
    EXPECT_STREQ(parser_->ncl->id, "inner");
    GingaParser_Init(parser_);
    // A document without any ncl element parses with result 0, so callers must check the ncl
    // pointer as well as the result.
    EXPECT_EQ(Parse("<other/>"), 0);
    EXPECT_EQ(parser_->ncl, nullptr);
    GingaParser_Init(parser_);
    EXPECT_EQ(Parse("<ncl id=\"e\"><head/><body><port id=\"p\"/></body></ncl>"), 0) << "empty head is a head";
    ASSERT_NE(Head(), nullptr);
    EXPECT_NE(Find<void>("p"), nullptr);
    GingaParser_Init(parser_);
    // Bases without children are valid and still get their records, unlike a causalConnector,
    // which must have content.
    EXPECT_EQ(Parse(Doc("<regionBase/><descriptorBase/><connectorBase/><ruleBase/>")), 0) << TraceList();
    EXPECT_NE(Head()->connectorBase, nullptr);
    EXPECT_NE(Head()->descriptorBase, nullptr);
    EXPECT_EQ(Head()->regionBaseMode, 1);
}

TEST_F(Parser, DefinedOrientation) {
    // The orientation is a set of two bits, 1 for portrait and 2 for landscape, so rules for both
    // give 3.
    struct Case {
        std::string rules;
        int orientation;
    } cases[] = {
        {"<rule id=\"a\" var=\"system.screenOrientation\" comparator=\"eq\" value=\"portrait\"/>", 1},
        {"<rule id=\"a\" var=\"System.ScreenOrientation\" value=\"PORTRAIT\"/>"
         "<rule id=\"b\" var=\"system.screenOrientation\" value=\"landscape\"/>", 3},
        {"<rule id=\"a\" var=\"system.screenOrientation\" comparator=\"ne\" value=\"landscape\"/>", 2},
        {"<compositeRule id=\"c\" operator=\"xor\"><rule id=\"a\" var=\"system.screenOrientation\" value=\"landscape\"/>"
         "</compositeRule>", 2},
        {"<rule id=\"a\" var=\"system.language\" value=\"portrait\"/><rule id=\"b\" var=\"system.screenOrientation\"/>", 0},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        ASSERT_EQ(Parse(Doc("<ruleBase>" + c.rules + "</ruleBase>")), 0) << TraceList();
        // Only the variable and the value matter. A rule with the comparator ne and the value
        // landscape still adds 2, rules nested in a compositeRule count as well, and a rule for
        // another variable or without a value adds nothing.
        EXPECT_EQ(parser_->definedOrientation, c.orientation) << c.rules;
    }
}

// Calls the context functions with missing arguments and in unusual orders. Invalid arguments give
// -127, except for Terminate, which reports 0 for null and 1 for success.
TEST_F(Parser, ContextOperations) {
    EXPECT_EQ(GingaParser_Terminate(nullptr), 0);
    EXPECT_EQ(GingaParser_Init(nullptr), -127);
    EXPECT_EQ(GingaParser_ParseDocument(nullptr, parser_), 0) << "nothing fed, nothing to parse";
    EXPECT_EQ(GingaParser_FeedDocument(parser_, "<ncl/>", 0), -127);
    // A refused feed must leave no document behind, or a later parse would run on it.
    EXPECT_EQ(parser_->document, nullptr);
    EXPECT_EQ(GingaParser_FeedDocument(parser_, nullptr, 5), -127);
    EXPECT_EQ(GingaParser_FeedDocument(nullptr, "x", 1), -127);
    EXPECT_TRUE(Traced("GingaParser FeedDocument / Parameter _length is NULL\n"));
    // The parser keeps its own copy: the caller's buffer may go before the parse.
    std::string* doc = new std::string("<ncl id=\"copied\"/>");
    ASSERT_EQ(GingaParser_FeedDocument(parser_, doc->data(), (uint32_t)doc->size()), 0);
    delete doc;
    EXPECT_EQ(GingaParser_ParseDocument(nullptr, parser_), 0);
    EXPECT_STREQ(parser_->ncl->id, "copied");
    GingaElementSyntax* out = nullptr;
    // The element parsers check their arguments themselves, so a null parser or a null out pointer
    // is reported before anything is read.
    EXPECT_EQ(GingaParser_ParseMedia(nullptr, &out, nullptr), -127);
    EXPECT_EQ(GingaParser_ParseMedia(parser_, nullptr, nullptr), -127);
    // A parser that has no id map and was never initialised must still terminate normally.
    GingaParser* never = GingaParser_Create(nullptr);
    EXPECT_EQ(GingaParser_Terminate(never), 1);
}

// Counts the allocations that may still succeed. -1 means no limit, and 0 makes each further call
// fail.
int g_mallocCountdown = -1;
void* CountdownMalloc(size_t n) {
    if (g_mallocCountdown == 0) return nullptr;
    // With 2, two calls succeed and the third fails. The counter then stays at 0, so the failure
    // lasts until a test sets it again.
    if (g_mallocCountdown > 0) g_mallocCountdown--;
    return malloc(n);
}

TEST_F(Parser, AllocationFailures) {
    std::string port = "<port id=\"x\" component=\"c\"/>";
    ASSERT_EQ(GingaParser_FeedDocument(parser_, port.data(), (uint32_t)port.size()), 0);
    // TearDown restores the saved driver, so the hook does not reach the next test.
    g_gingaOsDriver.OS_Malloc = CountdownMalloc;
    g_mallocCountdown = 0;
    EXPECT_EQ(GingaParser_FeedDocument(parser_, port.data(), (uint32_t)port.size()), -126) << "no document copy";
    g_mallocCountdown = -1;
    ASSERT_EQ(GingaParser_FeedDocument(parser_, port.data(), (uint32_t)port.size()), 0);
    // ParsePort reads the element the reader stands on, so the reader must first be moved to it; 1
    // means a node was found.
    ASSERT_EQ(GingaParser_ReadNode(parser_), 1);
    // Filled with a non-null value on purpose: the null check below then proves that the failing
    // call cleared it.
    GingaElementSyntax* out = (GingaElementSyntax*)&out;
    g_mallocCountdown = 2;  // two attribute copies, then the record block fails
    EXPECT_EQ(GingaParser_ParsePort(parser_, &out, nullptr), -126);
    EXPECT_EQ(out, nullptr);

    // Every allocation of a whole document failing in turn: a clean failure, never a crash or leak.
    std::string doc = ReadFile(kFixtures + "links.ncl");
    int failures = 0;
    // Each round lets n allocations through before the failures start, so the break moves one step
    // further into the parse. Once n exceeds what the document needs, the parse succeeds and the
    // round checks nothing.
    for (int n = 0; n < 400; n++) {
        // The limit is lifted while the parser is reset, so that a failure can come from nowhere
        // but the parse itself.
        g_mallocCountdown = -1;
        GingaParser_Init(parser_);
        g_mallocCountdown = n;
        int r = Parse(doc);
        g_mallocCountdown = -1;
        if (r != 0) {
            failures++;
            EXPECT_EQ(parser_->ncl, nullptr);
            // The code depends on where memory ran out: -126 is the memory error itself, and -125
            // is what a parent reports for a failed child.
            EXPECT_TRUE(r == -125 || r == -126) << r;
        }
    }
    // Makes sure the loop really met many failures; without it the test would also pass if the
    // hook were not used.
    EXPECT_GT(failures, 100);
    g_mallocCountdown = -1;
}

TEST_F(Parser, Latin1TextsAreLossless) {
    // The declaration says UTF-8, yet the bytes E9 and E7 are not a valid UTF-8 sequence. The
    // parser must take them as Latin-1 all the same.
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ncl id=\"a\xE9\xE7\" title=\"x&#xE9;y&#x20AC;z\"/>";
    ASSERT_EQ(Parse(doc), 0) << TraceList();
    EXPECT_STREQ(parser_->ncl->id, "a\xE9\xE7") << "bytes of a Latin-1 document come back as written";
    EXPECT_STREQ(parser_->ncl->title, "x\xE9y?z") << "a character outside Latin-1 becomes '?'";
    // The map key holds the same three bytes as the document, so a lookup with the original bytes
    // works.
    EXPECT_NE(ids_->find(ids_, "a\xE9\xE7", 3), nullptr);
}

TEST_F(Parser, NoExternalEntityOrDtdIsLoaded) {
    std::string entity = kFixtures + "bad/entity-body.xml";
    // Declares both an external DTD and an external entity, then uses the entity as the content of
    // ncl, where its expansion would add elements.
    std::string doc = "<!DOCTYPE ncl SYSTEM \"http://127.0.0.1:9/ncl.dtd\" [<!ENTITY ext SYSTEM \"file://" + entity +
                      "\">]><ncl id=\"e\">&ext;</ncl>";
    int r = Parse(doc);
    // Either outcome is accepted, as the test is about what gets loaded: no injected id in the map
    // and, if a document came out, no body in it.
    EXPECT_TRUE(r == 0 || r == -125);
    EXPECT_EQ(Find<void>("injected"), nullptr);
    if (parser_->ncl) {
        EXPECT_EQ(Body(), nullptr);
    }
}

// Adds a private directory with an app folder to the parser fixture, so that tests can place
// documents both beside and above the importing one.
class Imports : public Parser {
protected:
    void SetUp() override {
        Parser::SetUp();
        char tmpl[] = "/tmp/ginga_import_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        // Resolved to the real path because the tests compare full paths in traces and in player
        // calls, which would differ if the temporary directory were reached through a link.
        ASSERT_NE(realpath(tmpl, real), nullptr);
        dir_ = real;
        mkdir((dir_ + "/app").c_str(), 0700);
    }
    void TearDown() override {
        // The parser is shut down before its files are removed.
        Parser::TearDown();
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    void Write(const std::string& name, const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed by the end of the statement
        // and can be parsed at once.
        std::ofstream(dir_ + "/" + name) << text;
    }
    std::string dir_;
};

// An imported base gets a parser and an id map of its own, and the importBase record entered under
// the alias leads to both. Ids therefore cannot clash between documents, but they must be looked
// up through that record.
TEST_F(Imports, ImportBaseResolvesAgainstTheDocumentDirectory) {
    ASSERT_EQ(ParseFile(kFixtures + "import.ncl"), 0) << TraceList();
    auto* conn = Find<GingaImportBaseSyntax>("conn");
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->elementType, QE_GINGA_ELEMENT_IMPORT_BASE);
    ASSERT_NE(conn->importedParser, nullptr);
    ASSERT_NE(conn->importedParser->ncl, nullptr);
    EXPECT_EQ(Find<void>("onBeginStart"), nullptr) << "imported ids stay in the import's own map";
    EXPECT_NE(conn->idMap->find(conn->idMap, "onBeginStart", 12), nullptr);
    EXPECT_EQ(conn->idMap, conn->importedParser->idMap);
    EXPECT_NE(conn->idMap, ids_);
    auto* sub = Find<GingaImportNclSyntax>("subDoc");
    ASSERT_NE(sub, nullptr);
    // Parse passes no importing player, so the importNCL record is made but nothing is created to
    // run it.
    EXPECT_EQ(sub->importedPlayer, nullptr) << "no player object without an importing player";
}

TEST_F(Imports, CyclesAndEscapesAreRefused) {
    Write("app/a.ncl", Doc("<connectorBase><importBase alias=\"b\" documentURI=\"b.ncl\"/></connectorBase>"));
    // The path back to the first document is written differently, with a leading dot segment. The
    // cycle must be found anyway, so resolved paths have to be compared.
    Write("app/b.ncl", Doc("<connectorBase><importBase alias=\"a\" documentURI=\"./a.ncl\"/></connectorBase>"));
    Write("app/up.ncl", Doc("<regionBase><importBase alias=\"l\" documentURI=\"../lib.ncl\"/></regionBase>"));
    Write("lib.ncl", Doc("<regionBase><region id=\"shared\"/></regionBase>"));
    EXPECT_EQ(ParseFile(dir_ + "/app/a.ncl"), -125);
    EXPECT_TRUE(Traced("<ImportBase> Import cycle - " + dir_ + "/app/a.ncl Error\n")) << TraceList();

    GingaParser_Init(parser_);
    // With no explicit root, a document may not import from above its own directory, and the
    // refusal reads like a file that cannot be opened.
    EXPECT_EQ(ParseFile(dir_ + "/app/up.ncl"), -125) << "the content root defaults to the document's directory";
    EXPECT_TRUE(Traced("<ImportBase> File open failed - ../lib.ncl Error\n"));

    GingaParser_Init(parser_);
    // The root is set before ParseFile sets the document path and must survive that call; a root
    // derived from the path would refuse the import again.
    ASSERT_EQ(GingaParser_SetContentRoot(parser_, dir_.c_str()), 0);
    EXPECT_EQ(ParseFile(dir_ + "/app/up.ncl"), 0) << "a wider root admits it" << TraceList();
    auto* l = Find<GingaImportBaseSyntax>("l");
    ASSERT_NE(l, nullptr);
    EXPECT_NE(l->idMap->find(l->idMap, "shared", 6), nullptr);
}

}  // namespace

// The importing and imported player objects of these tests are plain tokens.
struct GingaBase {
    // Players are told apart by address; the field is not read.
    int id;
};

namespace {

// Records the operations in call order, so a test can compare the whole sequence at once.
std::vector<std::string> g_opsLog;
GingaBase g_players[4];
int g_created = 0;
bool g_failCreate = false;

// Lambdas without captures convert to the function pointers the table needs, so their state lives
// in the globals above.
const GingaImportNclPlayerOps kOps = {
    [](GingaBase*) -> GingaBase* {
        // Returns before logging, so a refused creation leaves no trace in the log.
        if (g_failCreate) return nullptr;
        g_opsLog.push_back("create");
        // The slots are reused after four creations, so the counter may keep growing without
        // leaving the array.
        return &g_players[g_created++ % 4];
    },
    [](GingaBase* p, const char* path, int len) {
        // The length is passed along with the path and is used here, so the text need not end in a
        // terminator.
        g_opsLog.push_back("parse " + std::string(path, (size_t)len));
        return 0;
    },
    [](GingaBase*) {
        g_opsLog.push_back("start");
        return 0;
    },
    [](GingaBase*) {
        g_opsLog.push_back("stop");
        return 0;
    },
    [](GingaBase*) {
        g_opsLog.push_back("terminate");
        return 0;
    },
};

TEST_F(Imports, ImportNclRunsAPlayerPerImport) {
    // Both imports name sub.ncl, which is not written to the directory: the parser passes on the
    // resolved path and leaves opening the document to the player.
    Write("app/main.ncl", Doc("<importedDocumentBase id=\"idb\"><importNCL alias=\"s1\" documentURI=\"sub.ncl\"/>"
                              "<importNCL alias=\"s2\" documentURI=\"sub.ncl\"/></importedDocumentBase>"));
    Write("app/escape.ncl", Doc("<importedDocumentBase><importNCL alias=\"s\" documentURI=\"../../x.ncl\"/></importedDocumentBase>"));
    // The table is shared by all parsers, so it is set before the parse and reset to null at the
    // end for the tests that follow.
    GingaParser_SetImportNclPlayerOps(&kOps);
    GingaBase importing = {0};
    g_opsLog.clear();
    GingaParser_SetDocumentPath(parser_, (dir_ + "/app/main.ncl").c_str());
    std::string doc = ReadFile(dir_ + "/app/main.ncl");
    ASSERT_EQ(GingaParser_FeedDocument(parser_, doc.data(), (uint32_t)doc.size()), 0);
    // Called directly because Parse passes a null player, and with that no player would be created
    // for the imports.
    ASSERT_EQ(GingaParser_ParseDocument(&importing, parser_), 0) << TraceList();
    std::string sub = "parse " + dir_ + "/app/sub.ncl";
    // One document imported twice gets two players, and each is parsed and started before the next
    // one is created.
    EXPECT_EQ(g_opsLog, (std::vector<std::string>{"create", sub, "start", "create", sub, "start"}));
    auto* idb = Head()->importedDocumentBase;
    ASSERT_EQ(idb->importNCLMode, 2);
    EXPECT_NE(((GingaImportNclSyntax*)GingaSlot_At(idb->importNCL, 2, 0))->importedPlayer, nullptr);
    g_opsLog.clear();
    GingaParser_Init(parser_);
    GingaParser_ClearNcl(parser_->ncl);
    parser_->ncl = nullptr;
    // Releasing the tree must stop each player before terminating it, one import after the other.
    EXPECT_EQ(g_opsLog, (std::vector<std::string>{"stop", "terminate", "stop", "terminate"}));

    g_failCreate = true;
    ASSERT_EQ(GingaParser_FeedDocument(parser_, doc.data(), (uint32_t)doc.size()), 0);
    // A player that cannot be created fails the whole document, not just the import.
    EXPECT_EQ(GingaParser_ParseDocument(&importing, parser_), -125);
    EXPECT_TRUE(Traced("<importedDocumentBase> GingaParser_ParseImportNCL Error\n"));
    g_failCreate = false;
    GingaParser_Init(parser_);
    GingaParser_SetDocumentPath(parser_, (dir_ + "/app/escape.ncl").c_str());
    doc = ReadFile(dir_ + "/app/escape.ncl");
    ASSERT_EQ(GingaParser_FeedDocument(parser_, doc.data(), (uint32_t)doc.size()), 0);
    g_opsLog.clear();
    EXPECT_EQ(GingaParser_ParseDocument(&importing, parser_), -125);
    // The path leads out of the content root and is refused before any player operation runs, so
    // the log stays empty.
    EXPECT_TRUE(g_opsLog.empty());
    GingaParser_SetImportNclPlayerOps(nullptr);
}

}  // namespace
