#pragma once
// Focus and selection defaults that node creation takes when a descriptor leaves them out.
#include <stddef.h>
#include <stdint.h>

struct GingaEnvVar {
    int32_t focusBorderColor;   // 13, blue
    int32_t selBorderColor;     // 10, green
    int32_t focusBorderWidth;   // 3 pixels
    int32_t focusTransparency;  // 0
};

GingaEnvVar* GingaEnvVar_Create(void);
void GingaEnvVar_Terminate(GingaEnvVar* vars);
int GingaDefaultVar_GetFocusBorderColor(const GingaEnvVar* vars);
int GingaDefaultVar_GetSelBorderColor(const GingaEnvVar* vars);
int GingaDefaultVar_GetFocusBorderWidth(const GingaEnvVar* vars);
int GingaDefaultVar_GetFocusTransparency(const GingaEnvVar* vars);

// djb2 of a zero-terminated key (the player's id map hash); 0 for null.
uint32_t GingaBase_HashFunction(const void* key);
size_t GingaBase_Strlen(const char* text);
