// The driver operations table: state checks, the "kvtsem" frame, and each operation as one or
// more dispatcher commands.
#include <string.h>

#include "kvt_internal.h"

// Passed with the operation name and line number to kvt_record_error and kvt_assert_failed, so
// each report from here carries the same file tag.
static const char kFile[] = "kvt/kivkvt";
// Indexed directly by the TV mode number, so the order must follow modes 0, 1 and 2; tvName guards
// the range.
static const char* const kTvModeNames[] = {"ATV", "ISDBT", "BOTH"};
// Indexed by dsmStatus & 3 in op_get_sq, so it must keep at least four entries.
static const char* const dsm_descriptor[] = {"idle", "diversity", "master only", "slave only"};

// Accepts any integer, because op_set_tv_mode logs the caller's mode without checking it first.
// For example, 1 gives "ISDBT", while 3 or -1 gives "UNKNOWN" instead of reading past the table.
static const char* tvName(int m) { return (m >= 0 && m <= 2) ? kTvModeNames[m] : "UNKNOWN"; }

// Entry of the common frame: 0 to go on (semaphore held), else the code to return.
static int enter(const char* name, int line) {
    kiv_print_log(KVT_LOG_INOUT, "[kvt] %s in\n", name);
    // This test comes before the semaphore is taken, so the early return has nothing to release.
    // An operation that gets a nonzero code from here must return directly and must not go through
    // leave or failHeld.
    if (!kvt->initialised) {
        kiv_print_log(KVT_LOG_ERROR, "[kvt] drvier NOT ready in %s\n", name);
        kvt_record_error(KVT_ERR_NOT_READY, name, kFile, line);
        return KVT_ERR_NOT_READY;
    }
    // A platform without a get_sem callback counts as having acquired the semaphore; otherwise
    // only 0 means success.
    if (poem->get_sem && poem->get_sem(kvt->sem, 0) != 0) {
        kvt_assert_failed("0", name, kFile, line);
        return KVT_ERROR;
    }
    return 0;
}

// Normal exit of the common frame, to be called once and only with the semaphore held. The result
// is passed by value, so an expression such as kvt->dsmStatus is read before the release. If the
// release fails, KVT_ERROR replaces the operation's own result, even a successful one.
static int leave(const char* name, int result, int line) {
    if (poem->release_sem && poem->release_sem(kvt->sem) != 0) {
        kvt_assert_failed("0", name, kFile, line);
        return KVT_ERROR;
    }
    kiv_print_log(KVT_LOG_INOUT, "[kvt] %s out\n", name);
    return result;
}

// A failed assertion under the semaphore: logged, the semaphore released, an error returned.
static int failHeld(const char* expr, const char* name, int line) {
    kvt_assert_failed(expr, name, kFile, line);
    // The release result is ignored because the operation already returns KVT_ERROR.
    if (poem->release_sem) poem->release_sem(kvt->sem);
    return KVT_ERROR;
}

// Returns -1 when pisdbt is not set, so mode comparisons can be made without a separate null
// check.
static int tvMode(void) { return pisdbt ? pisdbt->tvmode : -1; }

// Accepts a single active mode only: "BOTH" has a name in the table but is rejected here. It
// reports the error and leaves the semaphore alone, so the caller has to release it.
static bool tvModeValid(const char* name, int line) {
    int m = tvMode();
    if (m == KVT_TV_ATV || m == KVT_TV_ISDBT) return true;
    kiv_print_log(KVT_LOG_ERROR, "[kvt] invalid tv mode in %s\n", name);
    kvt_record_error(KVT_ERR_INVALID_TV, name, kFile, line);
    return false;
}

// Returns from the enclosing function when enter fails, so it belongs at the top of an operation,
// before anything that would need undoing. As a macro it lets __LINE__ name the operation's own
// line rather than a line in a helper.
#define FRAME(name)                                 \
    do {                                            \
        int _e = enter(name, __LINE__);             \
        if (_e) return _e;                          \
    } while (0)
// For operations that need a valid TV mode, and so also a non-null pisdbt. The mode is tested
// after FRAME, with the semaphore held, which is why the failure goes out through failHeld. The
// recorded error is KVT_ERR_INVALID_TV, but the caller receives KVT_ERROR.
#define FRAME_TV(name)                                                        \
    do {                                                                      \
        FRAME(name);                                                          \
        if (!tvModeValid(name, __LINE__)) return failHeld("0", name, __LINE__); \
    } while (0)
// Contains the return statement itself, so nothing after it runs and it can stand as the whole
// body of an if.
#define LEAVE(name, r) return leave(name, r, __LINE__)
// Use only after FRAME or FRAME_TV: the failure path releases the semaphore, which must therefore
// be held already.
#define REQUIRE(cond, name) \
    if (!(cond)) return failHeld("0", name, __LINE__)

// The chip core's bus error is latched: the operation failed, whatever the registers read.
static int busFailure(IsdbtSignalInfo* rec, const char* name, int line) {
    // Clears the whole record so that the caller never sees figures from a failed read. The
    // interrupt handler has no caller record and passes null.
    if (rec) memset(rec, 0, sizeof *rec);
    kiv_print_log(KVT_LOG_ERROR, "[kvt] %s, can't access chipset\n", name);
    kvt_record_error(KVT_ERROR, name, kFile, line);
    return leave(name, KVT_ERROR, line);
}

// Dereferences pisdbt without a check. Operations that start with FRAME_TV have had it checked by
// tvModeValid; other callers must make sure of it themselves.
static int opmode(void) { return pisdbt->cfg.chip.opmode; }
// Any mode other than ISDBT maps to the analog type, so the callers validate the mode first.
static int ctlType(void) { return tvMode() == KVT_TV_ISDBT ? KIV_TYPE_ISDBT : KIV_TYPE_ATV; }

