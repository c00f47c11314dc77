#!/usr/bin/env python3
"""Writes the table-shaped NCL element sources (one file per element) under NclParser.

Run by hand after changing a description; the generated files are committed."""
import os, sys

E = []
def el(func, tag, struct, etype, attrs, entered=None, children=(), empty=1, skip=0, end125=0,
       refused=None, endmsg=None, required=None, extra="", base=False, memmsg=None, clear_extra=()):
    E.append(dict(func=func, tag=tag, struct=struct, etype=etype, attrs=attrs, entered=entered,
                  children=children, empty=empty, skip=skip, end125=end125, refused=refused,
                  endmsg=endmsg, required=required, extra=extra, base=base, memmsg=memmsg))

def ch(tag, func, slot, mode=None, fail=None, dup=None, excl=None, base=False):
    return dict(tag=tag, func=func, slot=slot, mode=mode, fail=fail, dup=dup, excl=excl, base=base)

def std_children(owner, names):
    out = []
    for tag, func, slot in names:
        out.append(ch(tag, func, slot, slot + "Mode" if slot != "switch_" else "switchMode",
                      "<%s> GingaParser_Parse%s Error\\n" % (owner, func)))
    return out

def msgs(tag):
    return "<%s> XML_READER_TYPE_ELEMENT Error\\n" % tag, "<%s> XML_READER_TYPE_END_ELEMENT Error\\n" % tag

r, e = msgs("body")
el("Body", "body", "GingaBodySyntax", "BODY", [("id", "id")], "id",
   std_children("body", [("port", "Port", "port"), ("property", "Property", "property"), ("media", "Media", "media"),
                         ("context", "Context", "context"), ("switch", "Switch", "switch_"), ("link", "Link", "link")]),
   skip=1, endmsg=e)
r, e = msgs("context")
el("Context", "context", "GingaContextSyntax", "CONTEXT", [("id", "id"), ("refer", "refer")], "id",
   std_children("context", [("port", "Port", "port"), ("property", "Property", "property"), ("media", "Media", "media"),
                            ("context", "Context", "context"), ("link", "Link", "link"), ("switch", "Switch", "switch_")]),
   skip=1, endmsg=e)
r, e = msgs("switch")
el("Switch", "switch", "GingaSwitchSyntax", "SWITCH", [("id", "id"), ("refer", "refer")], "id",
   std_children("switch", [("switchPort", "SwitchPort", "switchPort"), ("bindRule", "BindRule", "bindRule"),
                           ("media", "Media", "media"), ("context", "Context", "context"), ("switch", "Switch", "switch_")]),
   skip=1, end125=1, endmsg=e)
r, e = msgs("switchPort")
el("SwitchPort", "switchPort", "GingaSwitchPortSyntax", "SWITCH_PORT", [("id", "id")], "id",
   std_children("switchPort", [("mapping", "Mapping", "mapping")]), end125=1, refused=r, endmsg=e)
r, e = msgs("mapping")
el("Mapping", "mapping", "GingaMappingSyntax", "MAPPING", [("component", "component"), ("interface", "interface")],
   None, end125=1, refused=r, endmsg=e)
r, e = msgs("port")
el("Port", "port", "GingaPortSyntax", "PORT", [("id", "id"), ("component", "component"), ("interface", "interface")],
   "id", refused=r, endmsg=e)
r, e = msgs("media")
el("Media", "media", "GingaMediaSyntax", "MEDIA",
   [("id", "id"), ("src", "src"), ("refer", "refer"), ("instance", "instance"), ("type", "type"),
    ("descriptor", "descriptor")], "id",
   std_children("media", [("property", "Property", "property"), ("area", "Area", "area")]), refused=r, endmsg=e,
   extra="    r->srcLength = (int32_t)(a.text[1] ? a.length[1] : 0);\n")
r, e = msgs("area")
el("Area", "area", "GingaAreaSyntax", "AREA",
   [(n, n) for n in ["id", "coords", "begin", "end", "text", "position", "first", "last", "label"]], "id",
   refused=r, endmsg=e)
r, e = msgs("property")
el("Property", "property", "GingaPropertySyntax", "PROPERTY", [("name", "name"), ("value", "value")], "name",
   end125=1, refused=r, endmsg=e)
