// The runtime through its real entry: documents parsed, linked and run by a player object.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "NclCore/Ginga_Base.h"
#include "NclParser/Ginga_ParserElements.h"
#include "Porting/GingaDebugPolicy.h"

namespace {
// A directory of the test's own: two suites on one machine never share a document file.
std::string OwnTempDir() {
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer. On failure the result is empty, which callers check before writing files.
    std::string tmpl = testing::TempDir() + "ginga_link_XXXXXX";
    return mkdtemp(&tmpl[0]) != nullptr ? tmpl : std::string();
}
}  // namespace

namespace {

// The driver slot takes a plain function pointer, so the trace lines go to a global rather than a
// fixture member. SetUp empties it for each new player.
std::vector<std::string> g_traces;
int RecordTrace(const char* text) {
    g_traces.push_back(text);
    return 1;
}

// Gives each test a fresh player whose trace output is collected in g_traces. Tests that need
// several players call TearDown and then SetUp themselves, so both must work more than once within
// one test.
class Player : public ::testing::Test {
protected:
    void SetUp() override {
        // The whole driver table is copied before a slot is changed, so TearDown also undoes
        // whatever a test replaces later, such as OS_Memcmp.
        saved_ = g_gingaOsDriver;
        g_gingaOsDriver.DebugFunction_Trace = RecordTrace;
        GingaDebugPolicy_SwitchOnTrace(1);
        GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 1);
        g_traces.clear();
        base_ = GingaBase_Create(0);
        ASSERT_NE(base_, nullptr);
        ASSERT_EQ(GingaBase_Init(base_), 0);
        // The rule tests depend on this value: with 1, rules asking for "portrait" hold and those
        // asking for "landscape" do not.
        base_->screenOrientation = 1;
    }
    void TearDown() override {
        // The pointer is null when creation failed in SetUp, as gtest still calls TearDown then.
        if (base_) {
            EXPECT_EQ(GingaBase_Terminate(base_), 0);
        }
        base_ = nullptr;
        // Restored only after the player has ended, so lines traced during its termination still
        // reach RecordTrace.
        g_gingaOsDriver = saved_;
    }
    // Parses and links; returns the linker's code (or -1 when parsing failed).
    int Link(const std::string& head, const std::string& body) {
        // The wrapper supplies the ncl, head and body elements, so callers pass just their
        // contents; both may be empty strings.
        std::string doc = "<ncl id=\"t\"><head>" + head + "</head><body>" + body + "</body></ncl>";
        std::string dir = std::string(TANSY_SOURCE_DIR) + "/testdata/ncl";
        if (GingaBase_StartParseDocument(base_, doc.data(), (uint32_t)doc.size(), dir.data(), dir.size()) != 0)
            return -1;
        return GingaLinker_LinkData(base_, base_->linker, base_->parser->ncl);
    }
    // Returns null for an unknown id. The cast is unchecked, so pass only ids of elements whose
    // runtime object is a node, not of a region or a port.
    GingaNode* Node(const char* id) {
        GingaElementSyntax* r = GingaLinker_Resolve(base_->linker, id);
        return r ? (GingaNode*)r->runtimeObject : nullptr;
    }
    // 0 is occurring, 1 sleeping and 2 paused. A mistyped id gives a null node and so 3, which
    // matches none of them.
    int State(const char* id) { return GingaNode_GetState(Node(id)); }
    int Count(const std::string& text) const {
        // Counts trace lines containing text.
        int n = 0;
        // A line counts once even if the text occurs in it twice.
        for (const std::string& t : g_traces)
            if (t.find(text) != std::string::npos) n++;
        return n;
    }
    GingaOSDriver saved_;
    GingaBase* base_ = nullptr;
};

// The connectors differ where the tests need it: onBeginStart accepts any number of start binds
// and onBeginStartTwo just two; onKeyStop takes its key from a parameter of the bind, while
// onLiteralKeyStop names the key itself; onBeginStartStop runs a start and then a stop in
// sequence.
const std::string kConnectors =
    "<connectorBase>"
    "<causalConnector id=\"onBeginStart\"><simpleCondition role=\"onBegin\"/><simpleAction role=\"start\" max=\"unbounded\"/></causalConnector>"
    "<causalConnector id=\"onEndStart\"><simpleCondition role=\"onEnd\"/><simpleAction role=\"start\"/></causalConnector>"
    "<causalConnector id=\"onBeginStartTwo\"><simpleCondition role=\"onBegin\"/><simpleAction role=\"start\" max=\"2\"/></causalConnector>"
    "<causalConnector id=\"onKeyStop\"><connectorParam name=\"keyCode\"/><simpleCondition role=\"onSelection\" key=\"$keyCode\"/>"
    "<simpleAction role=\"stop\"/></causalConnector>"
    "<causalConnector id=\"onLiteralKeyStop\"><simpleCondition role=\"onSelection\" key=\"RED\"/><simpleAction role=\"stop\"/></causalConnector>"
    "<causalConnector id=\"onBeginStartStop\"><simpleCondition role=\"onBegin\"/><compoundAction operator=\"seq\">"
    "<simpleAction role=\"start\"/><simpleAction role=\"stop\"/></compoundAction></causalConnector>"
    "<causalConnector id=\"noAction\"><simpleCondition role=\"onBegin\"/></causalConnector>"
    "</connectorBase>";

