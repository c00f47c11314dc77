/*
 * Checks the signal-record helpers as plain functions, with no driver or chip: literal inputs go
 * in and exact results come out. The last test instead pins the record's byte layout.
 */
#include <gtest/gtest.h>
#include <math.h>

#include "IsdbtSignalInfo.h"

TEST(IsdbtSignalInfo, IndicatorTable) {
    struct Case {
        int lock;
        double rssi, snr;
        int want;
    } cases[] = {
        {1, -70.0, 20.0, 75},       // (rssi + 100) * snr / 8
        {0, -70.0, 20.0, 0},        // no lock
        {1, -100.0, 30.0, 0},       // at the floor
        {1, -20.0, 40.0, 100},      // capped
        {1, -50.0, INFINITY, 100},  // infinite SNR
        {1, -100.0, INFINITY, 0},   // not a number
        {1, -99.0, 7.99, 0},        // truncated
    };
    // Rows at the edges: 0 * infinity is not a number and must give 0, while 1 * 7.99 / 8 = 0.99
    // truncates to 0.
    for (const Case& c : cases)
        EXPECT_EQ(c.want, IsdbtSignalInfo_SqIndicator(c.lock, c.rssi, c.snr)) << c.rssi << " " << c.snr;
}

// At -100 the factor rssi + 100 is 0, so the indicator is 0 despite the lock.
TEST(IsdbtSignalInfo, FinishClampsRssi) {
    IsdbtChipSignalInfo h = {};
    h.lock = 1;
    h.rssi = -120.5;
    h.dsnr = 40;
    IsdbtSignalInfo_Finish(&h);
    EXPECT_EQ(-100.0, h.rssi);
    EXPECT_EQ(0, h.sqindicator);
}

TEST(IsdbtSignalInfo, DiversityStatusTable) {
    struct Case {
        int mlock, state, dlock, want;
    } cases[] = {{0, 1, 0, 1}, {0, 1, 1, 3}, {1, 1, 0, 2}, {1, 1, 1, 1}, {0, 2, 1, 2},
                 {1, 3, 0, 3}, {1, 0, 1, 0}, {1, 4, 1, 0}, {0, 7, 0, 0}};
    // In state 1 the locks decide: equal gives 1, only mlock 2, only dlock 3. States 2 and 3 give
    // their own number here, and 0, 4 and 7 give 0.
    for (const Case& c : cases)
        EXPECT_EQ(c.want, IsdbtSignalInfo_DsmStatus(c.mlock, c.state, c.dlock)) << c.mlock << c.state << c.dlock;
}

TEST(IsdbtSignalInfo, RunningAverage) {
    EXPECT_DOUBLE_EQ(0.25, IsdbtSignalInfo_Average(0.9, 0.25, 0));  // a brief acquisition: the value itself
    // The old average 0.2 weighs 3 and the new value 0.4 weighs 1: 1.0 / 4 = 0.25.
    EXPECT_DOUBLE_EQ((0.4 + 3 * 0.2) / 4, IsdbtSignalInfo_Average(0.2, 0.4, 3));
}

TEST(IsdbtSignalInfo, WireOffsetsOfTheDaemonsFields) {
    // The daemon reads these doubles straight out of the 512 bytes.
    IsdbtSignalInfo r = {};
    r.master.dberinst = 1.5;
    r.master.dperinst = 2.5;
    r.master.rssi = -70.0;
    r.slave.lock = 7;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&r);
    double d;
    memcpy(&d, b + 128, 8);
    EXPECT_EQ(1.5, d);
    memcpy(&d, b + 160, 8);
    EXPECT_EQ(2.5, d);
    memcpy(&d, b + 192, 8);
    EXPECT_EQ(-70.0, d);
    int32_t l;
    memcpy(&l, b + 256, 4);
    EXPECT_EQ(7, l);
}
