/*
 * Declares the measuring chain and the monitor that reports from it. A LabTime record is what
 * passes along the chain: a track keeps records by timestamp and endLab returns one by value,
 * while an analyzer takes one in provideSample and holds the running figures. The monitor reads
 * those figures directly from the analyzer's public members. The memory accounting functions at
 * the end are plain C functions, called directly or through the monitor's function pointers.
 */
#pragma once
// Diagnostics module of the player service: answers the service's diagnostic messages, holds the
// optional per-stream tracks and their analyzers, and a per-thread heap accounting facility.
#include <stdint.h>
#include <map>

#include <utils/RefBase.h>

#include "BaseState/PAVIXBaseState.h"

// The module number under which the monitor's traces are issued.
#define PAVIX_MOD_SYSTEM_MONITOR 0x8011

// One frame's measurement: its media timestamp and the tick at each stage it passed (0: not yet).
struct LabTime {
    uint32_t timestamp = 0;
    uint32_t delivered = 0;
    uint32_t supplied = 0;
    uint32_t synced = 0;
    uint32_t decoded = 0;
    uint32_t processed = 0;
    uint32_t rendered = 0;
    uint32_t exit = 0;
    uint32_t started = 0;
};

class Track {
public:
    // Has to be virtual: the monitor deletes its tracks through Track pointers.
    virtual ~Track() {}
    virtual void reset() = 0;
    virtual void startNewLab(unsigned ts) = 0;
    virtual int delivered(unsigned ts, const unsigned char* data) = 0;
    virtual int supplied(unsigned ts, const unsigned char* data) = 0;
    virtual int synced(unsigned ts, const unsigned char* data) = 0;
    virtual int decoded(unsigned ts, const unsigned char* data) = 0;
    virtual int processed(unsigned ts, const unsigned char* data) = 0;
    virtual int rendered(unsigned ts, const unsigned char* data) = 0;
    virtual int exit(unsigned ts, const unsigned char* data) = 0;
    virtual LabTime endLab(unsigned ts) = 0;
    virtual LabTime getLabInformation() = 0;
    // Gives a plain pointer, so whoever holds the track must delete it; the monitor does so for
    // its own two.
    static Track* createTrack(char* name, int isAudio, int async);
};

class TrackImpl : public Track {
public:
    TrackImpl(const char* name, int isAudio, int async);
    void reset() override;
    void startNewLab(unsigned ts) override;
    int delivered(unsigned ts, const unsigned char* data) override;
    int supplied(unsigned ts, const unsigned char* data) override;
    int synced(unsigned ts, const unsigned char* data) override;
    int decoded(unsigned ts, const unsigned char* data) override;
    int processed(unsigned ts, const unsigned char* data) override;
    int rendered(unsigned ts, const unsigned char* data) override;
    int exit(unsigned ts, const unsigned char* data) override;
    LabTime endLab(unsigned ts) override;
    LabTime getLabInformation() override;
    // The number of records currently held in mLabs.
    size_t openRecords() const { return mLabs.size(); }

private:
    // The stage is a pointer to a LabTime member, for example &LabTime::decoded, which lets one
    // function serve the different tick fields.
    int stamp(unsigned ts, uint32_t LabTime::*stage, int missSeverity);
    int mEnabled;
    // Room for 255 characters and the terminator.
    char mName[256];
    // Keyed by media timestamp, so two frames with the same timestamp cannot have separate
    // records.
    std::map<unsigned, LabTime> mLabs;
};

// Running statistics of one series of gaps: average, extremes, mean squared deviation and a
// histogram of deviations (filled once more than 30 samples were seen).
class TimeGabAccumulatedAverager {
public:
    TimeGabAccumulatedAverager(int buckets, int width);
    ~TimeGabAccumulatedAverager();
    void giveSample(int x);
    void reset();
    double getAverage() const { return mAverage; }
    double getMeanSquaredDeviation() const { return mMsd; }
    int getMinimum() const { return mMin; }
    int getMaximum() const { return mMax; }
    int getCount() const { return mCount; }
    // An index outside the range, or a missing histogram, reads as an empty bucket, so callers can
    // probe without knowing the bucket count.
    int getBucket(int i) const { return (i >= 0 && i < mBuckets && mHistogram) ? mHistogram[i] : 0; }

private:
    int mBuckets, mWidth;
    double mAverage = 0;
    int mMin = 0, mMax = 0;
    int mCount = 0;
    double mMsd = 0;
    int* mHistogram;
};

class TrackAnalyzer {
public:
    explicit TrackAnalyzer(const char* name);
    ~TrackAnalyzer();
    void provideSample(LabTime sample);