r, e = msgs("regionBase")
el("RegionBase", "regionBase", "GingaRegionBaseSyntax", "REGION_BASE", [("id", "id"), ("device", "device")], "id",
   std_children("regionBase", [("importBase", "ImportBase", "importBase"), ("region", "Region", "region")]),
   refused=r, endmsg=e)
r, e = msgs("desciprtorBase")
el("DescriptorBase", "descriptorBase", "GingaDescriptorBaseSyntax", "DESCRIPTOR_BASE", [("id", "id")], "id",
   std_children("desciprtorBase", [("importBase", "ImportBase", "importBase"), ("descriptor", "Descriptor", "descriptor"),
                                   ("descriptorSwitch", "DescriptorSwitch", "descriptorSwitch")]),
   refused=r, endmsg=e)
r, e = msgs("descriptorParam")
el("DescriptorParam", "descriptorParam", "GingaDescriptorParamSyntax", "DESCRIPTOR_PARAM",
   [("name", "name"), ("value", "value")], None, refused=r, endmsg=e)
r, e = msgs("descriptorSwitch")
el("DescriptorSwitch", "descriptorSwitch", "GingaDescriptorSwitchSyntax", "DESCRIPTOR_SWITCH", [("id", "id")], "id",
   [ch("defaultDescriptor", "DefaultDescriptor", "defaultDescriptor", None,
       "<descriptorSwitch> GingaParser_ParseDefaultDescriptor Error\\n",
       "<descriptorSwitch> cannot have more than 1 defaultDescriptor Error\\n")] +
   std_children("descriptorSwitch", [("bindRule", "BindRule", "bindRule"), ("descriptor", "Descriptor", "descriptor")]),
   end125=1, refused=r, endmsg=e)
r, e = msgs("defaultDescriptor")
el("DefaultDescriptor", "defaultDescriptor", "GingaDefaultDescriptorSyntax", "DEFAULT_DESCRIPTOR",
   [("descriptor", "descriptor")], "descriptor", end125=1, refused=r, endmsg=e)
r, e = msgs("ruleBase")
el("RuleBase", "ruleBase", "GingaRuleBaseSyntax", "RULE_BASE", [("id", "id")], "id",
   std_children("ruleBase", [("importBase", "ImportBase", "importBase"), ("rule", "Rule", "rule"),
                             ("compositeRule", "CompositeRule", "compositeRule")]), end125=1, refused=r, endmsg=e)
r, e = msgs("rule")
el("Rule", "rule", "GingaRuleSyntax", "RULE",
   [("id", "id"), ("var", "var"), ("comparator", "comparator"), ("value", "value")], "id", end125=1, refused=r,
   endmsg=e, extra="    GingaParser_NoteOrientation(parser, r->var, r->value);\n")
r, e = msgs("compositeRule")
el("CompositeRule", "compositeRule", "GingaCompositeRuleSyntax", "COMPOSITE_RULE",
   [("id", "id"), ("operator", "operator_")], "id",
   std_children("compositeRule", [("rule", "Rule", "rule"), ("compositeRule", "CompositeRule", "compositeRule")]),
   end125=1, refused=r, endmsg=e)
r, e = msgs("bindRule")
el("BindRule", "bindRule", "GingaBindRuleSyntax", "BIND_RULE", [("constituent", "constituent"), ("rule", "rule")],
   None, end125=1, refused=r, endmsg=e)
r, e = msgs("importedDocumentBase")
el("ImportedDocumentBase", "importedDocumentBase", "GingaImportedDocumentBaseSyntax", "IMPORTED_DOCUMENT_BASE",
   [("id", "id")], "id",
   [ch("importNCL", "ImportNCL", "importNCL", "importNCLMode",
       "<importedDocumentBase> GingaParser_ParseImportNCL Error\\n", base=True)],
   refused=r, endmsg=e, base=True)
r, e = msgs("connectorBase")
el("ConnectorBase", "connectorBase", "GingaConnectorBaseSyntax", "CONNECTOR_BASE", [("id", "id")], "id",
   std_children("connectorBase", [("importBase", "ImportBase", "importBase"),
                                  ("causalConnector", "CausalConnector", "causalConnector")]),
   refused=r, endmsg=e)
