// Library functions of Lua 5.1 whose stock C forms a script can keep busy without bound, or
// drive into a C stack overflow: the pattern functions of string (find, match, gmatch, gsub),
// string.rep, unpack, table.insert, table.sort and collectgarbage. Each gives the results and
// errors Lua 5.1 gives, counts its work against the budget of the running call
// (GingaLua_Charge) and keeps its recursion shallow; what would not fit the memory cap is an
// error at once instead of a long build that fails at the end.
//
// Lua errors unwind with longjmp: nothing here owns memory or objects with destructors across a
// call that may raise.
#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "LuaManager/Lua_Runtime.h"

namespace {

// Bytes compared or copied per unit of work (one unit stands for one instruction).
const size_t kBytesPerCompareUnit = 64;

// ---- Pattern matching ----

const char kEscape = '%';
// A find pattern without any of these characters goes to the plain search in FindAux instead of
// the matcher.
const char kSpecials[] = "^$*+?.([%-";
// Nesting of pattern items that recurse (optional, repetition, capture, back-tracking): the
// C stack a match may take.
const int kMaxMatchDepth = 200;
const int kMaxCaptures = LUA_MAXCAPTURES;
// Negative values in a capture's len mark its state, since a real length is zero or more. This one
// stands for a capture whose closing parenthesis has not been reached yet.
const ptrdiff_t kCapUnfinished = -1;
// A position capture, written (), which yields a 1-based offset into the subject instead of text.
const ptrdiff_t kCapPosition = -2;
// Steps are counted locally and handed to the budget in batches.
const unsigned long kStepBatch = 4096;

// Lives on the C stack, so a Lua error can drop it without cleanup. Its pointers refer into the
// subject string, which must stay on the Lua stack or in an upvalue while the state is in use.
struct MatchState {
    const char* srcInit;
    const char* srcEnd;
    lua_State* L;
    // Captures opened so far, finished or not; callers reset it to 0 before each new start
    // position.
    int level;
    // Nested Match calls still allowed: Match takes one on entry and gives it back at its done
    // label.
    int depth;
    unsigned long steps;
    struct {
        const char* init;
        ptrdiff_t len;
    } capture[kMaxCaptures];
};

// Costs one increment and one compare until 4096 steps have gathered, then charges them together.
// The counter is cleared before the charge because that call may unwind.
void Step(MatchState* ms) {
    if (++ms->steps < kStepBatch) return;
    ms->steps = 0;
    GingaLua_Charge(ms->L, kStepBatch);
}

// Hands over the remainder below a full batch. Without it, many short matches of fewer than 4096
// steps would each cost the budget nothing.
void SettleSteps(MatchState* ms) {
    unsigned long n = ms->steps;
    ms->steps = 0;
    if (n) GingaLua_Charge(ms->L, n);
}

// The capture array is left unset: entries at or above level are not read until StartCapture has
// filled them.
void InitState(MatchState* ms, lua_State* L, const char* s, size_t len) {
    ms->L = L;
    ms->srcInit = s;
    ms->srcEnd = s + len;
    ms->level = 0;
    ms->depth = kMaxMatchDepth;
    ms->steps = 0;
}

// Turns the digit character of a back reference into an array index: '1' gives 0. "%0" gives -1
// and is refused, as is a capture that is still open, such as "(a%1)".
int CheckCapture(MatchState* ms, int l) {
    l -= '1';
    if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
        return luaL_error(ms->L, "invalid capture index");
    return l;
}

// Searches from the newest capture down, so a ')' closes the innermost open one: in "((a)b)" the
// first ')' closes index 1 and the second index 0.
int CaptureToClose(MatchState* ms) {
    int level = ms->level;
    for (level--; level >= 0; level--)
        if (ms->capture[level].len == kCapUnfinished) return level;
    return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position just after one single-character item, where a repetition sign may stand:
// for "%a+" it points at '+', for "[a-z]*" at '*'. A pattern that ends inside an item raises an
// error, so the callers never run past its zero byte.
const char* ClassEnd(MatchState* ms, const char* p) {
    switch (*p++) {
        case kEscape:
            if (*p == '\0') luaL_error(ms->L, "malformed pattern (ends with '%%')");
            return p + 1;
        case '[':
            if (*p == '^') p++;
            // The body runs before the first test for ']', so a ']' directly after '[' or '[^' is
            // a member of the set and does not close it.
            do {
                if (*p == '\0') luaL_error(ms->L, "malformed pattern (missing ']')");
                if (*(p++) == kEscape && *p != '\0') p++;
            } while (*p != ']');
            return p + 1;
        default:
            return p;
    }
}

// An upper-case class letter negates the class: 'D' is looked up as 'd' and the result inverted. A
// character that is no class letter stands for itself, so "%." matches a dot.
int MatchClass(int c, int cl) {
    int res;
    switch (tolower(cl)) {
        case 'a': res = isalpha(c); break;
        case 'c': res = iscntrl(c); break;
        case 'd': res = isdigit(c); break;
        case 'l': res = islower(c); break;
        case 'p': res = ispunct(c); break;
        case 's': res = isspace(c); break;
        case 'u': res = isupper(c); break;
        case 'w': res = isalnum(c); break;
        case 'x': res = isxdigit(c); break;
        case 'z': res = (c == 0); break;
        default: return cl == c;
    }
    return islower(cl) ? res : !res;
}

// Here p is at the '[' and ec at the closing ']'. For "[^a-c]" sig becomes 0, so 'b' falls in the
// range and returns 0, while 'x' reaches the end and returns 1. A '-' right before ec is no range
// and is compared as a plain character, as in "[a-]".
int MatchBracketClass(int c, const char* p, const char* ec) {
    int sig = 1;
    if (*(p + 1) == '^') {
        sig = 0;
        p++;
    }
    while (++p < ec) {
        if (*p == kEscape) {
            p++;
            if (MatchClass(c, (unsigned char)*p)) return sig;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            p += 2;
            if ((unsigned char)*(p - 2) <= c && c <= (unsigned char)*p) return sig;
        } else if ((unsigned char)*p == c) {
            return sig;
        }
    }
    return !sig;
}

int SingleMatch(int c, const char* p, const char* ep) {
    switch (*p) {
        case '.': return 1;
        case kEscape: return MatchClass(c, (unsigned char)*(p + 1));
        case '[': return MatchBracketClass(c, p, ep - 1);
        default: return (unsigned char)*p == c;
    }
}

const char* Match(MatchState* ms, const char* s, const char* p);

// Here p is at the two delimiters after "%b". With "()" on "(a(b)c)d" the count goes 1, 2, 1, 0
// and the result points at 'd'. The closing delimiter is tested first, so when both are the same
// character the next occurrence ends the match.
const char* MatchBalance(MatchState* ms, const char* s, const char* p) {
    if (*p == 0 || *(p + 1) == 0) luaL_error(ms->L, "unbalanced pattern");
    if (*s != *p) return nullptr;
    int b = *p, e = *(p + 1), cont = 1;
    while (++s < ms->srcEnd) {
        Step(ms);
        if (*s == e) {
            if (--cont == 0) return s + 1;
        } else if (*s == b) {
            cont++;
        }
    }
    return nullptr;
}

// Takes as many repetitions as fit, then gives them back one by one until the rest of the pattern
// matches. For "a*ab" on "aaab", i starts at 3, where the rest "ab" fails, and succeeds at 2. The
// count may drop to 0, so '+' is handled by the caller, which passes s + 1.
const char* MaxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
    ptrdiff_t i = 0;
    while (s + i < ms->srcEnd && SingleMatch((unsigned char)*(s + i), p, ep)) {
        Step(ms);
        i++;
    }
    while (i >= 0) {
        const char* res = Match(ms, s + i, ep + 1);
        if (res) return res;
        i--;
    }
    return nullptr;
}

// The opposite order to MaxExpand: the rest of the pattern is tried first and one more character
// is taken when it fails. No Step is needed here because each round enters Match, which counts
// one.
const char* MinExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
    for (;;) {
        const char* res = Match(ms, s, ep + 1);
        if (res) return res;
        if (s < ms->srcEnd && SingleMatch((unsigned char)*s, p, ep)) s++;
        else return nullptr;
    }
}

