/*
 * Answers helper messages from a map of rules keyed by message id and sub-command, and fills that
 * map with rules for device control, factory and carrier messages. The add functions run first.
 * install() then hands the simulator a copy of the table, which looks up a rule for a message and
 * runs it. Rules keep what they need in their captures: path strings, or shared pointers to state
 * and to a database handle, each guarded by its own mutex.
 */
#include "help_table.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace rukdsim {

// A second add for the same id and sub-command replaces the earlier rule.
void HelpTable::add(uint32_t msgId, int sub, Rule rule) { mRules[{msgId, sub}] = std::move(rule); }

bool HelpTable::answer(const HelpMessage& m, HelpAnswer* out) const {
    auto it = mRules.end();
    // For 38 the first data byte is the sub-command: 38 with byte 26 tries {38, 26}, then {38,
    // -1}. Without a rule, *out stays untouched.
    if (m.msgId == 38 && !m.data.empty()) it = mRules.find({m.msgId, m.data[0]});
    if (it == mRules.end()) it = mRules.find({m.msgId, -1});
    if (it == mRules.end()) return false;
    *out = it->second(m);
    return true;
}

void HelpTable::install(RukdHelpSim& sim) {
    // Rules added to this table after install() do not reach the simulator, but copied rules still
    // share the state their pointers refer to.
    HelpTable copy = *this;
    sim.setBehaviour([copy](const HelpMessage& m, HelpAnswer* a) { return copy.answer(m, a); });
}

HelpAnswer byteAnswer(uint8_t v) {
    HelpAnswer a;
    a.data = {v};
    return a;
}

static std::string genericText(const HelpMessage& m, int which) {
    // Text fields are 256 bytes each, after the sub-command byte: field 0 starts at offset 1,
    // field 1 at 257. A message too short for the whole field gives "".
    size_t off = 1 + static_cast<size_t>(which) * 256;
    if (m.data.size() < off + 256) return "";
    const char* p = reinterpret_cast<const char*>(m.data.data() + off);
    return std::string(p, strnlen(p, 256));
}

static void mkdirs(const std::string& path) {
    // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". Results are ignored
    // because existing directories are normal here.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
}

std::vector<uint8_t> helperBlockFixture(uint8_t index) {
    std::vector<uint8_t> out(788, 0);
    auto put32 = [&](size_t at, uint32_t v) { memcpy(out.data() + at, &v, 4); };
    put32(0, 0x11223344u);
    put32(4, index);
    // Values wrap at 256: with index 2, out[8] is 2 and out[8 + 254] is 0. The last word, at 784,
    // stays 0.
    for (size_t i = 0; i < 768; ++i) out[8 + i] = static_cast<uint8_t>(i + index);
    put32(776, 0x100u + index);
    put32(780, 4u * index + 1);
    return out;
}

std::shared_ptr<DeviceControlState> addDeviceControlRules(HelpTable& t, const std::string& root) {
    auto state = std::make_shared<DeviceControlState>();
    for (int sub : {10, 21, 22, 30, 31, 32}) t.add(38, sub, [](const HelpMessage&) { return byteAnswer(0); });
    for (uint32_t id : {4u, 24u}) t.add(id, -1, [](const HelpMessage&) { return byteAnswer(0); });
    t.add(20, -1, [state](const HelpMessage&) {
        std::lock_guard<std::mutex> g(state->lock);
        HelpAnswer a;
        a.data.resize(4);
        memcpy(a.data.data(), &state->voicemailCount, 4);
        return a;
    });
    std::string keyDir = root + "/data/misc/adb";
    std::string keyFile = keyDir + "/adb_keys";
    t.add(32, -1, [keyDir, keyFile](const HelpMessage& m) {
        // The request has a fixed size: a two-byte length in native byte order, then 1024 bytes of
        // which only the first len are written.
        if (m.data.size() != 1026) return byteAnswer(1);
        uint16_t len = 0;
        memcpy(&len, m.data.data(), 2);
        if (len < 1 || len > 1024) return byteAnswer(1);
        mkdirs(keyDir);
        std::ofstream out(keyFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(m.data.data() + 2), len);
        return byteAnswer(out ? 0 : 1);
    });
    t.add(33, -1, [keyFile](const HelpMessage&) { return byteAnswer(unlink(keyFile.c_str()) == 0 ? 0 : 1); });
    t.add(34, -1, [keyFile](const HelpMessage&) {
        struct stat st;
        // Here 1 means a non-empty key file exists, unlike 32 and 33, where 0 means success.
        return byteAnswer(stat(keyFile.c_str(), &st) == 0 && st.st_size > 0 ? 1 : 0);
    });
    t.add(26, -1, [state](const HelpMessage&) {
        std::lock_guard<std::mutex> g(state->lock);
        return byteAnswer(state->prefMode);
    });
    t.add(38, 26, [state](const HelpMessage& m) {
        std::string v = genericText(m, 0);
        // At most three digits keeps atoi within range. Anything else, a sign included, answers 1
        // and leaves the mode as it was.
        if (v.empty() || v.size() > 3 || !std::all_of(v.begin(), v.end(), ::isdigit)) return byteAnswer(1);
        std::lock_guard<std::mutex> g(state->lock);
        state->prefMode = static_cast<uint8_t>(atoi(v.c_str()));
        return byteAnswer(0);
    });
    t.add(21, -1, [](const HelpMessage& m) {
        HelpAnswer a;
        // Index 0 or a wrong request size gives a zeroed block of the usual size with the status
        // at 784 set.
        if (m.data.size() != 1 || m.data[0] == 0) {
            a.data.assign(788, 0);
            a.data[784] = 1;
        } else {
            a.data = helperBlockFixture(m.data[0]);
        }
        return a;
    });
    return state;
}

