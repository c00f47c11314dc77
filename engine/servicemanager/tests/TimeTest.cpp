// Broadcast time: the TOT checks, the daylight-saving windows and the hour shift, against libc
// and the zone database.
#include <stdlib.h>
#include <time.h>

#include "EngineFixture.h"

using namespace enginetest;

namespace {

tsgen::DateTime Dt(int y, int mo, int d, int h, int mi, int s) { return tsgen::DateTime{y, mo, d, h, mi, s}; }

// Offset builds the descriptor bytes and Report sends them in a TOT and hands back the time the
// guide was told, so the tests compare plain strings.
class Time : public Engine {
protected:
    // Calls the TOT callback directly on PID 0x0014. The answer is the text after "epg0 " in the
    // first matching recorded call, or "none" when there is none, so earlier records have to be
    // cleared first.
    std::string Report(const tsgen::DateTime& t, const Bytes& descriptors)
    {
        R().calls.clear();
        Bytes s = tsgen::tot(t, descriptors);
        EXPECT_EQ(0, TOTManager_TOTDataCallback(0x0014, s.data(), (uint32_t)s.size(), nullptr, Epg(), 0, 0, 0));
        for (auto& c : R().calls)
            if (c.compare(0, 5, "epg0 ") == 0) return c.substr(5);
        return "none";
    }
    // One descriptor with a single item: l is the hour offset before the change, n the one after
    // it. Both minute fields are 0.
    static Bytes Offset(uint8_t region, bool negative, uint8_t l, const tsgen::DateTime& change, uint8_t n)
    {
        tsgen::LocalTimeOffsetLayout i;
        i.country = "BRA";
        i.regionId = region;
        i.negative = negative;
        i.offsetHour = l;
        i.offsetMinute = 0;
        i.timeOfChange = change;
        i.nextHour = n;
        i.nextMinute = 0;
        return tsgen::localTimeOffsetDescriptor({i});
    }
};

// The rows pin down when a correction applies. Before the change L is added: 23:30 on 18 October
// with L 1 becomes 0:30 on the 19th. From the change on N counts, so 0:30 with N 0 stays as sent.
// Two hours, region 1 or equal offsets leave the time unshifted. Far rows mark the window's edges:
// 27 October is shifted, 28 October is not.
TEST_F(Time, WindowsAndCorrections)
{
    tsgen::DateTime change = Dt(2014, 10, 19, 0, 0, 0);
    struct Case {
        const char* name;
        tsgen::DateTime t;
        Bytes descriptors;
        const char* want;
        const char* trace;
    } cases[] = {
        {"no descriptor", Dt(2014, 9, 24, 10, 15, 0), {}, "2014 9 24 10 15 0", nullptr},
        {"before", Dt(2014, 10, 18, 23, 30, 0), Offset(3, false, 1, change, 0), "2014 10 19 0 30 0", nullptr},
        {"after, N 0", Dt(2014, 10, 19, 0, 30, 0), Offset(3, false, 1, change, 0), "2014 10 19 0 30 0", nullptr},
        {"after, N 1", Dt(2014, 10, 19, 0, 30, 0), Offset(5, false, 0, change, 1), "2014 10 19 1 30 0", nullptr},
        {"two hours", Dt(2014, 10, 18, 23, 30, 0), Offset(3, false, 2, change, 0), "2014 10 18 23 30 0",
         "[TOT] local_time_offset( 2 ) or next_time_offset( 0 ) Error"},
        {"region 1", Dt(2014, 10, 18, 23, 30, 0), Offset(1, false, 1, change, 0), "2014 10 18 23 30 0",
         "[TOT] country_region_id( 1 ) Error"},
        {"same offsets", Dt(2014, 10, 18, 23, 30, 0), Offset(3, false, 1, change, 1), "2014 10 18 23 30 0", nullptr},
        {"next year", Dt(2015, 1, 2, 10, 0, 0), Offset(3, false, 1, change, 0), "2015 1 2 10 0 0", nullptr},
        {"two months after", Dt(2014, 12, 2, 10, 0, 0), Offset(3, false, 0, change, 1), "2014 12 2 10 0 0", nullptr},
        {"one month after", Dt(2014, 11, 30, 10, 0, 0), Offset(3, false, 0, change, 1), "2014 11 30 11 0 0", nullptr},
        {"nine days after", Dt(2014, 10, 28, 10, 0, 0), Offset(3, false, 0, change, 1), "2014 10 28 10 0 0", nullptr},
        {"eight days after", Dt(2014, 10, 27, 10, 0, 0), Offset(3, false, 0, change, 1), "2014 10 27 11 0 0", nullptr},
        {"ten months before", Dt(2014, 1, 5, 10, 0, 0), Offset(3, false, 1, Dt(2014, 11, 2, 0, 0, 0), 0),
         "2014 1 5 10 0 0", nullptr},
        {"nine months before", Dt(2014, 2, 5, 10, 0, 0), Offset(3, false, 1, Dt(2014, 11, 2, 0, 0, 0), 0),
         "2014 2 5 11 0 0", nullptr},
        {"last year, far month", Dt(2014, 11, 5, 10, 0, 0), Offset(3, true, 1, Dt(2015, 2, 22, 0, 0, 0), 0),
         "2014 11 5 9 0 0", nullptr},
        {"last year, month within six", Dt(2014, 7, 5, 10, 0, 0), Offset(3, true, 1, Dt(2015, 2, 22, 0, 0, 0), 0),
         "2014 7 5 10 0 0", nullptr},
        {"polarity 1 over March", Dt(2015, 3, 1, 0, 20, 0), Offset(3, true, 1, Dt(2015, 3, 8, 0, 0, 0), 0),
         "2015 2 28 23 20 0", nullptr},
        {"polarity 1 over the year", Dt(2015, 1, 1, 0, 20, 0), Offset(3, true, 1, Dt(2015, 1, 8, 0, 0, 0), 0),
         "2014 12 31 23 20 0", nullptr},
        {"leap February", Dt(2016, 2, 28, 23, 30, 0), Offset(3, false, 1, Dt(2016, 3, 20, 0, 0, 0), 0),
         "2016 2 29 0 30 0", nullptr},
        {"leap day", Dt(2016, 2, 29, 23, 30, 0), Offset(3, false, 1, Dt(2016, 3, 20, 0, 0, 0), 0), "2016 3 1 0 30 0",
         nullptr},
        {"back to leap day", Dt(2016, 3, 1, 0, 20, 0), Offset(3, true, 1, Dt(2016, 3, 20, 0, 0, 0), 0),
         "2016 2 29 23 20 0", nullptr},
        {"common February", Dt(2015, 2, 28, 23, 30, 0), Offset(3, false, 1, Dt(2015, 3, 20, 0, 0, 0), 0),
         "2015 3 1 0 30 0", nullptr},
        {"at the change", Dt(2014, 10, 19, 0, 0, 0), Offset(3, false, 1, change, 0), "2014 10 19 0 0 0", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise a trace left by an earlier row could satisfy the check below.
        log.clear();
        EXPECT_EQ(Report(c.t, c.descriptors), c.want);
        if (c.trace) { EXPECT_TRUE(log.contains(nullptr, c.trace)); }
        // lastTotTime keeps the time as broadcast: the "before" row reports hour 0, yet hour 23 is
        // expected here.
        EXPECT_EQ(Epg()->lastTotTime.year, (uint32_t)c.t.year);
        EXPECT_EQ(Epg()->lastTotTime.hour, (uint32_t)c.t.hour);
    }
}

// A refused section leaves a trace and still returns 0, so the return value does not tell refusal
// from success.
TEST_F(Time, RefusedSections)
{
    Bytes good = tsgen::tot(Dt(2014, 9, 24, 10, 15, 0), {});
    Bytes bad = good;
    // The last byte belongs to the section's CRC_32, so the stored value no longer fits the
    // content.
    bad.back() ^= 0xFF;
    EXPECT_EQ(0, TOTManager_TOTDataCallback(0x0014, bad.data(), (uint32_t)bad.size(), nullptr, Epg(), 0, 0, 0));
    EXPECT_TRUE(log.contains(nullptr, "TOTManager TOTDataCallback / CRC Error"));
    // The section is intact; only the length argument is wrong, one byte under the limit of 14.
    EXPECT_EQ(0, TOTManager_TOTDataCallback(0x0014, good.data(), 13, nullptr, Epg(), 0, 0, 0));
    EXPECT_TRUE(log.contains(nullptr, "TOTManager TOTDataCallback / (_length < 14) || (1024 < _length) / Error"));
    EXPECT_EQ(0, TOTManager_TOTDataCallback(0x0015, good.data(), (uint32_t)good.size(), nullptr, Epg(), 0, 0, 0));
    EXPECT_TRUE(log.contains(nullptr, "TOTManager TOTDataCallback Error / strange PID 0x15"));
    EXPECT_TRUE(R().calls.empty());
}

TEST_F(Time, GuideEntryMarked)
{
    // The order matters: the scan makes the service known, the start opens the filter used below,
    // and the EIT supplies the guide entry whose mark is tested.
    ScanChannel(1, 20, Nit(0x0100, 0x0200, "NET", {0x0400}), {PlainPmt(0x0400)}, FeedSection);
    ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 20, 0x0400, 0x0100));
    FeedSection(0x0027, tsgen::eit(0x4E, 0x0400, 0x0200, 0x0100, 0, 0, {Event(1, "E")}));
    LinearListMap* l = EPGManager_FindServiceList(Epg(), 0x0100, 0x0200);
    ASSERT_NE(l, nullptr);
    auto* s = (EpgServiceInfo*)LinearListMap_Find(l, SERVICE_KEY(0x0400, 20));
    ASSERT_NE(s, nullptr);
    tsgen::DateTime change = Dt(2014, 10, 19, 0, 0, 0);
    // Through the filter the service start opened.
    R().calls.clear();
    FeedSection(0x0014, tsgen::tot(Dt(2014, 10, 18, 23, 30, 0), Offset(3, false, 1, change, 0)));
    // The first shifted TOT comes with an epg4 call and sets the mark. The next, ten minutes later
    // with the mark already set, must give the time alone.
    EXPECT_EQ(R().calls, (std::vector<std::string>{"epg0 2014 10 19 0 30 0", "epg4 0"}));
    EXPECT_EQ(s->daylightSavingOffset, 1);
    R().calls.clear();
    FeedSection(0x0014, tsgen::tot(Dt(2014, 10, 18, 23, 40, 0), Offset(3, false, 1, change, 0)));
    EXPECT_EQ(R().calls, (std::vector<std::string>{"epg0 2014 10 19 0 40 0"}));
    FeedSection(0x0014, tsgen::tot(Dt(2014, 10, 19, 0, 30, 0), Offset(3, false, 1, change, 0)));
    EXPECT_EQ(s->daylightSavingOffset, 0);
}