// Opens the capture and matches the rest of the pattern from inside it, so the return value covers
// the whole remaining match. On failure the level drops again, and another alternative can reuse
// the slot.
const char* StartCapture(MatchState* ms, const char* s, const char* p, ptrdiff_t what) {
    int level = ms->level;
    if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
    ms->capture[level].init = s;
    ms->capture[level].len = what;
    ms->level = level + 1;
    const char* res = Match(ms, s, p);
    if (!res) ms->level--;
    return res;
}

const char* EndCapture(MatchState* ms, const char* s, const char* p) {
    int l = CaptureToClose(ms);
    ms->capture[l].len = s - ms->capture[l].init;
    const char* res = Match(ms, s, p);
    // Reopens the capture on failure, so that back-tracking can close it at a different place. In
    // "(a*)b" an inner repetition may retry the ')' with fewer characters.
    if (!res) ms->capture[l].len = kCapUnfinished;
    return res;
}

// Compares the text at s with what the capture holds: with capture 1 as "ab", "%1" needs another
// "ab" and moves s on by 2. The remaining length is tested before memcmp, which would otherwise
// read past the subject.
const char* MatchCapture(MatchState* ms, const char* s, int l) {
    l = CheckCapture(ms, l);
    size_t len = (size_t)ms->capture[l].len;
    GingaLua_Charge(ms->L, len / kBytesPerCompareUnit);
    if ((size_t)(ms->srcEnd - s) >= len && memcmp(ms->capture[l].init, s, len) == 0) return s + len;
    return nullptr;
}

