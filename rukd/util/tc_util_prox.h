#pragma once
// Proximity chips; each probe fills the selector's cached record when it finds its chip.
#include "tc_util_sensor_chip.h"

int TC_UTIL_PROX_CT405_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_PROX_CT406_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
