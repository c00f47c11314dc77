/*
 * Sets the contract between a client of the tuner driver, the driver itself and the platform below
 * it. The client describes the device in a DriverConfig and passes it to kvt_common_init with a
 * KivOemOps table of platform services; it then works through the function table that KVT returns,
 * and kvt_common_deinit is the counterpart of the init call. Data comes back through the two
 * callback types, failures through result codes and a KvtErrorInfo record. Both function tables
 * are positional, so the order of their slots is part of the contract.
 */
#pragma once
// The tuner driver API ("KVT"): a table of 44 operations over the command dispatcher, with
// the driver-wide state, the last-error record, the debug-mask log and the platform table.
#include <stdint.h>

#include "IsdbtSignalInfo.h"
#include "kvt/kiv_isdbt.h"

// Result codes; error_description() gives their texts.
enum {
    // Zero is the one success value, so for calls that return these codes any non-zero result is a
    // failure.
    KVT_SUCCESS = 0,
    KVT_ERROR = 1,
    KVT_ERR_ALREADY_INIT = 2,
    KVT_ERR_NOT_READY = 3,
    KVT_ERR_NULL_PARAM = 4,
    KVT_ERR_INVALID_TV = 5,
    KVT_ERR_CREATE_SEM = 6,
    KVT_ERR_GET_SEM = 7,
    KVT_ERR_RELEASE_SEM = 8,
    KVT_ERR_DELETE_SEM = 9,
    KVT_ERR_ALLOC = 10,
    KVT_ERR_LOCK = 11,
    KVT_ERR_EXCEEDED = 12,
    KVT_ERR_CORE_INIT = 13,
};

// Message classes of the debug mask.
enum {
    // Each class is a single bit, so classes combine with OR: errors and interrupts together are 2
    // | 32 = 34. Values 2, 16, 64 and 1024 equal the chip core's KIV_ISDBT_LOG_ classes and have
    // to stay equal if one mask is to serve both.
    KVT_LOG_INOUT = 1,
    KVT_LOG_ERROR = 2,
    KVT_LOG_OVERFLOW = 4,
    KVT_LOG_INFO = 8,
    KVT_LOG_SIGNAL = 16,
    KVT_LOG_IRQ = 32,
    KVT_LOG_DETAIL = 64,
    KVT_LOG_BURST = 1024,
};

// These numbers differ from the dispatcher's KIV_TYPE_ values: 1 is ISDB-T here but ATV there, so
// a mode must be translated, not passed on as it is.
#define KVT_TV_ATV 0
#define KVT_TV_ISDBT 1
#define KVT_TV_BOTH 2

#define nNORMAL 0
#define nPOST_ISR 1

// Room for 43 whole 188-byte TS packets (8084 bytes), with 108 bytes left over.
#define KVT_TS_BUFFER_SIZE 8192

// Returns nothing, so a receiver has no way to tell the driver through this call that it could not
// take the data.
typedef void (*KvtTsCallback)(uint8_t* data, uint32_t size);
typedef void (*KvtSqCallback)(IsdbtSignalInfo* info);

// The driver configuration the data link prepares (288 bytes on the phone's 32-bit ABI).
typedef struct DriverConfig {
    // Bus and transport type appear again inside chip; the struct does not tie the two pairs
    // together, so the code that fills it has to keep them consistent.
    int32_t bustype;
    int32_t transporttype;
    KivIsdbtConfig chip;
    // Counts packets, not bytes, as tso.blocksize does: 16 packets are 16 * 188 = 3008 bytes.
    int32_t dmablocksize;  // TS packets per DMA block
    int32_t sqperiod;      // ms between signal-quality refreshes
    KvtTsCallback tscb;
    KvtSqCallback sqcb;
    KivTsoConfig tso;
    int32_t handle;  // descriptor of the tuner device
    uint8_t i2caddr[4];
    // Fills the record up to its fixed size: on the 32-bit ABI the fields before it take 184
    // bytes, and 184 + 26 * 4 = 288. A new field there has to be paid for by shrinking this array.
    int32_t reserved[26];
} DriverConfig;
#if UINTPTR_MAX == 0xFFFFFFFFu
// Checked on 32-bit builds only, since wider pointers make the struct larger elsewhere.
static_assert(sizeof(DriverConfig) == 288, "driver configuration");
#endif

// The platform operations table (29 slots); an empty slot means "not available".
typedef struct KivOemOps {
    void (*power_on)(void);                              // 0
    void (*power_off)(void);                             // 1
    void (*rst_dn_atv)(void);                            // 2
    void (*rst_dn_dtv)(void);                            // 3
    void (*rst_up_atv)(void);                            // 4
    void (*rst_up_dtv)(void);                            // 5
    void (*print_string)(const char* text);              // 6
    int (*init_spi)(void);                               // 7
    int (*deinit_spi)(void);                             // 8
    // The I2C calls carry a device address, the bus calls below do not. Neither form matches
    // KivBusReadWrite, which takes a chip index and both buffers at once, so adapters are needed
    // in between.
    int (*i2c_write)(uint8_t adr, const uint8_t* b, int n);  // 9
    int (*i2c_read)(uint8_t adr, uint8_t* b, int n);     // 10
    int (*bus_write)(const uint8_t* b, int n);           // 11
    int (*bus_read)(uint8_t* b, int n);                  // 12
    int (*bus_burst_read)(uint8_t* b, int n);            // 13
    int (*interrupt_init)(void);                         // 14
    int (*interrupt_deinit)(void);                       // 15
    int (*interrupt_enable)(void);                       // 16
    int (*interrupt_disable)(void);                      // 17
    int (*interrupt_done)(void);                         // 18
    void* (*alloc_mem)(uint32_t size);                   // 19
    void (*free_mem)(void* p);                           // 20
    void (*set_mem)(void* p, int v, uint32_t n);         // 21
    void (*copy_mem)(void* d, const void* s, uint32_t n);  // 22
    // Creating and deleting take the address of the handle, so they can change the caller's
    // variable; get_sem and release_sem take the handle itself.
    int (*create_sem)(void** handle, const char* name, int value);  // 23
    int (*get_sem)(void* handle, uint32_t timeout);      // 24
    int (*release_sem)(void* handle);                    // 25
    int (*delete_sem)(void** handle);                    // 26
    // This slot and delay have the same signatures as KivTime and KivDelay in the chip
    // configuration.
    uint32_t (*get_time)(void);                          // 27
    void (*delay)(uint32_t ms);                          // 28
} KivOemOps;
// Catches an added or dropped slot, but not two slots that changed places.
static_assert(sizeof(KivOemOps) == 29 * sizeof(void*), "29 slots");