// The leading slash is required because the path is appended directly to root. Any ".." is
// refused, even inside a name such as "/a..b".
static bool safeRel(const std::string& p) { return !p.empty() && p[0] == '/' && p.find("..") == std::string::npos; }

std::shared_ptr<FactoryState> addFactoryRules(HelpTable& t, const std::string& root) {
    auto state = std::make_shared<FactoryState>();
    for (int sub : {23, 24}) t.add(38, sub, [](const HelpMessage&) { return byteAnswer(0); });
    t.add(38, 2, [root](const HelpMessage& m) {
        std::string p = genericText(m, 0);
        return byteAnswer(safeRel(p) && unlink((root + p).c_str()) == 0 ? 0 : 1);
    });
    t.add(27, -1, [state](const HelpMessage& m) {
        // 0xFF marks a malformed request, whereas a well-formed one for an unknown signal answers
        // 0.
        if (m.data.size() != 2) return byteAnswer(0xFF);
        uint16_t which = 0;
        memcpy(&which, m.data.data(), 2);
        std::lock_guard<std::mutex> g(state->lock);
        auto it = state->signalStates.find(which);
        return byteAnswer(it == state->signalStates.end() ? 0 : it->second);
    });
    return state;
}

namespace {

// Both carrier rules share this through a shared_ptr, so the connection closes when the last copy
// of them is gone.
struct Db {
    sqlite3* db = nullptr;
    std::mutex lock;
    ~Db() {
        // SQLite can hand back a handle even when opening fails, and that one must be closed too.
        if (db) sqlite3_close(db);
    }
};

// One statement with nothing but blanks after it, or null.
sqlite3_stmt* prepareOne(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    // Blank or comment-only text compiles without error but yields no statement, hence the check
    // of st.
    if (sqlite3_prepare_v2(db, sql, -1, &st, &tail) != SQLITE_OK || !st) return nullptr;
    while (tail && *tail && isspace(static_cast<unsigned char>(*tail))) ++tail;
    // "SELECT 1; " passes, "SELECT 1; SELECT 2" does not; the statement already compiled has to be
    // released.
    if (tail && *tail) {
        sqlite3_finalize(st);
        return nullptr;
    }
    return st;
}

std::string fieldText(const std::vector<uint8_t>& d, size_t off, size_t n) {
    if (d.size() < off + n) return "";
    const char* p = reinterpret_cast<const char*>(d.data() + off);
    return std::string(p, strnlen(p, n));
}

}  // namespace

bool addCarrierRules(HelpTable& t, const std::string& dbPath, std::string* err) {
    auto db = std::make_shared<Db>();
    std::string why;
    // Without the create flag, a missing file is an error instead of becoming a new empty
    // database.
    if (sqlite3_open_v2(dbPath.c_str(), &db->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        why = db->db ? sqlite3_errmsg(db->db) : "cannot open";
    } else {
        sqlite3_busy_timeout(db->db, 5000);
        // SQLite opens anything lazily: a file that is no database, or one without the carriers
        // table, would only fail at the first APN message.
        sqlite3_stmt* st = prepareOne(db->db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='carriers'");
        int r = st ? sqlite3_step(st) : SQLITE_ERROR;
        // The message is fetched before the next SQLite call on this connection can replace it.
        if (r != SQLITE_ROW) why = sqlite3_errmsg(db->db);
        else if (sqlite3_column_int(st, 0) != 1) why = "no carriers table";
        if (st) sqlite3_finalize(st);
    }
    if (!why.empty()) {
        if (err) *err = why;
        return false;
    }
    t.add(17, -1, [db](const HelpMessage& m) {
        HelpAnswer a;
        a.data.assign(258, 0);
        // The answer starts as a failure and byte 257 is cleared only once a row arrives. Byte 256
        // stays 0, so even a 256-byte value is terminated.
        a.data[257] = 1;
        if (m.data.size() != 306) return a;
        std::string q = fieldText(m.data, 0, 256);
        std::lock_guard<std::mutex> g(db->lock);
        sqlite3_stmt* st = prepareOne(db->db, q.c_str());
        if (!st) return a;
        if (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* v = sqlite3_column_text(st, 0);
            // The column's memory belongs to the statement, so it is copied before finalize. An
            // SQL NULL becomes "" and still counts as success.
            std::string s = v ? reinterpret_cast<const char*>(v) : "";
            memcpy(a.data.data(), s.data(), std::min<size_t>(s.size(), 256));
            a.data[257] = 0;
        }
        sqlite3_finalize(st);
        return a;
    });
    t.add(16, -1, [db](const HelpMessage& m) {
        if (m.data.size() != 256) return byteAnswer(1);
        std::string q = fieldText(m.data, 0, 256);
        std::lock_guard<std::mutex> g(db->lock);
        sqlite3_stmt* st = prepareOne(db->db, q.c_str());
        if (!st) return byteAnswer(1);
        int r;
        // Rows are discarded; stepping on to the end lets the statement complete, and only
        // SQLITE_DONE counts as success.
        while ((r = sqlite3_step(st)) == SQLITE_ROW) {
        }
        sqlite3_finalize(st);
        return byteAnswer(r == SQLITE_DONE ? 0 : 1);
    });
    return true;
}

}  // namespace rukdsim
