// Driver command dispatcher: carries driver commands out through the chip core's operations,
// with the bus adapters and the burst-read callback that fills the driver's TS buffer.
#include <stdio.h>
#include <string.h>

#include "kvt_internal.h"

namespace {

// Routes numbered driver commands to the chip core's operation table and gathers burst-read stream
// data for a callback. kiv_drv_ctl answers version, initialisation and chip set-up itself, then
// hands the rest to isdbtCommand. That works only after drvInit has installed the bus adapters and
// had the table filled in this shared state. Tuning leaves a lock flag, a snapshot and the
// frequency here for later status commands. Stream data takes another path: kiv_bus_t_burstread
// appends to the kvt buffer at pos and delivers the bytes when the DMA status is 0.
struct KivDrvState {
    int32_t initialised;
    int32_t bustype;
    uint8_t i2cMaster, i2cSlave;
    int32_t opmode;
    int32_t dco;
    int32_t freq[2];  // by chip index
    KivTmcc snapshot;
    // Holds the lock result of the last run command, so a failed tune marks the older snapshot as
    // stale without erasing it.
    int32_t snapshotValid;
    // Set once a scan has enabled the stream output and locked. Later scans then skip that step,
    // until drvInit clears the flag.
    int32_t tsOnce;
    uint32_t avgCount[2];
    double avg[2][5];
    KivIsdbtOps ops;
};

KivDrvState gDrv;
// Number of bytes waiting in kvt->tsbuf and also the offset of the next append. It returns to 0 on
// stream start, on delivery and after a failed read.
uint32_t pos;
const uint32_t dflag = 0x12;

void drvLog(uint32_t cls, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void drvLog(uint32_t cls, const char* fmt, ...) {
    // A message passes if its class shares at least one bit with the mask: class 0x10 gives 0x12 &
    // 0x10 = 0x10 and is printed, class 0x04 gives 0 and is dropped.
    if (!(dflag & cls)) return;
    va_list ap;
    va_start(ap, fmt);
    kvt_vprint(fmt, ap);
    va_end(ap);
}

// Returns 0 or -1, because the chip core takes a negative result as a bus failure. On I2C the
// command and the reply are two separate transfers, and a zero length skips its half. On SPI the
// tx bytes are ignored, so the core sends its command through busWrite first.
int busReadWrite(int cix, const uint8_t* tx, int txlen, uint8_t* rx, int rxlen) {
    if (gDrv.bustype == KIV_BUS_SPI) {
        // The SPI device clocks idle bytes out while reading: only the read is done.
        if (!poem->bus_read) return -1;
        return poem->bus_read(rx, rxlen) == 0 ? 0 : -1;
    }
    uint8_t adr = cix == KIV_CIX_MASTER ? gDrv.i2cMaster : gDrv.i2cSlave;
    if (!poem->i2c_write || !poem->i2c_read) return -1;
    if (txlen > 0 && poem->i2c_write(adr, tx, txlen) != 0) return -1;
    if (rxlen > 0 && poem->i2c_read(adr, rx, rxlen) != 0) return -1;
    // Failed transfers have already returned here, so only complete ones are followed by the
    // pause. busWrite differs: it keeps its result and pauses after a failure too.
    if (kvt->atvBusy && poem->delay) poem->delay(5);
    return 0;
}

int busWrite(int cix, const uint8_t* b, int n) {
    if (gDrv.bustype == KIV_BUS_SPI) {
        if (!poem->bus_write) return -1;
        return poem->bus_write(b, n) == 0 ? 0 : -1;
    }
    uint8_t adr = cix == KIV_CIX_MASTER ? gDrv.i2cMaster : gDrv.i2cSlave;
    if (!poem->i2c_write) return -1;
    int r = poem->i2c_write(adr, b, n) == 0 ? 0 : -1;
    if (kvt->atvBusy && poem->delay) poem->delay(5);
    return r;
}

void drvDelay(uint32_t ms) {
    if (poem->delay) poem->delay(ms);
}

uint32_t drvTime(void) { return poem->get_time ? poem->get_time() : 0; }

void drvPrint(const char* text) {
    if (poem->print_string) poem->print_string(text);
}

// Reads and drops n bytes of a burst so the chip's transfer completes.
void discard(uint32_t n) {
    // Static to keep a whole stream buffer off the stack. Its contents are not used, so one call
    // may overwrite what another left.
    static uint8_t scratch[KVT_TS_BUFFER_SIZE];
    while (n > 0) {
        uint32_t k = n < sizeof scratch ? n : sizeof scratch;
        // A failed or absent burst read ends the drain early; the caller is not told, since the
        // bytes were unwanted anyway.
        if (!poem->bus_burst_read || poem->bus_burst_read(scratch, static_cast<int>(k)) != 0) return;
        n -= k;
    }
}

int readInto(uint8_t* dst, uint32_t n) {
    // An empty read counts as success without touching the bus. The overflow path needs this when
    // the buffer is already full and the gap t - pos is 0.
    if (n == 0) return 1;
    return poem->bus_burst_read && poem->bus_burst_read(dst, static_cast<int>(n)) == 0;
}

uint32_t drvInit(DriverConfig* cfg) {
    // A repeated initialisation keeps the running state. Settings can change only after the deinit
    // command has cleared the flag.
    if (gDrv.initialised) return 0;
    memset(&gDrv, 0, sizeof gDrv);
    if (!cfg) return 0;
    gDrv.bustype = cfg->bustype;
    gDrv.i2cMaster = cfg->i2caddr[0];
    gDrv.i2cSlave = cfg->i2caddr[1];
    // The hooks are set in a local copy, so the caller's configuration keeps its own values.
    KivIsdbtConfig chip = cfg->chip;
    chip.logmask = 0x12;
    chip.bus_rw = busReadWrite;
    chip.bus_w = busWrite;
    chip.delay = drvDelay;
    chip.time = drvTime;
    chip.print = drvPrint;
    chip.burst_rw = busReadWrite;
    chip.burst_w = busWrite;
    // Hands received stream bursts to the buffer code at the end of this file.
    chip.burstread = kiv_bus_t_burstread;
    gDrv.opmode = chip.opmode;
    gDrv.dco = chip.dco;
    drvLog(KVT_LOG_SIGNAL, "kiv_drv_init, ISDBT INITIALIZING.......................\n");
    drvLog(KVT_LOG_SIGNAL, "kiv_drv_init, ISDBT op mode=[%d], dco=[%d], xo=[%d], ldoby=[%d]\n", chip.opmode, chip.dco,
           static_cast<int>(chip.xtal), chip.ldoby);
    kiv_isdbt_common_init(&chip, &gDrv.ops);
    pos = 0;
    // Set last, so that no command is passed on before the operation table has been filled.
    gDrv.initialised = 1;
    return 0;
}

// Returns 0 on success, -1 if the chip's own set-up fails, -200 if the master does not answer and
// -199 if the slave does not. kiv_drv_ctl casts this to unsigned, so a caller sees -200 as
// 4294967096 unless it converts back.
int32_t chipInit(int cix) {
    if (!gDrv.initialised) return 0;
    drvLog(KVT_LOG_SIGNAL, "kiv_drv_init_core: isdbt, chip init, index=[%d]\n", cix);
    if (gDrv.ops.chip_init(cix) < 1) {
        drvLog(KVT_LOG_ERROR, "kiv_drv_init_core: isdbt, fail to chip init, index=[%d]\n", cix);
        return -1;
    }
    // The master is probed whichever chip was just set up, and outside single mode the slave is
    // too. In a two-chip system both must therefore answer before this can succeed for either
    // index.
    if (gDrv.ops.probe(KIV_CIX_MASTER) < 1) {
        drvLog(KVT_LOG_ERROR, "kiv_drv_init_core: isdbt, fail to probe the master chip\n");
        return -200;
    }
    drvLog(KVT_LOG_SIGNAL, "kiv_drv_init_core: isdbt, found the master chip\n");
    if (gDrv.opmode != KIV_OPMODE_SINGLE) {
        if (gDrv.ops.probe(KIV_CIX_SLAVE) < 1) {
            drvLog(KVT_LOG_ERROR, "kiv_drv_init_core: isdbt, fail to probe the slave chip\n");
            return -199;
        }
        drvLog(KVT_LOG_SIGNAL, "kiv_drv_init_core: isdbt, found the slave chip\n");
    }
    return 0;
}

// Tunes, restarts the demodulator on the new frequency and waits for lock, in that order. The lock
// result is also the command's return value, so a null record reports 0, the same as no lock.
uint32_t run(int cix, KivTuneRecord* rec) {
    if (!rec) return 0;
    int lock = 0;
    // An out-of-range frequency leaves the synthesiser where it was: nothing can lock on it.
    if (gDrv.ops.rf_tune(cix, rec)) {
        gDrv.ops.restart(cix);
        lock = gDrv.ops.wait_lock(cix, 900);
    }
    drvLog(KVT_LOG_SIGNAL, "[kiv_drv_run]: isdbt, tune, lock (%d)\n", lock);
    if (lock) {
        gDrv.ops.tmcc_config(cix, nullptr);
        gDrv.ops.get_tmcc(cix, &gDrv.snapshot);
    }
    gDrv.snapshotValid = lock;
    // Stored even when tuning or locking failed, so the status command works with the frequency
    // last asked for.
    gDrv.freq[cix & 1] = rec->frequency;
    return static_cast<uint32_t>(lock);
}

// How long a scan that found a channel waits for the acquisition timer to settle.
constexpr uint32_t kAcqTimerWaitMs = 1010;

void scanCommand(int cix, KivScanCommand* rec) {
    if (!rec) return;
    gDrv.freq[KIV_CIX_MASTER] = rec->frequency;
    KivScanRecord sr = {rec->frequency, 0};
    // The result is a bit mask, not a plain flag: bit 0 stands for the master and bit 1 for the
    // slave, so 2 means only the slave found the channel.
    rec->found = gDrv.ops.scan(&sr);
    rec->scantime = gDrv.ops.scan_time();
    drvLog(KVT_LOG_SIGNAL, "scan time (%f)\n", rec->scantime);
    drvLog(KVT_LOG_SIGNAL, "Scan: found (%d)\n", rec->found);
    if (!rec->found) return;
    // The first successful scan must also prove that the channel locks with the output enabled. If
    // it does not, the result is turned back into not found and tsOnce stays 0, so the next scan
    // tries again.
    if (!gDrv.tsOnce) {
        gDrv.ops.tsctl(1);
        if (!gDrv.ops.wait_lock(cix, 900)) {
            drvLog(KVT_LOG_ERROR, "Error: find in scan but can't locked...\n");
            rec->found = 0;
        } else {
            gDrv.ops.tmcc_config(cix, nullptr);
            gDrv.tsOnce = 1;
        }
        if (!rec->found) return;
    }
    uint32_t t0 = drvTime();
    uint32_t prev = 0;
    for (;;) {
        uint32_t v = gDrv.ops.read_reg32(KIV_CIX_MASTER, 0xA8F0);
        drvLog(KVT_LOG_DETAIL, "0xa8f0 (%08x)\n", v);
        // The timer counts as settled when two reads in a row give the same non-zero value. With
        // reads of 0, 500, 800, 800 the loop ends at the fourth; the zero test stops a timer that
        // has not started from passing.
        if (v != 0 && v == prev) break;
        prev = v;
        // On a bus error or time-out the channel stays found, but timed and locktime are left as
        // the caller passed them.
        if (kiv_isdbt_bus_error() || !kiv_isdbt_pause_until(t0, kAcqTimerWaitMs)) return;
    }
    double six[6];
    gDrv.ops.acq_times(cix, six);
    rec->timed = 1;
    // Entry 5 is the sum of the five acquisition times. Taking off the scan time leaves the part
    // spent on locking: a sum of 0.9 with a scan time of 0.3 gives 0.6.
    rec->locktime = six[5] - rec->scantime;
}

void startStream(KivStreamRecord* s) {
    if (!s) return;
    KivTsoConfig c = s->tso;
    // The driver's own operating mode replaces whatever the caller put in the record.
    c.mode = gDrv.opmode;
    if (s->transporttype == KIV_TRANSPORT_TSIF) {
        c.blocksize = 1;
        drvLog(KVT_LOG_SIGNAL,
               "kiv_drv_video: TS mode, mode=[%d], tstype=[%d], blocksize[%d], clkrate[%d], datapol[%d], validpol[%d], syncpol[%d], clkedge[%d], gatedclk[%d]\n",
               c.mode, c.tstype, c.blocksize, c.clkrate, c.datapol, c.validpol, c.syncpol, c.clkedge, c.gatedclk);
        // Must come before tsctl, which reads bit 1 of register 0xA804 to choose its output masks;
        // tscfg is what writes that bit.
        gDrv.ops.tscfg(&c);
        drvLog(KVT_LOG_SIGNAL, "kiv_drv_video: tsctl(1)\n");
        gDrv.ops.tsctl(1);
    } else if (s->transporttype == KIV_TRANSPORT_SPI) {
        drvLog(KVT_LOG_SIGNAL,
               "kiv_drv_video: spi mode, tscfg(opmode=[%d], blocksize=[%d]) --> enableirq --> spidma(1)\n", c.mode,
               c.blocksize);
        // spidma later reads its block length back from register 0xA804, so the output settings
        // have to be written before it runs.
        gDrv.ops.tscfg(&c);
        KivIrqConfig irq = {(s->flags & KIV_FLAG_DMA_READY) ? 1 : 0, s->pllresync};
        gDrv.ops.irq_config(&irq);
        // Streaming starts on a packet boundary of an empty buffer.
        pos = 0;
        gDrv.ops.spidma(1);
    }
}

void stopStream(KivStreamRecord* s) {
    if (!s) return;
    if (s->transporttype == KIV_TRANSPORT_TSIF) {
        drvLog(KVT_LOG_SIGNAL, "kiv_drv_video: tsctl(0)\n");
        gDrv.ops.tsctl(0);
    } else if (s->transporttype == KIV_TRANSPORT_SPI) {
        drvLog(KVT_LOG_SIGNAL, "kiv_drv_video: spidma(0)\n");
        gDrv.ops.spidma(0);
    }
}

// Apart from the run command, which returns the lock state, the result is 1 even for an unknown
// command or a missing argument. A caller cannot use it to detect failure.
uint32_t isdbtCommand(uint32_t cmd, int cix, void* arg) {
    KivIsdbtOps& o = gDrv.ops;
    switch (cmd) {
    case KIV_CMD_CHIP_ID:
        if (arg) *static_cast<uint32_t*>(arg) = o.get_chip_id(cix);
        return 1;
    case KIV_CMD_RUN: return run(cix, static_cast<KivTuneRecord*>(arg));
    case KIV_CMD_REGISTER: {
        auto* r = static_cast<KivRegisterRecord*>(arg);
        if (!r) return 1;
        uint32_t adr = static_cast<uint32_t>(r->address);
        // Operation 1 reads and 0 writes, with a width of 1 or 4 bytes. Other combinations leave
        // both the chip and the record untouched.
        if (r->op == 1) {
            if (r->width == 1) r->value = o.read_reg8(cix, adr);
            if (r->width == 4) r->value = static_cast<int32_t>(o.read_reg32(cix, adr));
        } else if (r->op == 0) {
            if (r->width == 1) o.write_reg8(cix, adr, static_cast<uint8_t>(r->value));
            if (r->width == 4) o.write_reg32(cix, adr, static_cast<uint32_t>(r->value));
        }
        return 1;
    }
    case KIV_CMD_RF_REGISTER: {
        auto* r = static_cast<KivRfRegisterRecord*>(arg);
        if (!r) return 1;
        if (r->op == 1)
            r->value = o.read_rf(cix, static_cast<uint8_t>(r->address));
        else if (r->op == 0)
            o.write_rf(cix, static_cast<uint8_t>(r->address), r->value);
        return 1;
    }
    case KIV_CMD_SOFT_RESET: o.soft_reset(cix); return 1;
    case KIV_CMD_STATUS: {
        auto* h = static_cast<IsdbtChipSignalInfo*>(arg);
        // The snapshot, its flag and the averages go in by pointer, so they live on between status
        // calls; the frequency is passed by value.
        KivStatusContext ctx = {&gDrv.snapshot, &gDrv.snapshotValid, gDrv.freq[cix & 1], &gDrv.avgCount[cix & 1],
                                gDrv.avg[cix & 1]};
        kiv_isdbt_get_status(cix, h, &ctx);
        return 1;
    }
    case KIV_CMD_SCAN: scanCommand(cix, static_cast<KivScanCommand*>(arg)); return 1;
    case KIV_CMD_START_STREAM: startStream(static_cast<KivStreamRecord*>(arg)); return 1;
    case KIV_CMD_STOP_STREAM: stopStream(static_cast<KivStreamRecord*>(arg)); return 1;
    case KIV_CMD_RESET_AVERAGES:
        // The count restarts at 1 here, whereas drvInit leaves it at 0.
        gDrv.avgCount[cix & 1] = 1;
        for (double& a : gDrv.avg[cix & 1]) a = 0;
        return 1;
    case KIV_CMD_RF_MODE:
    case KIV_CMD_RF_MODE2:
        if (arg) o.set_rf_mode(cix, *static_cast<int32_t*>(arg));
        return 1;
    case KIV_CMD_PLL_CALIBRATION:
    case KIV_CMD_PLL_CALIBRATION2: o.pll_calibrate(cix); return 1;
    case KIV_CMD_SLEEP: o.power_down(); return 1;
    case KIV_CMD_WAKEUP: o.power_up(0); return 1;
    case KIV_CMD_TS_TEST_PATTERN: {
        int p = arg ? *static_cast<int32_t*>(arg) : 0;
        drvLog(KVT_LOG_SIGNAL, "kiv_drv_dtv_ts_test_pattern pattern (%d)\n", p);
        o.ts_test_pattern(p);
        return 1;
    }
    case KIV_CMD_INTERRUPT: {
        // A local record lets the interrupt be serviced even when the caller wants no result. The
        // argument, if given, must have room for the whole record.
        KivIrqRecord local;
        memset(&local, 0, sizeof local);
        o.isr(&local);
        if (arg) memcpy(arg, &local, sizeof local);
        return 1;
    }
    case KIV_CMD_RF_COEFFICIENTS:
        if (arg) {
            double d[10];
            // The argument must hold ten doubles; copying them puts no alignment demand on the
            // caller's pointer.
            memcpy(d, arg, sizeof d);
            o.set_rf_coefficients(cix, d);
        }
        return 1;
    case KIV_CMD_DSM:
        if (arg) kiv_isdbt_dsm_on(*static_cast<int32_t*>(arg));
        return 1;
    case KIV_CMD_PID_FILTER: o.filter_enable(cix, static_cast<KivPidFilterEnable*>(arg)); return 1;
    case KIV_CMD_PID_FILTER_OFF: {
        KivPidFilterEnable off = {0, 0};
        o.filter_enable(cix, &off);
        return 1;
    }
    case KIV_CMD_ADD_PID: o.filter_add(cix, static_cast<KivPidEntry*>(arg)); return 1;
    case KIV_CMD_REMOVE_PID:
        if (arg) o.filter_remove(cix, *static_cast<int32_t*>(arg));
        return 1;
    case KIV_CMD_DIVERSITY:
        if (arg) o.set_diversity(*static_cast<int32_t*>(arg));
        return 1;
    default: return 1;
    }
}

}  // namespace

uint32_t kiv_drv_ts_pos(void) { return pos; }

uint32_t kiv_drv_ctl(uint32_t cmd, int type, int cix, void* arg) {
    // Answered before the type and initialisation checks, so it works at any time. The argument
    // needs room for four 32-bit integers.
    if (cmd == KIV_CMD_VERSION) {
        if (arg) {
            int32_t* v = static_cast<int32_t*>(arg);
            v[0] = 2;
            v[1] = 3;
            v[2] = 1;
            v[3] = 4;
        }
        return 1;
    }
    // The analog table is empty in this system: analog and FM commands have no effect.
    if (type != KIV_TYPE_ISDBT) return 1;
    switch (cmd) {
    case KIV_CMD_INIT: return drvInit(static_cast<DriverConfig*>(arg));
    // Only the flag is cleared. The operation table and counters remain until the next drvInit
    // wipes them.
    case KIV_CMD_DEINIT: gDrv.initialised = 0; return 1;
    case KIV_CMD_CHIP_INIT: return static_cast<uint32_t>(chipInit(cix));
    default: break;
    }
    // Before the initialisation command the chip-core table is empty: nothing to call.
    if (!gDrv.initialised) return cmd == KIV_CMD_RUN ? 0 : 1;
    return isdbtCommand(cmd, cix, arg);
}

// Status -1 drops the burst and keeps what is already stored, 0 stores it and delivers the buffer,
// and other values only store it. The result is 0 in every case, so failed reads show only as a
// pos that has gone back to 0.
int kiv_bus_t_burstread(uint32_t n, int dmaStatus) {
    uint8_t* b = kvt->tsbuf;
    uint32_t t = kvt->tsbufsize;
    drvLog(KVT_LOG_BURST, "kiv_bus_t_burstread, pos (%d), size to read (%d), dmaStatus (%d), kvt->tsbufsize (%d)\n",
           static_cast<int>(pos), static_cast<int>(n), dmaStatus, static_cast<int>(t));
    if (dmaStatus == -1) {
        drvLog(KVT_LOG_OVERFLOW, "kiv_bus_t_burstread, TS Overflow happend, byte number to read (%d)\n",
               static_cast<int>(n));
        discard(n);
        return 0;
    }
    // Past this check pos is at most t, so the subtraction t - pos below cannot wrap around.
    if (t == 0 || t > KVT_TS_BUFFER_SIZE || pos > t) {
        // No buffer (after deinit): the data cannot be kept.
        discard(n);
        pos = 0;
        return 0;
    }
    if (pos + n > t) {
        drvLog(KVT_LOG_ERROR, "kiv_bus_t_burstread, kvt TS buffer (size = %d) is overflow\n", static_cast<int>(t));
        // Number of oldest bytes to give up. With t = 1000, pos = 900 and n = 300, d is 200: 100
        // bytes fill the gap, the last 800 move to the front and the other 200 are read in behind
        // them, leaving the newest 1000 in order.
        uint32_t d = pos + n - t;
        if (d > t) {
            // More than a whole buffer arrives: only its newest t bytes can be kept.
            discard(n - t);
            d = t;
            n = t;
            pos = 0;
            if (!readInto(b, t)) {
                pos = 0;
                return 0;
            }
        } else {
            if (!readInto(b + pos, t - pos)) {
                // A failed read may have left part of the data in place, so the whole buffer is
                // dropped rather than delivered with a hole.
                pos = 0;
                return 0;
            }
            // Source and target can overlap, which memmove allows and memcpy does not.
            memmove(b, b + d, t - d);
            if (!readInto(b + t - d, d)) {
                pos = 0;
                return 0;
            }
        }
        pos = t;
    } else {
        if (!readInto(b + pos, n)) {
            pos = 0;
            return 0;
        }
        pos += n;
    }
    if (dmaStatus != 0) return 0;
    // One copy of the pointer serves both the test and the call.
    KvtTsCallback cb = g_pfdtvtscb;
    if (!cb) {
        pos = 0;
        return 0;
    }
    drvLog(KVT_LOG_DETAIL, "*** TS [0x%x] [0x%x] [0x%x]*[0x%x]**\n", b[0], b[1], b[2], b[3]);
    drvLog(KVT_LOG_DETAIL, "kiv_bus_t_burstread, *** TS callback data size(%d), buf start(%d), buf end(%d) ***\n",
           static_cast<int>(pos), dmaStatus, dmaStatus);
    // The callback gets the driver's own buffer, not a copy. It must use or copy the bytes before
    // it returns, because the next burst starts again at offset 0.
    cb(b, pos);
    pos = 0;
    return 0;
}

// The analog picture controls are accepted and ignored.
void kiv_atv_set_luma_gain(int) {}
void kiv_atv_set_luma_offset(int) {}
void kiv_atv_set_chroma_gain(int) {}
