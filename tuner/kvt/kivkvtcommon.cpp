// Driver start and stop, the last-error record, the debug-mask log and the revision texts.
#include <stdio.h>
#include <string.h>

#include "kvt_internal.h"

// Starts and stops the one tuner driver instance and holds the state that the rest of the driver
// reaches through globals. A start copies the platform slots and the configuration into static
// storage, takes the semaphore, brings up the bus, cycles the power and starts the chip; a stop
// takes this apart and zeroes the state. A running driver refuses a second start, and a stopped
// one refuses a stop. Failure codes go into error_info, which outlives a stop, while log text
// passes through debugMask and the platform's print slot.
static const char kFile[] = "kvt/kivkvtcommon";
static const char kRevision[] = "3696";
static const char kBuildDate[] = "2013/03/07 11:07:44";
static const char kRepository[] = "tansy/tuner/kvt";

KvtRecord _kvt;
KvtRecord* kvt = &_kvt;
static KvtIsdbtInstance _isdbt;
KvtIsdbtInstance* pisdbt = nullptr;
KivOemOps _oem;
KivOemOps* poem = &_oem;
KvtTsCallback g_pfdtvtscb = nullptr;
KvtErrorInfo error_info;
IsdbtSignalInfo postIsdbtSignalInfo;
uint32_t post_sq_time = 0;
uint32_t __kiv_mtv_device_catalog_index = 0;

static const char* const error_descriptions[] = {
    "success",          "error",           "driver already init", "driver not ready",   "null input param",
    "invalid tv type",  "fail to create sem", "fail to get sem",  "fail to release sem", "fail to delete sem",
    "memory alloc fail", "lock fail",      "value exceeded",      "kiv core init fail"};

// The table is indexed by code, so its order must match the error numbers: entry 3 is "driver not
// ready" and entry 11 "lock fail". Codes below 0 or above 13 give an empty string, never null.
const char* error_description(int code) {
    if (code < 0 || code >= static_cast<int>(sizeof error_descriptions / sizeof error_descriptions[0])) return "";
    return error_descriptions[code];
}

// Writes up to 199 characters and a terminator, so dst must hold 200 bytes. Longer text is cut,
// and null becomes an empty string.
static void copyText(char* dst, const char* src) {
    snprintf(dst, 200, "%.199s", src ? src : "");
}

void kvt_record_error(int code, const char* function, const char* file, int line) {
    error_info.code = code;
    copyText(error_info.text, error_description(code));
    copyText(error_info.function, function);
    copyText(error_info.file, file);
    error_info.line = line;
}

int get_last_err_info(KvtErrorInfo* record) {
    if (record) memcpy(record, &error_info, sizeof error_info);
    return error_info.code;
}

void kvt_vprint(const char* fmt, va_list ap) {
    if (!_oem.print_string) return;
    char buf[128];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return;
    // vsnprintf returns the full length, not the stored one. A 200-character message is stored as
    // 127 characters with the terminator at index 127, and index 126 becomes a newline so that the
    // cut text still ends its line.
    if (n > 127) buf[126] = '\n';
    _oem.print_string(buf);
}

// A message is printed if its class shares at least one bit with debugMask. The mask is 0 before
// the first start and after a stop, which silences errors too.
void kiv_print_log(uint32_t cls, const char* fmt, ...) {
    if (!(_kvt.debugMask & cls)) return;
    va_list ap;
    va_start(ap, fmt);
    kvt_vprint(fmt, ap);
    va_end(ap);
}

void kvt_assert_failed(const char* expr, const char* function, const char* file, int line) {
    kiv_print_log(KVT_LOG_ERROR, "\n%s%s\n%s%s\n%s%s\n%s%d\n\n", "Assertion Failed: ", expr, "in ", function,
                  "in files ", file, "at line ", line);
}

int get_bus_handle(void) {
    if (!pisdbt) {
        kvt_assert_failed("pisdbt != NULL", "get_bus_handle", kFile, __LINE__);
        return -1;
    }
    return pisdbt->cfg.handle;
}