// Media({"a"}) gives one media element with id "a" and source "a.png". The elements keep the order
// of the list.
std::string Media(std::initializer_list<const char*> ids) {
    std::string s;
    for (const char* id : ids) s += std::string("<media id=\"") + id + "\" src=\"" + id + ".png\"/>";
    return s;
}

// The params text goes inside the bind element, which is how KeyConditions passes a bindParam for
// the key.
std::string Bind(const char* role, const char* component, const char* params = "") {
    return std::string("<bind role=\"") + role + "\" component=\"" + component + "\">" + params + "</bind>";
}

// Some errors end linking and are returned by Link; others drop just the faulty link or bind, so
// Link returns 0 and the code is found through GingaLinker_GetLastErr. The table holds both kinds.
TEST_F(Player, LinkerErrors) {
    struct Case {
        std::string head, body;
        int code;
    } cases[] = {
        {"", "<port id=\"p\" component=\"c\"/><context id=\"c\"><media id=\"m\"/></context>", 4},
        {"", Media({"a"}), 10},
        {kConnectors, "<port id=\"p\" component=\"a\"/>" + Media({"a"}) + "<link xconnector=\"onBeginStart\">" +
                          Bind("onBegin", "ghost") + "</link>", 0},
        {kConnectors, "<port id=\"p\" component=\"a\"/>" + Media({"a"}) + "<link xconnector=\"onBeginStart\">" +
                          Bind("start", "a") + "</link>", 5},
        {kConnectors, "<port id=\"p\" component=\"a\"/>" + Media({"a"}) + "<link xconnector=\"onBeginStart\">" +
                          Bind("onBegin", "a") + "<bind role=\"start\"/></link>", 0},
        {kConnectors, "<port id=\"p\" component=\"a\"/>" + Media({"a", "b"}) + "<link id=\"noConnector\">" +
                          Bind("onBegin", "a") + Bind("start", "b") + "</link>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each row needs its own player, since an earlier row's nodes and pending error would
        // otherwise still be there.
        TearDown();
        SetUp();
        EXPECT_EQ(Link(c.head, c.body), c.code);
        if (c.body.find("ghost") != std::string::npos) {
            EXPECT_EQ(GingaLinker_GetLastErr(base_->linker), 5) << "an unresolved condition component";
        }
        if (c.body.find("<bind role=\"start\"/>") != std::string::npos) {
            EXPECT_EQ(GingaLinker_GetLastErr(base_->linker), 5) << "an action bind without a component";
        }
    }
    // The loop leaves the player of the last row alive, so the row without an xconnector has to
    // stay last in the table.
    EXPECT_EQ(GingaLinker_GetLastErr(base_->linker), 9) << "a link without xconnector is error 9, skipped";
    // Reading the error clears it, so the second read gives 0.
    EXPECT_EQ(GingaLinker_GetLastErr(base_->linker), 0);
    TearDown();
    SetUp();
    EXPECT_EQ(Link("", Media({"a", "b"})), 10);
    EXPECT_EQ(base_->linker->nodeList->getSize(base_->linker->nodeList), 2) << "the nodes stay";
    // The missing port is reported through the return code alone and leaves no trace line with
    // that text.
    EXPECT_TRUE(Count("Error 10") == 0);
}

// Drives one node through the steps in turn, so each row starts in the state the previous one
// left. Stop and abort lead to sleeping from both occurring and paused, while pause and resume
// leave a sleeping node as it is.
TEST_F(Player, TransitionTable) {
    ASSERT_EQ(Link(kConnectors, "<port id=\"p\" component=\"a\"/>" + Media({"a"})), 0);
    GingaNode* a = Node("a");
    // StartNode takes three arguments, so it is wrapped in a lambda without captures, which
    // converts to the plain function pointer used here.
    struct Step {
        void (*op)(GingaNode*);
        int from, to;
    } steps[] = {
        {GingaNode_StopNode, 1, 1},   {GingaNode_PuaseNode, 1, 1},  {GingaNode_ResumeNode, 1, 1},
        {GingaNode_AbortNode, 1, 1},  {[](GingaNode* n) { GingaNode_StartNode(n, 0, 0); }, 1, 0},
        {[](GingaNode* n) { GingaNode_StartNode(n, 0, 0); }, 0, 0}, {GingaNode_ResumeNode, 0, 0},
        {GingaNode_PuaseNode, 0, 2},  {GingaNode_PuaseNode, 2, 2},  {GingaNode_ResumeNode, 2, 0},
        {GingaNode_PuaseNode, 0, 2},  {[](GingaNode* n) { GingaNode_StartNode(n, 0, 0); }, 2, 0},
        {GingaNode_PuaseNode, 0, 2},  {GingaNode_StopNode, 2, 1},   {[](GingaNode* n) { GingaNode_StartNode(n, 0, 0); }, 1, 0},
        {GingaNode_PuaseNode, 0, 2},  {GingaNode_AbortNode, 2, 1},  {[](GingaNode* n) { GingaNode_StartNode(n, 0, 0); }, 1, 0},
        {GingaNode_AbortNode, 0, 1},  {[](GingaNode* n) { GingaNode_StartNode(n, 0, 0); }, 1, 0},
        {GingaNode_StopNode, 0, 1},
    };
    for (const Step& s : steps) {
        // A fatal check: once a step has gone wrong, the starting states of the following rows no
        // longer apply.
        ASSERT_EQ(GingaNode_GetState(a), s.from);
        s.op(a);
        EXPECT_EQ(GingaNode_GetState(a), s.to);
    }
    EXPECT_EQ(GingaNode_GetState(nullptr), 3);
}

TEST_F(Player, PortsStartSilentlyAndLinksChain) {
    ASSERT_EQ(Link(kConnectors, "<port id=\"p\" component=\"a\"/>" + Media({"a", "b", "c", "d", "e", "f"}) +
                                    "<link xconnector=\"onBeginStart\">" + Bind("onBegin", "a") + Bind("start", "b") +
                                    Bind("start", "c") + Bind("start", "d") + Bind("start", "e") + Bind("start", "f") +
                                    "</link>"),
              0);
    // A last argument of 1 makes the start silent: the node occurs, but its onBegin links do not
    // run.
    GingaNode_StartNode(Node("a"), 0, 1);
    EXPECT_EQ(State("a"), 0);
    EXPECT_EQ(State("b"), 1) << "a silent start sends no onBegin";
    // The node has to sleep again first, because a start on an occurring node causes no transition
    // and so could not show the link running.
    GingaNode_StopNode(Node("a"));
    GingaNode_StartNode(Node("a"), 0, 0);
    for (const char* id : {"b", "c", "d", "e", "f"}) EXPECT_EQ(State(id), 0) << id << ": max unbounded starts all five";
}

TEST_F(Player, TooManyBinds) {
    ASSERT_EQ(Link(kConnectors, "<port id=\"p\" component=\"a\"/>" + Media({"a", "b", "c", "d"}) +
                                    "<link xconnector=\"onBeginStartTwo\">" + Bind("onBegin", "a") + Bind("start", "b") +
                                    Bind("start", "c") + Bind("start", "d") + "</link>"),
              0);
    // The surplus bind is reported once, yet linking succeeds and the link stays. With a maximum
    // of 2, the binds to b and c are kept in document order and d is dropped, as the states below
    // show.
    EXPECT_EQ(Count("Error 15 - QE_GINGA_LINKER_ERR_TOO_MANY_BINDS"), 1);
    GingaNode_StartNode(Node("a"), 0, 0);
    EXPECT_EQ(State("b"), 0);
    EXPECT_EQ(State("c"), 0);
    EXPECT_EQ(State("d"), 1);
}

TEST_F(Player, SelfLinks) {
    ASSERT_EQ(Link(kConnectors, "<port id=\"p\" component=\"a\"/>" + Media({"a", "b"}) +
                                    "<link xconnector=\"onEndStart\">" + Bind("onEnd", "a") + Bind("start", "a") + "</link>"
                                    "<link xconnector=\"onBeginStart\">" + Bind("onBegin", "b") + Bind("start", "b") + "</link>"),
              0);
    GingaNode_StartNode(Node("a"), 0, 0);
    // The stop raises onEnd, whose link starts the same node again, so the node is already
    // occurring when this call returns.
    GingaNode_StopNode(Node("a"));
    EXPECT_EQ(State("a"), 0) << "onEnd A starting A starts A again";
    // The final state alone could also mean that the stop did nothing; this line shows that the
    // node did sleep in between.
    EXPECT_GE(Count("State Changed [Node : a] [State : occuring -> sleeping]"), 1);
    // The steps on a have filled the list, and the counts below are meant for b alone.
    g_traces.clear();
    GingaNode_StartNode(Node("b"), 0, 0);
    EXPECT_EQ(State("b"), 0);
    EXPECT_EQ(Count("State Changed [Node : b]"), 1) << "onBegin B starting B is skipped when linked";
    EXPECT_EQ(Count("GingaAction_DoAction / argument _action is NULL / Error"), 1) << "the link kept no action";
}

TEST_F(Player, LinkCyclesRunOnceAroundWithoutADepthLimit) {
    // Each start asks for the other's start and stop: as nested calls this never ends.
    ASSERT_EQ(Link(kConnectors, "<port id=\"p\" component=\"a\"/>" + Media({"a", "b"}) +
                                    "<link xconnector=\"onBeginStartStop\">" + Bind("onBegin", "a") + Bind("start", "b") +
                                    Bind("stop", "b") + "</link>"
                                    "<link xconnector=\"onBeginStartStop\">" + Bind("onBegin", "b") + Bind("start", "a") +
                                    Bind("stop", "a") + "</link>"),
              0);
    GingaNode_StartNode(Node("a"), 0, 0);
    // The start of a runs its link before a changes state. That starts b, whose own link asks for
    // a start of a again; this request is refused because the first is still under way, and that
    // breaks the cycle.
    EXPECT_EQ(Count("State transition already under way [Node : a] [Transition : start]"), 1);
    EXPECT_EQ(Count("depth limit"), 0);
    // b started and stopped inside a's start (its stop of a found a still sleeping); a started.
    EXPECT_EQ(State("a"), 0);
    EXPECT_EQ(State("b"), 1);
    const char* order[] = {"[Node : b] [State : sleeping -> occuring]", "[Node : b] [State : occuring -> sleeping]",
                           "[Node : a] [State : sleeping -> occuring]"};
    size_t at = 0;
    // Looks for the three texts as a subsequence: the index moves on only when the next expected
    // one turns up, so other lines may lie between them but the order must hold. The bound keeps
    // the index inside the array.
    for (const std::string& t : g_traces)
        if (at < 3 && t.find(order[at]) != std::string::npos) at++;
    EXPECT_EQ(at, 3u);
}

TEST_F(Player, EndLinksHandTheStartBackAndForth) {
    ASSERT_EQ(Link(kConnectors, "<port id=\"p\" component=\"a\"/>" + Media({"a", "b"}) +
                                    "<link xconnector=\"onEndStart\">" + Bind("onEnd", "a") + Bind("start", "b") +
                                    "</link><link xconnector=\"onEndStart\">" + Bind("onEnd", "b") + Bind("start", "a") +
                                    "</link>"),
              0);
    // Started silently, which is enough here since the links react only to ends.
    GingaNode_StartNode(Node("a"), 0, 1);
    for (int i = 0; i < 1000; i++) {
        // On even rounds a is running and on odd rounds b. After 1000 stops, an even number, the
        // turn is back at a.
        const char* running = i % 2 ? "b" : "a";
        const char* other = i % 2 ? "a" : "b";
        ASSERT_EQ(State(running), 0) << i;
        ASSERT_EQ(State(other), 1) << i;
        GingaNode_StopNode(Node(running));  // its end starts the other one
    }
    EXPECT_EQ(State("a"), 0);
    EXPECT_EQ(State("b"), 1);
}

// A chain m0 -> m1 -> ... of onBegin links, built as text.
std::string Chain(int n) {
    std::string body = "<port id=\"p\" component=\"m0\"/>", links;
    for (int i = 0; i < n; i++) {
        body += "<media id=\"m" + std::to_string(i) + "\" src=\"m.png\"/>";
        if (i + 1 < n)
            links += "<link xconnector=\"onBeginStart\"><bind role=\"onBegin\" component=\"m" + std::to_string(i) +
                     "\"/><bind role=\"start\" component=\"m" + std::to_string(i + 1) + "\"/></link>";
    }
    return body + links;
}

TEST_F(Player, ChainsOfAnyLengthStartEveryNodeInNestedOrder) {
    // The short chain checks the order of the changes. The long one checks that depth is not
    // bounded by the call stack, as 20000 links would be if each ran inside the call of the one
    // before.
    for (int n : {200, 20000}) {
        SCOPED_TRACE(n);
        TearDown();
        SetUp();
        // Tracing is off for the long chain, since it would add lines for 20000 nodes that are not
        // looked at.
        GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, n <= 200 ? 1 : 0);
        ASSERT_EQ(Link(kConnectors, Chain(n)), 0);
        GingaNode_StartNode(Node("m0"), 0, 0);
        int started = 0;
        for (int i = 0; i < n; i++) started += State(("m" + std::to_string(i)).c_str()) == 0;
        EXPECT_EQ(started, n);
        if (n <= 200) {
            // The last of the chain changes state first, the one that began it last.
            std::vector<std::string> changes;
            for (const std::string& t : g_traces)
                if (t.find("State Changed") != std::string::npos) changes.push_back(t);
            // Exactly one change per node. A node changes state after the links it triggers are
            // done, so m199 comes first and m0 last.
            ASSERT_EQ(changes.size(), (size_t)n);
            EXPECT_NE(changes.front().find("[Node : m" + std::to_string(n - 1) + "]"), std::string::npos);
            EXPECT_NE(changes.back().find("[Node : m0]"), std::string::npos);
        }
    }
}

