package com.kiv.mtv.isdbt.bench;

import java.util.HashSet;
import java.util.Set;

/**
 * Which shown picture is the first of the channel a zap goes to. The video decoder stays open
 * across a zap and may still show pictures of the old channel after the new start; a picture
 * counts only when its coded picture reached the decoder after the zap began (a timestamp of a
 * slice unit received since {@link #arm}).
 */
final class ZapPictures {
    private final Set<Long> units = new HashSet<>();
    private boolean armed;
    private long first;
    private int stale;

    /** A zap begins: pictures from now on are looked at, none of the earlier units counts. */
    synchronized void arm() {
        armed = true;
        first = 0;
        stale = 0;
        units.clear();
    }

    /** A coded picture with this timestamp reached the decoder. */
    synchronized void unit(long ts) {
        if (armed) units.add(ts);
    }

    /** A picture with this timestamp was shown at `now`; true when it is the new channel's first. */
    synchronized boolean shown(long ts, long now) {
        if (!armed) return false;
        if (!units.contains(ts)) {
            stale++;
            return false;
        }
        first = now;
        armed = false;
        units.clear();
        notifyAll();
        return true;
    }

    /** Pictures of the old channel shown since the zap began. */
    synchronized int stale() {
        return stale;
    }

    /** The time of the new channel's first picture, waiting at most ms; 0 when none came. */
    synchronized long awaitFirst(long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (first == 0) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) return 0;
            wait(left);
        }
        return first;
    }
}