// Shifts each hour of 2014 to 2017, 35,064 in all, both ways, so month ends, year ends and the
// leap day of 2016 are crossed in each direction.
TEST_F(Time, HourShiftAgainstLibc)
{
    tm start = {};
    start.tm_mday = 1;
    start.tm_year = 114;
    for (time_t t = timegm(&start); t < 1514764800; t += 3600) {
        tm now;
        gmtime_r(&t, &now);
        for (int sign : {1, -1}) {
            time_t shifted = t + sign * 3600;
            tm want;
            gmtime_r(&shifted, &want);
            BroadcastTime b{(uint32_t)now.tm_year + 1900, (uint32_t)now.tm_mon + 1, (uint32_t)now.tm_mday,
                            (uint32_t)now.tm_hour, 0, 0};
            // Polarity 0 adds and 1 subtracts: 0:00 on 1 January 2014 with polarity 1 must become
            // 23:00 on 31 December 2013.
            TOTManager_ApplyOffset(&b, sign > 0 ? 0 : 1, 1);
            ASSERT_EQ(b.year, (uint32_t)want.tm_year + 1900) << t;
            ASSERT_EQ(b.month, (uint32_t)want.tm_mon + 1) << t;
            ASSERT_EQ(b.day, (uint32_t)want.tm_mday) << t;
            ASSERT_EQ(b.hour, (uint32_t)want.tm_hour) << t;
        }
    }
}