size_t g_compares = 0;
// Takes the place of OS_Memcmp to count key comparisons while returning the real result, so
// lookups behave as before.
int CountingMemcmp(const void* a, const void* b, size_t n) {
    g_compares++;
    return memcmp(a, b, n);
}

TEST_F(Player, FocusIndexesAreFoundWithoutWalkingTheNavigationList) {
    // Key comparisons while linking N focusable media whose descriptors name three focus
    // indexes each: a walk of the navigation list per lookup makes them grow with N squared.
    auto compares = [&](int n) {
        TearDown();
        SetUp();
        GingaDebugPolicy_SwitchOnTrace(0);
        std::string head = "<regionBase><region id=\"r\"/></regionBase><descriptorBase>", body = "<port id=\"p\" component=\"m0\"/>";
        for (int i = 0; i < n; i++) {
            std::string k = std::to_string(i);
            // The descriptors form a ring of focus indexes. With n = 1000, i = 0 has index 1,
            // right 2 and left 1000, while i = 999 has index 1000, right 1 and left 999. Adding n
            // before the modulo keeps the left neighbour of the first from going negative.
            head += "<descriptor id=\"d" + k + "\" region=\"r\" focusIndex=\"" + std::to_string(i + 1) + "\" moveRight=\"" +
                    std::to_string((i + 1) % n + 1) + "\" moveLeft=\"" + std::to_string((i + n - 1) % n + 1) + "\"/>";
            body += "<media id=\"m" + k + "\" src=\"m.png\" descriptor=\"d" + k + "\"/>";
        }
        head += "</descriptorBase>";
        std::string doc = "<ncl id=\"t\"><head>" + head + "</head><body>" + body + "</body></ncl>";
        std::string dir = std::string(TANSY_SOURCE_DIR) + "/testdata/ncl";
        // Parsed here rather than through Link so that counting can begin after the parse. The
        // checks are the non-fatal kind because gtest's fatal ones need a function returning void,
        // and this lambda returns the count.
        EXPECT_EQ(GingaBase_StartParseDocument(base_, doc.data(), (uint32_t)doc.size(), dir.data(), dir.size()), 0);
        g_compares = 0;
        g_gingaOsDriver.OS_Memcmp = CountingMemcmp;
        EXPECT_EQ(GingaLinker_LinkData(base_, base_->linker, base_->parser->ncl), 0);
        // Put back before the lookups below, so that their comparisons are not counted.
        g_gingaOsDriver.OS_Memcmp = saved_.OS_Memcmp;
        // Every focus index once, each with its node and neighbours.
        EXPECT_EQ(base_->linker->naviNode->getSize(base_->linker->naviNode), n);
        // Keys are the index as text plus its length. The last index, n, belongs to m(n-1), and
        // its right neighbour wraps round to m0.
        auto* last = (GingaNaviNode*)base_->linker->naviNode->find(base_->linker->naviNode, std::to_string(n).c_str(),
                                                                    std::to_string(n).size());
        EXPECT_TRUE(last && last->node == Node(("m" + std::to_string(n - 1)).c_str()));
        EXPECT_TRUE(last && last->right && last->right->node == Node("m0"));
        return g_compares;
    };
    size_t small = compares(1000), large = compares(4000);
    // Four times the media should cost about four times the comparisons, or some 4.8 times with a
    // logarithmic lookup. A walk per lookup would cost about 16 times, so a limit of 6 tells them
    // apart.
    EXPECT_LT(large, small * 6) << small << " compares for 1000 media, " << large << " for 4000";
}