const char* _get_revision_info(int which) {
    switch (which) {
    case 0: return kRevision;
    case 1: return kBuildDate;
    case 2: return kRepository;
    default: return nullptr;
    }
}

uint32_t kvt_debug_mask(void) { return _kvt.debugMask; }
int kvt_is_streaming(void) { return _kvt.streaming; }
const KivOemOps* kvt_oem(void) { return &_oem; }
uint8_t* kvt_ts_buffer(void) { return _kvt.tsbuf; }
// Drops to 0 on a stop, while kvt_ts_buffer still returns the address of the static array, so this
// size, not the pointer, tells whether the buffer is in use.
uint32_t kvt_ts_buffer_size(void) { return _kvt.tsbufsize; }
KvtTsCallback kvt_ts_callback(void) { return g_pfdtvtscb; }

// Undo step for a failed start, which passes in the code it means to return. If the deletion fails
// as well, KVT_ERR_DELETE_SEM replaces that code in both the result and error_info.
static int deleteSem(int result) {
    if (_oem.delete_sem && _oem.delete_sem(&_kvt.sem) != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[kvt] fail to delete the semaphore.\n");
        kvt_record_error(KVT_ERR_DELETE_SEM, "kvt_common_init", kFile, __LINE__);
        return KVT_ERR_DELETE_SEM;
    }
    return result;
}

// Fills the gaps in the driver's own copy of the configuration, so the caller's struct keeps its
// zeros. It needs pisdbt set and must run before KIV_CMD_INIT, which is handed this copy.
static void isdbtMode(void) {
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] __isdbt_mode enter\n");
    DriverConfig& c = pisdbt->cfg;
    c.chip.bustype = c.bustype;
    c.chip.transporttype = c.transporttype;
    if (c.sqperiod == 0) c.sqperiod = 2000;
    if (c.chip.logmask == 0) c.chip.logmask = 278;
    c.tso.mode = c.chip.opmode;
    c.chip.dco = c.chip.opmode == KIV_OPMODE_PIP ? 0 : 1;
    c.chip.reserved0 = 0;
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] isdbt mode: xo=[%f], op=[%d], dco=[%d]\n", c.chip.xtal, c.chip.opmode,
                  c.chip.dco);
    // Transports other than SPI keep a block size of 1. With SPI, a dmablocksize of 0 becomes 30
    // and tso.blocksize follows it; a caller's 16 would be kept for both.
    c.tso.blocksize = 1;
    if (c.transporttype == KIV_TRANSPORT_SPI) {
        pisdbt->pllresync = 1;
        pisdbt->flags |= KIV_FLAG_DMA_READY;
        if (c.dmablocksize == 0) c.dmablocksize = 30;
        c.tso.blocksize = c.dmablocksize;
        kiv_print_log(KVT_LOG_DETAIL,
                      "[kvt] _type == _ISDBT_, transporttype == nSPI, blocksize (%d), tsbufsize (%d)\n",
                      c.dmablocksize, static_cast<int>(_kvt.tsbufsize));
        memset(_kvt.tsbuf, 0, sizeof _kvt.tsbuf);
        memset(&postIsdbtSignalInfo, 0, sizeof postIsdbtSignalInfo);
    }
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] __isdbt_mode end\n");
}

void kvt_fill_ops(void);