// Each Sao Paulo change of 2008-2018 as its broadcaster sends it: C in standard time (UTC-3), L
// and N the offsets before and after. Inside the windows, the reported time is the zone's.
TEST_F(Time, SaoPauloTransitionsAgainstTzdata)
{
    if (access("/usr/share/zoneinfo/America/Sao_Paulo", R_OK) != 0) GTEST_SKIP() << "tzdata not installed";
    const char* old = getenv("TZ");
    // setenv may overwrite the string getenv returned, so it is copied; afterwards old only tells
    // whether TZ was set.
    std::string saved = old ? old : "";
    setenv("TZ", "America/Sao_Paulo", 1);
    // localtime_r is not required to reread TZ, so the new zone is loaded here.
    tzset();
    auto offsetAt = [](time_t t) {
        tm l;
        localtime_r(&t, &l);
        return l.tm_gmtoff;
    };
    int transitions = 0;
    time_t from = 1199145600, to = 1546300800;  // 2008-01-01 .. 2019-01-01 UTC
    for (time_t t = from; t < to; t += 1800) {
        long before = offsetAt(t), after = offsetAt(t + 1800);
        if (before == after) continue;
        // Starts at the end of the half hour holding the change and steps back by minutes until
        // `at` is the first minute with the new offset.
        time_t at = t + 1800;
        while (offsetAt(at - 60) != before || offsetAt(at) != after) at -= 60;
        transitions++;
        // Taking off three hours and breaking the result down as UTC gives standard time: a change
        // at 03:00 UTC is sent as 00:00.
        time_t cStd = at - 3 * 3600;
        tm c;
        gmtime_r(&cStd, &c);
        // Going into summer time gives L 0 and N 1, leaving it L 1 and N 0.
        uint8_t l = before == -2 * 3600 ? 1 : 0, n = after == -2 * 3600 ? 1 : 0;
        Bytes d = Offset(3, false, l, Dt(c.tm_year + 1900, c.tm_mon + 1, c.tm_mday, c.tm_hour, c.tm_min, 0), n);
        // Hourly from 14 days before to 7 days after, 504 TOTs for each change. The extra 1800
        // seconds keep them half an hour off the change itself.
        for (time_t u = at - 14 * 86400 + 1800; u < at + 7 * 86400; u += 3600) {
            time_t std = u - 3 * 3600;
            tm ts, want;
            gmtime_r(&std, &ts);
            localtime_r(&u, &want);
            char expect[64];
            snprintf(expect, sizeof expect, "%d %d %d %d %d %d", want.tm_year + 1900, want.tm_mon + 1, want.tm_mday,
                     want.tm_hour, want.tm_min, want.tm_sec);
            ASSERT_EQ(Report(Dt(ts.tm_year + 1900, ts.tm_mon + 1, ts.tm_mday, ts.tm_hour, ts.tm_min, ts.tm_sec), d),
                      expect)
                << "change at " << at << ", TOT for " << u;
        }
    }
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    // Two changes a year over eleven years.
    EXPECT_EQ(transitions, 22);
}

}  // namespace