TEST_F(Player, KeyConditions) {
    // The key is passed as "red" in small letters on purpose: the event below carries key 51,
    // whose name is "RED".
    ASSERT_EQ(Link(kConnectors, "<port id=\"p\" component=\"a\"/>" + Media({"a", "b", "c"}) +
                                    "<link xconnector=\"onKeyStop\">" +
                                    Bind("onSelection", "a", "<bindParam name=\"keyCode\" value=\"red\"/>") +
                                    Bind("stop", "b") + "</link>"
                                    "<link xconnector=\"onLiteralKeyStop\">" + Bind("onSelection", "c") + Bind("stop", "c") +
                                    "</link>"),
              0);
    // Linking still returns 0 and the second link stays in place; it just has no key that can
    // match, as the events on c show.
    EXPECT_EQ(Count("Error 9 - QE_GINGA_LINKER_ERR_BROKEN_DATA"), 1) << "a key name written directly";
    GingaNode* b = Node("b");
    GingaNode* c = Node("c");
    // Both nodes have to be occurring, or a stop by their link could not be seen in their state.
    GingaNode_StartNode(b, 0, 1);
    GingaNode_StartNode(c, 0, 1);
    // SendEvent answers 1 when a link condition holds and 0 when none does. Node a was not
    // started, so a selection also counts on a sleeping node.
    EXPECT_EQ(GingaNode_SendEvent(Node("a"), GINGA_EVENT_ON_SELECTION, 0, 52), 0) << "GREEN";
    EXPECT_EQ(State("b"), 0);
    EXPECT_EQ(GingaNode_SendEvent(Node("a"), GINGA_EVENT_ON_SELECTION, 0, 51), 1) << "RED, any case";
    EXPECT_EQ(State("b"), 1);
    EXPECT_EQ(GingaNode_SendEvent(c, GINGA_EVENT_ON_SELECTION, 0, 51), 0) << "the literal key matches no key";
    EXPECT_EQ(GingaNode_SendEvent(c, GINGA_EVENT_ON_SELECTION, 0, 0), 1) << "a selection without key matches";
    EXPECT_STREQ(GingaKey_GetName(51), "RED");
    // These check the ends of the ranges: the letters fill 11 to 36, one for each of the 26, and
    // 63 is the last key with a name. 0 and 64 lie just outside and give null.
    EXPECT_STREQ(GingaKey_GetName(1), "0");
    EXPECT_STREQ(GingaKey_GetName(11), "A");
    EXPECT_STREQ(GingaKey_GetName(36), "Z");
    EXPECT_STREQ(GingaKey_GetName(50), "ENTER");
    EXPECT_STREQ(GingaKey_GetName(63), "PAUSE");
    EXPECT_EQ(GingaKey_GetName(64), nullptr);
    EXPECT_EQ(GingaKey_GetName(0), nullptr);
}