// Compares bits 8 to 19 and ignores the low byte and everything from bit 20 up. For example,
// 0x32512 & 0xFFF00 is 0x32500 and passes, while 0x32612 gives 0x32600 and fails. An id of 0 fails
// too, so a command that wrote nothing is not taken for a chip.
static bool isdbtIdValid(uint32_t id) { return (id & 0xFFF00) == 0x32500 || (id & 0xFFFEF) == 0x325E0; }
// Works on the low 20 bits, and accepts 0x60000 through 0x601FF. For example, 0x601A1 gives a =
// 0x60100 and passes, while 0x60200 matches neither a nor b. An id of 0 is rejected.
static bool atvIdValid(uint32_t id) {
    uint32_t a = id & 0xFFF00, b = id & 0xFFFFF;
    return a == 0x60000 || a == 0x60100 || b == 0x600B0 || b == 0x600C0 || b == 0x601A0 || b == 0x601A1;
}

// Writes one log line for one chip. The error rate and the emergency flag are printed only when
// the chip is locked.
static void logStatus(const char* which, const IsdbtChipSignalInfo& h) {
    if (!h.lock) {
        kiv_print_log(KVT_LOG_SIGNAL, "lost the lock [%s], freq (%d), sqindicator (%d), snr (%02.2f), rssi (%2d)\n",
                      which, h.frequency, h.sqindicator, h.dsnr, static_cast<int>(h.rssi));
    } else {
        kiv_print_log(KVT_LOG_SIGNAL,
                      "DTV signal status [%s], frequency (%d), sqindicator (%d), snr (%02.2f), rssi (%2d), ber "
                      "(%1.4e), emerg_flag (%d)\n",
                      which, h.frequency, h.sqindicator, h.dsnr, static_cast<int>(h.rssi), h.dberinst, h.emerg_flag);
    }
}

// The record is both input and output: brief has to be set before the command is sent. Callers
// zero the record beforehand, so fields the command does not fill read as 0.
static void statusCommand(int cix, IsdbtChipSignalInfo* h) {
    h->brief = 1;
    kiv_drv_ctl(KIV_CMD_STATUS, KIV_TYPE_ISDBT, cix, h);
}

// The acquisition used by scan_channel and the interrupt service: 0, or 1 when not tuned.
static int postIsrAcquisition(IsdbtSignalInfo* rec) {
    int r = 0;
    if (kvt->masterTuned) {
        statusCommand(KIV_CIX_MASTER, &rec->master);
        logStatus("master", rec->master);
    } else {
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] master, get_sq_isr/DTV signal status is NOT available\n");
        r = 1;
    }
    // In single mode the slave is neither read nor logged.
    if (opmode() != KIV_OPMODE_SINGLE) {
        if (kvt->slaveTuned) {
            statusCommand(KIV_CIX_SLAVE, &rec->slave);
            logStatus("slave", rec->slave);
        } else {
            kiv_print_log(KVT_LOG_DETAIL, "[kvt] slave, get_sq_isr/DTV signal status is NOT available\n");
        }
    }
    return r;
}

// Copies the current configuration into a fresh record for each start or stop command, so changed
// settings take effect with the next command. Clearing it first leaves any field not set here at
// zero.
static void streamRecord(KivStreamRecord* s) {
    memset(s, 0, sizeof *s);
    s->transporttype = pisdbt->cfg.transporttype;
    s->tso = pisdbt->cfg.tso;
    s->flags = pisdbt->flags;
    s->pllresync = pisdbt->pllresync;
}

// Initialises before enabling, and each step has its own flag, so repeated calls do nothing more.
// The flags are set even when the platform has no callback, which keeps intrOff symmetrical.
static void intrOn(void) {
    if (!kvt->intrInit) {
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] __intr_init\n");
        if (poem->interrupt_init) poem->interrupt_init();
        kvt->intrInit = 1;
    }
    if (!kvt->intrEnabled) {
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] __intr_enable\n");
        if (poem->interrupt_enable) poem->interrupt_enable();
        kvt->intrEnabled = 1;
    }
}

// Undoes intrOn in reverse order: the interrupt is disabled before it is torn down. Calling it
// when nothing is on has no effect.
static void intrOff(void) {
    if (kvt->intrEnabled) {
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] __intr_disable\n");
        if (poem->interrupt_disable) poem->interrupt_disable();
        kvt->intrEnabled = 0;
    }
    if (kvt->intrInit) {
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] __intr_deinit\n");
        if (poem->interrupt_deinit) poem->interrupt_deinit();
        kvt->intrInit = 0;
    }
}

static void startStream(void) {
    // Only SPI transport uses the interrupt. It is switched on before the start command so that it
    // is already enabled when the stream begins to deliver data.
    if (pisdbt->cfg.transporttype == KIV_TRANSPORT_SPI) intrOn();
    KivStreamRecord s;
    streamRecord(&s);
    kiv_print_log(KVT_LOG_DETAIL,
                  "[kvt] KIV_DRV_START_STREAM, nISDBTMode, transporttype (%d), tso.mode (%d), blksize (%d), pllresync (%d), dmaready (%d)\n",
                  s.transporttype, s.tso.mode, s.tso.blocksize, s.pllresync, (s.flags & KIV_FLAG_DMA_READY) ? 1 : 0);
    kiv_drv_ctl(KIV_CMD_START_STREAM, KIV_TYPE_ISDBT, KIV_CIX_MASTER, &s);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] KIV_DRV_START_STREAM, nISDBTMode done\n");
}

