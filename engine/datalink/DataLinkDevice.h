#pragma once
// The device link: the tuner service over binder, with its listener delivering TS chunks.
#include <stdint.h>
#include <sys/types.h>

#include "base/TansyBase.h"

void DataLink_Device_Regist(DataLink* dst);

int DataLink_Device_Initialize(DataLinkCallback callback, void* option);
int DataLink_Device_Terminate(void);
int DataLink_Device_SetFrequency(uint32_t kHz, uint32_t bandwidth, uint32_t mode);
int DataLink_Device_GetSignalQuality(void);
int DataLink_Device_GetSignalQuality_ISR(void);
// Fills 512 bytes of detailed signal record; 1 when the service answered 0 (its success).
int DataLink_Device_GetDetailSignalQuality(void* buffer);
int DataLink_Device_StartGetTsData(void);
int DataLink_Device_StopGetTSData(void);
int DataLink_Device_IsInitialized(void);

int DataLink_TS_POLL_Initialize(void);
int DataLink_TS_POLL_terminate(void);

// Whether a listener call from this uid is taken: only the tuner service's host may push
// stream data. The host's uid is TANSY_TUNER_SERVICE_UID, our own uid when unset.
int DataLink_IsAcceptedSender(uid_t uid);
uid_t DataLink_GetAllowedSenderUid(void);
// Overrides the setting; a negative value reads the setting again at the next chunk.
void DataLink_SetAllowedSenderUid(long long uid);
