/*
 * Holds the focus and selection defaults of a player and offers null-tolerant access to them,
 * along with a string hash and a string length. A getter called without a table logs the error and
 * returns 0. That result looks the same as a real 0, which is the default transparency.
 */
#include "NclCore/Ginga_EnvVar.h"

#include "Porting/GingaDebugPolicy.h"

GingaEnvVar* GingaEnvVar_Create(void) {
    GingaEnvVar* v = (GingaEnvVar*)GINGA_OS->OS_Malloc(sizeof(GingaEnvVar));
    if (!v) return nullptr;
    GINGA_OS->OS_Memset(v, 0, sizeof(*v));
    v->focusBorderColor = 13;
    v->selBorderColor = 10;
    v->focusBorderWidth = 3;
    v->focusTransparency = 0;
    return v;
}

void GingaEnvVar_Terminate(GingaEnvVar* vars) {
    if (!vars) {
        GINGA_TRACE(GINGA_CORE, "GingaEnvVar Terminate / parameter _envVariable is NULL / Error\n");
        return;
    }
    GINGA_OS->OS_Free(vars);
}

// Generates one getter per field: ## joins the name to the function and # places it in the trace
// text.
#define ENV_GETTER(Name, field)                                                                   \
    int GingaDefaultVar_Get##Name(const GingaEnvVar* vars) {                                      \
        if (!vars) {                                                                              \
            GINGA_TRACE(GINGA_CORE, "GingaDefaultVar_Get" #Name " / parameter _envVars is NULL / Error\n"); \
            return 0;                                                                             \
        }                                                                                         \
        return vars->field;                                                                       \
    }

ENV_GETTER(FocusBorderColor, focusBorderColor)
ENV_GETTER(SelBorderColor, selBorderColor)
ENV_GETTER(FocusBorderWidth, focusBorderWidth)
ENV_GETTER(FocusTransparency, focusTransparency)

uint32_t GingaBase_HashFunction(const void* key) {
    if (!key) {
        GINGA_TRACE(GINGA_CORE, "GingaBase_HashFunction / parameter _input is NULL / Error\n");
        return 0;
    }
    uint32_t h = 5381;
    // Starting from 5381, "a" gives 5381 * 33 + 97 = 177670. The sum wraps at 32 bits, and reading
    // bytes as unsigned keeps the hash independent of the sign of char.
    for (const unsigned char* c = (const unsigned char*)key; *c; c++) h = h * 33 + *c;
    return h;
}

size_t GingaBase_Strlen(const char* text) {
    if (!text) {
        GINGA_TRACE(GINGA_CORE, "GingaBase_Strlen / parameter _str is NULL / Error\n");
        return 0;
    }
    size_t n = 0;
    while (text[n]) n++;
    return n;
}