// Stops the stream. stop_av waits for the DMA block in flight before serving the pending
// interrupt; down serves it at once and then waits a fixed time (afterWait, ms).
// Returns 0, or 1 for a zero DMA block size (a failed assertion).
static int stopStream(uint32_t afterWait, const char* name) {
    KivStreamRecord s;
    streamRecord(&s);
    kiv_print_log(KVT_LOG_DETAIL,
                  "[kvt] KIV_DRV_STOP_STREAM, nISDBTMode, transporttype (%d), tso.mode (%d), blsize (%d), pllresync (%d), dmaready (%d)\n",
                  s.transporttype, s.tso.mode, s.tso.blocksize, s.pllresync, (s.flags & KIV_FLAG_DMA_READY) ? 1 : 0);
    kiv_drv_ctl(KIV_CMD_STOP_STREAM, KIV_TYPE_ISDBT, KIV_CIX_MASTER, &s);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] KIV_DRV_STOP_STREAM, nISDBTMode done\n");
    // Other transports have no interrupt to drain or switch off, so the stop command is all they
    // need.
    if (s.transporttype != KIV_TRANSPORT_SPI) return 0;
    int32_t bs = pisdbt->cfg.tso.blocksize;
    // Protects the division below from a zero block size and rejects negative ones. The stop
    // command has already been sent at this point.
    if (bs <= 0) {
        kvt_assert_failed("0", name, kFile, __LINE__);
        return 1;
    }
    if (!afterWait) {
        // 1504 is 188 * 8, the number of bits in a 188-byte transport packet, so a larger block
        // gives a shorter wait. With bs = 16 the divisor is 24064 and the wait is 17; with bs = 1
        // it is 272. Integer division rounds down, and from bs = 273 the result is 0.
        uint32_t wait = static_cast<uint32_t>(409600 / (bs * 1504));
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] dma_transfer_size=[%d], ndelay_msec=[%d]\n", bs * 188,
                      static_cast<int>(wait));
        if (poem->delay) poem->delay(wait);
    }
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] process the pending spi interrupt if avialable.\n");
    KivIrqRecord irq;
    memset(&irq, 0, sizeof irq);
    // Serves an interrupt that was raised before the stop took effect. The returned words are not
    // examined. This must come before intrOff, which tears the interrupt down.
    kiv_drv_ctl(KIV_CMD_INTERRUPT, KIV_TYPE_ISDBT, KIV_CIX_MASTER, &irq);
    if (afterWait && poem->delay) poem->delay(afterWait);
    intrOff();
    return 0;
}

// Brings the chips up for the current TV mode: initialise, read the id back, then accept or reject
// it. In ISDBT mode the slave is initialised as well unless the mode is single, but only the
// master's id is checked. A failed init command ends the operation at once with KVT_ERROR; a wrong
// id gives KVT_ERR_CORE_INIT.
static int op_up(void) {
    static const char n[] = "up";
    FRAME_TV(n);
    int r = 0;
    if (tvMode() == KVT_TV_ISDBT) {
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] tv type is ISDBT\n");
        if (opmode() == KIV_OPMODE_SINGLE) {
            kiv_print_log(KVT_LOG_DETAIL, "[kvt] opmode is single\n");
        } else {
            kiv_print_log(KVT_LOG_DETAIL, "[kvt] opmode is %d\n", opmode());
        }
        // The result is read as a signed number, so 0xFFFFFFFF counts as -1 and means failure,
        // while 0 and positive values mean success.
        if (static_cast<int32_t>(kiv_drv_ctl(KIV_CMD_CHIP_INIT, KIV_TYPE_ISDBT, KIV_CIX_MASTER, nullptr)) < 0) {
            kiv_print_log(KVT_LOG_ERROR, "[kvt] master chip init failure...\n");
            LEAVE(n, KVT_ERROR);
        }
        if (opmode() != KIV_OPMODE_SINGLE &&
            static_cast<int32_t>(kiv_drv_ctl(KIV_CMD_CHIP_INIT, KIV_TYPE_ISDBT, KIV_CIX_SLAVE, nullptr)) < 0) {
            kiv_print_log(KVT_LOG_ERROR, "[kvt] slave chip init failure...\n");
            LEAVE(n, KVT_ERROR);
        }
        // Starts at 0, which isdbtIdValid rejects, so a chip that returns no id ends up on the
        // wrong-id path.
        uint32_t id = 0;
        kiv_drv_ctl(KIV_CMD_CHIP_ID, KIV_TYPE_ISDBT, KIV_CIX_MASTER, &id);
        if (!isdbtIdValid(id)) {
            kiv_print_log(KVT_LOG_ERROR, "[kvt] isdbt init fail, wrong chip id (0x%x)\n", id);
            kvt_record_error(KVT_ERR_CORE_INIT, n, kFile, __LINE__);
            r = KVT_ERR_CORE_INIT;
        } else {
            kiv_print_log(KVT_LOG_INFO, "[kvt] isdbt init done, chip id (0x%x)\n", id);
            // Set only after the id has been accepted; after a wrong id the previous value stays
            // in place.
            __kiv_mtv_device_catalog_index = id;
        }
    } else {
        if (static_cast<int32_t>(kiv_drv_ctl(KIV_CMD_CHIP_INIT, KIV_TYPE_ATV, KIV_CIX_MASTER, nullptr)) < 0) {
            kiv_print_log(KVT_LOG_ERROR, "[kvt] master chip init failure...\n");
            LEAVE(n, KVT_ERROR);
        }
        uint32_t id = 0;
        kiv_drv_ctl(KIV_CMD_CHIP_ID, KIV_TYPE_ATV, KIV_CIX_MASTER, &id);
        if (!atvIdValid(id)) {
            kiv_print_log(KVT_LOG_ERROR, "[kvt] isdbt init fail, wrong chip id (0x%x)\n", id);
            kvt_record_error(KVT_ERR_CORE_INIT, n, kFile, __LINE__);
            r = KVT_ERR_CORE_INIT;
        } else {
            __kiv_mtv_device_catalog_index = id;
            // Initial scan level for analog mode, sent only to a chip whose id was accepted.
            // op_set_atv_scan_level can change it afterwards.
            int32_t level = 6;
            kiv_print_log(KVT_LOG_DETAIL, "[kvt] __analog_scan_level, level (%d)\n", level);
            kiv_drv_ctl(KIV_CMD_ATV_SCAN_LEVEL, KIV_TYPE_ATV, KIV_CIX_MASTER, &level);
        }
    }
    LEAVE(n, r);
}

// Clears the tuned flags first, then mutes analog sound, stops a running stream and resets the
// remaining state. It can be called repeatedly: the mute and the stream stop are each skipped when
// their flag shows they are already done.
static int op_down(void) {
    static const char n[] = "down";
    FRAME_TV(n);
    kvt->masterTuned = 0;
    kvt->slaveTuned = 0;
    if (tvMode() == KVT_TV_ATV && !kvt->atvMuted) {
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] atv sound mute\n");
        int32_t mute = 1;
        kiv_drv_ctl(KIV_CMD_ATV_MUTE, KIV_TYPE_ATV, KIV_CIX_MASTER, &mute);
        kvt->atvMuted = 1;
    }
    if (kvt->streaming) {
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] __stop_stream\n");
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] still streamming, first stop the stream service\n");
        // The nonzero wait selects the variant that serves the pending interrupt at once and then
        // waits 100 ms. The result is not used: streaming is cleared below whatever it was.
        if (tvMode() == KVT_TV_ISDBT) stopStream(100, n);
    }
    kvt->atvTuned = 0;
    kvt->streaming = 0;
    LEAVE(n, 0);
}