// The texts are stored inline, at most 199 characters plus the terminator each, so a copied record
// holds no pointers into the driver. The size is 4 + 3 * 200 + 4 = 608 bytes.
typedef struct KvtErrorInfo {
    int32_t code;
    char text[200];
    char function[200];
    char file[200];
    int32_t line;
} KvtErrorInfo;
static_assert(sizeof(KvtErrorInfo) == 608, "error record");

// The 44 driver operations.
typedef struct KvtOps {
    int (*up)(void);                                        // 0
    int (*down)(void);                                      // 1
    int (*scan_channel)(int32_t* frequency);                // 2
    int (*start_av)(void);                                  // 3
    int (*stop_av)(void);                                   // 4
    int (*get_sq)(IsdbtSignalInfo* info, int method);       // 5
    int (*get_chipId)(uint32_t* id);                        // 6
    int (*mute_atv_audio)(int flag);                        // 7
    int (*set_atv_i2s_adec_mode)(void* mode);               // 8
    int (*disable_atv_video)(void);                         // 9
    int (*disable_atv_sound)(void);                         // 10
    int (*set_atv_scan_level)(int level);                   // 11
    void (*set_debug_flag)(uint32_t bits);                  // 12
    int (*get_kvt_version)(int32_t* v);                     // 13
    int (*get_asic_drv_version)(int32_t* v);                // 14
    int (*show_atv_test_pattern)(int flag);                 // 15
    int (*spi_dma_isr_handler)(void);                       // 16
    int (*enable_atv_fast_scan)(int flag);                  // 17
    int (*set_atv_vol)(int volume);                         // 18
    int (*get_tv_mode)(int* mode);                          // 19
    int (*set_tv_mode)(int mode);                           // 20
    int (*reserved_op)(void);                               // 21
    void (*disable_atv_irqn_pull_up)(void);                 // 22
    int (*disable_i2s_output)(void);                        // 23
    int (*fm_post_process)(void* buf, void* result, int count);  // 24
    int (*fm_seek)(int arg);                                // 25
    int (*atv_set_luma_gain)(int gain);                     // 26
    int (*atv_set_chroma_gain)(int gain);                   // 27
    int (*sleep)(void);                                     // 28
    int (*wakeup)(void);                                    // 29
    int (*switch_dsm)(int enable);                          // 30
    int (*get_dsm_state)(void);                             // 31
    int (*tune)(KivTuneRecord* rec);                        // 32
    // The slave chip gets slots of its own, whereas the chip core's table selects the chip with a
    // cix argument.
    int (*tune_slave)(KivTuneRecord* rec);                  // 33
    int (*enable_pid_filter)(KivPidFilterEnable* e);        // 34
    int (*disable_pid_filter)(void);                        // 35
    int (*enable_pid_filter_slave)(KivPidFilterEnable* e);  // 36
    int (*disable_pid_filter_slave)(void);                  // 37
    int (*add_pid)(KivPidEntry* e);                         // 38
    int (*add_pid_slave)(KivPidEntry* e);                   // 39
    int (*remove_pid)(int pid);                             // 40
    int (*remove_pid_slave)(int pid);                       // 41
    // Returns the register's content, not a result code, so a non-zero value does not mean
    // failure.
    uint32_t (*read_reg)(uint32_t adr, int width);          // 42
    // Width comes before the value; both are integers, so swapped arguments would still compile.
    int (*write_reg)(uint32_t adr, int width, uint32_t v);  // 43
} KvtOps;
static_assert(sizeof(KvtOps) == 44 * sizeof(void*), "44 slots");

KvtOps* KVT(void);
int kvt_common_init(DriverConfig* config, const KivOemOps* oem, KvtTsCallback cb);
int kvt_common_deinit(void);
int get_last_err_info(KvtErrorInfo* record);
int get_bus_handle(void);
const char* _get_revision_info(int which);
const char* error_description(int code);

// Prints when the class bit is set in the debug mask (128-byte buffer, cut to 127 characters).
void kiv_print_log(uint32_t cls, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Logs a failed assertion with the driver's assertion text.
void kvt_assert_failed(const char* expr, const char* function, const char* file, int line);

// Driver-wide state visible to tests and tools.
extern IsdbtSignalInfo postIsdbtSignalInfo;
extern uint32_t post_sq_time;
extern uint32_t __kiv_mtv_device_catalog_index;
uint32_t kvt_debug_mask(void);
int kvt_is_streaming(void);

// The driver's copy of the platform table (null slots when not initialised).
const KivOemOps* kvt_oem(void);
// The TS buffer and its size, for the burst-read callback.
uint8_t* kvt_ts_buffer(void);
uint32_t kvt_ts_buffer_size(void);
KvtTsCallback kvt_ts_callback(void);
