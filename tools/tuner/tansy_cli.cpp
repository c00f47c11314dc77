// Command-line client of the tuner service: every operation over binder, and a listener that
// can write the stream to a file.
//   tansy_cli [--timeout SECONDS] command...   (see usage() below)
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ITansyService.h"
#include "IsdbtSignalInfo.h"
#include "TansyService.h"

using namespace android;

namespace {

// The callbacks run on binder threads while main waits or prints, so the counters are atomic. The
// two wait methods sleep on `arrived` and are woken by sendData. They test their condition before
// sleeping, so data that came earlier ends the wait at once.
class Listener : public BnTansyServiceClient {
public:
    // Set before the listener is registered, so the first chunk already finds it. Null for plain
    // "listen".
    FILE* out = nullptr;
    std::atomic<uint64_t> chunks{0}, bytes{0}, timeouts{0}, whole{0};
    std::mutex lock;
    std::condition_variable arrived;
    // Waits, bounded, for a chunk after the `seen`th.
    bool waitBeyond(uint64_t seen, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> l(lock);
        // The condition is tested again after each wake-up, so a spurious one does not end the
        // wait. False means the time ran out with no newer chunk.
        return arrived.wait_for(l, limit, [&] { return chunks.load() > seen; });
    }
    void sendData(int32_t type, int32_t size, void* data, int32_t, int32_t) override {
        {
            // The counters are atomic, yet they change under the lock: otherwise a chunk could
            // land between a waiter's test and its sleep, and that waiter would miss the wake-up.
            std::lock_guard<std::mutex> l(lock);
            chunks++;
            bytes += static_cast<uint64_t>(size);
        }
        // Waiters wake before the chunk is checked and written. Measured times thus leave out the
        // disk, and a byte total that has been reached does not mean the last chunk is in the file
        // yet.
        arrived.notify_all();
        const uint8_t* d = static_cast<const uint8_t*>(data);
        // For 564 bytes of type 1 the offsets 0, 188 and 376 must hold the sync byte 0x47. Other
        // types are counted as chunks but not as whole ones.
        bool ok = type == 1 && size > 0 && size % 188 == 0;
        for (int32_t off = 0; ok && off < size; off += 188) ok = d[off] == 0x47;
        if (ok) whole++;
        if (out && size > 0) fwrite(data, 1, static_cast<size_t>(size), out);
    }
    // Waits, bounded, until `total` bytes have come in all.
    bool waitBytes(uint64_t total, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> l(lock);
        return arrived.wait_for(l, limit, [&] { return bytes.load() >= total; });
    }
    void notifyPollTimeOut(int32_t v1, int32_t v2) override {
        timeouts++;
        printf("timeout %d %d\n", v1, v2);
        // Shows the line at once when stdout is a pipe or file, where it would otherwise sit in
        // the buffer.
        fflush(stdout);
    }
};

// Base 0 takes decimal, 0x hexadecimal and octal: "010" is 8. *v keeps its value on failure, which
// is how optional arguments keep their defaults.
bool number(const char* s, long* v) {
    char* end;
    long x = strtol(s, &end, 0);
    if (!*s || *end) return false;
    *v = x;
    return true;
}

void printDetail(const IsdbtSignalInfo& r) {
    const IsdbtChipSignalInfo& m = r.master;
    printf("detail: lock %d snr %.2f dB rssi %.1f dBm ber %.3e per %.3e sqindicator %d frequency %d\n", m.lock, m.dsnr,
           m.rssi, m.dberinst, m.dperinst, m.sqindicator, m.frequency);
}

void usage(FILE* f) {
    fprintf(f,
            "usage: tansy_cli [--timeout SECONDS] command...\n"
            "Runs the commands in order against the tuner service \"com.zor.TansyService\" of\n"
            "TANSY_BINDER_DIR, waiting at most SECONDS (default 10; 0: without limit) for the service\n"
            "to appear.\n"
            "Commands:\n"
            "  state | init | term | sq | sqisr | start | stop     one call each, its answer printed\n"
            "  freq HZ [BANDWIDTH] [MODE]    tune (bandwidth 6000, mode 1 = tune, 0 = scan)\n"
            "  detail [LEN]                  the detailed signal record\n"
            "  frame FILE [LEN]              the screen capture, written to FILE\n"
            "  listen | record FILE.ts       register a listener (record: write the stream to FILE.ts)\n"
            "  unlisten | getlistener        drop the listener / whether one is held\n"
            "  wait SECONDS                  pause, the listener receiving\n"
            "  waitbytes BYTES SECONDS       after listen: wait until BYTES have come in all, at most SECONDS\n"
            "  opentsi | startgettsdata | closetsi | raw CODE\n"
            "  blast COUNT SIZE              one-way sendData calls straight to the registered listener\n"
            "  zap HZ_A HZ_B COUNT           after listen: tune alternately, time each tune to its first chunk\n"
            "Exit status: 0, 1 when a command failed or the service was not found, 2 for bad usage.\n");
}

bool seconds(const char* s, double* v) {
    char* end;
    // Written as !(x >= 0) so that "nan" is refused too, as every comparison with it is false; x <
    // 0 would let it through. The upper bound of a year of seconds stops "inf".
    double x = strtod(s, &end);
    if (!*s || *end || !(x >= 0) || x > 86400 * 365) return false;
    *v = x;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double timeout = 10;
    int first = 1;
    // Options come before the commands; the first argument without a leading dash ends them. A
    // --timeout with a bad or lacking value falls through to the error below.
    while (first < argc && argv[first][0] == '-') {
        std::string o = argv[first];
        if (o == "--help" || o == "-h") {
            usage(stdout);
            return 0;
        }
        if (o == "--timeout" && first + 1 < argc && seconds(argv[first + 1], &timeout)) {
            first += 2;
            continue;
        }
        fprintf(stderr, "tansy_cli: bad option '%s'\n", argv[first]);
        usage(stderr);
        return 2;
    }
    if (first >= argc) {
        usage(stderr);
        return 2;
    }
    // Must run before a listener is registered: sendData arrives on these threads while the main
    // thread sleeps in "wait" or blocks in a wait method.
    ProcessState::self()->startThreadPool();
    // Fractions count: 0.5 becomes 500 ms. Zero chooses the call without a time limit.
    sp<ITansyService> svc = timeout > 0 ? TansyService::getTansyServiceWithin(static_cast<int32_t>(timeout * 1000))
                                        : TansyService::getTansyService();
    if (svc == nullptr) {
        fprintf(stderr, "tansy_cli: the tuner service \"com.zor.TansyService\" did not appear within %g s in %s\n",
                timeout, ProcessState::socketDirectory().c_str());
        fflush(stderr);
        quick_exit(1);
    }
    // Keeps the listener alive for the wait commands and the closing totals, also after "unlisten"
    // has dropped it at the service.
    sp<Listener> listener;
    int status = 0;
    for (int i = first; i < argc; i++) {
        std::string c = argv[i];
        // The defaults are those of "freq": bandwidth and mode. Other commands reuse the same
        // variables for sizes, seconds and counts, and require them to be given.
        long a = 0, b = 6000, m = 1;
        // Takes the next word only if it is a number. In "freq 473143000 sq" the two optional
        // arguments stay at 6000 and 1, and sq is left to be the next command.
        auto arg = [&](long* v) { return i + 1 < argc && number(argv[i + 1], v) ? (i++, true) : false; };
        if (c == "state") {
            printf("state: %d\n", svc->getServiceState());
        } else if (c == "init") {
            printf("init: %d\n", svc->Device_Initialize(nullptr, nullptr));
        } else if (c == "term") {
            printf("term: %d\n", svc->Device_Terminate());
        } else if (c == "freq" && arg(&a)) {
            // Filled by position: a mode can be given only after a bandwidth, as in "freq
            // 473143000 6000 0" for a scan.
            arg(&b);
            arg(&m);
            printf("freq %ld: %d\n", a, svc->Device_SetFrequency(static_cast<int32_t>(a), static_cast<int32_t>(b),
                                                                 static_cast<int32_t>(m)));
        } else if (c == "sq") {
            printf("sq: %d\n", svc->Device_GetSignalQuality());
        } else if (c == "sqisr") {
            printf("sqisr: %d\n", svc->Device_GetSignalQuality_ISR());
        } else if (c == "detail") {
            long len = ISDBT_SIGNAL_INFO_SIZE;
            arg(&len);
            IsdbtSignalInfo r;
            // The pattern makes bytes the call did not fill recognisable in the output, in place
            // of random stack contents.
            memset(&r, 0xEE, sizeof r);
            int32_t res = svc->Device_GetDetailSignalQuality(&r, static_cast<int32_t>(len));
            printf("detail result: %d\n", res);
            // With another LEN the record may be filled only in part, so just the result is shown.
            if (len == ISDBT_SIGNAL_INFO_SIZE) printDetail(r);
        } else if (c == "start") {
            printf("start: %d\n", svc->Device_StartGetTsData());
        } else if (c == "stop") {
            printf("stop: %d\n", svc->Device_StopGetTSData());
        } else if (c == "frame" && i + 1 < argc) {
            const char* path = argv[++i];
            long len = BnTansyService::kFrameBufferSize;
            arg(&len);
            // A length outside the range becomes the full size. The buffer has the full size in
            // any case, so a shorter LEN limits only what is asked for.
            if (len < 0 || len > BnTansyService::kFrameBufferSize) len = BnTansyService::kFrameBufferSize;
            std::vector<char> buf(BnTansyService::kFrameBufferSize);
            int32_t n = svc->getFrameBuffer(buf.data(), static_cast<int32_t>(len));
            printf("frame: %d\n", n);
            FILE* f = fopen(path, "wb");
            // A count of zero or less skips the write and leaves an empty file. fclose belongs to
            // the test because buffered data may fail to be written only there.
            if (!f || (n > 0 && fwrite(buf.data(), 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) ||
                fclose(f) != 0) {
                fprintf(stderr, "tansy_cli: cannot write %s: %s\n", path, strerror(errno));
                status = 1;
                break;
            }
        } else if (c == "listen" || (c == "record" && i + 1 < argc)) {
            // A new listener starts from zero and takes the place of the previous one, whose
            // counts are no longer reported.
            listener = new Listener();
            if (c == "record" && !(listener->out = fopen(argv[++i], "wb"))) {
                fprintf(stderr, "tansy_cli: cannot write %s: %s\n", argv[i], strerror(errno));
                status = 1;
                break;
            }
            // Registered only after the file is open, so no chunk of a recording goes by
            // unwritten.
            printf("listen: %d\n", svc->setListener(listener));
        } else if (c == "unlisten") {
            printf("unlisten: %d\n", svc->setListener(nullptr));
        } else if (c == "getlistener") {
            printf("getlistener: %s\n", svc->getListener() != nullptr ? "held" : "none");
        } else if (c == "wait" && arg(&a)) {
            // The main thread only sleeps; chunks are received on the binder threads meanwhile.
            std::this_thread::sleep_for(std::chrono::seconds(a));
        } else if (c == "waitbytes" && arg(&a) && arg(&b)) {
            if (listener == nullptr) {
                fprintf(stderr, "tansy_cli: waitbytes needs listen first\n");
                status = 1;
                break;
            }
            // The total counts from the listener's creation, not from this command: if 1000 bytes
            // have already come, "waitbytes 1000 5" returns at once.
            bool got = listener->waitBytes(static_cast<uint64_t>(a), std::chrono::seconds(b));
            printf("waitbytes: %llu of %ld bytes\n", static_cast<unsigned long long>(listener->bytes.load()), a);
            // Running out of time marks the exit status but does not end the run here, so a
            // following "stop" still takes effect.
            if (!got) status = 1;
        } else if (c == "opentsi") {
            printf("openTSI: %d\n", svc->openTSI(nullptr, 0, 0, 0));
        } else if (c == "startgettsdata") {
            printf("startGetTsData: %d\n", svc->startGetTsData(nullptr, 0));
        } else if (c == "closetsi") {
            printf("closeTSI: %d\n", svc->closeTSI());
        } else if (c == "blast" && arg(&a) && arg(&b)) {
            // One-way sendData calls straight to the registered listener: the binder's own rate.
            sp<ITansyServiceClient> target = svc->getListener();
            if (target == nullptr || b <= 0 || b > BnTansyServiceClient::kBufferSize) {
                fprintf(stderr, "tansy_cli: blast needs a listener and a size of 1 to 38400\n");
                status = 1;
                break;
            }
            // Filled with the sync byte, so any packet start within the chunk looks valid.
            std::vector<uint8_t> chunk(static_cast<size_t>(b), 0x47);
            sp<IBinder> tb = IInterface::asBinder(target);
            for (long k = 0; k < a; k++) {
                Parcel p;
                p.writeInt32(1);
                p.writeInt32(0);
                p.writeInt32(0);
                p.writeInt32(static_cast<int32_t>(b));
                p.write(chunk.data(), chunk.size());
                // Beyond the one-way window the call is refused: wait for room and send again.
                // An accepted call is on its way, also when this process ends right after.
                status_t st;
                // The condition does all the work: send, and if refused, wait for room and send
                // again. It ends with NO_ERROR once the call is accepted, otherwise with the error
                // of the send or of the wait. A local binder has no remote side to wait on, so its
                // refusal stands.
                while ((st = tb->transact(ITansyServiceClient::SEND_DATA, p, nullptr, IBinder::FLAG_ONEWAY)) ==
                           FAILED_TRANSACTION &&
                       tb->remoteBinder() != nullptr &&
                       (st = tb->remoteBinder()->waitForOneWayRoom(p, 60000)) == NO_ERROR) {
                }
                if (st != NO_ERROR) {
                    fprintf(stderr, "tansy_cli: blast call %ld failed: %d\n", k, st);
                    status = 1;
                    break;
                }
            }
            // The break above leaves only the loop over the calls; this one ends the command loop.
            if (status != 0) break;
            printf("blast: %ld x %ld bytes\n", a, b);
        } else if (c == "zap" && arg(&a) && arg(&b) && arg(&m)) {
            // Tune-to-first-chunk as the engine's zap begins it: stop, tune, start, first data.
            if (listener == nullptr || m <= 0) {
                fprintf(stderr, "tansy_cli: zap needs listen first and a count\n");
                status = 1;
                break;
            }
            std::vector<double> times;
            for (long k = 0; k < m; k++) {
                // Even rounds take the first frequency and odd ones the second: a count of 3 tunes
                // A, B, A.
                long hz = k % 2 ? b : a;
                svc->Device_StopGetTSData();
                // The clock starts after the stop, so the time covers the tune, the start and the
                // wait for data.
                auto t0 = std::chrono::steady_clock::now();
                int32_t tuned = svc->Device_SetFrequency(static_cast<int32_t>(hz), 6000, 1);
                uint64_t seen = listener->chunks.load();  // what came before the tune is the old channel's
                // Has to come after the count is read. If the count were read later, a quick first
                // chunk would already be in `seen` and the second one would be timed.
                int32_t started = svc->Device_StartGetTsData();
                bool got = listener->waitBeyond(seen, std::chrono::seconds(10));
                double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
                printf("zap %ld: tune %d start %d first chunk %s %.0f us\n", hz, tuned, started, got ? "after" : "not within",
                       us);
                // Rounds without data within 10 seconds are left out of the mean and median, and
                // the summary shows how many counted.
                if (got) times.push_back(us);
            }
            // The median below is read by position, so the times must be in order. With an even
            // number it is the upper of the two middle ones: of 4 times, index 2, the third
            // smallest.
            std::sort(times.begin(), times.end());
            double sum = 0;
            for (double t : times) sum += t;
            // Guards both the division by the number of times and the index into an empty list.
            if (!times.empty())
                printf("zap: %zu of %ld tunes, first chunk mean %.0f us median %.0f us\n", times.size(), m,
                       sum / (double)times.size(), times[times.size() / 2]);
            else
                printf("zap: no tune of %ld gave data\n", m);
        } else if (c == "raw" && arg(&a)) {
            Parcel data, reply;
            // Sends the code with an empty parcel and waits for the reply, as the flags are 0.
            // Whatever status comes back is printed and does not affect the exit status.
            status_t st = IInterface::asBinder(svc)->transact(static_cast<uint32_t>(a), data, &reply, 0);
            printf("raw %ld: status %d, reply %zu bytes\n", a, st, reply.dataSize());
        } else {
            // Words taken before a later argument failed are already passed: "waitbytes 100 x" is
            // reported at '100'.
            fprintf(stderr, "tansy_cli: bad command at '%s'\n", argv[i]);
            status = 2;
            break;
        }
        // Lets a reader on a pipe follow the run command by command.
        fflush(stdout);
    }
    if (listener != nullptr) {
        printf("received: %llu chunks, %llu whole-packet chunks, %llu bytes, %llu timeouts\n",
               static_cast<unsigned long long>(listener->chunks.load()),
               static_cast<unsigned long long>(listener->whole.load()),
               static_cast<unsigned long long>(listener->bytes.load()),
               static_cast<unsigned long long>(listener->timeouts.load()));
        if (listener->out) fclose(listener->out);
    }
    // quick_exit is not relied on to write out stdio buffers, so the last lines are flushed first.
    fflush(stdout);
    // Leaves without running static destructors while binder threads still run; the
    // quick-exit handlers remove our binder socket.
    quick_exit(status);
}