// Scans one frequency and returns 0 if a channel was found there, or KVT_ERR_LOCK if not. The
// caller's frequency is read and never changed. In analog mode nothing is sent and the result is
// 0.
static int op_scan_channel(int32_t* frequency) {
    static const char n[] = "scan_channel";
    FRAME_TV(n);
    REQUIRE(frequency != nullptr, n);
    int r = 0;
    if (tvMode() == KVT_TV_ISDBT) {
        kvt->masterTuned = 0;
        KivScanCommand sc;
        memset(&sc, 0, sizeof sc);
        sc.frequency = *frequency;
        kiv_drv_ctl(KIV_CMD_SCAN, KIV_TYPE_ISDBT, KIV_CIX_MASTER, &sc);
        kiv_print_log(KVT_LOG_INFO, "[kvt] tv type is isdbt, scan freq (%d), found (%d)\n", sc.frequency, sc.found);
        // Set before the outcome is looked at because postIsrAcquisition reads the master only
        // when it is marked as tuned. An empty channel therefore still gets its signal figures
        // stored in postIsdbtSignalInfo; the flag is taken back below if nothing was found.
        kvt->masterTuned = 1;
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] getting signal info. in the scan_channel\n");
        IsdbtSignalInfo local;
        memset(&local, 0, sizeof local);
        postIsrAcquisition(&local);
        postIsdbtSignalInfo = local;
        if (!sc.found) {
            kvt->masterTuned = 0;
            kvt_record_error(KVT_ERR_LOCK, n, kFile, __LINE__);
            r = KVT_ERR_LOCK;
        }
    }
    LEAVE(n, r);
}

static int op_start_av(void) {
    static const char n[] = "start_av";
    FRAME_TV(n);
    // A second call while streaming, or a call in analog mode, succeeds without sending anything.
    if (!kvt->streaming && tvMode() == KVT_TV_ISDBT) {
        startStream();
        kvt->streaming = 1;
    }
    LEAVE(n, 0);
}

static int op_stop_av(void) {
    static const char n[] = "stop_av";
    FRAME_TV(n);
    if (kvt->streaming && tvMode() == KVT_TV_ISDBT) {
        // On failure streaming stays set, so a later op_stop_av or op_down tries the stop again.
        // Passing 0 selects the wait computed from the block size.
        if (stopStream(0, n)) return failHeld("0", n, __LINE__);
        kvt->streaming = 0;
    }
    LEAVE(n, 0);
}

// Returns signal figures either from the chip (nNORMAL) or from the last stored record
// (nPOST_ISR). The result is 0 when figures are available, 1 when the tuner is not tuned, and an
// error code for bad arguments or a bus error. In ISDBT mode the record is zeroed first, so a
// result of 1 comes with zeros.
static int op_get_sq(IsdbtSignalInfo* rec, int method) {
    static const char n[] = "get_sq";
    FRAME_TV(n);
    REQUIRE(rec != nullptr, n);
    if (method != nNORMAL && method != nPOST_ISR)
        return failHeld("(_method == nNORMAL || _method == nPOST_ISR)", n, __LINE__);
    if (tvMode() != KVT_TV_ISDBT) {
        if (kvt->atvTuned) {
            // The flag is raised only for the duration of the analog status command.
            kvt->atvBusy = 1;
            kiv_drv_ctl(KIV_CMD_ATV_STATUS, KIV_TYPE_ATV, KIV_CIX_MASTER, rec);
            kvt->atvBusy = 0;
            kiv_print_log(KVT_LOG_SIGNAL, "ATV signal status: freq (%d), snr (%2.2f), rssi (%d), sqindicator (%d)\n",
                          rec->master.frequency, rec->master.dsnr, static_cast<int>(rec->master.rssi),
                          rec->master.sqindicator);
            LEAVE(n, 0);
        }
        kiv_print_log(KVT_LOG_SIGNAL, "[kvt] ATV signal status is NOT available\n");
        LEAVE(n, 1);
    }
    memset(rec, 0, sizeof *rec);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] tv type is ISDBT\n");
    if (!kvt->masterTuned) {
        kiv_print_log(KVT_LOG_SIGNAL, "[kvt] DTV signal status is NOT available\n");
        LEAVE(n, 1);
    }
    if (method == nPOST_ISR) {
        uint32_t now = poem->get_time ? poem->get_time() : 0;
        // The stored record is served up to an age of 4999 and read anew from 5000 on. Unsigned
        // subtraction keeps the age right when the clock wraps: now = 0x10 and post_sq_time =
        // 0xFFFFFFF0 give 32. op_tune sets post_sq_time to 0, so once the clock is past 4999, the
        // first request after tuning goes to the chip unless the interrupt handler has stored
        // figures in between.
        if (now - post_sq_time > 4999) {
            kiv_print_log(KVT_LOG_DETAIL, "[kvt] nPOST_ISR will be changed to nNORMAL to refresh the sq under no isr\n");
        } else {
            kiv_print_log(KVT_LOG_DETAIL, "[kvt] acquisition method is nPOST_ISR\n");
            *rec = postIsdbtSignalInfo;
            LEAVE(n, 0);
        }
    }
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] acquisition method is nNORMAL\n");
    statusCommand(KIV_CIX_MASTER, &rec->master);
    // Figures read from a chip that did not answer are zeros, not a measurement.
    if (kiv_isdbt_bus_error()) return busFailure(rec, n, __LINE__);
    // Stored before the slave is read, so the slave half of the stored record is zero here.
    // post_sq_time is not touched: only the interrupt handler advances it, so without interrupts
    // each nPOST_ISR request keeps falling through to a fresh read.
    postIsdbtSignalInfo = *rec;
    // With dsmOn set the slave is not queried. Otherwise diversity mode always reads it, and PiP
    // mode only once op_tune_slave has locked it. If it is skipped, its half stays zero and is
    // logged below as not locked at frequency 0.
    bool readSlave = !kvt->dsmOn && (opmode() == KIV_OPMODE_DIVERSITY || (opmode() == KIV_OPMODE_PIP && kvt->slaveTuned));
    if (readSlave) statusCommand(KIV_CIX_SLAVE, &rec->slave);
    if (opmode() == KIV_OPMODE_SINGLE) {
        // Without a lock, the caller gets an error rate of 1.0. This happens after the record was
        // stored, so postIsdbtSignalInfo keeps the value the chip gave.
        if (!rec->master.lock) rec->master.dberinst = 1.0;
        logStatus("single", rec->master);
        LEAVE(n, 0);
    }
    const IsdbtChipSignalInfo& m = rec->master;
    if (!m.lock)
        kiv_print_log(KVT_LOG_SIGNAL,
                      "lost the lock [master], freq (%d), sqindicator (%d), snr (%02.2f), rssi (%2d), dsmstate (%d), "
                      "dsmlock (%d)\n",
                      m.frequency, m.sqindicator, m.dsnr, static_cast<int>(m.rssi), m.dsmstate, m.dsmlock);
    else
        kiv_print_log(KVT_LOG_SIGNAL,
                      "DTV signal status [master], frequency (%d), sqindicator (%d), snr (%02.2f), rssi (%2d), ber "
                      "(%1.4e), emerg_flag (%d), dsmstate (%d), dsmlock (%d)\n",
                      m.frequency, m.sqindicator, m.dsnr, static_cast<int>(m.rssi), m.dberinst, m.emerg_flag,
                      m.dsmstate, m.dsmlock);
    if (kvt->dsmOn) {
        // Derived from the master's figures and kept for op_get_dsm_state, which does not query
        // the chip itself.
        kvt->dsmStatus = IsdbtSignalInfo_DsmStatus(m.lock, m.dsmstate, m.dsmlock);
        // The mask keeps the index within the four descriptor names.
        kiv_print_log(KVT_LOG_INFO, "DSM state: mlock=[%d], dsmstate=[%d], dsmlock=[%d], dsm status=[%s]\n", m.lock,
                      m.dsmstate, m.dsmlock, dsm_descriptor[kvt->dsmStatus & 3]);
    } else {
        logStatus("slave", rec->slave);
    }
    LEAVE(n, 0);
}

