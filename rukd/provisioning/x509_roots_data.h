// Generated at build time from the root DER files (see CMakeLists.txt).
#pragma once

#include "provisioning/prov_types.h"

extern const u8 kX509ProductionRoot[];
extern const u16 kX509ProductionRootLength;
extern const u8 kX509TestRoot[];
extern const u16 kX509TestRootLength;
