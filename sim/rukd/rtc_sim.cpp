/*
 * Serves a clock that either runs at an offset from the host's time or stands still at a fixed
 * value. The mode and its two values are shared under mLock; ioctl reads them through now() and,
 * for a set, updates the value of the current mode itself. Field checks come before any
 * conversion, so a refused set leaves the clock and the set count as they were.
 */
#include "rtc_sim.h"

#include <linux/rtc.h>

#include <cerrno>
#include <cstring>

namespace rukdsim {

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthDays(int year, int mon) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // mon counts from 0, so 1 is February, and it must already be within 0 to 11 because it
    // indexes the table.
    return mon == 1 && leap(year) ? 29 : kDays[mon];
}

// The kernel's rtc_valid_tm: years from 1970, months 0-11, real days, 24 h, 60 min and s.
bool validTime(const struct rtc_time& t) {
    // This test must come first, as monthDays below indexes by the month.
    if (t.tm_year < 70 || t.tm_mon < 0 || t.tm_mon >= 12) return false;
    if (t.tm_mday < 1 || t.tm_mday > monthDays(t.tm_year + 1900, t.tm_mon)) return false;
    return t.tm_hour >= 0 && t.tm_hour < 24 && t.tm_min >= 0 && t.tm_min < 60 && t.tm_sec >= 0 && t.tm_sec < 60;
}

}  // namespace

time_t RtcSim::now() {
    std::lock_guard<std::mutex> g(mLock);
    return mFrozen ? mFrozenAt : time(nullptr) + mOffset;
}

void RtcSim::set(time_t t) {
    std::lock_guard<std::mutex> g(mLock);
    mFrozen = false;
    // With the host at 1000, setting 5000 stores 4000, and ten seconds later now() gives 5010.
    mOffset = t - time(nullptr);
}

void RtcSim::freeze(time_t t) {
    std::lock_guard<std::mutex> g(mLock);
    mFrozen = true;
    mFrozenAt = t;
}

int RtcSim::ioctl(int, unsigned long request, void* arg) {
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    struct rtc_time* rt = static_cast<struct rtc_time*>(arg);
    if (request == RTC_RD_TIME) {
        time_t t = now();
        struct tm tm;
        gmtime_r(&t, &tm);
        memset(rt, 0, sizeof *rt);
        rt->tm_sec = tm.tm_sec;
        rt->tm_min = tm.tm_min;
        rt->tm_hour = tm.tm_hour;
        rt->tm_mday = tm.tm_mday;
        rt->tm_mon = tm.tm_mon;
        rt->tm_year = tm.tm_year;
        rt->tm_wday = tm.tm_wday;
        rt->tm_yday = tm.tm_yday;
        return 0;
    }
    if (request == RTC_SET_TIME) {
        if (!validTime(*rt)) {
            errno = EINVAL;
            return -1;
        }
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_sec = rt->tm_sec;
        tm.tm_min = rt->tm_min;
        tm.tm_hour = rt->tm_hour;
        tm.tm_mday = rt->tm_mday;
        tm.tm_mon = rt->tm_mon;
        tm.tm_year = rt->tm_year;
        // timegm reads the fields as UTC, matching gmtime_r in the read; the caller's weekday and
        // day of year are ignored.
        time_t t = timegm(&tm);
        {
            std::lock_guard<std::mutex> g(mLock);
            // Unlike set(), a set through ioctl keeps a frozen clock frozen and only moves the
            // time it shows.
            if (mFrozen) {
                mFrozenAt = t;
            } else {
                mOffset = t - time(nullptr);
            }
        }
        mSets.fetch_add(1);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

}  // namespace rukdsim