    // The members from here on are read directly by PAVIXSystemMonitor::informationQuery, so a
    // change of meaning or unit changes its answers.
    LabTime previous;
    uint32_t firstTimestamp = 0;
    uint32_t firstRendered = 0;
    double frameRate = 0, timestampRate = 0, mediaTime = 0, realTime = 0, accMediaTime = 0, accRenderTime = 0;
    int sampleCount = 0;
    // These have to stay totals, not averages, because the monitor divides them by sampleCount:
    // decoding 120 with 40 samples is reported as 3.
    double filtering = 0, buffering = 0, idle = 0, decoding = 0, process = 0, render = 0;
    int ignoreCounter = 100;
    char name[256];
    int enabled = 0;
    // Set all three together: the monitor tests only tsGaps for null before it uses any of them.
    TimeGabAccumulatedAverager* tsGaps = nullptr;
    TimeGabAccumulatedAverager* syncGaps = nullptr;
    TimeGabAccumulatedAverager* renderGaps = nullptr;

private:
    void restart(const LabTime& sample);
};

class PAVIXSystemMonitor : public PAVIXBaseState {
public:
    PAVIXSystemMonitor();
    ~PAVIXSystemMonitor() override;

    int doInit() override;
    int doDeinit() override;
    int doStart() override;
    int doStop() override;
    int doOpen() override;
    int doClose() override;
    const char* getModuleName() override { return "PAVIX System Monitor"; }

    int processSysMonMsg(int msg, int a, int b, int c);
    // The four getters lend pointers that may be null. The monitor remains the owner and deletes
    // the objects in doClose, so they must not be kept across a close.
    Track* getAudioTrack() { return audioTrack; }
    Track* getVideoTrack() { return videoTrack; }
    TrackAnalyzer* getAudioTrackAnalyzer() { return audioAnalyzer; }
    TrackAnalyzer* getVideoTrackAnalyzer() { return videoAnalyzer; }

    int loadMOLQSymbols();
    int loadMemoryAnalyzerSymbols();
    void unloadMOLQSymbols();
    // A non-null handle means that the library is open, not that each of its symbols was found.
    void* libraryHandle() const { return handle; }

private:
    int informationQuery(int item, int b, int c);
    int controlCommand(int a, int b, int c);

    // The signatures must match the exported functions declared below, since the addresses from
    // dlsym are stored through a cast that the compiler cannot check.
    int (*mmaInit)();
    int (*mmaDeinit)();
    int (*mmaGetThreadCount)();
    int (*mmaGetThreadId)(int);
    int (*mmaGetThreadCountUsage)(int);
    int (*mmaGetThreadCurrentUsage)(int);
    int (*mmaGetThreadMaximumUsage)(int);
    int (*mmaGetThreadAmountUsage)(int);
    int (*mmaGetInitialization)();
    int (*mmaReset)();
    // Besides being needed for dlclose, it acts as the switch for the memory items, including
    // those answered by the built-in functions.
    void* handle;
    Track* audioTrack;
    Track* videoTrack;
    TrackAnalyzer* audioAnalyzer;
    TrackAnalyzer* videoAnalyzer;
};

extern android::sp<PAVIXSystemMonitor> g_sysmon;

// C linkage keeps the names unmangled and default visibility exports them; a lookup by plain name
// with dlsym needs both. Renaming a function therefore also means changing the name table in
// loadMemoryAnalyzerSymbols.
#define PAVIX_MMA_EXPORT extern "C" __attribute__((visibility("default")))
PAVIX_MMA_EXPORT int pavix_memory_analyzer_init();
PAVIX_MMA_EXPORT int pavix_memory_analyzer_deinit();
PAVIX_MMA_EXPORT int pavix_memory_analyzer_start();
PAVIX_MMA_EXPORT int pavix_memory_analyzer_stop();
PAVIX_MMA_EXPORT int pavix_memory_analyzer_get_thread_information();
PAVIX_MMA_EXPORT int pavix_memory_analyzer_addition_process(unsigned size, int tag);
PAVIX_MMA_EXPORT int pavix_memory_analyzer_subtraction_process(void* block);
PAVIX_MMA_EXPORT int pavix_memory_analyzer_addfilewrite_process(void* block, int size, const char* sourceFile, int line);
PAVIX_MMA_EXPORT int pavix_memory_analyzer_subfilewrite_process(void* block, const char* sourceFile);
PAVIX_MMA_EXPORT int pavix_memory_analyzer_reset();
PAVIX_MMA_EXPORT int pavix_memory_analyzer_print();
PAVIX_MMA_EXPORT int pavix_memory_analyzer_get_thread_count();
// In this and the following per-thread getters i is the value the monitor received as its second
// query argument, passed on without a range check there.
PAVIX_MMA_EXPORT int pavix_memory_analyzer_get_thread_id(int i);
PAVIX_MMA_EXPORT int pavix_memory_analyzer_get_thread_current_usage(int i);
PAVIX_MMA_EXPORT int pavix_memory_analyzer_get_thread_maximum_usage(int i);
PAVIX_MMA_EXPORT int pavix_memory_analyzer_get_thread_count_usage(int i);
PAVIX_MMA_EXPORT int pavix_memory_analyzer_get_thread_amount_usage(int i);
PAVIX_MMA_EXPORT int pavix_memory_analyzer_get_initialization();

// Journal files of the memory analyzer: settings PAVIX_MMA_ADD_JOURNAL and PAVIX_MMA_SUB_JOURNAL,
// defaults "/system/bin/add" and "/system/bin/sub".
const char* PAVIX_MMA_AddJournalPath();
const char* PAVIX_MMA_SubJournalPath();
