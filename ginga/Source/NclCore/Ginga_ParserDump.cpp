/*
 * Turns a parsed document into indented text. The work is a recursive walk: each record picks its
 * case by element type, puts its own fields on one line and gathers its children's text apart, so
 * that the parent's line comes out first. Children come out grouped by kind in a fixed order, not
 * in document order. An import nests the whole imported tree and its registry under its own line.
 * The registry listing is sorted, so equal documents give equal text. Output is appended to the
 * caller's string, which is never emptied here.
 */
#include "NclCore/Ginga_ParserDump.h"

#include <stdio.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Indexed directly by element type, so the order must follow the QE_GINGA_ELEMENT_ values one for
// one. The array size is fixed by the count: a name left out would still compile, shift the names
// after it and leave a null pointer at the end.
const char* const kNames[QE_GINGA_ELEMENT_COUNT] = {
    "ncl", "head", "body", "causalConnector", "connectorBase", "connectorParam", "simpleCondition",
    "simpleAction", "compoundAction", "port", "media", "link", "bind", "bindParam", "regionBase", "region",
    "descriptorBase", "descriptor", "descriptorParam", "importBase", "importedDocumentBase", "importNCL", "property",
    "ruleBase", "rule", "descriptorSwitch", "defaultDescriptor", "bindRule", "context", "compositeRule",
    "compoundCondition", "assessmentStatement", "attributeAssessment", "valueAssessment", "switch", "switchPort",
    "mapping", "area"};

// Collects the line of one element. Each method appends a space and then its field, so the order
// of calls is the order in the output, and a change of order changes the text that is compared.
struct Line {
    std::string text;
    // A null value prints nothing while an empty one prints name="", which keeps an absent
    // attribute apart from one that is present but empty.
    void Text(const char* name, const char* value) {
        if (!value) return;
        text += " ";
        text += name;
        text += "=\"";
        // The bytes are read as unsigned because texts hold one byte per character up to 0xFF.
        // With a signed char, 0xE9 would be negative and be widened to FFFFFFE9 by the format
        // instead of giving \xE9.
        for (const unsigned char* c = (const unsigned char*)value; *c; c++) {
            // Control bytes are escaped so that a line break in a value, printed as \x0A, cannot
            // split the element's line. Quote and backslash are escaped so that the end of the
            // value and the escapes themselves stay unambiguous.
            if (*c < 0x20 || *c >= 0x7F || *c == '"' || *c == '\\') {
                // An escape takes four characters and the terminator, so it fits.
                char esc[8];
                snprintf(esc, sizeof(esc), "\\x%02X", *c);
                text += esc;
            } else {
                text += (char)*c;
            }
        }
        text += "\"";
    }
    // Numbers are printed whatever their value, so a zero shows up too. The names passed in are
    // short literals, which keeps the text within the buffer.
    void Int(const char* name, long value) {
        char b[64];
        snprintf(b, sizeof(b), " %s=%ld", name, value);
        text += b;
    }
    // Prints a length with its unit, such as left=10% or left=10px. Presence is told by the unit
    // and not by the number, so a stored 0 with a unit still prints as 0px. A unit that is neither
    // absent nor percent prints as px.
    void Region(const char* name, int32_t number, int32_t unit) {
        if (unit == GINGA_UNIT_ABSENT) return;
        char b[64];
        snprintf(b, sizeof(b), " %s=%d%s", name, number, unit == GINGA_UNIT_PERCENT ? "%" : "px");
        text += b;
    }
    void Color(const char* name, int32_t code) {
        char b[64];
        // The colour table has 17 entries, so codes 0 to 16 may index it. Another code, such as
        // -1, is still printed, with a zero word: -1(0x00000000).
        uint32_t word = code >= 0 && code <= 16 ? g_gingaDefaultColor[code] : 0;
        snprintf(b, sizeof(b), " %s=%d(0x%08X)", name, code, word);
        text += b;
    }
};

// Declared ahead because Slot and One call Dump for the children while Dump calls them for its
// fields.
void Dump(const GingaElementSyntax* r, int depth, std::string* out);

// Prints the children of a field that may hold nothing, a single record or a list. The mode must
// be the one stored beside that slot, since it alone tells whether the pointer is a record or a
// list. An empty slot counts as zero and prints nothing.
void Slot(const void* slot, int32_t mode, int depth, std::string* out) {
    for (int i = 0, n = GingaSlot_Count(slot, mode); i < n; i++) Dump(GingaSlot_At(slot, mode, i), depth, out);
}

