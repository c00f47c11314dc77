#pragma once
// The graphic driver table through which the NCL core draws and plays; the porting layer
// defines it with the canvas and event tables.
#include "Porting/GingaDriverTables.h"
