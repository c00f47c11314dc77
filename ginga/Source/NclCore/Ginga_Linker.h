#pragma once
// Linker error codes, their texts, and the reference rule by which one element names another.
#include <stddef.h>

#include "Util/Ginga_Containers.h"

struct GingaElementSyntax;

enum _QZGingaLinkerError {
    QE_GINGA_LINKER_ERR_NONE = 0,
    QE_GINGA_LINKER_ERR_NOT_IMPLE = 1,
    QE_GINGA_LINKER_ERR_UNKNOWN = 2,
    QE_GINGA_LINKER_ERR_MEM_ALLOC = 3,
    QE_GINGA_LINKER_ERR_NO_MEDIA = 4,
    QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST = 5,
    QE_GINGA_LINKER_ERR_NODE_EXIST = 6,
    QE_GINGA_LINKER_ERR_TYPE_MISS = 7,
    QE_GINGA_LINKER_ERR_ARGUMENT = 8,
    QE_GINGA_LINKER_ERR_BROKEN_DATA = 9,
    QE_GINGA_LINKER_ERR_NO_ENTRY = 10,
    QE_GINGA_LINKER_ERR_CAUSALCONNECTOR_MISS = 11,
    QE_GINGA_LINKER_ERR_CAUSALCONNECTOR_SYNTAX = 12,
    QE_GINGA_LINKER_ERR_EMPTY_LINK = 13,
    QE_GINGA_LINKER_ERR_BIND_MISSMATCH = 14,
    QE_GINGA_LINKER_ERR_TOO_MANY_BINDS = 15,
    QE_GINGA_LINKER_ERR_VALUE_IS_NOT_FOUND = 16,
    QE_GINGA_LINKER_ERR_ACTION_IS_NOT_FOUND = 17,
    QE_GINGA_LINKER_ERR_UNKOWN_ROLE_TYPE = 18,
    QE_GINGA_LINKER_ERR_COUNT = 19
};

extern const char* const GingaLinkerErrorText[QE_GINGA_LINKER_ERR_COUNT];

// "alias#id" resolves to the record entered under alias, a reference without "#" to the record
// entered under it. References of 128 characters or more find nothing. Nothing is stored when
// the reference or the map is null.
void GingaNode_GetElementwithParsingAlias(Ginga_HashMap* idMap, const char* reference, size_t referenceLength,
                                          GingaElementSyntax** out);