// Lua 5.1's matcher (a pattern ends at its first zero byte), with a depth bound on the items
// that recurse and every step counted.
const char* Match(MatchState* ms, const char* s, const char* p) {
    // Entry 201 in a nest raises the error, before the C stack can grow with the length of the
    // pattern or subject.
    if (ms->depth-- == 0) luaL_error(ms->L, "pattern too complex");
    const char* result;
// Items that need no back-tracking come back here with s and p moved on, instead of calling Match
// again, so a long run of plain characters uses a single level of depth.
init:
    Step(ms);
    switch (*p) {
        case '(':
            result = *(p + 1) == ')' ? StartCapture(ms, s, p + 2, kCapPosition)
                                     : StartCapture(ms, s, p + 1, kCapUnfinished);
            goto done;
        case ')':
            result = EndCapture(ms, s, p + 1);
            goto done;
        case kEscape:
            switch (*(p + 1)) {
                case 'b':
                    s = MatchBalance(ms, s, p + 2);
                    if (!s) {
                        result = nullptr;
                        goto done;
                    }
                    // Skips "%b" and its two delimiters.
                    p += 4;
                    goto init;
                case 'f': {
                    p += 2;
                    if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
                    const char* ep = ClassEnd(ms, p);
                    // The frontier consumes nothing: it holds where the previous character is
                    // outside the set and the current one inside. "%f[%w]" on " ab" holds before
                    // 'a'. The subject's start counts as a zero byte, and at its end *s reads the
                    // zero byte that Lua keeps after every string.
                    char previous = s == ms->srcInit ? '\0' : *(s - 1);
                    if (MatchBracketClass((unsigned char)previous, p, ep - 1) ||
                        !MatchBracketClass((unsigned char)*s, p, ep - 1)) {
                        result = nullptr;
                        goto done;
                    }
                    p = ep;
                    goto init;
                }
                default:
                    if (isdigit((unsigned char)*(p + 1))) {
                        s = MatchCapture(ms, s, (unsigned char)*(p + 1));
                        if (!s) {
                            result = nullptr;
                            goto done;
                        }
                        p += 2;
                        goto init;
                    }
                    goto item;
            }
        case '\0':
            result = s;
            goto done;
        case '$':
            // Only a '$' that ends the pattern is an anchor; elsewhere it is matched as an
            // ordinary character.
            if (*(p + 1) == '\0') {
                result = s == ms->srcEnd ? s : nullptr;
                goto done;
            }
            goto item;
        default:
        item: {
            // From here on the item spans p to ep, and the character at ep decides how often it
            // may repeat. At the end of the subject m is 0, yet '?', '*' and '-' can still succeed
            // with no repetition.
            const char* ep = ClassEnd(ms, p);
            int m = s < ms->srcEnd && SingleMatch((unsigned char)*s, p, ep);
            switch (*ep) {
                case '?':
                    // The way with the character present must recurse, since it may fail and be
                    // undone; the way without it is the last choice left and can loop.
                    if (m && (result = Match(ms, s + 1, ep + 1)) != nullptr) goto done;
                    p = ep + 1;
                    goto init;
                case '*':
                    result = MaxExpand(ms, s, p, ep);
                    goto done;
                case '+':
                    result = m ? MaxExpand(ms, s + 1, p, ep) : nullptr;
                    goto done;
                case '-':
                    result = MinExpand(ms, s, p, ep);
                    goto done;
                default:
                    if (!m) {
                        result = nullptr;
                        goto done;
                    }
                    s++;
                    p = ep;
                    goto init;
            }
        }
    }
done:
    ms->depth++;
    return result;
}