// For fields that hold at most one child and so have no mode beside them.
void One(const void* rec, int depth, std::string* out) {
    if (rec) Dump((const GingaElementSyntax*)rec, depth, out);
}

// The element type decides which struct the record is cast to, so it must be the type the record
// was built with. The depth given is that of the record itself, and its children are printed one
// level deeper.
void Dump(const GingaElementSyntax* r, int depth, std::string* out) {
    if (!r) return;
    Line l;
    // Two spaces a level: an element at depth 3 starts after six spaces.
    l.text.assign((size_t)depth * 2, ' ');
    l.text += GingaParser_ElementName(r->elementType);
    int d = depth + 1;
    // Children are written here while the line of the parent is still being built, and the two are
    // joined after the switch. That lets a case mix fields and children in its statements without
    // breaking the order of the output.
    std::string children;
    switch (r->elementType) {
        case QE_GINGA_ELEMENT_NCL: {
            auto* e = (const GingaNclSyntax*)r;
            l.Text("id", e->id), l.Text("title", e->title), l.Text("xmlns", e->xmlns);
            One(e->head, d, &children), One(e->body, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_HEAD: {
            auto* e = (const GingaHeadSyntax*)r;
            One(e->importedDocumentBase, d, &children), One(e->ruleBase, d, &children);
            // The region base is the one child of the head that can repeat, hence the slot with a
            // mode. The others are plain pointers.
            Slot(e->regionBase, e->regionBaseMode, d, &children);
            One(e->descriptorBase, d, &children), One(e->connectorBase, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_BODY: {
            auto* e = (const GingaBodySyntax*)r;
            l.Text("id", e->id);
            Slot(e->port, e->portMode, d, &children), Slot(e->property, e->propertyMode, d, &children);
            Slot(e->media, e->mediaMode, d, &children), Slot(e->context, e->contextMode, d, &children);
            // In a body the switches come before the links, whereas a context prints its links
            // first. The two cases look alike but cannot be merged without changing the text.
            Slot(e->switch_, e->switchMode, d, &children), Slot(e->link, e->linkMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_CONTEXT: {
            auto* e = (const GingaContextSyntax*)r;
            l.Text("id", e->id), l.Text("refer", e->refer);
            Slot(e->port, e->portMode, d, &children), Slot(e->property, e->propertyMode, d, &children);
            Slot(e->media, e->mediaMode, d, &children), Slot(e->context, e->contextMode, d, &children);
            Slot(e->link, e->linkMode, d, &children), Slot(e->switch_, e->switchMode, d, &children);
            break;
        }
        // The ports and bind rules of a switch are printed ahead of the components, which may
        // include nested contexts and switches.
        case QE_GINGA_ELEMENT_SWITCH: {
            auto* e = (const GingaSwitchSyntax*)r;
            l.Text("id", e->id), l.Text("refer", e->refer);
            Slot(e->switchPort, e->switchPortMode, d, &children), Slot(e->bindRule, e->bindRuleMode, d, &children);
            Slot(e->media, e->mediaMode, d, &children), Slot(e->context, e->contextMode, d, &children);
            Slot(e->switch_, e->switchMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_SWITCH_PORT: {
            auto* e = (const GingaSwitchPortSyntax*)r;
            l.Text("id", e->id);
            Slot(e->mapping, e->mappingMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_MAPPING: {
            auto* e = (const GingaMappingSyntax*)r;
            l.Text("component", e->component), l.Text("interface", e->interface);
            break;
        }
        case QE_GINGA_ELEMENT_PORT: {
            auto* e = (const GingaPortSyntax*)r;
            l.Text("id", e->id), l.Text("component", e->component), l.Text("interface", e->interface);
            break;
        }
        case QE_GINGA_ELEMENT_MEDIA: {
            auto* e = (const GingaMediaSyntax*)r;
            l.Text("id", e->id), l.Text("src", e->src), l.Text("refer", e->refer), l.Text("instance", e->instance);
            // The length is printed even when there is no src.
            l.Text("type", e->type), l.Text("descriptor", e->descriptor), l.Int("srcLength", e->srcLength);
            Slot(e->property, e->propertyMode, d, &children), Slot(e->area, e->areaMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_AREA: {
            auto* e = (const GingaAreaSyntax*)r;
            l.Text("id", e->id), l.Text("coords", e->coords), l.Text("begin", e->begin), l.Text("end", e->end);
            l.Text("text", e->text), l.Text("position", e->position), l.Text("first", e->first);
            l.Text("last", e->last), l.Text("label", e->label);
            break;
        }
        // These three element types are read through one struct, which works only while their
        // records keep name and value in the same places as a property record. A type that gets
        // fields of its own needs its own case.
        case QE_GINGA_ELEMENT_PROPERTY:
        case QE_GINGA_ELEMENT_DESCRIPTOR_PARAM:
        case QE_GINGA_ELEMENT_BIND_PARAM: {
            auto* e = (const GingaPropertySyntax*)r;
            l.Text("name", e->name), l.Text("value", e->value);
            break;
        }
        case QE_GINGA_ELEMENT_REGION_BASE: {
            auto* e = (const GingaRegionBaseSyntax*)r;
            l.Text("id", e->id), l.Text("device", e->device);
            Slot(e->importBase, e->importBaseMode, d, &children), Slot(e->region, e->regionMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_REGION: {
            auto* e = (const GingaRegionSyntax*)r;
            l.Text("id", e->id), l.Text("title", e->title);
            // Each side carries its own unit, so one region can mix percent and pixels, and the
            // sides left absent are missing from the line.
            l.Region("left", e->left, e->leftUnit), l.Region("right", e->right, e->rightUnit);
            l.Region("top", e->top, e->topUnit), l.Region("bottom", e->bottom, e->bottomUnit);
            l.Region("width", e->width, e->widthUnit), l.Region("height", e->height, e->heightUnit);
            l.Int("zIndex", e->zIndex);
            // Regions nest, so this recursion goes as deep as the document does.
            Slot(e->region, e->regionMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_DESCRIPTOR_BASE: {
            auto* e = (const GingaDescriptorBaseSyntax*)r;
            l.Text("id", e->id);
            Slot(e->importBase, e->importBaseMode, d, &children), Slot(e->descriptor, e->descriptorMode, d, &children);
            Slot(e->descriptorSwitch, e->descriptorSwitchMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_DESCRIPTOR: {
            auto* e = (const GingaDescriptorSyntax*)r;
            l.Text("id", e->id), l.Text("player", e->player), l.Text("region", e->region);
            l.Text("moveLeft", e->moveLeft), l.Text("moveRight", e->moveRight), l.Text("moveUp", e->moveUp);
            // The focus index, border width and transparency are kept as text and printed as such,
            // unlike the two border colours below, which were decoded to codes.
            l.Text("moveDown", e->moveDown), l.Text("focusIndex", e->focusIndex);
            l.Text("focusBorderWidth", e->focusBorderWidth), l.Text("focusBorderTransparency", e->focusBorderTransparency);
            l.Text("focusSrc", e->focusSrc), l.Int("focusSrcLength", e->focusSrcLength);
            l.Text("focusSelSrc", e->focusSelSrc), l.Int("focusSelSrcLength", e->focusSelSrcLength);
            l.Color("focusBorderColor", e->focusBorderColor), l.Color("selBorderColor", e->selBorderColor);
            Slot(e->descriptorParam, e->descriptorParamMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_DESCRIPTOR_SWITCH: {
            auto* e = (const GingaDescriptorSwitchSyntax*)r;
            l.Text("id", e->id);
            // The default comes first wherever it stood among the descriptors.
            One(e->defaultDescriptor, d, &children);
            Slot(e->bindRule, e->bindRuleMode, d, &children), Slot(e->descriptor, e->descriptorMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_DEFAULT_DESCRIPTOR:
            l.Text("descriptor", ((const GingaDefaultDescriptorSyntax*)r)->descriptor);
            break;
        case QE_GINGA_ELEMENT_RULE_BASE: {
            auto* e = (const GingaRuleBaseSyntax*)r;
            l.Text("id", e->id);
            Slot(e->importBase, e->importBaseMode, d, &children), Slot(e->rule, e->ruleMode, d, &children);
            Slot(e->compositeRule, e->compositeRuleMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_RULE: {
            auto* e = (const GingaRuleSyntax*)r;
            l.Text("id", e->id), l.Text("var", e->var), l.Text("comparator", e->comparator), l.Text("value", e->value);
            break;
        }
        case QE_GINGA_ELEMENT_COMPOSITE_RULE: {
            auto* e = (const GingaCompositeRuleSyntax*)r;
            l.Text("id", e->id), l.Text("operator", e->operator_);
            Slot(e->rule, e->ruleMode, d, &children), Slot(e->compositeRule, e->compositeRuleMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_BIND_RULE: {
            auto* e = (const GingaBindRuleSyntax*)r;
            l.Text("constituent", e->constituent), l.Text("rule", e->rule);
            break;
        }
        // An import without a parser, or with one that holds no tree, prints only its own line.
        // Otherwise the imported root is dumped one level deeper, and imports inside it are
        // followed in the same way.
        case QE_GINGA_ELEMENT_IMPORT_BASE: {
            auto* e = (const GingaImportBaseSyntax*)r;
            l.Text("alias", e->alias), l.Text("documentURI", e->documentURI), l.Text("region", e->region);
            if (e->importedParser && e->importedParser->ncl) {
                One(e->importedParser->ncl, d, &children);
                std::string reg;
                // The map listed is the one this import record points to, not one fetched from the
                // imported parser. It goes to a string of its own first because the registry
                // listing knows no depth.
                GingaParser_DumpRegistry(e->idMap, &reg);
                // Indent the imported registry under its import.
                size_t start = 0;
                // Each entry ends in a line break, so the search finds one as long as text is
                // left. For the entry id "r1" -> region the break is at position 17, so 18
                // characters are copied and the next round starts at 18.
                while (start < reg.size()) {
                    size_t end = reg.find('\n', start);
                    children.append((size_t)d * 2, ' ');
                    children += reg.substr(start, end - start + 1);
                    start = end + 1;
                }
            }
            break;
        }
        case QE_GINGA_ELEMENT_IMPORTED_DOCUMENT_BASE: {
            auto* e = (const GingaImportedDocumentBaseSyntax*)r;
            l.Text("id", e->id);
            Slot(e->importNCL, e->importNCLMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_IMPORT_NCL: {
            auto* e = (const GingaImportNclSyntax*)r;
            l.Text("alias", e->alias), l.Text("documentURI", e->documentURI);
            // Only whether a player exists is printed. The pointer itself would differ from run to
            // run and spoil a comparison.
            l.Int("player", e->importedPlayer ? 1 : 0);
            break;
        }
        case QE_GINGA_ELEMENT_CONNECTOR_BASE: {
            auto* e = (const GingaConnectorBaseSyntax*)r;
            l.Text("id", e->id);
            Slot(e->importBase, e->importBaseMode, d, &children);
            Slot(e->causalConnector, e->causalConnectorMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_CAUSAL_CONNECTOR: {
            auto* e = (const GingaCausalConnectorSyntax*)r;
            l.Text("id", e->id);
            Slot(e->connectorParam, e->connectorParamMode, d, &children);
            // Conditions come before actions, and the simple form before the compound one. A form
            // that is not there is skipped.
            One(e->simpleCondition, d, &children), One(e->compoundCondition, d, &children);
            One(e->simpleAction, d, &children), One(e->compoundAction, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_CONNECTOR_PARAM: {
            auto* e = (const GingaConnectorParamSyntax*)r;
            l.Text("name", e->name), l.Text("type", e->type), l.Int("typeAbsent", e->typeAbsent);
            break;
        }
        case QE_GINGA_ELEMENT_SIMPLE_CONDITION: {
            auto* e = (const GingaSimpleConditionSyntax*)r;
            // Role, transition and event type are codes here and print as numbers. The attribute
            // assessment keeps its role and event type as text, so the same names look different
            // there.
            l.Int("role", e->role), l.Int("transition", e->transition), l.Int("eventType", e->eventType);
            l.Int("min", e->min), l.Int("max", e->max), l.Int("qualifier", e->qualifier);
            l.Text("delay", e->delay), l.Text("key", e->key);
            break;
        }
        case QE_GINGA_ELEMENT_COMPOUND_CONDITION: {
            auto* e = (const GingaCompoundConditionSyntax*)r;
            l.Text("operator", e->operator_), l.Text("delay", e->delay);
            Slot(e->simpleCondition, e->simpleConditionMode, d, &children);
            Slot(e->compoundCondition, e->compoundConditionMode, d, &children);
            Slot(e->assessmentStatement, e->assessmentStatementMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_ASSESSMENT_STATEMENT: {
            auto* e = (const GingaAssessmentStatementSyntax*)r;
            l.Text("comparator", e->comparator);
            Slot(e->attributeAssessment, e->attributeAssessmentMode, d, &children);
            Slot(e->valueAssessment, e->valueAssessmentMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_ATTRIBUTE_ASSESSMENT: {
            auto* e = (const GingaAttributeAssessmentSyntax*)r;
            l.Text("role", e->role), l.Text("eventType", e->eventType), l.Text("key", e->key);
            l.Text("attributeType", e->attributeType), l.Text("offset", e->offset);
            break;
        }
        case QE_GINGA_ELEMENT_VALUE_ASSESSMENT:
            l.Text("value", ((const GingaValueAssessmentSyntax*)r)->value);
            break;
        case QE_GINGA_ELEMENT_SIMPLE_ACTION: {
            auto* e = (const GingaSimpleActionSyntax*)r;
            l.Int("role", e->role), l.Int("eventType", e->eventType), l.Int("actionType", e->actionType);
            l.Int("qualifier", e->qualifier), l.Int("repeat", e->repeat), l.Int("min", e->min), l.Int("max", e->max);
            l.Text("delay", e->delay), l.Text("value", e->value), l.Text("repeatDelay", e->repeatDelay);
            break;
        }
        case QE_GINGA_ELEMENT_COMPOUND_ACTION: {
            auto* e = (const GingaCompoundActionSyntax*)r;
            // The operator of an action is a code, while those of the compound condition and the
            // composite rule are text.
            l.Int("operator", e->operator_), l.Text("delay", e->delay);
            Slot(e->simpleAction, e->simpleActionMode, d, &children);
            Slot(e->compoundAction, e->compoundActionMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_LINK: {
            auto* e = (const GingaLinkSyntax*)r;
            l.Text("id", e->id), l.Text("xconnector", e->xconnector);
            Slot(e->bind, e->bindMode, d, &children);
            break;
        }
        case QE_GINGA_ELEMENT_BIND: {
            auto* e = (const GingaBindSyntax*)r;
            l.Text("role", e->role), l.Text("component", e->component), l.Text("interface", e->interface);
            l.Text("descriptor", e->descriptor);
            Slot(e->bindParam, e->bindParamMode, d, &children);
            break;
        }
        // A type without a case still gets a line with its name, or with a question mark when it
        // is out of range, so the record is not lost from the dump.
        default:
            break;
    }
    *out += l.text + "\n" + children;
}

}  // namespace

// The range check keeps a damaged or unknown type from reading past the table. The result is a
// constant text that the caller must not free.
const char* GingaParser_ElementName(int elementType) {
    return elementType >= 0 && elementType < QE_GINGA_ELEMENT_COUNT ? kNames[elementType] : "?";
}

// The root starts without indentation. A null root, as after a failed parse, adds nothing.
void GingaParser_DumpTree(const GingaElementSyntax* root, std::string* out) { Dump(root, 0, out); }

// Lists each id with the kind of element it names. The values are cast to element records, so only
// a map that holds such records may be passed. A null map adds nothing.
void GingaParser_DumpRegistry(Ginga_HashMap* idMap, std::string* out) {
    if (!idMap) return;
    // Entries in key order (then in order of entry), so the listing does not depend on buckets.
    std::vector<std::pair<std::string, std::string>> entries;
    // The buckets are walked directly, and the order they give depends on the hash and the bucket
    // count, which is why the sort below is needed.
    Ginga_HashMapHeader* h = idMap->header;
    for (uint32_t b = 0; b < h->bucketCount; b++) {
        // One bucket is collected on its own so that it can be turned round before it joins the
        // rest.
        std::vector<std::pair<std::string, std::string>> chain;
        for (Ginga_HashMapEntry* e = h->buckets[b]; e; e = e->next)
            chain.emplace_back(std::string((const char*)e->key, e->keyLength),
                               GingaParser_ElementName(((const GingaElementSyntax*)e->value)->elementType));
        // The reversal takes the newest entry to stand at the head of the chain. With an id
        // entered twice, the chain gives second, first, and the reversed copy gives first, second.
        // Equal keys share a bucket, so their order is settled here.
        entries.insert(entries.end(), chain.rbegin(), chain.rend());
    }
    // Only the keys are compared, and the sort must be stable: a plain sort could swap two entries
    // with the same id and lose their order of entry.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Keys are written as they are, without the escapes used for attribute values.
    for (const auto& e : entries) *out += "id \"" + e.first + "\" -> " + e.second + "\n";
}

// The result line is written even without a parser, so a parse that failed early still leaves
// something to compare. With a parser, whatever tree and ids it holds are printed, whether or not
// the result was a success.
void GingaParser_Dump(const GingaParser* parser, int result, std::string* out) {
    char b[64];
    snprintf(b, sizeof(b), "result %d\n", result);
    *out += b;
    if (!parser) return;
    GingaParser_DumpTree((const GingaElementSyntax*)parser->ncl, out);
    GingaParser_DumpRegistry(parser->idMap, out);
    // The value is a set of bits: 1 for portrait, 2 for landscape, and 3 when the document names
    // both.
    snprintf(b, sizeof(b), "definedOrientation %d\n", parser->definedOrientation);
    *out += b;
}
