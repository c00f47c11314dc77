// APN on a real SQLite database behind the helper simulator; Debian's sqlite3 program checks it.
#include "drivers/tc_apn_drv.h"
#include "help_table.h"
#include "handler_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture that gives each test a freshly seeded carriers database and lets the helper simulator's
// carrier rules answer from it. Requests go through the real handler as action, parameter and PDN
// bytes: action 0 reads, 1 writes and 2 sets a filter. The tests then compare the answer, or the
// table itself, with what the separate sqlite3 process reports. Both sides use the same file, so a
// write through the handler shows up at once in sql(). SetUp has to seed the file before the rules
// are installed and must end with a neutral filter request.
class Apn : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 program is not installed";
        db = root + "/carriers.db";
        // Removes what an earlier test wrote, so the seed script starts from an empty file and not
        // from changed rows.
        unlink(db.c_str());
        std::string seed = std::string(TANSY_SOURCE_DIR) + "/testdata/rukd/carriers.sql";
        ASSERT_EQ(0, system(("sqlite3 '" + db + "' < '" + seed + "'").c_str()));
        rukdsim::HelpTable t;
        ASSERT_TRUE(rukdsim::addCarrierRules(t, db));
        t.install(help());
        // No filter unless a test sets one.
        run(TC_APN_handler_main, 0x0104, {2, 0, 0, 0, 0});
    }
    // Runs one statement in a shell and returns the printed rows without their last newlines. The
    // query sits inside double quotes on the command line, so SQL text literals in single quotes
    // pass unchanged, but a double quote, dollar sign or backtick in it would be taken by the
    // shell.
    std::string sql(const std::string& query) {
        std::string cmd = "sqlite3 '" + db + "' \"" + query + "\"";
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Gets the reference value for a read: one column of the first row sqlite3 finds for the
    // profile. Several rows can share a profile, as profile 2 does, hence the LIMIT. The extra
    // condition is appended right behind the number and so must start with a space.
    std::string firstRow(const char* column, int profile, const std::string& extra = "") {
        return sql(std::string("SELECT ") + column + " FROM carriers WHERE profile_id=" + std::to_string(profile) +
                   extra + " LIMIT 1");
    }
    std::string db;
};

TEST_F(Apn, ReadsEachParameterPerPdnType) {
    // Indexed by PDN type minus one, so PDN 1 reads profile 2 and PDN 3 reads profile 0. The
    // columns below are indexed by the parameter byte itself.
    const int profiles[] = {2, 3, 0, 4};
    const char* columns[] = {"apn", "profile_id", "protocol", "bearer", "carrier_enabled", "inactivetimer"};
    for (uint8_t pdn = 1; pdn <= 4; ++pdn) {
        for (uint8_t param = 0; param <= 5; ++param) {
            SCOPED_TRACE(testing::Message() << "pdn " << int(pdn) << " parameter " << int(param));
            rukdstation::Frame f = run(TC_APN_handler_main, 0x0104, {0, param, pdn});
            ASSERT_EQ(6, f.result) << text(f.data);
            std::string want = firstRow(columns[param], profiles[pdn - 1]);
            if (param == 0 || param == 2) {
                // protocol is a TEXT column too, but it is answered as the decimal value of its text.
                if (param == 0) {
                    // A text answer is a length byte followed by the characters, with no NUL at
                    // the end.
                    ASSERT_EQ(want.size(), f.data[0]);
                    EXPECT_EQ(want, std::string(f.data.begin() + 1, f.data.end()));
                } else {
                    // A protocol such as IPv4v6 does not start with a digit, so its decimal value
                    // is 0 and both answer bytes are zero.
                    EXPECT_EQ((Bytes{0, 0}), f.data);
                }
            } else {
                unsigned v = static_cast<unsigned>(std::stoul(want));
                // Numbers are answered as 16 bits, high byte first: 2047 would come back as 0x07
                // 0xFF.
                EXPECT_EQ((Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}), f.data);
            }
        }
    }
    // The statement the helper got quotes nothing from the station but numbers.
    auto m = help().received().back();
    EXPECT_EQ(17u, m.msgId);
    // The message is three fixed fields: 256 bytes for the statement, 25 for the column name and
    // 25 for the column type. That puts the name at offset 256 and the type at 281, and 256 + 25 +
    // 25 = 306. The last loop pass, PDN 4 with parameter 5, explains profile 4 and inactivetimer.
    ASSERT_EQ(306u, m.data.size());
    EXPECT_EQ("SELECT inactivetimer FROM carriers WHERE profile_id=4", std::string(reinterpret_cast<const char*>(m.data.data())));
    EXPECT_EQ("inactivetimer", std::string(reinterpret_cast<const char*>(m.data.data() + 256)));
    EXPECT_EQ("INTEGER", std::string(reinterpret_cast<const char*>(m.data.data() + 281)));

    // One step outside the ranges: parameter 6, then PDN 5 and PDN 0. The two results after these
    // tell a short request (0x80) from an unknown action (0x85), and the action is judged even
    // when nothing follows it.
    EXPECT_EQ(0x85, run(TC_APN_handler_main, 0x0104, {0, 6, 1}).result);
    EXPECT_EQ(0x85, run(TC_APN_handler_main, 0x0104, {0, 0, 5}).result);
    EXPECT_EQ(0x85, run(TC_APN_handler_main, 0x0104, {0, 0, 0}).result);
    EXPECT_EQ(0x80, run(TC_APN_handler_main, 0x0104, {0, 0}).result);
    EXPECT_EQ(0x85, run(TC_APN_handler_main, 0x0104, {3}).result);
}