TEST_F(Player, DescriptorsAndSwitchPorts) {
    // Both descriptor switches list the constituent for the wide screen first, so a linker that
    // simply took the first would fail the checks below. The descriptorParam names test a known
    // name in capitals and an unknown one.
    std::string head =
        "<ruleBase><rule id=\"rL\" var=\"system.screenOrientation\" value=\"landscape\"/>"
        "<rule id=\"rP\" var=\"system.screenOrientation\" value=\"portrait\"/>"
        "<rule id=\"sTall\" var=\"system.screenSize\" value=\"(480,800)\"/>"
        "<rule id=\"sWide\" var=\"system.screenSize\" value=\"(800,480)\"/></ruleBase>"
        "<regionBase><region id=\"rgA\"/><region id=\"rgB\"/><region id=\"rgC\"/><region id=\"rgD\"/></regionBase>"
        "<descriptorBase><descriptor id=\"dA\" region=\"rgA\" focusIndex=\"1\" moveRight=\"2\" focusBorderColor=\"red\">"
        "<descriptorParam name=\"FONTSIZE\" value=\"18\"/><descriptorParam name=\"nonsense\" value=\"1\"/></descriptor>"
        "<descriptorSwitch id=\"dsOrient\"><bindRule constituent=\"dL\" rule=\"rL\"/><bindRule constituent=\"dP\" rule=\"rP\"/>"
        "<descriptor id=\"dL\" region=\"rgB\"/><descriptor id=\"dP\" region=\"rgC\"/></descriptorSwitch>"
        "<descriptorSwitch id=\"dsSize\"><bindRule constituent=\"dW\" rule=\"sWide\"/><bindRule constituent=\"dT\" rule=\"sTall\"/>"
        "<descriptor id=\"dW\" region=\"rgB\"/><descriptor id=\"dT\" region=\"rgD\"/></descriptorSwitch></descriptorBase>";
    std::string body =
        "<port id=\"p\" component=\"sw\"/>"
        "<media id=\"a\" src=\"a.png\" descriptor=\"dA\"/><media id=\"o\" src=\"o.png\" descriptor=\"dsOrient\"/>"
        "<media id=\"s\" src=\"s.png\" descriptor=\"dsSize\"/>"
        "<switch id=\"sw\"><bindRule constituent=\"mL\" rule=\"rL\"/><bindRule constituent=\"mP\" rule=\"rP\"/>"
        "<media id=\"mL\" src=\"l.png\"/><media id=\"mP\" src=\"p.png\"/></switch>";
    // Returns 0 although one descriptorParam is unknown: that is traced, not treated as a linking
    // error.
    ASSERT_EQ(Link(head, body), 0);
    GingaNode* a = Node("a");
    ASSERT_NE(a->region, nullptr);
    EXPECT_EQ(a->focusBorderColor, 5);
    EXPECT_EQ(a->selBorderColor, 10) << "the player's default";
    EXPECT_EQ(a->focusBorderWidth, 3);
    // Capitals do not matter in the parameter name: "FONTSIZE" filled this slot.
    EXPECT_STREQ(a->mediaSrc->descriptorParam[24], "18");
    EXPECT_EQ(Count("is unknown / Error"), 1);
    GingaElementSyntax* rgC = GingaLinker_Resolve(base_->linker, "rgC");
    EXPECT_EQ(Node("o")->region, (GingaRegion*)rgC->runtimeObject) << "the portrait descriptor wins";
    EXPECT_EQ(base_->linker->screenOrientationDefined, 1);
    GingaElementSyntax* rgD = GingaLinker_Resolve(base_->linker, "rgD");
    // SetUp gives no screen size, only the orientation, and the size rule follows from that.
    EXPECT_EQ(Node("s")->region, (GingaRegion*)rgD->runtimeObject) << "(480,800) is portrait";
    GingaPort* port = (GingaPort*)base_->linker->portList->getFirst(base_->linker->portList);
    ASSERT_NE(port, nullptr);
    // The port names the switch, yet after linking it holds the chosen media node itself.
    EXPECT_EQ(port->node, Node("mP")) << "portrait picks the second bindRule";
    auto* navi = (GingaNaviNode*)base_->linker->naviNode->find(base_->linker->naviNode, "1", 1);
    ASSERT_NE(navi, nullptr);
    EXPECT_EQ(navi->node, a);
    // A moveRight to index 2 creates an entry for that index even though no descriptor declares
    // it. Its node stays null, so code that follows a neighbour has to check the node too.
    ASSERT_NE(navi->right, nullptr);
    EXPECT_EQ(navi->right->node, nullptr) << "a neighbour no descriptor declares";
}