r, e = msgs("causalConnector")
cond = "It's not allowed that causalConnector has more than one condition content Error\\n"
act = "It's not allowed that causalConnector has more than one action content Error\\n"
el("CausalConnector", "causalConnector", "GingaCausalConnectorSyntax", "CAUSAL_CONNECTOR", [("id", "id")], "id",
   std_children("causalConnector", [("connectorParam", "ConnectorParam", "connectorParam")]) + [
       ch("simpleCondition", "SimpleCondition", "simpleCondition", None,
          "<causalConnector> GingaParser_ParseSimpleCondition Error\\n", cond, "compoundCondition"),
       ch("compoundCondition", "CompoundCondition", "compoundCondition", None,
          "<causalConnector> GingaParser_ParseCompoundCondition Error\\n", cond, "simpleCondition"),
       ch("simpleAction", "SimpleAction", "simpleAction", None,
          "<causalConnector> GingaParser_ParseSimpleAction Error\\n", act, "compoundAction"),
       ch("compoundAction", "CompoundAction", "compoundAction", None,
          "<causalConnector> GingaParser_ParseCompoundAction Error\\n", act, "simpleAction")],
   empty=0, refused=r, endmsg=e, required=(0, "<causalConndector> id Error\\n"))
r, e = msgs("connectorParam")
el("ConnectorParam", "connectorParam", "GingaConnectorParamSyntax", "CONNECTOR_PARAM",
   [("name", "name"), ("type", "type")], "name", refused=r, endmsg=e, required=(0, "<connectorParam> name Error\\n"),
   extra="    r->typeAbsent = r->type ? 0 : 9;\n")
r, e = msgs("compoundCondition")
el("CompoundCondition", "compoundCondition", "GingaCompoundConditionSyntax", "COMPOUND_CONDITION",
   [("operator", "operator_"), ("delay", "delay")], "operator_",
   std_children("compoundCondition", [("simpleCondition", "SimpleCondition", "simpleCondition"),
                                      ("compoundCondition", "CompoundCondition", "compoundCondition"),
                                      ("assessmentStatement", "AssessmentStatement", "assessmentStatement")]),
   skip=1, endmsg=e)
r, e = msgs("assessmentStatement")
el("AssessmentStatement", "assessmentStatement", "GingaAssessmentStatementSyntax", "ASSESSMENT_STATEMENT",
   [("comparator", "comparator")], "comparator",
   std_children("assessmentStatement", [("attributeAssessment", "AttributeAssessment", "attributeAssessment"),
                                        ("valueAssessment", "ValueAssessment", "valueAssessment")]),
   refused=r, endmsg=e, required=(0, "<assessmentStatement> comparator Error\\n"))
r, e = msgs("attributeAssessment")
el("AttributeAssessment", "attributeAssessment", "GingaAttributeAssessmentSyntax", "ATTRIBUTE_ASSESSMENT",
   [(n, n) for n in ["role", "eventType", "key", "attributeType", "offset"]], "role", refused=r, endmsg=e,
   memmsg="Memory Allocation Faile\\n")
r, e = msgs("valueAssessment")
el("ValueAssessment", "valueAssessment", "GingaValueAssessmentSyntax", "VALUE_ASSESSMENT", [("value", "value")],
   "value", refused=r, endmsg=e, memmsg="Memory Allocation Faile\\n")
r, e = msgs("link")
el("Link", "link", "GingaLinkSyntax", "LINK", [("id", "id"), ("xconnector", "xconnector")], "id",
   std_children("link", [("bind", "Bind", "bind")]), skip=1, endmsg=e)
r, e = msgs("bind")
el("Bind", "bind", "GingaBindSyntax", "BIND",
   [(n, n) for n in ["role", "component", "interface", "descriptor"]], None,
   std_children("bind", [("bindParam", "Bindparam", "bindParam")]), refused=r, endmsg=e)
r, e = msgs("bindParam")
el("Bindparam", "bindParam", "GingaBindParamSyntax", "BIND_PARAM", [("name", "name"), ("value", "value")], None,
   refused=r, endmsg=e)

def cstr(s):
    return "nullptr" if s is None else '"%s"' % s