int kvt_common_init(DriverConfig* config, const KivOemOps* oem, KvtTsCallback) {
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] kvt_common_init enter.\n");
    if (_kvt.initialised) {
        kvt_record_error(KVT_ERR_ALREADY_INIT, "kvt_common_init", kFile, __LINE__);
        return KVT_ERR_ALREADY_INIT;
    }
    if (!config || !oem) {
        kiv_print_log(KVT_LOG_ERROR, "[kvt] invalid param, %s in %s\n", config ? "(_pOem != NULL)" : "(_pInit != NULL)",
                      "kvt_common_init");
        kvt_assert_failed("0", "kvt_common_init", kFile, __LINE__);
        return KVT_ERROR;
    }
    // The slots are copied, so the caller's table need not outlive this call. Both this copy and
    // the new debugMask must be in place before the banner below, which prints through them.
    _oem = *oem;
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] __kvt_init\n");
    kvt_fill_ops();
    _kvt.atvTuned = _kvt.masterTuned = _kvt.slaveTuned = _kvt.atvMuted = 0;
    _kvt.streaming = 0;
    _kvt.atvBusy = 0;
    _kvt.intrInit = _kvt.intrEnabled = 0;
    _kvt.initialised = 0;
    _kvt.debugMask = 94;

    // The last number repeats kRevision, so the two have to be changed together.
    kiv_print_log(KVT_LOG_INFO, "\n\t\tVERSION: %d.%d.%d.%d\n", 3, 0, 0, 3696);
    kiv_print_log(KVT_LOG_INFO, "\t\tDATE: %s\n", kBuildDate);
    kiv_print_log(KVT_LOG_INFO, "\t\tURL: %s\n\n", kRepository);
    int32_t asic[4] = {0, 0, 0, 0};
    kiv_drv_ctl(KIV_CMD_VERSION, KIV_TYPE_ISDBT, KIV_CIX_MASTER, asic);
    kiv_print_log(KVT_LOG_INFO, "\t\tASIC DRIVER VERSION\n");
    kiv_print_log(KVT_LOG_INFO, "\t\tDTV (%d.%d.%d.%d)\n", asic[0], asic[1], asic[2], asic[3]);
    kiv_print_log(KVT_LOG_INFO, "\n");

    if (config->chip.xtal == 0.0) {
        kvt_assert_failed("0", "kvt_common_init", kFile, __LINE__);
        return KVT_ERROR;
    }
    memset(&_isdbt, 0, sizeof _isdbt);
    _isdbt.cfg = *config;
    pisdbt = &_isdbt;
    g_pfdtvtscb = config->tscb;
    _kvt.tsbufsize = KVT_TS_BUFFER_SIZE;

    // create_sem is the one slot this function insists on; the other slots it calls are skipped
    // when null. The semaphore begins at count 1 and is taken at once, to be held until the chip
    // has been started.
    if (!_oem.create_sem || _oem.create_sem(&_kvt.sem, "kvtsem", 1) != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[kvt] fail to create the semaphore.\n");
        kvt_record_error(KVT_ERR_CREATE_SEM, "kvt_common_init", kFile, __LINE__);
        pisdbt = nullptr;
        _kvt.tsbufsize = 0;
        return KVT_ERR_CREATE_SEM;
    }
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] semaphore created successfully.\n");
    if (_oem.get_sem && _oem.get_sem(_kvt.sem, 0) != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[kvt] fail to get the semaphore.\n");
        kvt_record_error(KVT_ERR_GET_SEM, "kvt_common_init", kFile, __LINE__);
        pisdbt = nullptr;
        _kvt.tsbufsize = 0;
        return deleteSem(KVT_ERR_GET_SEM);
    }
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] __bus_init\n");
    if (_oem.init_spi && _oem.init_spi() != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[kvt] fail to initialize the bus.\n");
        kvt_record_error(KVT_ERR_NOT_READY, "kvt_common_init", kFile, __LINE__);
        // The semaphore is held here, so it is given back before deleteSem destroys it.
        if (_oem.release_sem) _oem.release_sem(_kvt.sem);
        pisdbt = nullptr;
        _kvt.tsbufsize = 0;
        return deleteSem(KVT_ERR_NOT_READY);
    }
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] KIV_TV_MODE == __ISDBT_ONLY_MODE__\n");
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] __reset_down_isdbt\n");
    if (_oem.rst_dn_dtv) _oem.rst_dn_dtv();

    isdbtMode();

    kiv_print_log(KVT_LOG_DETAIL, "[kvt] __power_up\n");
    // Power is cut first and kept off for a delay of 50, so that a chip that was already powered
    // also goes through a full power cycle.
    if (_oem.power_off) _oem.power_off();
    if (_oem.delay) _oem.delay(50);
    if (_oem.power_on) _oem.power_on();

    kiv_print_log(KVT_LOG_DETAIL, "[kvt] KIV_DRV_INIT called.\n");
    kiv_drv_ctl(KIV_CMD_INIT, KIV_TYPE_ISDBT, KIV_CIX_MASTER, &pisdbt->cfg);

    if (_oem.release_sem && _oem.release_sem(_kvt.sem) != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[kvt] fail to release the semaphore.\n");
        kvt_record_error(KVT_ERR_RELEASE_SEM, "kvt_common_init", kFile, __LINE__);
        kiv_drv_ctl(KIV_CMD_DEINIT, KIV_TYPE_ISDBT, KIV_CIX_MASTER, nullptr);
        pisdbt = nullptr;
        _kvt.tsbufsize = 0;
        return deleteSem(KVT_ERR_RELEASE_SEM);
    }
    // Set last, so a start that fails at an earlier step leaves the driver stopped and may be
    // tried again.
    _kvt.initialised = 1;
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] kvt_common_init end.\n");
    return KVT_SUCCESS;
}