TEST_F(Player, FixtureLinksEndToEnd) {
    TearDown();
    SetUp();
    std::string dir = std::string(TANSY_SOURCE_DIR) + "/testdata/ncl";
    FILE* f = fopen((dir + "/links.ncl").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string doc;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) doc.append(buf, n);
    fclose(f);
    ASSERT_EQ(GingaBase_StartParseDocument(base_, doc.data(), (uint32_t)doc.size(), dir.data(), dir.size()), 0);
    // Link is not called here: StartPlayer takes the parsed document to the point where the port's
    // node is occurring.
    ASSERT_EQ(GingaBase_StartPlayer(base_), 0);
    EXPECT_EQ(State("first"), 0);
    // The port has already started this node, so it is stopped first to give the ordinary start
    // below a real transition that can run its onBegin links.
    GingaNode_StopNode(Node("first"));
    GingaNode_StartNode(Node("first"), 0, 0);
    EXPECT_EQ(State("second"), 0);
    EXPECT_EQ(State("third"), 0);
    GingaNode_StopNode(Node("second"));
    EXPECT_EQ(State("third"), 1);
    // Key 51 is RED. The one event both stops first and starts fourth, as the next two checks
    // show.
    EXPECT_EQ(GingaNode_SendEvent(Node("first"), GINGA_EVENT_ON_SELECTION, 0, 51), 1);
    EXPECT_EQ(State("first"), 1);
    EXPECT_EQ(State("fourth"), 0);
}

