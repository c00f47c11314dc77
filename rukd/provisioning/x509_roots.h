// The trust anchors of datablock validation, built into the daemon from DER files named at
// build time.
#pragma once

#include "provisioning/prov_types.h"

enum {
    X509_ROOT_PRODUCTION = 0,
    X509_ROOT_TEST = 1,  // accepted only in the engineering fuse state
};

// The DER certificate of a root and its length; null for an unknown root (or, in a host test
// build reading roots from files, an unreadable file).
const u8 *x509_root_get(u32 which, u16 *length);