// A pattern without captures acts as if the whole match were capture 0, so "%1" in a replacement
// then gives the whole match. Any other index past level is an error.
void PushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
    if (i >= ms->level) {
        if (i == 0) lua_pushlstring(ms->L, s, (size_t)(e - s));
        else luaL_error(ms->L, "invalid capture index");
    } else {
        ptrdiff_t l = ms->capture[i].len;
        if (l == kCapUnfinished) luaL_error(ms->L, "unfinished capture");
        // Turns the pointer into a 1-based position: a position capture at the start of the
        // subject gives 1.
        if (l == kCapPosition) lua_pushinteger(ms->L, ms->capture[i].init - ms->srcInit + 1);
        else lua_pushlstring(ms->L, ms->capture[i].init, (size_t)l);
    }
}

// A null s suppresses the whole-match result when there are no captures. string.find relies on
// this, as it has already pushed the two positions.
int PushCaptures(MatchState* ms, const char* s, const char* e) {
    int n = (ms->level == 0 && s) ? 1 : ms->level;
    luaL_checkstack(ms->L, n, "too many captures");
    for (int i = 0; i < n; i++) PushOneCapture(ms, i, s, e);
    return n;
}

// Negative positions count from the end: with length 5, -1 becomes 5. One that reaches before the
// start, such as -10, becomes 0, which FindAux then raises to the first character.
ptrdiff_t PosRelative(ptrdiff_t pos, size_t len) {
    if (pos < 0) pos += (ptrdiff_t)len + 1;
    return pos >= 0 ? pos : 0;
}

int FindAux(lua_State* L, int find) {
    size_t l1, l2;
    const char* s = luaL_checklstring(L, 1, &l1);
    const char* p = luaL_checklstring(L, 2, &l2);
    ptrdiff_t init = PosRelative(luaL_optinteger(L, 3, 1), l1) - 1;
    if (init < 0) init = 0;
    else if ((size_t)init > l1) init = (ptrdiff_t)l1;
    if (find && (lua_toboolean(L, 4) || strpbrk(p, kSpecials) == nullptr)) {
        // A plain search in linear time, whatever the two texts hold.
        GingaLua_Charge(L, (l1 - (size_t)init + l2) / kBytesPerCompareUnit);
        const char* s2 = l2 == 0 ? s + init
                                 : l2 > l1 - (size_t)init ? nullptr
                                                          : (const char*)memmem(s + init, l1 - (size_t)init, p, l2);
        // Positions are 1-based and inclusive: "ll" in "hello" has offset 2 and length 2, giving 3
        // and 4. An empty pattern gives an end one below its start.
        if (s2) {
            lua_pushinteger(L, s2 - s + 1);
            lua_pushinteger(L, (lua_Integer)(s2 - s + (ptrdiff_t)l2));
            return 2;
        }
    } else {
        MatchState ms;
        int anchor = *p == '^';
        if (anchor) p++;
        const char* s1 = s + init;
        InitState(&ms, L, s, l1);
        // The test after the body lets the position at srcEnd be tried too, so a pattern that can
        // match nothing still succeeds there. An anchored pattern gets a single try.
        do {
            ms.level = 0;
            const char* res = Match(&ms, s1, p);
            if (res) {
                SettleSteps(&ms);
                if (find) {
                    lua_pushinteger(L, s1 - s + 1);
                    lua_pushinteger(L, res - s);
                    return PushCaptures(&ms, nullptr, nullptr) + 2;
                }
                return PushCaptures(&ms, s1, res);
            }
        } while (s1++ < ms.srcEnd && !anchor);
        SettleSteps(&ms);
    }
    lua_pushnil(L);
    return 1;
}

int l_find(lua_State* L) { return FindAux(L, 1); }
int l_match(lua_State* L) { return FindAux(L, 0); }

// The iterator behind gmatch. Upvalues 1 and 2 hold the subject and pattern and so keep the
// pointers valid; upvalue 3 is the offset where the next search starts, carried from one call to
// the next.
int GmatchAux(lua_State* L) {
    MatchState ms;
    size_t ls;
    const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char* p = lua_tostring(L, lua_upvalueindex(2));
    InitState(&ms, L, s, ls);
    for (const char* src = s + (size_t)lua_tointeger(L, lua_upvalueindex(3)); src <= ms.srcEnd; src++) {
        ms.level = 0;
        const char* e = Match(&ms, src, p);
        if (e) {
            lua_Integer newStart = e - s;
            // An empty match must still move the start on, or the iterator would return it
            // forever. On "ab" with an empty pattern the offset goes 1, 2, 3, and at 3 the loop no
            // longer runs, which ends the iteration.
            if (e == src) newStart++;
            lua_pushinteger(L, newStart);
            lua_replace(L, lua_upvalueindex(3));
            SettleSteps(&ms);
            return PushCaptures(&ms, src, e);
        }
    }
    SettleSteps(&ms);
    return 0;
}

