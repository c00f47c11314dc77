#pragma once
// Text form of a parsed document: one element a line with its decoded fields, then the id
// registry and the defined orientation. Used by the ncl-dump tool and golden tests.
#include <string>

#include "NclCore/Ginga_Parser.h"

const char* GingaParser_ElementName(int elementType);
void GingaParser_DumpTree(const GingaElementSyntax* root, std::string* out);
void GingaParser_DumpRegistry(Ginga_HashMap* idMap, std::string* out);
// "result N", the tree, the registry and "definedOrientation N".
void GingaParser_Dump(const GingaParser* parser, int result, std::string* out);
