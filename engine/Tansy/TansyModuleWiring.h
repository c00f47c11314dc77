#pragma once
// Fills the engine core's module table with the modules linked into this library.
#include "base/TansyModules.h"

void TansyModules_Regist(TansyModules* dst);