// The checks also turn number arguments into strings in place, as GmatchAux expects. A leading '^'
// is not stripped, so here it is no anchor and matches itself.
int l_gmatch(lua_State* L) {
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, GmatchAux, 3);
    return 1;
}

// Expands the escapes of the replacement text: "%0" is the whole match, "%1" to "%9" a capture,
// and '%' before any other character gives that character. With the match "ab" and no captures,
// "<%0>" adds "<ab>".
void AddReplacementString(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
    size_t l;
    const char* news = lua_tolstring(ms->L, 3, &l);
    for (size_t i = 0; i < l; i++) {
        if (news[i] != kEscape) {
            luaL_addchar(b, news[i]);
        } else {
            i++;
            if (!isdigit((unsigned char)news[i])) {
                luaL_addchar(b, news[i]);
            } else if (news[i] == '0') {
                luaL_addlstring(b, s, (size_t)(e - s));
            } else {
                // The capture is pushed on top of the buffer's own stack slots, which is the place
                // luaL_addvalue takes it from.
                PushOneCapture(ms, news[i] - '1', s, e);
                luaL_addvalue(b);
            }
        }
    }
}

void AddValue(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
    lua_State* L = ms->L;
    switch (lua_type(L, 3)) {
        case LUA_TNUMBER:
        case LUA_TSTRING:
            AddReplacementString(ms, b, s, e);
            return;
        // The function gets the captures, or the whole match if there are none; a table is looked
        // up by the first of them.
        case LUA_TFUNCTION: {
            lua_pushvalue(L, 3);
            int n = PushCaptures(ms, s, e);
            lua_call(L, n, 1);
            break;
        }
        case LUA_TTABLE:
            PushOneCapture(ms, 0, s, e);
            lua_gettable(L, 3);
            break;
    }
    // A result of nil or false keeps the matched text as it was.
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        lua_pushlstring(L, s, (size_t)(e - s));
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(b);
}

int l_gsub(lua_State* L) {
    size_t srcl;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checkstring(L, 2);
    int tr = lua_type(L, 3);
    // By default there can be one match before each character and one at the end, which is srcl +
    // 1.
    int maxS = luaL_optint(L, 4, (int)(srcl + 1));
    int anchor = *p == '^';
    if (anchor) p++;
    int n = 0;
    luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                  "string/function/table expected");
    MatchState ms;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    InitState(&ms, L, src, srcl);
    while (n < maxS) {
        ms.level = 0;
        const char* e = Match(&ms, src, p);
        if (e) {
            n++;
            // Settled before the replacement runs, since a function there does work of its own
            // under the same budget.
            SettleSteps(&ms);
            AddValue(&ms, &b, src, e);
        }
        // A non-empty match is skipped over; otherwise one character is copied so that the loop
        // moves on. Replacing the empty pattern in "abc" with "-" thus gives "-a-b-c-" and a count
        // of 4.
        if (e && e > src) src = e;
        else if (src < ms.srcEnd) luaL_addchar(&b, *src++);
        else break;
        if (anchor) break;
    }
    SettleSteps(&ms);
    luaL_addlstring(&b, src, (size_t)(ms.srcEnd - src));
    luaL_pushresult(&b);
    lua_pushinteger(L, n);
    return 2;
}

// ---- string.rep ----

// The count as Lua 5.1 reads an int argument (truncated towards zero), kept wide: a count past
// the int range is a large count, not a wrapped one.
lua_Number CheckWhole(lua_State* L, int index) {
    lua_Number n = luaL_checknumber(L, index);
    return n < 0 ? ceil(n) : floor(n);
}

int l_rep(lua_State* L) {
    size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    lua_Number count = CheckWhole(L, 2);
    // The comparison of count with itself catches a NaN, which would pass the test for zero or
    // less.
    if (count <= 0 || l == 0 || count != count) {
        lua_pushliteral(L, "");
        return 1;
    }
    // A length past any size is an error at once; one past the memory cap fails at its first
    // allocation, with the memory error Lua gives: neither is built piece by piece first.
    if (count >= (lua_Number)((size_t)-1 / 2) || (size_t)count > ((size_t)-1 / 2) / l)
        return luaL_error(L, "resulting string too large");
    // The checks above keep count in the range of size_t and the product below half of it, so
    // neither the cast nor the multiplication overflows.
    size_t n = (size_t)count, total = l * n;
    GingaLua_Charge(L, total / kBytesPerCompareUnit);
    // luaL_prepbuffer gives room for LUAL_BUFFERSIZE bytes, so a result up to that size needs no
    // separate allocation.
    if (total <= LUAL_BUFFERSIZE) {
        luaL_Buffer b;
        luaL_buffinit(L, &b);
        char* p = luaL_prepbuffer(&b);
        for (size_t i = 0; i < n; i++) memcpy(p + i * l, s, l);
        luaL_addsize(&b, total);
        luaL_pushresult(&b);
        return 1;
    }
    // Userdata serves as scratch memory because the collector reclaims it if lua_pushlstring
    // raises an error.
    char* out = (char*)lua_newuserdata(L, total);
    memcpy(out, s, l);
    for (size_t done = l; done < total;) {
        // Doubles the filled part each round: for l = 1000 and total = 10000, done goes 1000,
        // 2000, 4000, 8000, 10000. The piece never exceeds done, so source and target of memcpy do
        // not overlap.
        size_t piece = done < total - done ? done : total - done;
        memcpy(out + done, out, piece);
        done += piece;
    }
    lua_pushlstring(L, out, total);
    lua_remove(L, -2);
    return 1;
}