// The id is handed out before it is validated, so the caller can see what was read even when the
// result is 1 for a wrong chip. The accepted range depends on the current TV mode.
static int op_get_chipId(uint32_t* id) {
    static const char n[] = "get_chipId";
    FRAME_TV(n);
    REQUIRE(id != nullptr, n);
    uint32_t v = 0;
    kiv_drv_ctl(KIV_CMD_CHIP_ID, ctlType(), KIV_CIX_MASTER, &v);
    kiv_print_log(KVT_LOG_INFO, "[kvt] chip id (0x%x)\n", v);
    *id = v;
    bool ok = tvMode() == KVT_TV_ISDBT ? isdbtIdValid(v) : atvIdValid(v);
    if (!ok) {
        kiv_print_log(KVT_LOG_ERROR, "[kvt] wrong chip id\n");
        LEAVE(n, 1);
    }
    LEAVE(n, 0);
}

// Analog-TV and FM operations reach the dispatcher's empty analog table.
static int atvCommand(const char* name, uint32_t cmd, void* arg) {
    // Uses FRAME rather than FRAME_TV, so these commands are sent whatever the TV mode is.
    FRAME(name);
    kiv_drv_ctl(cmd, KIV_TYPE_ATV, KIV_CIX_MASTER, arg);
    LEAVE(name, 0);
}

static int op_mute_atv_audio(int flag) {
    static const char n[] = "mute_atv_audio";
    FRAME(n);
    // The stored flag is reduced to 0 or 1, while the command receives the caller's value as
    // given. op_down consults this flag to avoid muting twice.
    kvt->atvMuted = flag ? 1 : 0;
    int32_t v = flag;
    kiv_drv_ctl(KIV_CMD_ATV_MUTE, KIV_TYPE_ATV, KIV_CIX_MASTER, &v);
    LEAVE(n, 0);
}

static int op_set_atv_i2s_adec_mode(void* mode) {
    static const char n[] = "set_atv_i2s_adec_mode";
    FRAME(n);
    REQUIRE(mode != nullptr, n);
    kiv_drv_ctl(KIV_CMD_ATV_I2S_ADEC, KIV_TYPE_ATV, KIV_CIX_MASTER, mode);
    LEAVE(n, 0);
}

static int op_disable_atv_video(void) { return atvCommand("disable_atv_video", KIV_CMD_ATV_DISABLE_VIDEO, nullptr); }
static int op_disable_atv_sound(void) { return atvCommand("disable_atv_sound", KIV_CMD_ATV_DISABLE_SOUND, nullptr); }
// Sends the same command as op_disable_atv_sound; only the name in the log differs.
static int op_disable_i2s_output(void) { return atvCommand("disable_i2s_output", KIV_CMD_ATV_DISABLE_SOUND, nullptr); }

static int op_set_atv_scan_level(int level) {
    static const char n[] = "set_atv_scan_level";
    FRAME(n);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] set_atv_scan_level, level (%d)\n", level);
    // The command takes its argument by address, hence the local copy with a fixed 32-bit width.
    int32_t v = level;
    kiv_drv_ctl(KIV_CMD_ATV_SCAN_LEVEL, KIV_TYPE_ATV, KIV_CIX_MASTER, &v);
    LEAVE(n, 0);
}

// Bits are only ever added: calling it with 1 and then 4 gives 5 if the mask was 0, and nothing
// here clears them. It runs outside the common frame, so it neither checks for initialisation nor
// takes the semaphore.
static void op_set_debug_flag(uint32_t bits) {
    kvt->debugMask |= bits;
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] set_debug_flag, _flag (%d)\n", static_cast<int>(bits));
}

// The caller must supply room for four integers. The numbers are constants, so neither the
// semaphore nor an initialised driver is needed.
static int op_get_kvt_version(int32_t* v) {
    if (!v) {
        kvt_record_error(KVT_ERR_NULL_PARAM, "get_kvt_version", kFile, __LINE__);
        return KVT_ERR_NULL_PARAM;
    }
    v[0] = 3;
    v[1] = 0;
    v[2] = 0;
    v[3] = 3696;
    return 0;
}

