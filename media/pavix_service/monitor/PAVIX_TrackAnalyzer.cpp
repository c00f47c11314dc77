/*
 * Times the stages a media frame passes through and turns those times into statistics. A TrackImpl
 * keeps one record per media timestamp: startNewLab must open it before the stage methods can
 * stamp it with the current tick, and endLab hands it out and forgets it. TrackAnalyzer takes such
 * records through provideSample, compares a counted one with its predecessor and feeds the gaps to
 * three TimeGabAccumulatedAverager objects. Both classes do this work only if the version string
 * matched when they were constructed; otherwise these calls return at once.
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "PAVIXSystemMonitor.h"
#include "Porting/PAVIX_PG.h"

#define SM_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_SYSTEM_MONITOR, sev, fmt, ##__VA_ARGS__)

namespace android {
const char* getVersionString();
}

static bool developmentVersion() { return strcmp(android::getVersionString(), "DEVELOPMENT_VERSION") == 0; }

Track* Track::createTrack(char* name, int isAudio, int async) { return new TrackImpl(name, isAudio, async); }

TrackImpl::TrackImpl(const char* name, int isAudio, int async) : mEnabled(0) {
    mName[0] = 0;
    SM_TRACE(PAVIX_SEV_INFO, "%s track created, is_audio(%d) async(%d)", name ? name : "", isAudio, async);
    if (developmentVersion()) {
        mEnabled = 1;
        SM_TRACE(PAVIX_SEV_IMPT, "track analyzer is enabled(%d)", 1);
        snprintf(mName, sizeof mName, "%s", name ? name : "");
    } else {
        SM_TRACE(PAVIX_SEV_INFO, "track analyzer is disabled");
    }
}

void TrackImpl::reset() {
    if (mEnabled) mLabs.clear();
}

// Starting a timestamp again replaces its record, and with it the stamps taken so far.
void TrackImpl::startNewLab(unsigned ts) {
    if (!mEnabled) return;
    SM_TRACE(PAVIX_SEV_NONE, "[%s] lab started(ts: %d)", mName, (int)ts);
    LabTime t;
    t.timestamp = ts;
    t.started = 1;
    mLabs[ts] = t;
}

// The seven stage methods share this lookup and differ in the member pointer they pass. The result
// is -1 without a record, but 0 when tracking is disabled, so 0 does not prove that a stamp was
// stored.
int TrackImpl::stamp(unsigned ts, uint32_t LabTime::*stage, int missSeverity) {
    if (!mEnabled) return 0;
    auto it = mLabs.find(ts);
    if (it == mLabs.end()) {
        SM_TRACE(missSeverity, "[%s] can't find lab record", mName);
        return -1;
    }
    it->second.*stage = PAVIX_PG_GetTickCount();
    return 0;
}

int TrackImpl::delivered(unsigned ts, const unsigned char*) { return stamp(ts, &LabTime::delivered, PAVIX_SEV_WARN); }
int TrackImpl::supplied(unsigned ts, const unsigned char*) { return stamp(ts, &LabTime::supplied, PAVIX_SEV_WARN); }
int TrackImpl::synced(unsigned ts, const unsigned char*) { return stamp(ts, &LabTime::synced, PAVIX_SEV_WARN); }
int TrackImpl::decoded(unsigned ts, const unsigned char*) { return stamp(ts, &LabTime::decoded, PAVIX_SEV_WARN); }
int TrackImpl::processed(unsigned ts, const unsigned char*) { return stamp(ts, &LabTime::processed, PAVIX_SEV_WARN); }
int TrackImpl::rendered(unsigned ts, const unsigned char*) { return stamp(ts, &LabTime::rendered, PAVIX_SEV_WARN); }
int TrackImpl::exit(unsigned ts, const unsigned char*) { return stamp(ts, &LabTime::exit, PAVIX_SEV_NONE); }

LabTime TrackImpl::endLab(unsigned ts) {
    if (!mEnabled) return LabTime();
    auto it = mLabs.find(ts);
    if (it == mLabs.end()) {
        SM_TRACE(PAVIX_SEV_WARN, "[%s] can't find lab record", mName);
        return LabTime();
    }
    LabTime t = it->second;
    t.started = 0;
    mLabs.erase(it);
    return t;
}

LabTime TrackImpl::getLabInformation() { return LabTime(); }

// A count or width below 1 is raised to 1, so giveSample can't divide by zero or index an empty
// histogram. If the allocation fails, the averages still work and the histogram is skipped.
TimeGabAccumulatedAverager::TimeGabAccumulatedAverager(int buckets, int width)
    : mBuckets(buckets > 0 ? buckets : 1), mWidth(width > 0 ? width : 1) {
    mHistogram = (int*)PAVIX_PG_Malloc(sizeof(int) * (size_t)mBuckets);
    if (mHistogram) memset(mHistogram, 0, sizeof(int) * (size_t)mBuckets);
}

TimeGabAccumulatedAverager::~TimeGabAccumulatedAverager() {
    if (mHistogram) PAVIX_PG_Free(mHistogram);
}

void TimeGabAccumulatedAverager::giveSample(int x) {
    // Running mean without stored samples: after 40 samples of 20, a sample of 55 gives (40 * 20 +
    // 55) / 41, about 20.85.
    mAverage = (mCount * mAverage + x) / (mCount + 1);
    if (x < mMin) mMin = x;
    if (x > mMax) mMax = x;
    // mCount does not include the current sample yet, so the first 31 just settle the average and
    // the 32nd is the first to count here; 40 samples make 9 histogram entries.
    if (mCount > 30) {
        int d = (int)fabs(x - mAverage);
        mMsd = (mCount * mMsd + (double)d * d) / (mCount + 1);
        int bucket = d / mWidth;
        // The last bucket collects everything beyond the range. With 10 buckets of width 10, a
        // deviation of 34 goes to bucket 3 and one of 250 to bucket 9.
        if (bucket > mBuckets - 1) bucket = mBuckets - 1;
        if (mHistogram) mHistogram[bucket] += 1;
    }
    mCount += 1;
}

void TimeGabAccumulatedAverager::reset() {
    mAverage = 0;
    mMin = mMax = 0;
    mCount = 0;
    mMsd = 0;
    if (mHistogram) memset(mHistogram, 0, sizeof(int) * (size_t)mBuckets);
}

TrackAnalyzer::TrackAnalyzer(const char* n) {
    snprintf(name, sizeof name, "%s", n ? n : "");
    if (developmentVersion()) {
        enabled = 1;
        SM_TRACE(PAVIX_SEV_INFO, "track analyzer is enabled(%d)", 1);
        tsGaps = new TimeGabAccumulatedAverager(10, 10);
        syncGaps = new TimeGabAccumulatedAverager(10, 10);
        renderGaps = new TimeGabAccumulatedAverager(10, 10);
        SM_TRACE(PAVIX_SEV_IMPT, "[%s] avgr created ts avg mgr: %p sync avg mgr: %p render avg mgr: %p", name,
                 (void*)tsGaps, (void*)syncGaps, (void*)renderGaps);
    } else {
        SM_TRACE(PAVIX_SEV_INFO, "track analyzer is disabled");
    }
}

TrackAnalyzer::~TrackAnalyzer() {
    SM_TRACE(PAVIX_SEV_IMPT, "[%s] avgr deleted ts avg mgr: %p sync avg mgr: %p render avg mgr: %p", name,
             (void*)tsGaps, (void*)syncGaps, (void*)renderGaps);
    delete tsGaps;
    delete syncGaps;
    delete renderGaps;
}

// Makes s the new base and starts the skip of 100 samples again. The averagers are used unchecked
// because provideSample gets here only when enabled, and then the constructor has created them.
void TrackAnalyzer::restart(const LabTime& s) {
    firstTimestamp = s.timestamp;
    firstRendered = s.rendered;
    ignoreCounter = 100;
    sampleCount = 0;
    filtering = buffering = idle = decoding = process = render = 0;
    mediaTime = realTime = accMediaTime = accRenderTime = 0;
    tsGaps->reset();
    syncGaps->reset();
    renderGaps->reset();
    previous = s;
}

void TrackAnalyzer::provideSample(LabTime s) {
    if (!enabled) return;
    SM_TRACE(PAVIX_SEV_NONE, "[%s] sample ts: %u dl: %u su: %u sy: %u de: %u pr: %u re: %u ex: %u", name, s.timestamp,
             s.delivered, s.supplied, s.synced, s.decoded, s.processed, s.rendered, s.exit);
    if (ignoreCounter > 0) {
        ignoreCounter--;
        SM_TRACE(PAVIX_SEV_NONE, "frame ignored(%d left)", ignoreCounter);
        return;
    }
    if (firstTimestamp == 0) {
        firstTimestamp = s.timestamp;
        firstRendered = s.rendered;
        previous = s;
        return;
    }
    // A timestamp at or before the base is taken as a new run: base 5000 followed by 4000 restarts
    // at 4000. A step back that stays above the base goes on and gives a negative gap.
    if (s.timestamp <= firstTimestamp) {
        restart(s);
        return;
    }
    int tsGap = (int)(s.timestamp - previous.timestamp);
    int syncGap = (int)(s.synced - previous.synced);
    int renderGap = (int)(s.rendered - previous.rendered);
    int mediaGap = tsGap;
    if (tsGap > 100) {
        SM_TRACE(PAVIX_SEV_WARN,
                 "[%s] Time stamp outlier sample detected, avg ts gap: %d, ts gap: %d, avg rt gap: %d, rt gap: %d", name,
                 (int)tsGaps->getAverage(), tsGap, (int)renderGaps->getAverage(), renderGap);
        SM_TRACE(PAVIX_SEV_WARN, "[%s] first ts: %d, last ts: %d, current ts: %d", name, (int)firstTimestamp,
                 (int)previous.timestamp, (int)s.timestamp);
        // For a gap over 100 the accumulated media time grows by the average so far instead, so
        // one jump does not distort it. The averager below still receives the raw gap.
        mediaGap = (int)tsGaps->getAverage();
    }
    SM_TRACE(PAVIX_SEV_NONE, "[%s] ts gab: %d time gab: %d render gab: %d", name, tsGap, syncGap, renderGap);
    tsGaps->giveSample(tsGap);
    syncGaps->giveSample(syncGap);
    renderGaps->giveSample(renderGap);
    double avgRender = renderGaps->getAverage();
    double avgTs = tsGaps->getAverage();
    frameRate = avgRender != 0 ? 1000.0 / avgRender : 0;
    timestampRate = avgTs != 0 ? 1000.0 / avgTs : 0;
    mediaTime = (double)(s.timestamp - firstTimestamp) / 1000.0;
    realTime = (double)(s.synced - firstRendered) / 1000.0;
    accMediaTime += mediaGap / 1000.0;
    accRenderTime += renderGap / 1000.0;
    // For a positive average the second pair of tests decides. At an average of 33, a gap of 70 or
    // 3 is traced, while 40 lies outside the 10 percent band but passes without a trace.
    if ((renderGap < 0.9 * avgRender || renderGap > 1.1 * avgRender) &&
        (renderGap > 2 * avgRender || renderGap < 0.1 * avgRender))
        SM_TRACE(PAVIX_SEV_FATL, "[%s] average time gap: %f current time gab: %d", name, avgRender, renderGap);
    // A zero stamp means the stage has no time, and its difference is left out. sampleCount still
    // grows, so such a sample counts as zero in the averages traced below.
    if (s.supplied && s.delivered && s.synced) filtering += (double)(s.supplied - s.delivered);
    if (s.synced && s.supplied) buffering += (double)(s.synced - s.supplied);
    if (s.decoded && s.synced) decoding += (double)(s.decoded - s.synced);
    if (s.processed && s.decoded) process += (double)(s.processed - s.decoded);
    if (s.rendered && s.processed) render += (double)(s.rendered - s.processed);
    if (s.synced && previous.exit) idle += (double)(s.synced - previous.exit);
    sampleCount += 1;
    SM_TRACE(PAVIX_SEV_NONE, "[%s] ts avg: %f sync avg: %f render avg: %f render dev: %f", name, avgTs,
             syncGaps->getAverage(), avgRender, sqrt(renderGaps->getMeanSquaredDeviation()));
    SM_TRACE(PAVIX_SEV_NONE, "[%s] frame rate: %f ts rate: %f media: %f real: %f acc media: %f acc render: %f", name,
             frameRate, timestampRate, mediaTime, realTime, accMediaTime, accRenderTime);
    SM_TRACE(PAVIX_SEV_NONE, "[%s] filtering: %f buffering: %f decoding: %f process: %f render: %f idle: %f", name,
             filtering / sampleCount, buffering / sampleCount, decoding / sampleCount, process / sampleCount,
             render / sampleCount, idle / sampleCount);
    SM_TRACE(PAVIX_SEV_NONE, "render dist: %d %d %d %d %d %d %d %d %d %d", renderGaps->getBucket(0),
             renderGaps->getBucket(1), renderGaps->getBucket(2), renderGaps->getBucket(3), renderGaps->getBucket(4),
             renderGaps->getBucket(5), renderGaps->getBucket(6), renderGaps->getBucket(7), renderGaps->getBucket(8),
             renderGaps->getBucket(9));
    // Set last, because the gaps and the idle time above are measured against the preceding
    // sample.
    previous = s;
}
