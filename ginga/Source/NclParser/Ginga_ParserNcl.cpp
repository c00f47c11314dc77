/*
 * Parses the root element <ncl>: it copies the three attributes into the record and has
 * GingaParser_RunElement read at most one <head> and one <body> into their slots. The player
 * object passes through to the head, whose imports may need it, while the body's parser does not
 * take it. Clearing the record releases both subtrees first.
 */
#include "NclParser/Ginga_ParserElements.h"

namespace {
// The parse function picks these by position, 0 to 2, so a change of order here must be made there
// too.
const char* const kAttrs[] = {"id", "title", "xmlns"};
const char* const kDuplicate = "<ncl> content already exist in <ncl>\n";
const GingaChildRule kChildren[] = {
    {"head", nullptr, GingaParser_ParseHead, GingaParser_ClearHead, GINGA_CHILD(GingaNclSyntax, head), -1, -1,
     kDuplicate, "<ncl> GingaParser_ParseHead Error\n"},
    {"body", GingaParser_ParseBody, nullptr, GingaParser_ClearBody, GINGA_CHILD(GingaNclSyntax, body), -1, -1,
     kDuplicate, "<ncl> GingaParser_ParseBody Error\n"},
};
// <ncl/> is an empty document, not one that swallows what follows.
const GingaElementRule kRule = {"ncl", GingaParser_ClearNcl, kChildren, GINGA_COUNT(kChildren), 1, 0, 0,
                                "<ncl> XML_READER_TYPE_ELEMENT Error\n", "<ncl> XML_READER_TYPE_END_ELEMENT Error\n"};
}  // namespace

int GingaParser_ParseNcl(GingaBase* base, GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent) {
    GINGA_CHECK_PARSE_ARGS(parser, out);
    GingaAttrs a;
    char* cur;
    int rc;
    auto* r = GingaParser_BeginRecord<GingaNclSyntax>(parser, out, parent, QE_GINGA_ELEMENT_NCL, kAttrs, 3,
                                                      GingaAttrs_All(3), &a, &cur, &rc);
    if (!r) return rc;
    r->id = GingaAttrs_Copy(&a, 0, &cur);
    GingaParser_EnterId(parser, r->id, r);
    r->title = GingaAttrs_Copy(&a, 1, &cur);
    r->xmlns = GingaAttrs_Copy(&a, 2, &cur);
    // The attributes may be released only once the last copy has been taken from them.
    GingaAttrs_Release(&a);
    return GingaParser_RunElement(base, parser, out, &kRule);
}

void GingaParser_ClearNcl(void* record) {
    auto* r = (GingaNclSyntax*)record;
    if (!r) return;
    GingaParser_ClearHead(r->head);
    GingaParser_ClearBody(r->body);
    GINGA_OS->OS_Free(r);
}
