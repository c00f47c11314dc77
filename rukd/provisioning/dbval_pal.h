#pragma once
// Platform layer of datablock validation: the CID template and its read-only seed copy, the cid
// partition, serial numbers, device UIDs, random bytes, the production test, the request timer
// and the module's log. Results are dbval codes (dbval.h) unless stated.
#include "provisioning/dbval.h"

#define DBVAL_CID_TEMPLATE_PATH "/data/local/diza/cid_template.dat"
#define DBVAL_CID_TEMPLATE_RO_PATH "/etc/halvane/rukd/cid_template.dat"
#define DBVAL_CID_PARTITION_PATH "/dev/block/platform/msm_sdcc.1/by-name/cid"
#define DBVAL_CID_TEMPLATE_SIZE 44u
#define DBVAL_CID_TEMPLATE_V1_SIZE 98u
#define DBVAL_TARGET_CID_PARTITION 8
#define DBVAL_SECONDARY_SERIAL_ELEMENT 0x2726
#define DBVAL_PRIMARY_SERIAL_SIZE 8u
#define DBVAL_SECONDARY_SERIAL_SIZE 20u
#define DBVAL_UID_SIZE 16u
// A request older than this many seconds is refused.
#define DBVAL_REQUEST_MAX_AGE 120

u8 dbval_read_cid_datablock_template(u8 *buffer, u32 *length);
u8 dbval_copy_cid_datablock_template_from_ro_flex(u8 *stage);
u8 dbval_write_cid_datablock_template(const u8 *data, u32 *length);
u8 dbval_delete_cid_datablock_template(void);
// The template moved aside for a partition write, and put back or dropped after it.
u8 dbval_set_aside_cid_datablock_template(void);
void dbval_finish_aside_cid_datablock_template(int restore);
int dbval_read_partition(u8 *buffer, u32 capacity, u32 size);
int dbval_write_partition(const u8 *data, u32 size);
u8 dbval_write_datablock(int target, const u8 *record, u32 length);
u8 dbval_pal_validate_and_retrieve_cid_data(u8 cid[4]);
u8 dbval_pal_get_primary_serial_number(u8 serial[8]);
u8 dbval_pal_cid_get_secondary_serial_number(u8 serial[20]);
u8 dbval_read_processor_uid(u8 *buffer, u32 *length);
u8 dbval_read_flash_uid(u8 *buffer, u32 *length);
u8 dbval_rng_fill(u8 *buffer, u32 n);
bool dbval_is_production(void);
// Seconds on the monotonic clock (the test hook of dbval_test_hook.h replaces it).
u64 dbval_now_seconds(void);
u8 dbval_start_timer(void);
u8 dbval_check_timer(void);
void dbval_log(const char *text);
void dbval_logf(const char *format, ...) __attribute__((format(printf, 1, 2)));