TEST_F(Apn, WritesWithMappingAndFilter) {
    EXPECT_EQ(6, run(TC_APN_handler_main, 0x0104, {1, 2, 2, 0, 3}).result);  // protocol 3, PDN 2
    EXPECT_EQ("IPv4v6", sql("SELECT group_concat(protocol) FROM carriers WHERE profile_id=3"));
    EXPECT_EQ(6, run(TC_APN_handler_main, 0x0104, {1, 3, 1, 0, 2}).result);  // bearer 2 -> 13
    // Profile 2 has three rows and an unfiltered INTEGER write changes all of them, so the value
    // appears three times.
    EXPECT_EQ("13,13,13", sql("SELECT group_concat(bearer) FROM carriers WHERE profile_id=2"));
    // 0x07FF is 2047, the largest timer accepted; the table below shows 2048 refused.
    EXPECT_EQ(6, run(TC_APN_handler_main, 0x0104, {1, 5, 3, 0x07, 0xFF}).result);
    EXPECT_EQ("2047", sql("SELECT inactivetimer FROM carriers WHERE profile_id=0"));

    std::string apn = "new.apn";
    Bytes req = {1, 0, 4};
    req.insert(req.end(), apn.begin(), apn.end());
    // The APN text must bring its own NUL; without it the request fails with 0x87, as a row below
    // shows.
    req.push_back(0);
    EXPECT_EQ(6, run(TC_APN_handler_main, 0x0104, req).result);
    EXPECT_EQ("new.apn", sql("SELECT apn FROM carriers WHERE profile_id=4"));

    struct Bad {
        Bytes payload;
        int result;
        const char* text;
    };
    // Values outside a parameter's range, a parameter that cannot be written and an unknown PDN
    // give 0x85, a missing NUL gives 0x87 and a request that stops before its value gives 0x80. An
    // empty text is found in any answer, so the last row checks the result alone.
    const Bad bad[] = {
        {{1, 3, 1, 0, 4}, 0x85, "Invalid value for APN BEARER: 4"},
        {{1, 2, 1, 0, 0}, 0x85, "Invalid value for APN IP type: 0"},
        {{1, 4, 1, 0, 2}, 0x85, "Invalid value for ENABLE/DISABLE: 2"},
        {{1, 5, 1, 0x08, 0x00}, 0x85, "Invalid value for Inactivity timer: 2048"},
        {{1, 1, 1, 0, 2}, 0x85, "Invalid APN parameter for writing: 1"},
        {{1, 0, 9, 'a', 0}, 0x85, "Invalid PDN APN type: 9"},
        {{1, 0, 1, 'a', 'b'}, 0x87, "APN NI value should be ended with NULL"},
        {{1, 0, 1}, 0x80, ""},
    };
    for (const Bad& c : bad) {
        rukdstation::Frame f = run(TC_APN_handler_main, 0x0104, c.payload);
        EXPECT_EQ(c.result, f.result);
        EXPECT_NE(std::string::npos, text(f.data).find(c.text)) << text(f.data);
    }
    Bytes longApn = {1, 0, 1};
    // Thirty characters and the NUL make 31 bytes, which is the length the driver reports against
    // its limit of 24.
    longApn.insert(longApn.end(), 30, 'a');
    longApn.push_back(0);
    rukdstation::Frame f = run(TC_APN_handler_main, 0x0104, longApn);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Driver returned error, status = 3"));
    EXPECT_NE(std::string::npos, text(f.data).find("Length of parameter_value is too large, MAX: 24 Current: 31"));

    // Filter on 310410 and the MVNO "mvno1": TEXT writes reach only that row; INTEGER writes are
    // not filtered.
    Bytes filter = {2, 0x01, 0x36, 0x01, 0x9A};  // 310, 410
    for (char c : std::string("mvno1")) filter.push_back(static_cast<uint8_t>(c));
    filter.push_back(0);
    EXPECT_EQ(6, run(TC_APN_handler_main, 0x0104, filter).result);
    f = run(TC_APN_handler_main, 0x0104, {0, 0, 1});
    ASSERT_EQ(6, f.result) << text(f.data);
    EXPECT_EQ("mvno.kiv", std::string(f.data.begin() + 1, f.data.end()));
    req = {1, 0, 1, 'm', '2', 0};
    EXPECT_EQ(6, run(TC_APN_handler_main, 0x0104, req).result);
    // Of the three rows of profile 2, the middle one, which read as mvno.kiv before, is now m2.
    // Its neighbours keep their values because the TEXT write carried the filter's conditions.
    EXPECT_EQ("lte.kiv,m2,tansy.jp", sql("SELECT group_concat(apn) FROM carriers WHERE profile_id=2 ORDER BY _id"));
    // A later filter without MVNO data keeps the stored data.
    EXPECT_EQ(6, run(TC_APN_handler_main, 0x0104, {2, 0x01, 0x36, 0x01, 0x9A}).result);
    f = run(TC_APN_handler_main, 0x0104, {0, 0, 1});
    ASSERT_EQ(6, f.result) << text(f.data);
    EXPECT_EQ("m2", std::string(f.data.begin() + 1, f.data.end()));
}

