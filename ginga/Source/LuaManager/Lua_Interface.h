#pragma once
// The NCL-Lua interface: the calls through which the NCL core reaches the NCLua player, and the
// one through which a script's presentation events reach the NCL core.
#include "NclCore/Ginga_LuaInterface.h"

int Event_FromLuaToNcl(GingaBase* gingaBase, const char* type, const char* action, const char* label,
                       const char* name);
// The player's all-stopped callback, asked for by a script's unlabelled stop.
int Event_AllStoppedFromLua(GingaBase* gingaBase);