// ---- unpack ----

void PushIndex(lua_State* L, int table, lua_Number k) {
    if (k >= -2147483647.0 && k <= 2147483647.0) {
        lua_rawgeti(L, table, (int)k);
    } else {
        lua_pushnumber(L, k);
        lua_rawget(L, table);
    }
}

int l_unpack(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_Number i = lua_isnoneornil(L, 2) ? 1 : CheckWhole(L, 2);
    lua_Number e = lua_isnoneornil(L, 3) ? (lua_Number)lua_objlen(L, 1) : CheckWhole(L, 3);
    if (i > e) return 0;
    // Both ends count: 2 to 4 gives 3 results. The test below is written as a negated comparison
    // so that a NaN count fails it as well.
    lua_Number n = e - i + 1;
    // As many results as the C stack of a call may take, like Lua 5.1's own check.
    if (!(n < (lua_Number)LUAI_MAXCSTACK) || !lua_checkstack(L, (int)n))
        return luaL_error(L, "too many results to unpack");
    for (lua_Number k = i; k <= e; k++) PushIndex(L, 1, k);
    return (int)n;
}

// ---- table.insert ----

void SetIndex(lua_State* L, int table, lua_Number k) {
    if (k >= -2147483647.0 && k <= 2147483647.0) {
        lua_rawseti(L, table, (int)k);
    } else {
        lua_pushnumber(L, k);
        lua_insert(L, -2);
        lua_rawset(L, table);
    }
}

// Descending order, so that the shift moves a key up before the key below it is written to the
// freed place.
int CompareDescending(const void* a, const void* b) {
    lua_Number x = *(const lua_Number*)a, y = *(const lua_Number*)b;
    return x < y ? 1 : x > y ? -1 : 0;
}

// Lua 5.1 moves t[i-1] to t[i] for i from #t + 1 down to pos + 1 one key at a time; below 1
// only the keys present can change, so those are moved, whatever the distance to pos.
void ShiftFromBelowOne(lua_State* L, lua_Number pos, lua_Number e) {
    for (lua_Number i = e; i >= 2; i--) {
        GingaLua_Charge(L, 1);
        PushIndex(L, 1, i - 1);
        SetIndex(L, 1, i);
    }
    // Counts first, so that the key array can be allocated at its exact size. The keys are
    // gathered before any is moved because assigning new keys during lua_next is not allowed.
    size_t count = 0;
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        GingaLua_Charge(L, 1);
        lua_pop(L, 1);
        // A string key such as "0" would convert to a number too, so the type is tested first.
        if (lua_type(L, -1) != LUA_TNUMBER) continue;
        lua_Number k = lua_tonumber(L, -1);
        if (k == floor(k) && k >= pos && k <= 0) count++;
    }
    lua_Number* keys = (lua_Number*)lua_newuserdata(L, (count ? count : 1) * sizeof(lua_Number));
    int keysIndex = lua_gettop(L);
    size_t at = 0;
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        lua_pop(L, 1);
        if (lua_type(L, -1) != LUA_TNUMBER) continue;
        lua_Number k = lua_tonumber(L, -1);
        if (k == floor(k) && k >= pos && k <= 0 && at < count) keys[at++] = k;
    }
    qsort(keys, at, sizeof(lua_Number), CompareDescending);
    GingaLua_Charge(L, at);
    // The greatest key comes first. If it is not 0, t[0] is absent and the one-by-one move would
    // have put nil into t[1].
    if (at == 0 || keys[0] != 0) {
        lua_pushnil(L);
        lua_rawseti(L, 1, 1);
    }
    for (size_t j = 0; j < at; j++) {
        lua_Number k = keys[j];
        PushIndex(L, 1, k);
        SetIndex(L, 1, k + 1);
        // Clears the old place when no neighbour below will fill it. With keys 0, -1 and -5, the
        // value of -1 moves to 0 and -1 is cleared, because -5 only moves to -4.
        if (j + 1 >= at || keys[j + 1] != k - 1) {
            lua_pushnil(L);
            SetIndex(L, 1, k);
        }
    }
    // Takes the key array out again, so that the value to insert is back on top for l_tinsert.
    lua_remove(L, keysIndex);
}