// MVNO data becomes part of the SQL text, so a quote in it must not end the literal. The whole
// table is read before and after and has to be identical, which covers changed rows as well as a
// dropped table.
TEST_F(Apn, HostileMvnoDataIsALiteral) {
    std::string before = sql("SELECT * FROM carriers ORDER BY _id");
    for (std::string hostile : {std::string("x' OR '1'='1"), std::string("'; DROP TABLE carriers; --")}) {
        SCOPED_TRACE(hostile);
        Bytes filter = {2, 0x01, 0x36, 0x01, 0x9A};
        filter.insert(filter.end(), hostile.begin(), hostile.end());
        filter.push_back(0);
        ASSERT_EQ(6, run(TC_APN_handler_main, 0x0104, filter).result);
        rukdstation::Frame f = run(TC_APN_handler_main, 0x0104, {0, 0, 1});
        EXPECT_EQ(0x87, f.result);  // no row matches
        // A write that matches no row still answers 6, whereas a read without a row is an error.
        // Success of a write therefore does not prove that anything changed.
        EXPECT_EQ(6, run(TC_APN_handler_main, 0x0104, {1, 0, 1, 'z', 0}).result);  // updates no row
        auto m = help().received().back();
        std::string stmt(reinterpret_cast<const char*>(m.data.data()));
        // Every quote of the data is doubled inside one literal.
        EXPECT_NE(std::string::npos, stmt.find("mvno_match_data='" + std::string(hostile[0] == 'x' ? "x'' OR ''1''=''1'" : "''; DROP TABLE carriers; --'"))) << stmt;
    }
    EXPECT_EQ(before, sql("SELECT * FROM carriers ORDER BY _id"));

    // MVNO data beyond its field, and a statement beyond the helper's 256 bytes.
    Bytes filter = {2, 0x01, 0x36, 0x01, 0x9A};
    // 255 characters plus the NUL are 256 bytes, and the handler refuses them with 0x85 while it
    // checks the request.
    filter.insert(filter.end(), 255, 'q');
    filter.push_back(0);
    EXPECT_EQ(0x85, run(TC_APN_handler_main, 0x0104, filter).result);
    // Keeps the action and the two numbers 310 and 410, and drops the MVNO bytes before new ones
    // are added.
    filter.resize(5);
    // 200 quotes fit the filter and are accepted, but doubling makes them 400 characters, so the
    // statement built later cannot fit in 256 bytes.
    filter.insert(filter.end(), 200, '\'');
    filter.push_back(0);
    ASSERT_EQ(6, run(TC_APN_handler_main, 0x0104, filter).result);
    size_t seen = help().received().size();
    rukdstation::Frame f = run(TC_APN_handler_main, 0x0104, {1, 0, 1, 'z', 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("does not fit its 256-byte field")) << text(f.data);
    EXPECT_EQ(0x87, run(TC_APN_handler_main, 0x0104, {0, 0, 1}).result);
    // The count was taken before the write and the read, so equality means that neither sent a cut
    // statement to the helper.
    EXPECT_EQ(seen, help().received().size());
    EXPECT_EQ(before, sql("SELECT * FROM carriers ORDER BY _id"));
    EXPECT_EQ(0x87, run(TC_APN_handler_main, 0x0104, {2, 0, 1, 0, 1, 'x'}).result);  // MVNO without NUL
}

TEST_F(Apn, HelperValueIsCutToItsCopyAndProfileIdTranslated) {
    // A 257-byte value without terminator ends at 255 bytes.
    Bytes answer(258, 'v');
    answer[257] = 0;
    script(("reply hex=" + rukdsim::toHex(answer.data(), answer.size())).c_str());
    rukdstation::Frame f = run(TC_APN_handler_main, 0x0104, {0, 0, 1});
    ASSERT_EQ(6, f.result);
    EXPECT_EQ(255, f.data[0]);
    // The profile id's character 3 in a text of four or more; a shorter text stays.
    struct Case {
        const char* stored;
        uint16_t answered;
    };
    // The fourth character is mapped: 0 to 3, 2 to 1 and 3 to 2, while 4 stays. A 1 is dropped,
    // which turns 1231 into 123. The single character 2 is too short to have a fourth one and is
    // answered as it is.
    const Case cases[] = {{"1230", 1233}, {"1232", 1231}, {"1233", 1232}, {"1234", 1234}, {"1231", 123}, {"2", 2}};
    for (const Case& c : cases) {
        Bytes a(258, 0);
        // Copies the characters without their NUL; the zero-filled buffer supplies it.
        memcpy(a.data(), c.stored, strlen(c.stored));
        script(("reply hex=" + rukdsim::toHex(a.data(), a.size())).c_str());
        f = run(TC_APN_handler_main, 0x0104, {0, 1, 1});
        EXPECT_EQ((Bytes{static_cast<uint8_t>(c.answered >> 8), static_cast<uint8_t>(c.answered)}), f.data)
            << c.stored;
    }
}

}  // namespace
