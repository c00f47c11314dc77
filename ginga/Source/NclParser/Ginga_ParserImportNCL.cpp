/*
 * Handles <importNCL> by running the imported document in a player of its own, reached through a
 * table of operations that the player layer registers. The parse function demands both attributes,
 * and with a player object and a table at hand it creates the new player, lets it parse the file
 * and starts it, all before the element's own end is read. A per-thread list of paths under way
 * stops documents from importing each other in a circle. The record owns the player, and clearing
 * it stops and terminates that player.
 */
#include "NclParser/Ginga_ParserElements.h"

#include <limits.h>

#include <string>
#include <vector>

#include "Util/GingaPath.h"

namespace {
enum { A_ALIAS, A_DOCUMENT_URI, A_COUNT };
const char* const kAttrs[] = {"alias", "documentURI"};
const GingaElementRule kRule = {"importNCL", GingaParser_ClearImportNCL, nullptr, 0, 1, 0, 0,
                                "<importNCL> XML_READER_TYPE_ELEMENT Error\n",
                                "<importNCL> XML_READER_TYPE_END_ELEMENT Error\n"};
// Longest resolved path in bytes, without the closing zero: 255 is accepted and 256 refused, even
// where PATH_MAX would allow more.
const size_t kMaxImportPath = 255;

const GingaImportNclPlayerOps* g_playerOps = nullptr;
// Documents whose parse is under way through <importNCL> on this thread: a document that
// imports one of them would start players without end.
thread_local std::vector<std::string> t_importing;

// Two sources are needed: the importer links cover documents nested through <importBase>, while
// t_importing covers those opened by players, each of which parses on its own.
bool Importing(const GingaParser* parser, const char* path) {
    for (const GingaParser* p = parser; p; p = p->importer)
        if (p->documentPath && std::string(p->documentPath) == path) return true;
    for (const std::string& s : t_importing)
        if (s == path) return true;
    return false;
}

int Fail(GingaElementSyntax** out, const char* message) {
    if (message) GINGA_PARSER_TRACE("%s", message);
    return GingaParser_FailElement(out, GingaParser_ClearImportNCL, GINGA_PARSER_STRUCTURE);
}

int RunImportedPlayer(GingaBase* base, GingaParser* parser, GingaImportNclSyntax* r) {
    char path[PATH_MAX];
    int resolved = GingaParser_ResolvePath(parser, r->documentURI, GINGA_OS->OS_StrLen(r->documentURI), path,
                                           sizeof(path));
    if (resolved != GINGA_PATH_OK || GINGA_OS->OS_StrLen(path) > kMaxImportPath) {
        const char* root = parser->contentRoot ? parser->contentRoot : parser->documentDir;
        if (resolved != GINGA_PATH_OK)
            GINGA_REFUSE(GINGA_CORE, "<importNCL> documentURI( %s ) refused: %s %s Error\n", r->documentURI,
                               GingaPath_Refusal(resolved), root ? root : "");
        else
            GINGA_REFUSE(GINGA_CORE, "<importNCL> documentURI( %s ) refused: its path is longer than %d bytes Error\n",
                               r->documentURI, (int)kMaxImportPath);
        return GINGA_PARSER_STRUCTURE;
    }
    if (Importing(parser, path)) {
        GINGA_PARSER_TRACE("<importNCL> Import cycle - %s Error\n", path);
        return GINGA_PARSER_STRUCTURE;
    }
    r->importedPlayer = g_playerOps->create(base);
    if (!r->importedPlayer) return GINGA_PARSER_NO_PLAYER;
    // From here on the record can release the player, so the later failures just return an error
    // and leave the cleanup to ClearImportNCL. Keeping the table in the record means a player ends
    // through the operations that created it, even if another table has been registered since.
    r->playerOps = g_playerOps;
    // Each level adds at most two paths and cuts the list back to its own mark, whether the parse
    // succeeded or not. Starting from an empty list, a importing b gives two entries; an import
    // inside b marks 2, may grow the list to 4 and returns it to 2, and the outer level then
    // returns it to 0.
    size_t mark = t_importing.size();
    if (parser->documentPath) t_importing.push_back(parser->documentPath);
    t_importing.push_back(path);
    int pr = g_playerOps->parseDocument(r->importedPlayer, path, (int)GINGA_OS->OS_StrLen(path));
    t_importing.resize(mark);
    if (pr != 0) {
        GINGA_PARSER_TRACE("<importNCL> Tansy_WendrelParseDocument( %d, %s ) Fail Error\n", pr, path);
        return GINGA_PARSER_STRUCTURE;
    }
    int sr = g_playerOps->start(r->importedPlayer);
    if (sr != 0) {
        GINGA_PARSER_TRACE("<importNCL> Tansy_WendrelStart( %d ) Fail Error\n", sr);
        return GINGA_PARSER_STRUCTURE;
    }
    return 0;
}
}  // namespace

// Only the pointer is kept, here and in each record that has a player, so the table must outlive
// those records. Null switches playing off for imports parsed later.
void GingaParser_SetImportNclPlayerOps(const GingaImportNclPlayerOps* ops) { g_playerOps = ops; }

int GingaParser_ParseImportNCL(GingaBase* base, GingaParser* parser, GingaElementSyntax** out,
                               GingaElementSyntax* parent) {
    GINGA_CHECK_PARSE_ARGS(parser, out);
    GingaAttrs a;
    char* cur;
    int rc;
    auto* r = GingaParser_BeginRecord<GingaImportNclSyntax>(parser, out, parent, QE_GINGA_ELEMENT_IMPORT_NCL, kAttrs,
                                                            A_COUNT, GingaAttrs_All(A_COUNT), &a, &cur, &rc);
    if (!r) return rc;
    if (!a.text[A_ALIAS]) {
        GingaAttrs_Release(&a);
        return Fail(out, "<importNCL> alias Error\n");
    }
    if (!a.text[A_DOCUMENT_URI]) {
        GingaAttrs_Release(&a);
        return Fail(out, "<importNCL> documentURI Error\n");
    }
    r->alias = GingaAttrs_Copy(&a, A_ALIAS, &cur);
    r->documentURI = GingaAttrs_Copy(&a, A_DOCUMENT_URI, &cur);
    GingaAttrs_Release(&a);
    // The alias is entered only after both attributes are known to be present, so a record refused
    // for a missing one never gets into the id map.
    GingaParser_EnterId(parser, r->alias, r);
    if (base && g_playerOps) {
        rc = RunImportedPlayer(base, parser, r);
        if (rc != 0) return GingaParser_FailElement(out, GingaParser_ClearImportNCL, rc);
    } else {
        // Parsed without a player (an imported or inspected document): the record stays, unplayed.
        GINGA_PARSER_TRACE("<importNCL> no importing player for %s\n", r->documentURI);
    }
    return GingaParser_RunElement(base, parser, out, &kRule);
}

void GingaParser_ClearImportNCL(void* record) {
    auto* r = (GingaImportNclSyntax*)record;
    if (!r) return;
    // This also runs for a player whose parse or start failed, so the registered stop must cope
    // with a player that was never started.
    if (r->importedPlayer && r->playerOps) {
        r->playerOps->stop(r->importedPlayer);
        r->playerOps->terminate(r->importedPlayer);
    }
    GINGA_OS->OS_Free(r);
}
