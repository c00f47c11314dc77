// Derived fields of the signal-quality record.
#include "IsdbtSignalInfo.h"

#include <math.h>

int32_t IsdbtSignalInfo_SqIndicator(int32_t lock, double rssi, double dsnr) {
    if (!lock) return 0;
    // For example, rssi -80 and dsnr 20 give 2 * 20 * 20 * 0.0625 = 50.
    double v = 2.0 * (rssi + 100.0) * dsnr * 0.0625;
    // NaN fails both range tests below, so it must be stopped before the integer cast.
    if (isnan(v)) return 0;
    if (v > 100.0) return 100;
    if (v < 0.0) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

void IsdbtSignalInfo_Finish(IsdbtChipSignalInfo* h) {
    if (!h) return;
    // The negated test also turns a NaN rssi into -100.0.
    if (!(h->rssi >= -100.0)) h->rssi = -100.0;
    h->sqindicator = IsdbtSignalInfo_SqIndicator(h->lock, h->rssi, h->dsnr);
}

int32_t IsdbtSignalInfo_DsmStatus(int32_t mlock, int32_t dsmstate, int32_t dsmlock) {
    switch (dsmstate) {
    case 1:
        // Locks that agree, even both zero, give diversity; otherwise the locked side is named.
        if (!mlock) return dsmlock ? ISDBT_DSM_SLAVE_ONLY : ISDBT_DSM_DIVERSITY;
        return dsmlock ? ISDBT_DSM_DIVERSITY : ISDBT_DSM_MASTER_ONLY;
    case 2: return ISDBT_DSM_MASTER_ONLY;
    case 3: return ISDBT_DSM_SLAVE_ONLY;
    default: return ISDBT_DSM_IDLE;
    }
}

// With a = 10, x = 20 and n = 4 the result is 60 / 5 = 12.
double IsdbtSignalInfo_Average(double a, double x, uint32_t n) { return (x + n * a) / (n + 1.0); }
