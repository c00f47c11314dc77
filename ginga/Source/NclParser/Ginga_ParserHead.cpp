/*
 * Parses <head> by beginning its record and letting GingaParser_RunElement work through the
 * content against a table of five child rules, which give each base its own slot in
 * GingaHeadSyntax. The player object handed to the parse function goes along into that run,
 * because one of the children takes it. The clear function releases the bases and then the record,
 * and the element rule names it as well.
 */
#include "NclParser/Ginga_ParserElements.h"

namespace {
// A child fills just one of the two parser columns: importedDocumentBase uses the second, because
// its parser also takes the player object. regionBase alone has a mode field and no message for a
// second one, since a head may hold several; the others must stay single.
const GingaChildRule kChildren[] = {
    {"importedDocumentBase", nullptr, GingaParser_ParseImportedDocumentBase, GingaParser_ClearImportedDocumentBase,
     GINGA_CHILD(GingaHeadSyntax, importedDocumentBase), -1, -1,
     "<head> cannot have more than 1 importedDocumentBase\n", "<head> GingaParser_ParseImportedDocumentBase Error\n"},
    {"ruleBase", GingaParser_ParseRuleBase, nullptr, GingaParser_ClearRuleBase, GINGA_CHILD(GingaHeadSyntax, ruleBase),
     -1, -1, "<head> cannot have more than 1 ruleBase\n", "<head> GingaParser_ParseRuleBase Error\n"},
    {"regionBase", GingaParser_ParseRegionBase, nullptr, GingaParser_ClearRegionBase,
     GINGA_CHILD(GingaHeadSyntax, regionBase), GINGA_CHILD(GingaHeadSyntax, regionBaseMode), -1, nullptr,
     "<head> GingaParser_ParseRegionBase Error\n"},
    {"descriptorBase", GingaParser_ParseDescriptorBase, nullptr, GingaParser_ClearDescriptorBase,
     GINGA_CHILD(GingaHeadSyntax, descriptorBase), -1, -1, "<head> cannot have more than 1 descriptorBase\n",
     "<head> GingaParser_ParseDescriptorBase Error\n"},
    {"connectorBase", GingaParser_ParseConnectorBase, nullptr, GingaParser_ClearConnectorBase,
     GINGA_CHILD(GingaHeadSyntax, connectorBase), -1, -1, "<head> content already exist in <head>\n",
     "<head> GingaParser_ParseConnectorBase Error\n"},
};
// An empty <head/> is a head without bases.
const GingaElementRule kRule = {"head", GingaParser_ClearHead, kChildren, GINGA_COUNT(kChildren), 1, 1, 0, nullptr,
                                "<head> XML_READER_TYPE_END_ELEMENT Error\n"};
}  // namespace

int GingaParser_ParseHead(GingaBase* base, GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent) {
    GINGA_CHECK_PARSE_ARGS(parser, out);
    GingaAttrs a;
    char* cur;
    int rc;
    auto* r = GingaParser_BeginRecord<GingaHeadSyntax>(parser, out, parent, QE_GINGA_ELEMENT_HEAD, nullptr, 0, 0, &a,
                                                       &cur, &rc);
    if (!r) return rc;
    GingaAttrs_Release(&a);
    return GingaParser_RunElement(base, parser, out, &kRule);
}

void GingaParser_ClearHead(void* record) {
    auto* r = (GingaHeadSyntax*)record;
    if (!r) return;
    GingaParser_ClearImportedDocumentBase(r->importedDocumentBase);
    GingaParser_ClearRuleBase(r->ruleBase);
    // The slot can hold one region base or several, so its mode has to go along with the pointer
    // for the release to match.
    GingaParser_ClearSlot(r->regionBase, r->regionBaseMode, GingaParser_ClearRegionBase);
    GingaParser_ClearDescriptorBase(r->descriptorBase);
    GingaParser_ClearConnectorBase(r->connectorBase);
    GINGA_OS->OS_Free(r);
}