int kvt_common_deinit(void) {
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] kvt_common_deinit enter\n");
    if (!_kvt.initialised) {
        kvt_record_error(KVT_ERR_NOT_READY, "kvt_common_deinit", kFile, __LINE__);
        return KVT_ERR_NOT_READY;
    }
    // A failure here returns before anything has been changed, so the driver stays started and the
    // stop can be repeated.
    if (_oem.get_sem && _oem.get_sem(_kvt.sem, 0) != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[kvt] fail to get the semaphore.\n");
        kvt_record_error(KVT_ERR_GET_SEM, "kvt_common_deinit", kFile, __LINE__);
        return KVT_ERR_GET_SEM;
    }
    _kvt.initialised = 0;
    kiv_drv_ctl(KIV_CMD_DEINIT, KIV_TYPE_ISDBT, KIV_CIX_MASTER, nullptr);
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] KIV_DRV_DEINIT done\n");
    if (pisdbt && pisdbt->tvmode == KVT_TV_ISDBT) {
        kiv_print_log(KVT_LOG_DETAIL, "[kvt] GET_LAST_MODE() == _ISDBT_\n");
        memset(_kvt.tsbuf, 0, sizeof _kvt.tsbuf);
        _kvt.tsbufsize = 0;
    }
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] __power_down\n");
    if (_oem.power_off) _oem.power_off();
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] KIV_TV_MODE == __ISDBT_ONLY_MODE__\n");
    if (_oem.rst_dn_dtv) _oem.rst_dn_dtv();
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] __bus_deinit\n");
    if (_oem.deinit_spi) _oem.deinit_spi();
    // From here on a failure no longer ends the stop: the state is cleared either way. If both
    // release and deletion fail, the later code, KVT_ERR_DELETE_SEM, is returned.
    int result = KVT_SUCCESS;
    if (_oem.release_sem && _oem.release_sem(_kvt.sem) != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[kvt] fail to release the semaphore.\n");
        kvt_record_error(KVT_ERR_RELEASE_SEM, "kvt_common_deinit", kFile, __LINE__);
        result = KVT_ERR_RELEASE_SEM;
    }
    if (_oem.delete_sem && _oem.delete_sem(&_kvt.sem) != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[kvt] fail to delete the semaphore.\n");
        kvt_record_error(KVT_ERR_DELETE_SEM, "kvt_common_deinit", kFile, __LINE__);
        result = KVT_ERR_DELETE_SEM;
    }
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] __kvt_deinit\n");
    kiv_print_log(KVT_LOG_DETAIL, "[kvt] kvt_common_deinit end\n");
    // This zeroes debugMask and the semaphore handle, and the next line removes the platform
    // slots, so log lines and platform calls have to come before it. error_info is left alone, so
    // the caller can still read why a stop failed.
    memset(&_kvt, 0, sizeof _kvt);
    memset(&_oem, 0, sizeof _oem);
    memset(&postIsdbtSignalInfo, 0, sizeof postIsdbtSignalInfo);
    post_sq_time = 0;
    pisdbt = nullptr;
    g_pfdtvtscb = nullptr;
    return result;
}