static int op_get_asic_drv_version(int32_t* v) {
    if (!v) {
        kvt_assert_failed("0", "get_asic_drv_version", kFile, __LINE__);
        return KVT_ERROR;
    }
    // The caller's buffer goes straight to the command, outside the semaphore, and the command's
    // result is not checked.
    kiv_drv_ctl(KIV_CMD_VERSION, KIV_TYPE_ISDBT, KIV_CIX_MASTER, v);
    return 0;
}

static int op_show_atv_test_pattern(int flag) {
    int32_t v = flag;
    return atvCommand("show_atv_test_pattern", KIV_CMD_ATV_TEST_PATTERN, &v);
}

// Serves one stream interrupt: asks the chip what happened, acknowledges it to the platform, then
// either restarts the stream or refreshes the signal figures when they are due. It takes the
// semaphore like other operations, so it must be called from a context that may wait for it.
static int op_spi_dma_isr_handler(void) {
    static const char n[] = "spi_dma_isr_handler";
    FRAME(n);
    // An interrupt arriving after the stream has stopped is ignored and reported as success.
    if (!kvt->streaming) LEAVE(n, 0);
    KivIrqRecord irq;
    memset(&irq, 0, sizeof irq);
    kiv_drv_ctl(KIV_CMD_INTERRUPT, KIV_TYPE_ISDBT, KIV_CIX_MASTER, &irq);
    // The caller backs off on this: the device keeps signalling while its data cannot be read.
    if (kiv_isdbt_bus_error()) return busFailure(nullptr, n, __LINE__);
    uint32_t w6 = static_cast<uint32_t>(irq.w[6]);
    kiv_print_log(KVT_LOG_IRQ, "[kvt] spi_dma_isr_handler, irq.irq.dirq.u.overflow == [%d]\n",
                  (w6 & KIV_IRQ_TS_OVERFLOW) ? 1 : 0);
    // Reached only if the chip could be read; a bus error has already returned without this
    // acknowledgement.
    if (kvt->intrEnabled && poem->interrupt_done) poem->interrupt_done();
    if (w6 & KIV_IRQ_RETUNE) {
        kiv_print_log(KVT_LOG_INFO, "[kvt] spi_dma_isr_handler, re-tune, freq(%d)\n",
                      postIsdbtSignalInfo.master.frequency);
        if (tvMode() == KVT_TV_ISDBT) {
            // Restarts the stream in place: stopStream switches the interrupt off and startStream
            // switches it on again for SPI. The streaming flag stays set throughout, and the
            // signal refresh is skipped for this interrupt.
            stopStream(0, n);
            kiv_print_log(KVT_LOG_DETAIL, "[kvt] tv type is ISDBT\n");
            startStream();
        }
        LEAVE(n, 0);
    }
    uint32_t now = poem->get_time ? poem->get_time() : 0;
    uint32_t period = static_cast<uint32_t>(pisdbt->cfg.sqperiod);
    // A post_sq_time of 0 means nothing has been acquired since tuning and makes the refresh due
    // at once. Otherwise, with a period of 1000 and a last time of 5000, 5999 gives 999 and waits,
    // while 6000 gives 1000 and refreshes.
    uint32_t elapsed = post_sq_time == 0 ? period : now - post_sq_time;
    if (elapsed >= period) {
        // Stamped before the overflow test, so an acquisition skipped because of overflow is next
        // tried a full period later, not at the next interrupt.
        post_sq_time = now;
        if (!(w6 & KIV_IRQ_TS_OVERFLOW)) {
            IsdbtSignalInfo local;
            memset(&local, 0, sizeof local);
            postIsrAcquisition(&local);
            // The callback runs with the semaphore held, so it should be short, and an operation
            // of this table that uses the common frame would request the same semaphore again. The
            // record is a local variable, valid only during the call.
            if (pisdbt->cfg.sqcb) pisdbt->cfg.sqcb(&local);
            postIsdbtSignalInfo = local;
        } else {
            kiv_print_log(KVT_LOG_INFO, "[kvt] spi_dma_isr_handler, overflow happened so skip the sq acq.\n");
        }
    }
    LEAVE(n, 0);
}

static int op_enable_atv_fast_scan(int flag) {
    int32_t v = flag;
    return atvCommand("enable_atv_fast_scan", KIV_CMD_ATV_FAST_SCAN, &v);
}

static int op_set_atv_vol(int volume) {
    static const char n[] = "set_atv_vol";
    FRAME(n);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] set atv volume (%d)\n", volume);
    int32_t v = volume;
    kiv_drv_ctl(KIV_CMD_ATV_VOLUME, KIV_TYPE_ATV, KIV_CIX_MASTER, &v);
    LEAVE(n, 0);
}

// Works without the common frame, so the mode can be read before the driver is initialised. The
// assertion text tells which pointer was missing; if both are, it names pisdbt.
static int op_get_tv_mode(int* mode) {
    if (!mode || !pisdbt) {
        kvt_assert_failed(pisdbt ? "0" : "pisdbt != NULL", "get_tv_mode", kFile, __LINE__);
        return KVT_ERROR;
    }
    *mode = pisdbt->tvmode;
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] get_tv_mode (%s)\n", tvName(*mode));
    return 0;
}

// Uses FRAME rather than FRAME_TV so that an invalid current mode can still be replaced. The new
// mode is stored as given: anything other than ISDBT takes the analog reset, and a value that is
// neither mode makes later FRAME_TV operations fail. The chip is only reset here; op_up does the
// initialising.
static int op_set_tv_mode(int mode) {
    static const char n[] = "set_tv_mode";
    FRAME(n);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] __set_tv (%s)\n", tvName(mode));
    pisdbt->tvmode = mode;
    // The reset is framed by two waits of 50, one before it and one after, so the chip has time to
    // settle before the semaphore is released.
    if (poem->delay) poem->delay(50);
    if (mode == KVT_TV_ISDBT) {
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] GET_LAST_MODE() == _ISDBT_\n");
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] __reset_up_isdbt\n");
        if (poem->rst_up_dtv) poem->rst_up_dtv();
    } else {
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] GET_LAST_MODE() == _ATV_\n");
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] __reset_up_atv\n");
        if (poem->rst_up_atv) poem->rst_up_atv();
    }
    if (poem->delay) poem->delay(50);
    LEAVE(n, 0);
}