TEST_F(Player, ImportNclRunsTheImportedDocument) {
    // Has to come before the parse, since the imported document is loaded during it. The setting
    // belongs to the process rather than the player, so the test takes it back at its end.
    GingaBase_UseDefaultImportPlayers();
    TearDown();
    SetUp();
    std::string dir = std::string(TANSY_SOURCE_DIR) + "/testdata/ncl";
    FILE* f = fopen((dir + "/import.ncl").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string doc;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) doc.append(buf, n);
    fclose(f);
    ASSERT_EQ(GingaBase_StartParseDocument(base_, doc.data(), (uint32_t)doc.size(), dir.data(), dir.size()), 0);
    // The import is looked up right after the parse and before StartPlayer, so its player must
    // exist by then.
    auto* imp = (GingaImportNclSyntax*)GingaLinker_Resolve(base_->linker, "subDoc");
    ASSERT_NE(imp, nullptr);
    ASSERT_NE(imp->importedPlayer, nullptr) << "the imported document runs in a player of its own";
    GingaBase* sub = imp->importedPlayer;
    // The imported player has its own linker, so its ids are looked up there and not in the outer
    // document's.
    GingaElementSyntax* subMedia = GingaLinker_Resolve(sub->linker, "subMedia");
    ASSERT_NE(subMedia, nullptr);
    EXPECT_EQ(GingaNode_GetState((GingaNode*)subMedia->runtimeObject), 0) << "its port started with the import";
    ASSERT_EQ(GingaBase_StartPlayer(base_), 0);
    EXPECT_EQ(State("shown"), 0);
    GingaParser_SetImportNclPlayerOps(nullptr);
}