def gen(d):
    S = d["struct"]
    out = ['// Generated by ginga/tools/gen_elements.py; edit the description there.',
           '#include "NclParser/Ginga_ParserElements.h"', '']
    out.append("namespace {")
    out.append("const char* const kAttrs[] = {%s};" % ", ".join('"%s"' % a for a, _ in d["attrs"]))
    if d["children"]:
        out.append("const GingaChildRule kChildren[] = {")
        for c in d["children"]:
            parse = "nullptr, GingaParser_Parse%s" % c["func"] if c["base"] else "GingaParser_Parse%s, nullptr" % c["func"]
            mode = "GINGA_CHILD(%s, %s)" % (S, c["mode"]) if c["mode"] else "-1"
            excl = "GINGA_CHILD(%s, %s)" % (S, c["excl"]) if c["excl"] else "-1"
            out.append('    {"%s", %s, GingaParser_Clear%s, GINGA_CHILD(%s, %s), %s, %s, %s, %s},' % (
                c["tag"], parse, c["func"], S, c["slot"], mode, excl, cstr(c["dup"]), cstr(c["fail"])))
        out.append("};")
        kids, nk = "kChildren", "GINGA_COUNT(kChildren)"
    else:
        kids, nk = "nullptr", "0"
    out.append('const GingaElementRule kRule = {"%s", GingaParser_Clear%s, %s, %s, %d, %d, %d, %s, %s};' % (
        d["tag"], d["func"], kids, nk, d["empty"], d["skip"], d["end125"], cstr(d["refused"]), cstr(d["endmsg"])))
    out.append("}  // namespace")
    out.append("")
    if d["base"]:
        out.append("int GingaParser_Parse%s(GingaBase* base, GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent) {" % d["func"])
    else:
        out.append("int GingaParser_Parse%s(GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent) {" % d["func"])
    n = len(d["attrs"])
    out.append("    GINGA_CHECK_PARSE_ARGS(parser, out);")
    out.append("    GingaAttrs a;")
    out.append("    char* cur;")
    out.append("    int rc;")
    mem = ", %s" % cstr(d["memmsg"]) if d["memmsg"] else ""
    out.append("    auto* r = GingaParser_BeginRecord<%s>(parser, out, parent, QE_GINGA_ELEMENT_%s, kAttrs, %d, GingaAttrs_All(%d), &a, &cur, &rc%s);" % (S, d["etype"], n, n, mem))
    out.append("    if (!r) return rc;")
    if d["required"]:
        idx, msg = d["required"]
        out.append("    if (!a.text[%d]) {" % idx)
        out.append("        GingaAttrs_Release(&a);")
        out.append('        GINGA_PARSER_TRACE("%s");' % msg)
        out.append("        return GingaParser_FailElement(out, GingaParser_Clear%s, GINGA_PARSER_STRUCTURE);" % d["func"])
        out.append("    }")
    for i, (attr, field) in enumerate(d["attrs"]):
        out.append("    r->%s = GingaAttrs_Copy(&a, %d, &cur);" % (field, i))
        if d["entered"] == field:
            out.append("    GingaParser_EnterId(parser, r->%s, r);" % field)
    out.append(d["extra"].rstrip("\n")) if d["extra"] else None
    out.append("    GingaAttrs_Release(&a);")
    out.append("    return GingaParser_RunElement(%s, parser, out, &kRule);" % ("base" if d["base"] else "nullptr"))
    out.append("}")
    out.append("")
    out.append("void GingaParser_Clear%s(void* record) {" % d["func"])
    out.append("    auto* r = (%s*)record;" % S)
    out.append("    if (!r) return;")
    for c in d["children"]:
        if c["mode"]:
            out.append("    GingaParser_ClearSlot(r->%s, r->%s, GingaParser_Clear%s);" % (c["slot"], c["mode"], c["func"]))
        else:
            out.append("    GingaParser_Clear%s(r->%s);" % (c["func"], c["slot"]))
    out.append("    GINGA_OS->OS_Free(r);")
    out.append("}")
    return "\n".join(x for x in out if x is not None) + "\n"

dest = sys.argv[1]
for d in E:
    with open(os.path.join(dest, "Ginga_Parser%s.cpp" % d["func"]), "w") as f:
        f.write(gen(d))