// Fills a slot in the table so that the entries after it keep their positions.
static int op_reserved(void) { return 0; }

// Runs outside the common frame: no initialisation check, no semaphore and no result.
static void op_disable_atv_irqn_pull_up(void) {
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] disable_atv_irqn_pull_up enter\n");
    kiv_drv_ctl(KIV_CMD_IRQN_PULL_UP, KIV_TYPE_ATV, KIV_CIX_MASTER, nullptr);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] disable_atv_irqn_pull_up end\n");
}

static int op_fm_post_process(void* buf, void* result, int count) {
    static const char n[] = "fm_post_process";
    FRAME(n);
    // The command takes a single pointer, so the three arguments travel as an array of addresses.
    // count is passed by address too, and the array and count live only until this function
    // returns.
    void* args[3] = {buf, result, &count};
    kiv_drv_ctl(KIV_CMD_FM_POST_PROCESS, KIV_TYPE_ATV, KIV_CIX_MASTER, args);
    LEAVE(n, 0);
}

static int op_fm_seek(int arg) {
    int32_t v = arg;
    return atvCommand("fm_seek", KIV_CMD_FM_SEEK, &v);
}

static int op_atv_set_luma_gain(int gain) {
    static const char n[] = "atv_set_luma_gain";
    FRAME(n);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] atv_set_luma_gain, gain (%d)\n", gain);
    int32_t v = gain;
    kiv_drv_ctl(KIV_CMD_ATV_LUMA_GAIN, KIV_TYPE_ATV, KIV_CIX_MASTER, &v);
    LEAVE(n, 0);
}

static int op_atv_set_chroma_gain(int gain) {
    static const char n[] = "atv_set_chroma_gain";
    FRAME(n);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] atv_set_chroma_gain, gain (%d)\n", gain);
    int32_t v = gain;
    kiv_drv_ctl(KIV_CMD_ATV_CHROMA_GAIN, KIV_TYPE_ATV, KIV_CIX_MASTER, &v);
    LEAVE(n, 0);
}

static int op_sleep(void) {
    static const char n[] = "sleep";
    FRAME_TV(n);
    // The command goes to the block that matches the current TV mode, and only to the master, even
    // when a slave is in use.
    int t = ctlType();
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] sleep, mode (%d)\n", t);
    kiv_drv_ctl(KIV_CMD_SLEEP, t, KIV_CIX_MASTER, nullptr);
    LEAVE(n, 0);
}

static int op_wakeup(void) {
    static const char n[] = "wakeup";
    FRAME_TV(n);
    int t = ctlType();
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] wakeup, mode (%d)\n", t);
    kiv_drv_ctl(KIV_CMD_WAKEUP, t, KIV_CIX_MASTER, nullptr);
    LEAVE(n, 0);
}

static int op_switch_dsm(int enable) {
    static const char n[] = "switch_dsm";
    FRAME(n);
    // This flag changes what op_get_sq does: while it is set, the slave is not read and dsmStatus
    // is updated from the master's figures.
    kvt->dsmOn = enable != 0;
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] switch_dsm enable = [%d]\n", enable);
    int32_t v = enable;
    kiv_drv_ctl(KIV_CMD_DSM, KIV_TYPE_ISDBT, KIV_CIX_MASTER, &v);
    LEAVE(n, 0);
}

static int op_get_dsm_state(void) {
    static const char n[] = "get_dsm_state";
    FRAME(n);
    // Returns the status last computed by op_get_sq, so it is only as recent as that call. The
    // frame's error codes come back through the same return value.
    LEAVE(n, kvt->dsmStatus);
}

// Tunes the master, and in diversity mode both chips, to the same record. It returns 0 on lock and
// KVT_ERR_LOCK otherwise.
static int op_tune(KivTuneRecord* rec) {
    static const char n[] = "tune";
    FRAME_TV(n);
    REQUIRE(rec != nullptr, n);
    // Cleared before tuning, so that a failed attempt leaves signal status reported as unavailable
    // instead of showing the old channel.
    kvt->masterTuned = 0;
    kiv_print_log(KVT_LOG_INFO, "[kvt] KIV_DRV_RUN, nISDBTMode, freq (%d), highside (%d)\n", rec->frequency,
                  rec->highside);
    int locked;
    if (opmode() == KIV_OPMODE_DIVERSITY) {
        int lm = static_cast<int>(kiv_drv_ctl(KIV_CMD_RUN, KIV_TYPE_ISDBT, KIV_CIX_MASTER, rec));
        kiv_print_log(KVT_LOG_INFO, "[kvt] program master, lock(%d)\n", lm);
        int ls = static_cast<int>(kiv_drv_ctl(KIV_CMD_RUN, KIV_TYPE_ISDBT, KIV_CIX_SLAVE, rec));
        kiv_print_log(KVT_LOG_INFO, "[kvt] program slave, lock(%d)\n", ls);
        // One lock is enough in diversity mode: lm = 0 and ls = 1 still count as tuned and set
        // masterTuned. Both chips have been programmed by then, whichever of them locked.
        locked = lm || ls;
    } else {
        locked = static_cast<int>(kiv_drv_ctl(KIV_CMD_RUN, KIV_TYPE_ISDBT, KIV_CIX_MASTER, rec));
    }
    // Forces the interrupt handler to acquire figures for the new channel at its next run instead
    // of waiting out the current period.
    post_sq_time = 0;
    if (locked) {
        kvt->masterTuned = 1;
        LEAVE(n, 0);
    }
    LEAVE(n, KVT_ERR_LOCK);
}

static int op_tune_slave(KivTuneRecord* rec) {
    static const char n[] = "tune_slave";
    FRAME_TV(n);
    REQUIRE(rec != nullptr, n);
    // The slave is tuned separately only in PiP mode. In other modes the call succeeds without
    // sending a command or touching slaveTuned.
    if (opmode() != KIV_OPMODE_PIP) LEAVE(n, 0);
    // Same rule as for the master: the flag is down while tuning and comes back only with a lock.
    kvt->slaveTuned = 0;
    int lock = static_cast<int>(kiv_drv_ctl(KIV_CMD_RUN, KIV_TYPE_ISDBT, KIV_CIX_SLAVE, rec));
    kiv_print_log(KVT_LOG_INFO, "[kvt] isdbt, PiP mode salve freq=(%d), lock=(%d)\n", rec->frequency, lock);
    if (lock) {
        kvt->slaveTuned = 1;
        LEAVE(n, 0);
    }
    LEAVE(n, KVT_ERR_LOCK);
}