TEST_F(Player, ImportNclCyclesAreRefused) {
    GingaBase_UseDefaultImportPlayers();
    std::string dir = OwnTempDir();
    ASSERT_FALSE(dir.empty());
    char real[4096];
    // The directory may be reached through a symbolic link. The trace checked below contains the
    // full path, so the test uses the resolved form throughout.
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    dir = real;
    const char* a = "<ncl id=\"a\"><head><importedDocumentBase><importNCL alias=\"b\" documentURI=\"cyc_b.ncl\"/>"
                    "</importedDocumentBase></head><body/></ncl>";
    const char* b = "<ncl id=\"b\"><head><importedDocumentBase><importNCL alias=\"a\" documentURI=\"cyc_a.ncl\"/>"
                    "</importedDocumentBase></head><body/></ncl>";
    for (auto [name, text] : {std::pair<const char*, const char*>{"/cyc_a.ncl", a}, {"/cyc_b.ncl", b}}) {
        FILE* f = fopen((dir + name).c_str(), "w");
        fputs(text, f);
        fclose(f);
    }
    // The document is handed over as text, so the parser has to be told which file it came from.
    // Knowing that, it can refuse cyc_a.ncl when cyc_b.ncl imports it, rather than one round
    // later.
    GingaParser_SetDocumentPath(base_->parser, (dir + "/cyc_a.ncl").c_str());
    // The refusal inside the nested import makes the outer parse fail as well.
    EXPECT_EQ(GingaBase_StartParseDocument(base_, a, (uint32_t)strlen(a), dir.data(), dir.size()), -1);
    EXPECT_EQ(Count("<importNCL> Import cycle - " + dir + "/cyc_a.ncl Error"), 1) << "refused at the first repeat";
    GingaParser_SetImportNclPlayerOps(nullptr);
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

// The number of allocations that still succeed; -1 means no limit. At 0 it stays there, so that
// allocation and those after it fail until the test resets it.
int g_countdown = -1;
void* CountdownMalloc(size_t n) {
    if (g_countdown == 0) return nullptr;
    if (g_countdown > 0) g_countdown--;
    return malloc(n);
}

TEST(PlayerCreate, EveryAllocationFailingInTurnLeavesNothingBehind) {
    GingaOSDriver saved = g_gingaOsDriver;
    g_gingaOsDriver.OS_Malloc = CountdownMalloc;
    int failures = 0;
    // Step 0 fails the first allocation, step 1 the second, and so on until creation gets through.
    // The bound of 40 just keeps the loop finite.
    for (int step = 0; step < 40; step++) {
        g_countdown = step;
        GingaBase* b = GingaBase_Create(0);
        // Lifted at once, so that neither the checks nor the termination below run short of
        // memory.
        g_countdown = -1;
        if (!b) {
            failures++;
            continue;  // ASan reports anything a failed creation leaked
        }
        EXPECT_EQ(GingaBase_Terminate(b), 0);
        break;
    }
    g_gingaOsDriver = saved;
    EXPECT_GE(failures, 8) << "each of the player's parts is an allocation that can fail";
    EXPECT_EQ(GingaBase_Terminate(nullptr), -1);
    EXPECT_EQ(GingaBase_StartParseDocument(nullptr, "x", 1, "/", 1), -1);
}

}  // namespace

namespace {

// Runs the tool through the shell and returns its exit code, or -1 if it could not be launched or
// did not exit normally. Standard output is appended to out, so a caller that reuses the string
// must clear it; standard error is discarded.
int RunTool(const std::string& args, std::string* out) {
    std::string cmd = std::string(TANSY_BINARY_DIR) + "/bin/ncl-run " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NclRunTool, ChainsTheFixtureLinksAndReportsLinkerErrors) {
    std::string fixtures = std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/";
    std::string out;
    ASSERT_EQ(RunTool("--fake " + fixtures + "links.ncl " + fixtures + "links.script", &out), 0) << out;
    // Each entry is a block that must appear unbroken, which fixes the order within it but not
    // between entries. The block with the two select commands side by side shows that GREEN
    // printed nothing.
    const char* expected[] = {
        "ports started\n",
        "> start first\n[GINGA_CORE] Link condition holds [Node : first] [Event : 2] [Key : 0]\n"
        "[GINGA_CORE] State Changed [Node : second] [State : sleeping -> occuring]\n"
        "[GINGA_CORE] State Changed [Node : third] [State : sleeping -> occuring]\n"
        "[GINGA_CORE] State Changed [Node : first] [State : sleeping -> occuring]\n",
        "> stop second\n[GINGA_CORE] Link condition holds [Node : second] [Event : 3] [Key : 0]\n"
        "[GINGA_CORE] State Changed [Node : third] [State : occuring -> sleeping]\n",
        "> select first GREEN\n> select first RED\n",
        "> state fourth\nfourth occurring\n",
    };
    for (const char* e : expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\n---\n" << out;

    std::string docDir = OwnTempDir();
    ASSERT_FALSE(docDir.empty());
    std::string doc = docDir + "/noport.ncl";
    FILE* f = fopen(doc.c_str(), "w");
    fputs("<ncl id=\"n\"><head/><body><media id=\"m\" src=\"a.png\"/></body></ncl>", f);
    fclose(f);
    // RunTool appends, so the output of the first run would otherwise still be searched below.
    out.clear();
    // A linker error ends the tool with 1, and a call without --fake ends it with 2, so a script
    // can tell the two apart.
    EXPECT_EQ(RunTool("--fake " + doc, &out), 1);
    EXPECT_NE(out.find("linker error 10 QE_GINGA_LINKER_ERR_NO_ENTRY\n"), std::string::npos) << out;
    (void)!system(("rm -rf '" + docDir + "'").c_str());
    out.clear();
    EXPECT_EQ(RunTool(fixtures + "links.ncl", &out), 2) << "--fake is required: there are no real drivers yet";
}

}  // namespace
