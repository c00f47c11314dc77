#include "NclCore/Ginga_Linker.h"

#include <string.h>

#include "Porting/GingaOSDriver.h"

const char* const GingaLinkerErrorText[QE_GINGA_LINKER_ERR_COUNT] = {
    "QE_GINGA_LINKER_ERR_NONE",
    "QE_GINGA_LINKER_ERR_NOT_IMPLE",
    "QE_GINGA_LINKER_ERR_UNKNOWN",
    "QE_GINGA_LINKER_ERR_MEM_ALLOC",
    "QE_GINGA_LINKER_ERR_NO_MEDIA",
    "QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST",
    "QE_GINGA_LINKER_ERR_NODE_EXIST",
    "QE_GINGA_LINKER_ERR_TYPE_MISS",
    "QE_GINGA_LINKER_ERR_ARGUMENT",
    "QE_GINGA_LINKER_ERR_BROKEN_DATA",
    "QE_GINGA_LINKER_ERR_NO_ENTRY",
    "QE_GINGA_LINKER_ERR_CAUSALCONNECTOR_MISS",
    "QE_GINGA_LINKER_ERR_CAUSALCONNECTOR_SYNTAX",
    "QE_GINGA_LINKER_ERR_EMPTY_LINK",
    "QE_GINGA_LINKER_ERR_BIND_MISSMATCH",
    "QE_GINGA_LINKER_ERR_TOO_MANY_BINDS",
    "QE_GINGA_LINKER_ERR_VALUE_IS_NOT_FOUND",
    "QE_GINGA_LINKER_ERR_ACTION_IS_NOT_FOUND",
    "QE_GINGA_LINKER_ERR_UNKOWN_ROLE_TYPE",
};

void GingaNode_GetElementwithParsingAlias(Ginga_HashMap* idMap, const char* reference, size_t referenceLength,
                                          GingaElementSyntax** out) {
    if (!idMap || !reference || !out) return;
    *out = nullptr;
    // The reference is cut at its first "#" and looked up in a 128-byte buffer; a longer one
    // names nothing rather than something it was cut down to.
    char key[128] = {0};
    if (referenceLength >= sizeof(key)) return;
    memcpy(key, reference, referenceLength);
    char* hash = strchr(key, '#');
    if (hash) *hash = 0;
    size_t n = strlen(key);
    if (n == 0) return;
    *out = (GingaElementSyntax*)idMap->find(idMap, key, n);
}