// Shared by the master and slave entries, which differ only in the chip index. The log name is the
// same for both; the logged cix tells them apart.
static int enablePidFilter(int cix, KivPidFilterEnable* e) {
    static const char n[] = "enable_pid_filter";
    FRAME(n);
    REQUIRE(e != nullptr, n);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] enable_pid_filter, cix=[%d], enfilt=[%d], enremapfilt=[%d]\n", cix, e->enable,
                  e->remap);
    kiv_drv_ctl(KIV_CMD_PID_FILTER, KIV_TYPE_ISDBT, cix, e);
    LEAVE(n, 0);
}

static int disablePidFilter(int cix) {
    static const char n[] = "disable_pid_filter";
    FRAME(n);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] disable_pid_filter, cix=[%d]\n", cix);
    kiv_drv_ctl(KIV_CMD_PID_FILTER_OFF, KIV_TYPE_ISDBT, cix, nullptr);
    LEAVE(n, 0);
}

static int addPid(int cix, KivPidEntry* e) {
    static const char n[] = "add_pid";
    FRAME(n);
    REQUIRE(e != nullptr, n);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] add_pid, cix=[%d], pid=[0x%x], rpid=[0x%x], rempa=[%d]\n", cix, e->pid, e->rpid,
                  e->remap);
    kiv_drv_ctl(KIV_CMD_ADD_PID, KIV_TYPE_ISDBT, cix, e);
    LEAVE(n, 0);
}

static int removePid(int cix, int pid) {
    static const char n[] = "remove_pid";
    FRAME(n);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] remove_pid, pid=[0x%x]\n", pid);
    // The PID is copied to a local because the command reads it through a pointer.
    int32_t v = pid;
    kiv_drv_ctl(KIV_CMD_REMOVE_PID, KIV_TYPE_ISDBT, cix, &v);
    LEAVE(n, 0);
}

static int op_enable_pid_filter(KivPidFilterEnable* e) { return enablePidFilter(KIV_CIX_MASTER, e); }
static int op_disable_pid_filter(void) { return disablePidFilter(KIV_CIX_MASTER); }
static int op_enable_pid_filter_slave(KivPidFilterEnable* e) { return enablePidFilter(KIV_CIX_SLAVE, e); }
static int op_disable_pid_filter_slave(void) { return disablePidFilter(KIV_CIX_SLAVE); }
static int op_add_pid(KivPidEntry* e) { return addPid(KIV_CIX_MASTER, e); }
static int op_add_pid_slave(KivPidEntry* e) { return addPid(KIV_CIX_SLAVE, e); }
static int op_remove_pid(int pid) { return removePid(KIV_CIX_MASTER, pid); }
static int op_remove_pid_slave(int pid) { return removePid(KIV_CIX_SLAVE, pid); }

// Outside the common frame: there is no initialisation check and no semaphore, so the access is
// not serialised with other operations.
static uint32_t op_read_reg(uint32_t adr, int width) {
    // The first field selects the direction: 1 reads here, 0 writes in op_write_reg. The value
    // starts at 0, which is what the caller gets if the command fills in nothing.
    KivRegisterRecord r = {1, static_cast<int32_t>(adr), width, 0};
    kiv_drv_ctl(KIV_CMD_REGISTER, KIV_TYPE_ISDBT, KIV_CIX_MASTER, &r);
    return static_cast<uint32_t>(r.value);
}

static int op_write_reg(uint32_t adr, int width, uint32_t v) {
    KivRegisterRecord r = {0, static_cast<int32_t>(adr), width, static_cast<int32_t>(v)};
    kiv_drv_ctl(KIV_CMD_REGISTER, KIV_TYPE_ISDBT, KIV_CIX_MASTER, &r);
    // The command's result is not examined, so 0 says only that the write was issued.
    return 0;
}

// The entries are matched to KvtOps by position, so a new operation must go in at the same place
// in both. Many neighbours share a signature, such as op_disable_atv_video and
// op_disable_atv_sound, and swapping them would compile without complaint.
static const KvtOps kOps = {
    op_up,
    op_down,
    op_scan_channel,
    op_start_av,
    op_stop_av,
    op_get_sq,
    op_get_chipId,
    op_mute_atv_audio,
    op_set_atv_i2s_adec_mode,
    op_disable_atv_video,
    op_disable_atv_sound,
    op_set_atv_scan_level,
    op_set_debug_flag,
    op_get_kvt_version,
    op_get_asic_drv_version,
    op_show_atv_test_pattern,
    op_spi_dma_isr_handler,
    op_enable_atv_fast_scan,
    op_set_atv_vol,
    op_get_tv_mode,
    op_set_tv_mode,
    op_reserved,
    op_disable_atv_irqn_pull_up,
    op_disable_i2s_output,
    op_fm_post_process,
    op_fm_seek,
    op_atv_set_luma_gain,
    op_atv_set_chroma_gain,
    op_sleep,
    op_wakeup,
    op_switch_dsm,
    op_get_dsm_state,
    op_tune,
    op_tune_slave,
    op_enable_pid_filter,
    op_disable_pid_filter,
    op_enable_pid_filter_slave,
    op_disable_pid_filter_slave,
    op_add_pid,
    op_add_pid_slave,
    op_remove_pid,
    op_remove_pid_slave,
    op_read_reg,
    op_write_reg,
};

// The table is filled once and stays callable: without an initialised driver every operation
// of the common frame answers "driver not ready".
static KvtOps gOps = kOps;

// Copies the whole constant table again, which also undoes any entry a caller has changed through
// the pointer from KVT.
void kvt_fill_ops(void) { gOps = kOps; }

// Gives the same static table on every call, so the pointer stays valid for the life of the
// program and must not be freed. The table is writable, and a change to it is seen by all holders
// of the pointer.
KvtOps* KVT(void) { return &gOps; }