int l_tinsert(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_Number e = (lua_Number)lua_objlen(L, 1) + 1;
    lua_Number pos;
    switch (lua_gettop(L)) {
        case 2:
            pos = e;
            break;
        case 3: {
            pos = CheckWhole(L, 2);
            // Up to 2^53 either way a double holds every whole number, so the steps of one in the
            // loops stay exact. A NaN fails the test as well.
            luaL_argcheck(L, pos >= -9007199254740992.0 && pos <= 9007199254740992.0, 2, "position out of range");
            // A position past the end moves nothing: with 2 elements and pos 5, e becomes 5 and
            // the loop does not run.
            if (pos > e) e = pos;
            if (pos >= 1) {
                // Runs from the top down so that no value is overwritten before it has moved:
                // inserting at 2 into 3 elements copies 3 to 4, then 2 to 3.
                for (lua_Number i = e; i > pos; i--) {
                    GingaLua_Charge(L, 1);
                    PushIndex(L, 1, i - 1);
                    SetIndex(L, 1, i);
                }
            } else {
                ShiftFromBelowOne(L, pos, e);
            }
            break;
        }
        default:
            return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    SetIndex(L, 1, pos);
    return 0;
}

// ---- table.sort ----

int SortLess(lua_State* L, int a, int b) {
    GingaLua_Charge(L, 1);
    if (!lua_isnil(L, 2)) {
        lua_pushvalue(L, 2);
        lua_pushvalue(L, a - 1);
        lua_pushvalue(L, b - 2);
        lua_call(L, 2, 1);
        int res = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return res;
    }
    if (lua_type(L, a) == LUA_TSTRING && lua_type(L, b) == LUA_TSTRING) {
        size_t la = lua_objlen(L, a), lb = lua_objlen(L, b);
        GingaLua_Charge(L, (la < lb ? la : lb) / kBytesPerCompareUnit);
    }
    return lua_lessthan(L, a, b);
}

// Pops two values: the top one goes to t[i], the one below to t[j]. Called after reading t[i] and
// then t[j], this swaps them.
void Set2(lua_State* L, int i, int j) {
    lua_rawseti(L, 1, i);
    lua_rawseti(L, 1, j);
}

// Lua 5.1's quicksort (the same comparisons in the same order, so the same result for any order
// function); it recurses only into the smaller half.
void AuxSort(lua_State* L, int l, int u) {
    while (l < u) {
        int i, j;
        // Puts the ends and the middle in order so that the middle one of the three becomes the
        // pivot. Spans of two or three elements are finished by this alone and leave the loop.
        lua_rawgeti(L, 1, l);
        lua_rawgeti(L, 1, u);
        if (SortLess(L, -1, -2)) Set2(L, l, u);
        else lua_pop(L, 2);
        if (u - l == 1) break;
        i = (l + u) / 2;
        lua_rawgeti(L, 1, i);
        lua_rawgeti(L, 1, l);
        if (SortLess(L, -2, -1)) {
            Set2(L, i, l);
        } else {
            lua_pop(L, 1);
            lua_rawgeti(L, 1, u);
            if (SortLess(L, -1, -2)) Set2(L, i, u);
            else lua_pop(L, 2);
        }
        if (u - l == 2) break;
        // A copy of the pivot stays on the stack during the partition, while the pivot itself is
        // parked at u - 1, out of the way of both scans.
        lua_rawgeti(L, 1, i);
        lua_pushvalue(L, -1);
        lua_rawgeti(L, 1, u - 1);
        Set2(L, i, u - 1);
        i = l;
        j = u - 1;
        for (;;) {
            while (lua_rawgeti(L, 1, ++i), SortLess(L, -1, -2)) {
                // With a consistent order the elements at the ends stop both scans. An order
                // function that contradicts itself can push them past the span, which ends in this
                // error.
                if (i > u) luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            while (lua_rawgeti(L, 1, --j), SortLess(L, -3, -1)) {
                if (j < l) luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            if (j < i) {
                lua_pop(L, 3);
                break;
            }
            Set2(L, i, j);
        }
        // Swaps the parked pivot into place i; what is below i does not sort after it, what is
        // above not before it.
        lua_rawgeti(L, 1, u - 1);
        lua_rawgeti(L, 1, i);
        Set2(L, u - 1, i);
        // Puts the smaller part in j to i for the recursion and the larger in l to u for the loop.
        // With l = 1, u = 10 and the pivot at 4, it recurses into 1 to 3 and goes on with 5 to 10,
        // so the depth grows with the logarithm of the length.
        if (i - l < u - i) {
            j = l;
            i = i - 1;
            l = i + 2;
        } else {
            j = i + 1;
            i = u;
            u = j - 2;
        }
        AuxSort(L, j, i);
    }
}

int l_sort(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    int n = (int)lua_objlen(L, 1);
    luaL_checkstack(L, 40, "");
    if (!lua_isnone(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    // Makes index 2 nil when no order function was given, which is what SortLess tests.
    lua_settop(L, 2);
    AuxSort(L, 1, n);
    return 0;
}

// ---- collectgarbage ----

// A full cycle walks everything the state holds; a step multiplier past this makes every
// allocation such a walk.
const int kMaxStepMultiplier = 1000;
// The price of a collection: one unit for this many bytes in use.
const size_t kBytesPerCollectUnit = 16;

int l_collectgarbage(lua_State* L) {
    static const char* const kOptions[] = {"stop", "restart", "collect", "count", "step", "setpause", "setstepmul",
                                           nullptr};
    // Runs parallel to kOptions: an entry added to one needs its partner at the same place in the
    // other.
    static const int kWhat[] = {LUA_GCSTOP,  LUA_GCRESTART, LUA_GCCOLLECT,   LUA_GCCOUNT,
                                LUA_GCSTEP,  LUA_GCSETPAUSE, LUA_GCSETSTEPMUL};
    int o = luaL_checkoption(L, 1, "collect", kOptions);
    int ex = luaL_optint(L, 2, 0);
    int what = kWhat[o];
    if (what == LUA_GCCOLLECT || what == LUA_GCSTEP)
        GingaLua_Charge(L, (unsigned long)(GingaLua_MemoryInUse(L) / kBytesPerCollectUnit));
    if (what == LUA_GCSETSTEPMUL && ex > kMaxStepMultiplier) ex = kMaxStepMultiplier;
    int res = lua_gc(L, what, ex);
    switch (what) {
        case LUA_GCCOUNT:
            // lua_gc gives whole kilobytes and the remaining bytes separately: 1536 bytes in use
            // come out as 1 + 512 / 1024 = 1.5.
            lua_pushnumber(L, res + ((lua_Number)lua_gc(L, LUA_GCCOUNTB, 0) / 1024));
            return 1;
        case LUA_GCSTEP:
            lua_pushboolean(L, res);
            return 1;
        default:
            lua_pushnumber(L, res);
            return 1;
    }
}

// Replaces a function in a library table. If the table does not exist nothing is set, and the
// stack ends balanced either way.
void SetIn(lua_State* L, const char* table, const char* name, lua_CFunction f) {
    lua_getglobal(L, table);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushcfunction(L, f);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

}  // namespace

// Must run after the standard libraries are opened: before that the string and table libraries are
// not there to change, and opening them later would put the stock functions back.
void GingaLua_OpenBoundedLibs(lua_State* L) {
    SetIn(L, LUA_STRLIBNAME, "find", l_find);
    SetIn(L, LUA_STRLIBNAME, "match", l_match);
    SetIn(L, LUA_STRLIBNAME, "gmatch", l_gmatch);
    lua_getglobal(L, LUA_STRLIBNAME);
    if (lua_istable(L, -1)) {
        // gfind is an older name of gmatch that Lua 5.1 may carry. It is replaced only where it
        // exists, or the stock function would stay reachable under that name.
        lua_getfield(L, -1, "gfind");
        bool hasGfind = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (hasGfind) {
            lua_pushcfunction(L, l_gmatch);
            lua_setfield(L, -2, "gfind");
        }
    }
    lua_pop(L, 1);
    SetIn(L, LUA_STRLIBNAME, "gsub", l_gsub);
    SetIn(L, LUA_STRLIBNAME, "rep", l_rep);
    SetIn(L, LUA_TABLIBNAME, "insert", l_tinsert);
    SetIn(L, LUA_TABLIBNAME, "sort", l_sort);
    lua_pushcfunction(L, l_unpack);
    lua_setglobal(L, "unpack");
    lua_pushcfunction(L, l_collectgarbage);
    lua_setglobal(L, "collectgarbage");
}
