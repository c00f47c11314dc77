// The Brazilian object carousel written as a directory tree, and the file layer it shares with
// the AIT side. Every path below the base directory is built from components checked here and
// written through the OS table's confined calls, so no name from the air leaves the card
// directory and no link planted below it is followed.
#include <zlib.h>

#include "base/TansyBase.h"
#include "demux/Crc.h"
#include "dsmcc/DSMCCBrazil.h"
#include "dsmcc/DSMCCBrazilFiles.h"
#include "dsmcc/DSMCCJapan.h"
#include "dsmcc/DSMCCSection.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

// Receives carousel sections, checks and decodes them, and turns the objects they carry into files
// on disk. A DII with a new transaction id ends the running download, opens a new version
// directory and resets the manager; a later DII with the same id fills the module table. Module
// data is inflated if compressed, decoded into BIOP messages and walked into a list of nodes hung
// on the manager, where files that arrive before their binding wait in a temporary folder. Once
// the listed nodes are complete and nothing waits, the channel's record is updated, completion is
// reported and the filter goes back to the version check. The list, its index, the pending keys
// and the record file handle are shared through QZDSMCCManager, so teardown has to come before a
// new directory is set, and the reset after it.
#define DSMCC_TRACE(...) DebugPolicy_Trace(QE_DSMCC, "", 0, __VA_ARGS__)

namespace {

OSDriver* Os()
{
    return TansyBase_GetOSDriver();
}

const int kReadWrite = 1;  // "r+b"
const int kWrite = 2;      // "wb"
const uint32_t kInfoBytes = DSMCC_INFO_RECORD_SIZE * DSMCC_INFO_MAX_RECORDS;

// path with a trailing '/' removed, into out (at least MAX_FILE_NAME_COUNT + 1 bytes... or longer).
bool WithoutSlash(const char* path, char* out, uint32_t size)
{
    // Repeated slashes go too: "a/b//" becomes "a/b". A path made up of slashes alone shrinks to
    // nothing and is refused, as is one that leaves no room for the terminating zero.
    uint32_t n = Os()->StrLen(path);
    while (n > 0 && path[n - 1] == '/') {
        --n;
    }
    if (n == 0 || n >= size) {
        return false;
    }
    OsDriver_Copy(out, path, n);
    out[n] = '\0';
    return true;
}

void* OpenBelow(QZDSMCCManager* m, const char* path, int mode)
{
    return DSMCC_OpenBelow(m, path, mode);
}

int PathOp(QZDSMCCManager* m, int op, const char* path, const char* path2)
{
    return DSMCC_PathBelow(m, op, path, path2);
}

void RemoveFileBelow(QZDSMCCManager* m, const char* path)
{
    PathOp(m, OSDRIVER_BELOW_REMOVE_FILE, path, nullptr);
}

InteractiveInterface* Slots()
{
    return TansyBase_GetInteractiveInterface();
}

void FreeNodes(DsmccHierarchy* n)
{
    while (n != nullptr) {
        // The link is read before the node is freed, since it lives inside the node.
        DsmccHierarchy* next = n->next;
        Os()->Free(n->fileOrDirectoryName);
        Os()->Free(n->fullPathAndName);
        Os()->Free(n);
        n = next;
    }
}

DsmccHierarchy* Head(QZDSMCCManager* m)
{
    return reinterpret_cast<DsmccHierarchy*>(m->hierarchyHead);
}

}  // namespace

// The node list by object key, its last node and its first incomplete one: the walk looks every
// object up, appends below each directory and tests completion after each file, and a list
// walked for each of them makes a carousel of n objects cost n * n.
struct DsmccNodeIndex {
    DsmccHierarchy** slots;  // open addressing, capacity a power of two; the first node of a key
    uint32_t capacity;
    uint32_t count;
    DsmccHierarchy* last;
    // Null means that the nodes seen so far are complete; IndexNodes sets it again when new ones
    // are appended.
    DsmccHierarchy* firstIncomplete;
    bool broken;  // out of memory: the list is walked instead
};

namespace {

// The index holds plain pointers into the node list, so it has to go whenever the nodes are freed.
// The nodes themselves are not owned here.
void DropIndex(QZDSMCCManager* m)
{
    if (m->nodeIndex == nullptr) return;
    Os()->Free(m->nodeIndex->slots);
    Os()->Free(m->nodeIndex);
    m->nodeIndex = nullptr;
}

// Frees the node list and its index.
void ForgetNodes(QZDSMCCManager* m)
{
    FreeNodes(Head(m));
    m->hierarchyHead = nullptr;
    DropIndex(m);
}

uint32_t Slot(uint32_t key, uint32_t capacity)
{
    // The product wraps in 32 bits and the mask keeps its low bits, which works as a modulo
    // because the capacity is a power of two. With capacity 64, key 1 lands in slot 49 and key 2
    // in slot 34. The multiplier is odd, so keys that differ in their low six bits start in
    // different slots there.
    return (key * 2654435761u) & (capacity - 1);
}

bool IndexInsert(DsmccNodeIndex* x, DsmccHierarchy* n)
{
    // The table stays at most half full, so a probe in this function ends at an empty slot. The
    // first insert allocates 64 slots; with 32 keys stored the next insert sees 33 * 2 = 66 > 64
    // and doubles to 128.
    if ((x->count + 1) * 2 > x->capacity) {
        uint32_t capacity = x->capacity ? x->capacity * 2 : 64;
        auto* slots = static_cast<DsmccHierarchy**>(OsDriver_AllocZero(capacity * sizeof(DsmccHierarchy*)));
        // The new table is allocated before the old one is released, so a failure here leaves the
        // old slots and capacity intact.
        if (slots == nullptr) return false;
        for (uint32_t i = 0; i < x->capacity; ++i) {
            DsmccHierarchy* old = x->slots[i];
            if (old == nullptr) continue;
            // Slots depend on the capacity, so a larger table needs the old keys placed again;
            // copying the array would put them where a lookup does not start.
            uint32_t at = Slot(old->objectKeyData, capacity);
            while (slots[at] != nullptr) at = (at + 1) & (capacity - 1);
            slots[at] = old;
        }
        Os()->Free(x->slots);
        x->slots = slots;
        x->capacity = capacity;
    }
    // A second node with a known key is left out but reported as success. Lookups then give the
    // same answer as the list walk, which also stops at the first node with the key.
    uint32_t at = Slot(n->objectKeyData, x->capacity);
    while (x->slots[at] != nullptr) {
        if (x->slots[at]->objectKeyData == n->objectKeyData) return true;  // the first node keeps the key
        at = (at + 1) & (x->capacity - 1);
    }
    x->slots[at] = n;
    ++x->count;
    return true;
}

// Takes the nodes from first (the list's new tail) into the index.
void IndexNodes(QZDSMCCManager* m, DsmccHierarchy* first)
{
    // The index is an optional speed-up: without memory for it the function just returns, and the
    // lookup, last-node and completion helpers walk the list instead.
    if (m->nodeIndex == nullptr) {
        m->nodeIndex = static_cast<DsmccNodeIndex*>(OsDriver_AllocZero(sizeof(DsmccNodeIndex)));
        if (m->nodeIndex == nullptr) return;
        m->nodeIndex->firstIncomplete = Head(m);
    }
    DsmccNodeIndex* x = m->nodeIndex;
    // With the earlier nodes complete the scan has run off the end of the list, so it starts again
    // at the first new node. Otherwise it keeps its place and reaches the new nodes through next,
    // which is why they must already be linked to the list.
    if (x->firstIncomplete == nullptr) x->firstIncomplete = first;
    for (DsmccHierarchy* n = first; n != nullptr; n = n->next) {
        x->last = n;
        // Refused nodes get no key entry, so no message can find them, yet they stay in the list
        // and hold completion back. After one failed insert the table lacks a node, and broken
        // sends later lookups to the list.
        if (!x->broken && !n->refused && !IndexInsert(x, n)) x->broken = true;
    }
}

// FindDsmccHierarchy over the index.
DsmccHierarchy* FindNode(QZDSMCCManager* m, uint32_t key)
{
    DsmccNodeIndex* x = m->nodeIndex;
    // The list walk takes over when there is no index or when it has lost an entry; both ways give
    // the first node that is not refused and has the key.
    if (Head(m) == nullptr || x == nullptr || x->broken) return FindDsmccHierarchy(Head(m), key);
    for (uint32_t at = Slot(key, x->capacity); x->slots[at] != nullptr; at = (at + 1) & (x->capacity - 1)) {
        if (x->slots[at]->objectKeyData == key) return x->slots[at];
    }
    DSMCC_TRACE("FindDsmccHierarchy / Not find with _objectKeyData(%d)\n", key);
    return nullptr;
}

DsmccHierarchy* LastNode(QZDSMCCManager* m)
{
    return m->nodeIndex != nullptr && m->nodeIndex->last != nullptr ? m->nodeIndex->last
                                                                    : FindLastDsmccHierarchy(Head(m));
}

// IsAllDirFileComplete: nodes only ever become complete and are only appended, so the scan goes
// on from the first node found incomplete last time.
int AllComplete(QZDSMCCManager* m)
{
    DsmccNodeIndex* x = m->nodeIndex;
    // An empty list is answered by IsAllDirFileComplete with 0, so a carousel without nodes does
    // not count as complete.
    if (Head(m) == nullptr || x == nullptr) return IsAllDirFileComplete(Head(m));
    while (x->firstIncomplete != nullptr && x->firstIncomplete->complete) x->firstIncomplete = x->firstIncomplete->next;
    return x->firstIncomplete == nullptr ? 1 : 0;
}

bool AnyPending(const QZDSMCCManager* m)
{
    for (uint32_t i = 0; i < MAX_FILE_NAME_COUNT; ++i) {
        // Zero marks a free entry in pendingObjectKeys, so a non-zero key stands for a file still
        // waiting for its node.
        if (m->pendingObjectKeys[i] != 0) return true;
    }
    return false;
}

bool IsPending(const QZDSMCCManager* m, uint32_t key)
{
    for (uint32_t i = 0; i < MAX_FILE_NAME_COUNT; ++i) {
        // Key 0 would match a free entry and read as pending, so the caller tests for 0 before
        // asking.
        if (m->pendingObjectKeys[i] == key) return true;
    }
    return false;
}

// These texts go to UpdateRecord alone, which reads the first two; the directory text is therefore
// left null.
const DsmccRecordTexts kTerminateTexts = {
    " DSMCCManager Teminate / datFileHandle is NULL, Error !!!!!\n",
    "DSMCCManager Teminate / currentChannel( %d ) is not found in dat, Error !!!!!\n",
    nullptr,
};

// The record of the current channel updated by change. false: not written.
template <typename Change>
bool UpdateRecord(QZDSMCCManager* m, const DsmccRecordTexts& texts, Change change)
{
    if (m->datFileHandle == nullptr) {
        DSMCC_TRACE("%s", texts.noFile);
        return false;
    }
    uint8_t records[kInfoBytes];
    // The whole file is read although one record changes, because DSMCC_InfoWrite replaces the
    // file and the records of the other channels have to be written back with it.
    uint32_t count = DSMCC_InfoRead(m, records);
    const uint8_t channel = (uint8_t)TansyBase_GetCurrentChannel();
    int at = DSMCC_InfoFind(records, count, channel);
    if (at < 0) {
        if (count == 0) {
            DSMCC_TRACE(texts.noRecord, channel);
        }
        return false;
    }
    // change edits the record in place in the local copy. Returning false drops the edit, and the
    // file on disk stays as it was.
    if (!change(records + at * DSMCC_INFO_RECORD_SIZE)) {
        return false;
    }
    return DSMCC_InfoWrite(m, records, count);
}

void PutU32(uint8_t* p, uint32_t v)
{
    // Big-endian, the order GetU32 reads back: 0x01020304 is stored as 01 02 03 04.
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

uint32_t GetU32(const uint8_t* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The pending copy of key: its decimal number behind a backslash, which names from the air never
// hold, so a carousel that binds "Temp" itself can never have an object under that name.
void TempPath(const QZDSMCCManager* m, uint32_t key, char* out, uint32_t size)
{
    // With tempFolder "base/Temp/" and key 7 the result is "base/Temp/\7". The folder text brings
    // its own slash, so it must have been set by EnsureTempFolder first. A backslash, up to ten
    // digits and the terminator need 12 bytes, which the 16 extra bytes in the callers' buffers
    // cover.
    Os()->SnPrintf(out, size, "%s\\%u", m->tempFolder, key);
}

bool EnsureTempFolder(QZDSMCCManager* m)
{
    if (m->tempFolderCreated) {
        return true;
    }
    int n = Os()->SnPrintf(m->tempFolder, MAX_FILE_NAME_COUNT, "%sTemp", m->diiMessageVersionBaseDirectory);
    // The text is made without the final slash, which is added below at n with the terminator at n
    // + 1. That needs n + 1 to stay inside the buffer, hence the limit of MAX_FILE_NAME_COUNT - 1
    // instead of the full size.
    if (n <= 0 || n >= MAX_FILE_NAME_COUNT - 1 || !DSMCC_MakeDirectory(m, m->tempFolder)) {
        DSMCC_TRACE("DSMCC SectionCB Brazil / fil, dsmccManager->tempFolder(%s) Fail, Error !!!!!\n", m->tempFolder);
        // The created flag stays 0, so the next file that has to wait tries to make the folder
        // again.
        m->tempFolder[0] = '\0';
        return false;
    }
    m->tempFolder[n] = '/';
    m->tempFolder[n + 1] = '\0';
    m->tempFolderLength = (uint32_t)n + 1;
    m->tempFolderCreated = 1;
    return true;
}

// Removes the pending copies (ours, never carousel objects) and the folder when it is then empty.
void DropTempFolder(QZDSMCCManager* m)
{
    if (!m->tempFolderCreated) {
        return;
    }
    for (uint32_t i = 0; i < MAX_FILE_NAME_COUNT; ++i) {
        if (m->pendingObjectKeys[i] != 0) {
            char path[MAX_FILE_NAME_COUNT + 16];
            TempPath(m, m->pendingObjectKeys[i], path, sizeof(path));
            RemoveFileBelow(m, path);
            m->pendingObjectKeys[i] = 0;
        }
    }
    m->tempFolderCreated = 0;
    DSMCC_RemoveDirectory(m, m->tempFolder);
}

// Pending copies whose node now exists move into place: a rename below the base directory, so
// the destination is whole or absent and nothing of the carousel is emptied or removed.
void ResolvePending(QZDSMCCManager* m)
{
    for (uint32_t i = 0; i < MAX_FILE_NAME_COUNT; ++i) {
        const uint32_t key = m->pendingObjectKeys[i];
        if (key == 0) continue;
        DsmccHierarchy* node = FindNode(m, key);
        // A key without a file node stays in its entry, and while an entry is taken CompletionTest
        // does not let the download finish.
        if (node == nullptr || node->complete || node->kind != 2) continue;
        char temporary[MAX_FILE_NAME_COUNT + 16];
        TempPath(m, key, temporary, sizeof(temporary));
        // The entry is cleared after the rename has worked. On failure the function stops with the
        // copy and its key still in place, so a later call can try again.
        if (PathOp(m, OSDRIVER_BELOW_RENAME, temporary, node->fullPathAndName) != 0) {
            DSMCC_TRACE("DSMCC SectionCB Brazil / dir, File(%s) Open Fail, Error !!!!!\n", node->fullPathAndName);
            return;
        }
        node->complete = 1;
        m->pendingObjectKeys[i] = 0;
    }
}

// The binding's BIOP profile body: the first tagged profile when it is a BIOP profile.
const BIOPProfileBody* ProfileOf(const BIOPBinding* b)
{
    // MakeNode refuses a binding for which this gives null, since its object key and module id
    // come from the profile body.
    if (b->ior == nullptr || b->ior->firstProfile == nullptr) return nullptr;
    const TaggedProfile* p = b->ior->firstProfile;
    return p->profileId_tag == TAG_BIOP ? p->profileBody : nullptr;
}

enum class Made { kOk, kAllocFailed };

// One node for binding under parent (null: the gateway); appended to *tail.
Made MakeNode(QZDSMCCManager* m, const BIOPBinding* b, const DsmccHierarchy* parent, DsmccHierarchy*** tail,
              uint32_t sub)
{
    // The node is hung on the caller's chain as the last step, so on kAllocFailed it has been
    // freed here and the caller frees just the nodes made before it. tail points at the link to
    // fill next, which keeps the bindings in their order without a search.
    const bool gw = parent == nullptr;
    DsmccHierarchy* n = static_cast<DsmccHierarchy*>(OsDriver_AllocZero(sizeof(DsmccHierarchy)));
    if (n == nullptr) {
        if (gw) DSMCC_TRACE("DSMCC SectionCB Brazil / srg, currentHierarchy Memory Alloc Error !!!!!\n");
        else DSMCC_TRACE("DSMCC SectionCB Brazil / dir, sub(%d), currentHierarchy Memory Alloc Error !!!!!\n", sub);
        return Made::kAllocFailed;
    }
    const uint32_t idLength = b->id != nullptr ? b->id_length : 0;
    uint32_t nameLength = idLength;
    // The id may count a terminating zero: "a.txt" sent with id_length 6 gives nameLength 5.
    // Without this the path length would be one too long, and children's paths would carry a zero
    // in the middle.
    if (nameLength > 0 && b->id[nameLength - 1] == '\0') --nameLength;
    n->fileOrDirectoryName = static_cast<char*>(OsDriver_AllocZero(idLength + 1));
    // The base directory text ends in '/', while a node's path does not, so a child needs one more
    // byte for the separator. A parent path of 10 characters and the name "a.png" give dirLength
    // 11, pathLength 16 and a buffer of 17.
    const uint32_t dirLength = gw ? m->diiMessageVersionBaseDirectoryLength : parent->pathLength + 1;
    n->fullPathAndName = static_cast<char*>(OsDriver_AllocZero(dirLength + nameLength + 1));
    if (n->fileOrDirectoryName == nullptr || n->fullPathAndName == nullptr) {
        if (gw) {
            DSMCC_TRACE(n->fileOrDirectoryName == nullptr
                            ? "DSMCC SectionCB Brazil / srg, fileOrDirectoryName Memory Alloc Error !!!!!\n"
                            : "DSMCC SectionCB Brazil / srg, fullPathAndName Memory Alloc Error !!!!!\n");
        } else {
            DSMCC_TRACE(n->fileOrDirectoryName == nullptr
                            ? "DSMCC SectionCB Brazil / dir, sub(%d), fileOrDirectoryName Memory Alloc Error !!!!!\n"
                            : "DSMCC SectionCB Brazil / dir, sub(%d), fullPathAndName Memory Alloc Error !!!!!\n",
                        sub);
        }
        // The zeroed allocation left next null, so this frees the one unfinished node and nothing
        // of the caller's chain.
        FreeNodes(n);
        return Made::kAllocFailed;
    }
    OsDriver_Copy(n->fileOrDirectoryName, b->id, idLength);
    n->nameLength = nameLength;
    if (gw) {
        OsDriver_Copy(n->fullPathAndName, m->diiMessageVersionBaseDirectory, dirLength);
    } else {
        OsDriver_Copy(n->fullPathAndName, parent->fullPathAndName, parent->pathLength);
        n->fullPathAndName[parent->pathLength] = '/';
    }
    OsDriver_Copy(n->fullPathAndName + dirLength, b->id, nameLength);
    n->pathLength = dirLength + nameLength;
    n->depth = gw ? 1 : parent->depth + 1;
    const BIOPProfileBody* body = ProfileOf(b);
    // The path text has been built by now, but a refused node skips the directory creation below,
    // keeps kind 0 and cannot be looked up, so its name is not used for a file operation.
    const bool safe = DSMCC_IsSafeBindingName(b->id, idLength);
    if (body == nullptr || !safe) {
        // Never written and never complete: the download of this carousel is not reported.
        n->refused = 1;
        DSMCC_TRACE("DSMCC SectionCB Brazil / binding(%s) refused: %s, Error !!!!!\n", n->fileOrDirectoryName,
                    safe ? "no BIOP profile body" : "not one path component");
    } else {
        n->objectKeyLength = body->objectKey_length;
        n->objectKeyData = MemOfUnderFourByteToInt(body->objectKey, body->objectKey_length);
        n->moduleId = body->moduleId;
        const char* kind = b->kind;
        // More than three bytes are asked for, so "dir" or "fil" sent with a terminating zero
        // passes and the bare three letters do not.
        const bool kindOk = kind != nullptr && b->kind_length > 3;
        if (kindOk && kind[0] == 'd' && kind[1] == 'i' && kind[2] == 'r') {
            // Complete once made and its own bindings are entered: a directory whose children are
            // not known yet must not let the carousel count as complete.
            n->kind = 1;
            if (!DSMCC_MakeDirectory(m, n->fullPathAndName)) {
                if (gw) DSMCC_TRACE("DSMCC SectionCB Brazil / srg, make dir(%s) Fail, Error !!!!!\n", n->fullPathAndName);
                else DSMCC_TRACE("DSMCC SectionCB Brazil / dir, sub(%d), make dir(%s) Fail, Error !!!!!\n", sub,
                                 n->fullPathAndName);
            }
        } else if (kindOk && kind[0] == 'f' && kind[1] == 'i' && kind[2] == 'l') {
            n->kind = 2;
        } else {
            const uint8_t* k = reinterpret_cast<const uint8_t*>(kind);
            // The kind may be missing or shorter than three bytes here, so each byte is read after
            // its own length check and shown as 0 when absent.
            int k0 = kind && b->kind_length > 0 ? k[0] : 0, k1 = kind && b->kind_length > 1 ? k[1] : 0,
                k2 = kind && b->kind_length > 2 ? k[2] : 0;
            if (gw)
                // clang-format off
                DSMCC_TRACE("DSMCC SectionCB Brazil / srg, bindings->kind_data_byte(%d,%d,%d) is something wrong, Error !!!!!\n", k0, k1, k2);
            // clang-format on
            else
                // clang-format off
                DSMCC_TRACE("DSMCC SectionCB Brazil / dir, sub(%d), bindings->kind_data_byte(%d,%d,%d) is something wrong, Error !!!!!\n", sub, k0, k1, k2);
            // clang-format on
        }
    }
    **tail = n;
    *tail = &n->next;
    return Made::kOk;
}

// Completion: the record updated, slots 8 and 6, and back to the version check.
void Complete(QZDSMCCManager* m)
{
    // No copies are waiting at this point, because CompletionTest has checked that, so what goes
    // is the folder itself, which would otherwise stay among the carousel's objects.
    DropTempFolder(m);
    const uint8_t aitVersion = m->aitVersion;
    UpdateRecord(m, kDsmccDownloadTexts, [m, aitVersion](uint8_t* r) {
        // A first byte pair below 0xFF in r[1] means that an earlier download was completed. Its
        // directory is noted before the fields are overwritten: r[1] = 3 and a stored version of 5
        // give the channel base directory followed by "3/5".
        if (r[1] < 0xFF) {
            if (m->oldDirectoryWillBeRemovedCount < MAX_FILE_NAME_COUNT) {
                char* old = m->oldDirectories[m->oldDirectoryWillBeRemovedCount];
                int n = Os()->SnPrintf(old, MAX_FILE_NAME_COUNT, "%s%u/%u", m->channelBaseDirectory, (unsigned)r[1],
                                       GetU32(r + 4));
                // A path that was cut short is not counted, so the next one overwrites its entry
                // and no wrong directory is listed.
                if (n > 0 && n < MAX_FILE_NAME_COUNT) m->oldDirectoryWillBeRemovedCount++;
            } else {
                DSMCC_TRACE("DSMCC SectionCB Brazil / oldDirectoryWillBeRemovedCount( %d ) is full Error\n",
                            m->oldDirectoryWillBeRemovedCount);
            }
        }
        r[1] = aitVersion;
        r[2] = 2;
        r[3] = 0xFF;
        // The version that was being downloaded becomes the completed one. The copy has to come
        // before the source bytes are set back to 0xFF.
        Os()->Memcpy(r + 4, r + 8, 4);
        Os()->Memset(r + 8, 0xFF, 4);
        return true;
    });
    DSMCC_ReportCompleted(m);
    // The record now has state 2, so the teardown does not take this for an unfinished download
    // and keeps the directory. It does free the nodes, so callers must not touch a node pointer
    // after Complete.
    DSMCC_Teminate_Brazil(m, 2);
    m->carouselFilterActive = 1;
    // The teardown has removed the filter on this PID; adding it again with the version check
    // callback makes the next sections go there and not to the download.
    DSMCC_AddSectionFilter(m, m->DSMCCPid, DSMCC_SectionCB_BrazilVersionCheck);
}

// 1 completed, 0 not yet.
int CompletionTest(QZDSMCCManager* m, bool* endWalk)
{
    m->allComplete = (uint8_t)AllComplete(m);
    if (!m->allComplete) return 0;
    // The flag is taken back because Walk skips file and directory messages while it is set, and
    // more of them are needed. A module count of 0 means that no DII has filled the table for this
    // download yet.
    if (m->moduleCount80 == 0 || AnyPending(m)) {
        m->allComplete = 0;
        *endWalk = true;
        return 0;
    }
    InteractiveInterface* ii = Slots();
    if (ii == nullptr || ii->CarouselCompleted == nullptr) return 0;
    // DSMCC_ReportCompleted joins the two texts in a buffer of MAX_FILE_NAME_COUNT + 1 bytes, so a
    // sum equal to the limit still fits with its terminator.
    if (m->diiMessageVersionBaseDirectoryLength + m->initialObjectNameLength > MAX_FILE_NAME_COUNT) {
        // clang-format off
        DSMCC_TRACE("DSMCC SectionCB Brazil / fil / initialObjectNameLength( %d ) + baseDirectoryLength( %d) is over MAX_FILE_NAME_COUNT Error !!!!!\n",
                    m->initialObjectNameLength, m->diiMessageVersionBaseDirectoryLength);
        // clang-format on
        return 0;
    }
    Complete(m);
    return 1;
}

uint32_t CountNodes(DsmccHierarchy* n)
{
    uint32_t c = 0;
    for (; n != nullptr; n = n->next) ++c;
    return c;
}

// Walks the BIOP messages of one module. 1 when the download completed (filters re-armed).
int Walk(QZDSMCCManager* m, BIOPMessage* first)
{
    bool restarted = false;  // the gateway's restart, once per module
    // Objects may stand in the module in an order that does not suit the tree, so the list can be
    // walked more than once: again from the start after the gateway, and again while passes still
    // turn up parents for directories that had none.
    for (;;) {
        bool morePass = false;
        bool restart = false;
        const uint32_t nodesBefore = CountNodes(Head(m));
        for (BIOPMessage* msg = first; msg != nullptr; msg = msg->next) {
            if (msg->body == nullptr) break;
            if (msg->kind == BIOP_KIND_FILE) {
                const FileMessage* f = static_cast<const FileMessage*>(msg->body);
                const uint32_t key = MemOfUnderFourByteToInt(msg->objectKey, msg->objectKey_length);
                // An empty list is tested first, so files that come ahead of the gateway do not
                // each trigger the error trace of FindDsmccHierarchy.
                DsmccHierarchy* node = Head(m) != nullptr ? FindNode(m, key) : nullptr;
                if (node == nullptr) {
                    // A key of 0 reads as a free slot: such a file cannot wait.
                    if (key != 0 && !IsPending(m, key)) {
                        for (uint32_t i = 0; i < MAX_FILE_NAME_COUNT; ++i) {
                            // The first free entry is tried once. If no entry is free, or the
                            // folder or the write fails, the key is not recorded and the file is
                            // taken afresh when its message comes again.
                            if (m->pendingObjectKeys[i] == 0) {
                                if (EnsureTempFolder(m)) {
                                    char path[MAX_FILE_NAME_COUNT + 16];
                                    TempPath(m, key, path, sizeof(path));
                                    if (DSMCC_WriteFileAtomic(m, path, f->content, f->content_length)) {
                                        // The key is stored after the copy is completely written,
                                        // so an entry in the table stands for a whole file that
                                        // ResolvePending may move into place.
                                        m->pendingObjectKeys[i] = key;
                                    } else {
                                        DSMCC_TRACE("DSMCC SectionCB Brazil / fil, temp File(%s) Open Fail, Error !!!!!\n", path);
                                    }
                                }
                                break;
                            }
                        }
                    }
                    DSMCC_TRACE("DSMCC SectionCB Brazil / fil / A temporary file is made / objectKeyData, %d\n", key);
                    continue;
                }
                // A key that belongs to a directory node is passed over, and nothing more is
                // written once the tree is complete.
                if (!m->serviceGatewayProcessed || m->allComplete || node->kind != 2) continue;
                // A file that is already in place is not written again, but it still runs the
                // completion test below. The last missing piece may have come from a directory
                // message, whose branch resolves pending copies without testing, or from a DII
                // that has since filled the module table.
                if (!node->complete) {
                    if (!DSMCC_WriteFileAtomic(m, node->fullPathAndName, f->content, f->content_length)) {
                        DSMCC_TRACE("DSMCC SectionCB Brazil / fil, File(%s) Open Fail, Error !!!!!\n",
                                    node->fullPathAndName);
                        continue;
                    }
                    node->complete = 1;
                }
                bool endWalk = false;
                // On 1 the node list has been freed inside Complete, so the walk has to stop here
                // without another look at node.
                if (CompletionTest(m, &endWalk)) return 1;
                if (endWalk) return 0;
            } else if (msg->kind == BIOP_KIND_SERVICE_GATEWAY) {
                // The carousel repeats its gateway; it is taken once for a download, until
                // DSMCC_Initialize_Brazil clears the flag.
                if (m->serviceGatewayProcessed) continue;
                const DirectoryMessage* d = static_cast<const DirectoryMessage*>(msg->body);
                // The new nodes are collected in a separate chain and hung in when the last
                // binding has worked. If memory runs out the chain is freed and the processed flag
                // stays 0, so a repeated gateway can be tried again.
                DsmccHierarchy* fresh = nullptr;
                DsmccHierarchy** tail = &fresh;
                for (const BIOPBinding* b = d->firstBinding; b != nullptr; b = b->next) {
                    if (MakeNode(m, b, nullptr, &tail, 0) != Made::kOk) {
                        FreeNodes(fresh);
                        return 0;
                    }
                }
                // Taken once even without bindings: such a carousel never completes, and the
                // gateway cannot make the walk start over again and again.
                m->serviceGatewayProcessed = 1;
                ForgetNodes(m);
                m->hierarchyHead = reinterpret_cast<struct HierarchyNode*>(fresh);
                IndexNodes(m, fresh);
                // Without waiting copies the file nodes just entered cannot be complete, so the
                // test is run just for this case, where the renames may have finished the tree.
                if (m->tempFolderCreated) {
                    ResolvePending(m);
                    bool endWalk = false;
                    if (CompletionTest(m, &endWalk)) return 1;
                    if (endWalk) return 0;
                }
                // Directory messages that stood before the gateway were skipped for want of a node
                // list, so the module is walked once more from its start. On that round the
                // gateway itself is passed over.
                if (!restarted) {
                    restart = true;
                    break;
                }
            } else if (msg->kind == BIOP_KIND_DIRECTORY) {
                if (Head(m) == nullptr || m->allComplete) continue;
                const uint32_t key = MemOfUnderFourByteToInt(msg->objectKey, msg->objectKey_length);
                DsmccHierarchy* self = FindNode(m, key);
                // The parent that binds this directory may come later in the module. If "b" stands
                // before its parent "a", the first pass skips "b" and enters the children of "a",
                // and the second pass finds the node for "b".
                if (self == nullptr || self->kind != 1) {
                    DSMCC_TRACE("DSMCC SectionCB Brazil / dir, sub(%d), parentHierarchy do not find !!!!!\n", key);
                    morePass = true;
                    continue;
                }
                // Repeated messages for the same directory would otherwise append its children a
                // second time.
                if (self->childrenTaken) continue;
                const DirectoryMessage* d = static_cast<const DirectoryMessage*>(msg->body);
                DsmccHierarchy* fresh = nullptr;
                DsmccHierarchy** tail = &fresh;
                for (const BIOPBinding* b = d->firstBinding; b != nullptr; b = b->next) {
                    const BIOPProfileBody* body = ProfileOf(b);
                    // An object that already has a node keeps it and its path, and gets no second
                    // one here. This also means that a directory binding one of its own ancestors
                    // adds nothing, so such a loop cannot make the tree grow.
                    if (body != nullptr &&
                        FindNode(m, MemOfUnderFourByteToInt(body->objectKey, body->objectKey_length)) != nullptr) {
                        continue;
                    }
                    if (MakeNode(m, b, self, &tail, key) != Made::kOk) {
                        FreeNodes(fresh);
                        return 0;
                    }
                }
                // The directory counts as complete from here on, and its children join the list in
                // the same step, before a completion test can run. Marked earlier, or with the
                // children missing, the tree could look finished too soon.
                self->childrenTaken = 1;
                self->complete = 1;
                // The link is made before IndexNodes runs, because that call moves the last node
                // to the end of the new chain, and LastNode would then no longer give the old
                // tail.
                LastNode(m)->next = fresh;
                IndexNodes(m, fresh);
                if (m->tempFolderCreated) ResolvePending(m);
            }
        }
        if (restart) {
            restarted = true;
            continue;
        }
        // A directory whose node lies in another module asks again on every pass: go on only
        // while passes add nodes.
        if (morePass && CountNodes(Head(m)) > nodesBefore) continue;
        return 0;
    }
}

const char* const kCb = "DSMCC SectionCB Brazil";

}  // namespace

// ---- shared file layer ----

bool DSMCC_InfoOpen(QZDSMCCManager* m)
{
    // A handle that is still open is closed first, so the call can be used again after the file
    // has been replaced. If the open fails the handle stays null, which DSMCC_InfoRead and
    // UpdateRecord test for.
    if (m->datFileHandle != nullptr) {
        Os()->FileClose(m->datFileHandle);
        m->datFileHandle = nullptr;
    }
    m->datFileHandle = OpenBelow(m, m->infoFilePath, kReadWrite);
    return m->datFileHandle != nullptr;
}

uint32_t DSMCC_InfoRead(QZDSMCCManager* m, uint8_t* records)
{
    // records must have room for the full table of kInfoBytes. A missing handle or a failed seek
    // gives 0 records, the same as an empty file.
    if (m->datFileHandle == nullptr || Os()->FileSeek(m->datFileHandle, 0, 0) != 0) return 0;
    uint32_t got = 0;
    while (got < kInfoBytes) {
        // One read may bring less than asked for, so the loop goes on until the buffer is full or
        // a read brings nothing.
        uint32_t n = Os()->FileRead(m->datFileHandle, records + got, kInfoBytes - got);
        if (n == 0) break;
        got += n;
    }
    return got / DSMCC_INFO_RECORD_SIZE;  // a trailing partial record is ignored
}

int DSMCC_InfoFind(const uint8_t* records, uint32_t count, uint8_t channel)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i * DSMCC_INFO_RECORD_SIZE] == channel) return (int)i;
    }
    return -1;
}

// Byte 0 is the channel, byte 1 the AIT version of the completed download and byte 3 that of the
// one to come, with 0xFF for none. Byte 2 is the state: 0 idle, 1 downloading, 2 completed. Bytes
// 4 to 7 hold the completed DII version and bytes 8 to 11 the one being downloaded, both
// big-endian and 0xFF when unset.
void DSMCC_InfoNewRecord(uint8_t* r, uint8_t channel, uint8_t aitVersion)
{
    r[0] = channel;
    r[1] = 0xFF;
    r[2] = 0;
    r[3] = aitVersion;
    Os()->Memset(r + 4, 0xFF, 8);
}

bool DSMCC_InfoWrite(QZDSMCCManager* m, const uint8_t* records, uint32_t count)
{
    // The file is replaced as a whole, so records must hold the entries of every channel that is
    // to survive, not just the changed one.
    if (!DSMCC_WriteFileAtomic(m, m->infoFilePath, records, count * DSMCC_INFO_RECORD_SIZE)) {
        DSMCC_TRACE("dat File(%s) Write Fail, Error !!!!!\n", m->infoFilePath);
        return false;
    }
    // The old handle names the replaced file.
    return DSMCC_InfoOpen(m);
}

bool DSMCC_MakeDirectory(QZDSMCCManager* m, const char* path)
{
    char dir[MAX_FILE_NAME_COUNT * 4];
    // The path operations get the directory without its final slash, while the manager's directory
    // texts end in one.
    if (!WithoutSlash(path, dir, sizeof(dir))) return false;
    return PathOp(m, OSDRIVER_BELOW_MAKE_DIR, dir, nullptr) == 0;
}

bool DSMCC_RemoveDirectory(QZDSMCCManager* m, const char* path)
{
    char dir[MAX_FILE_NAME_COUNT * 4];
    if (!WithoutSlash(path, dir, sizeof(dir))) return false;
    return PathOp(m, OSDRIVER_BELOW_REMOVE_DIR, dir, nullptr) == 0;
}

bool DSMCC_WriteFileAtomic(QZDSMCCManager* m, const char* path, const uint8_t* data, uint32_t length)
{
    // The backslash is refused in names from the air, so the sibling never names a carousel object.
    const uint32_t n = Os()->StrLen(path);
    // The suffix "\part" takes five characters and the terminator one, so n + 8 is enough for any
    // path length n.
    char* temporary = static_cast<char*>(OsDriver_AllocZero(n + 8));
    if (temporary == nullptr) return false;
    Os()->SnPrintf(temporary, n + 8, "%s\\part", path);
    void* f = OpenBelow(m, temporary, kWrite);
    if (f == nullptr) {
        Os()->Free(temporary);
        return false;
    }
    // A short write is a failed one (the table's write is fwrite's). The table's close reports
    // nothing: the size taken before it (which flushes the buffer to the file) tells whether
    // everything reached the file. No sync: a carousel file lost to a power cut is downloaded again.
    const uint32_t written = length == 0 ? 0 : Os()->FileWrite(f, data, length);
    const uint32_t size = written == length ? Os()->FileSize(f) : 0xFFFFFFFF;
    Os()->FileClose(f);
    // The rename is tried last and only after a full write and the close, so a failed write leaves
    // whatever stood at path untouched; just the sibling is removed.
    bool ok = written == length && size == length && PathOp(m, OSDRIVER_BELOW_RENAME, temporary, path) == 0;
    if (!ok) {
        DSMCC_TRACE("DSMCC Brazil / File(%s) Write Fail(%u of %u), Error !!!!!\n", path, written, length);
        RemoveFileBelow(m, temporary);
    }
    Os()->Free(temporary);
    return ok;
}

void DSMCC_SetDownloadDirectory(QZDSMCCManager* m, uint32_t v)
{
    Os()->Memset(m->diiMessageVersionBaseDirectory, 0, MAX_FILE_NAME_COUNT);
    // Version 5 gives the AIT base directory followed by "5/". The final slash matters, since
    // MakeNode, EnsureTempFolder and DSMCC_ReportCompleted append their names directly to this
    // text.
    int n = Os()->SnPrintf(m->diiMessageVersionBaseDirectory, MAX_FILE_NAME_COUNT, "%s%u/", m->aitBaseDirectory, v);
    m->diiMessageVersionBaseDirectoryLength = n > 0 && n < MAX_FILE_NAME_COUNT ? (uint32_t)n : 0;
}

// clang-format off
const DsmccRecordTexts kDsmccVersionCheckTexts = {
    "DSMCC SectionCB BrazilVersionCheck / datFileHandle is NULL, Error !!!!!\n",
    "DSMCC SectionCB BrazilVersionCheck / currentChannel( %d ) is not found in dat, Error !!!!!\n",
    "DSMCC SectionCB BrazilVersionCheck / diiMessageVersionBaseDirectory, make dir 1(%s) Fail, Error !!!!!\n",
};
const DsmccRecordTexts kDsmccDownloadTexts = {
    "DSMCC SectionCB Brazil / datFileHandle is NULL, Error !!!!!\n",
    "DSMCC SectionCB Brazil / currentChannel( %d ) is not found in dat, Error !!!!!\n",
    "DSMCC SectionCB Brazil / diiMessageVersionBaseDirectory, make dir 1(%s) Fail, Error !!!!!\n",
};
// clang-format on

void DSMCC_StartDownloadDirectory(QZDSMCCManager* m, uint32_t v, const DsmccRecordTexts& texts)
{
    DSMCC_SetDownloadDirectory(m, v);
    if (!DSMCC_MakeDirectory(m, m->diiMessageVersionBaseDirectory)) {
        DSMCC_TRACE(texts.makeDir, m->diiMessageVersionBaseDirectory);
    }
    UpdateRecord(m, texts, [v](uint8_t* r) {
        // State 1 together with the version marks the download as running. DSMCC_Teminate_Brazil
        // looks for this state to tell an interrupted download from a finished one.
        r[2] = 1;
        PutU32(r + 8, v);
        return true;
    });
}

void DSMCC_ReportCompleted(QZDSMCCManager* m)
{
    char path[MAX_FILE_NAME_COUNT + 1] = {0};
    int n = Os()->SnPrintf(path, sizeof(path), "%s%s", m->diiMessageVersionBaseDirectory, m->initialObjectName);
    m->progressValue = 100;
    InteractiveInterface* ii = Slots();
    if (ii != nullptr && ii->Progress != nullptr) ii->Progress(m->progressValue);
    if (ii != nullptr && ii->CarouselCompleted != nullptr && n > 0) ii->CarouselCompleted(path, (uint32_t)n);
}

const UserNetworkMessage* DSMCC_AsDii(const DSMCCSection* s)
{
    // Table 0x3B carries other user-network messages as well, such as the DSI, so the message id
    // is checked too. The result points into the section and is valid until the section is
    // cleared.
    if (s == nullptr || s->table_id != 0x3B || s->message == nullptr) return nullptr;
    const UserNetworkMessage* u = static_cast<const UserNetworkMessage*>(s->message);
    return u->header != nullptr && u->header->messageId == 0x1002 ? u : nullptr;
}

// ---- names ----

int DSMCC_IsSafeBindingName(const char* name, uint32_t n)
{
    if (name == nullptr) return 0;
    // One counted terminator is allowed: "index.html" with n = 11 is judged as 10 characters. A
    // zero that is left after this is refused below, because it would cut the C string short of
    // the name that was checked.
    if (n > 0 && name[n - 1] == '\0') --n;
    if (n == 0 || n > 255) return 0;
    if ((n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (name[i] == '/' || name[i] == '\\' || name[i] == '\0') return 0;
    }
    return 1;
}

int DSMCC_IsSafeInitialClass(const char* name, uint32_t n)
{
    if (name == nullptr || n == 0 || n > 254) return 0;
    uint32_t start = 0;
    // The loop runs one step past the end, so the last component is checked as if a slash followed
    // it. "app/main.class" is checked as 3 characters at i = 3 and 10 at i = 14. A leading,
    // doubled or trailing slash leaves a component of length 0 and is refused.
    for (uint32_t i = 0; i <= n; ++i) {
        if (i < n && name[i] == '\0') return 0;
        if (i == n || name[i] == '/') {
            uint32_t len = i - start;
            if (len == 0 || (len == 1 && name[start] == '.') ||
                (len == 2 && name[start] == '.' && name[start + 1] == '.'))
                return 0;
            start = i + 1;
        }
    }
    return 1;
}

// ---- lookups ----

uint32_t MemOfUnderFourByteToInt(const uint8_t* bytes, uint32_t length)
{
    if (length > 4) {
        DSMCC_TRACE("MemOfUnderFourByteToInt / _nLength(%d) should be under 4 / Error !!!!!\n\n", length);
        return 0xFFFFFFFF;
    }
    uint32_t v = 0;
    // The bytes are read big-endian: 00 01 02 gives 258. No bytes, or a null pointer with a length
    // of up to four, gives 0, the value that also marks a free pending entry.
    for (uint32_t i = 0; i < length && bytes != nullptr; ++i) v = v << 8 | bytes[i];
    return v;
}

DsmccHierarchy* FindDsmccHierarchy(DsmccHierarchy* head, uint32_t objectKeyData)
{
    if (head == nullptr) {
        DSMCC_TRACE("FindDsmccHierarchy / _rootHierarchy is NULL / Error !!!!!\n\n");
        return nullptr;
    }
    for (DsmccHierarchy* n = head; n != nullptr; n = n->next) {
        // A refused node has no key read from its binding and still holds 0 in objectKeyData, so
        // without the first test a lookup for key 0 could return it.
        if (!n->refused && n->objectKeyData == objectKeyData) return n;
    }
    DSMCC_TRACE("FindDsmccHierarchy / Not find with _objectKeyData(%d)\n", objectKeyData);
    return nullptr;
}

DsmccHierarchy* FindLastDsmccHierarchy(DsmccHierarchy* head)
{
    if (head == nullptr) {
        DSMCC_TRACE("FindLastDsmccHierarchy / _rootHierarchy is NULL / Error !!!!!\n\n");
        return nullptr;
    }
    while (head->next != nullptr) head = head->next;
    return head;
}

int IsAllDirFileComplete(DsmccHierarchy* head)
{
    if (head == nullptr) {
        DSMCC_TRACE("IsAllDirFileComplete / _rootHierarchy is NULL / Error !!!!!\n\n");
        return 0;
    }
    for (DsmccHierarchy* n = head; n != nullptr; n = n->next) {
        if (!n->complete) return 0;
    }
    return 1;
}

// ---- download ----

int DSMCC_Initialize_Brazil(QZDSMCCManager* m, uint32_t)
{
    if (m == nullptr) {
        DSMCC_TRACE("DSMCCManager Initialize / parameter _dsmccManager is NULL Error !!!!!\n");
        return 0;
    }
    if (m->DSMCCPid == 0) {
        DSMCC_TRACE("DSMCCManager Initialize / _dsmccManager->DSMCCPid is 0 Error\n");
        return 0;
    }
    DSMCC_AddSectionFilter(m, m->DSMCCPid, DSMCC_SectionCB_Brazil);
    DSMCC_TRACE("DSMCCManager Initialize / DSMCC Added PID : 0x%x\n", m->DSMCCPid);
    DSMCC_ResetDdmBuffering(m, 0, 1);
    ForgetNodes(m);
    m->serviceGatewayProcessed = 0;
    m->allComplete = 0;
    Os()->Memset(m->pendingObjectKeys, 0, sizeof(m->pendingObjectKeys));
    Os()->Memset(m->moduleTable80, 0, sizeof(m->moduleTable80));
    Os()->Memset(m->moduleTable8B, 0, sizeof(m->moduleTable8B));
    for (uint32_t i = 0; i < MAX_THE_NUMBER_OF_MODULE_IDS; ++i) {
        // After the zeroing an unused entry would look like module 0; 0xFFFF keeps the lookup by
        // module id from matching it. The size stays 0, which tells the section callback that the
        // table has not been filled.
        m->moduleTable80[i].moduleId = 0xFFFF;
        m->moduleTable8B[i].moduleId = 0xFFFF;
    }
    m->moduleCount80 = 0;
    m->moduleCount8B = 0;
    // The folder lies below the version directory, so its text is dropped here and
    // EnsureTempFolder builds it again for the new version.
    Os()->Memset(m->tempFolder, 0, MAX_FILE_NAME_COUNT);
    m->tempFolderLength = 0;
    m->tempFolderCreated = 0;
    m->carouselInitialised = 1;
    m->totalModuleSize = 0;
    m->receivedByteCount = 0;
    return 1;
}

int DSMCC_Teminate_Brazil(QZDSMCCManager* m, uint32_t)
{
    if (m == nullptr) return 0;
    if (m->DSMCCPid != 0) {
        DSMCC_RemoveFilter(m->DSMCCPid);
        DSMCC_TRACE("DSMCCManager Teminate / DSMCC Removed PID : 0x%x\n", m->DSMCCPid);
        Os()->Sleep(10);
        DSMCC_ResetDdmBuffering(m, 0, 1);
    }
    static const char* const kPidTexts[] = {"DSMCCManager Teminate / DSMCC Removed PID 2 : 0x%x\n",
                                            "DSMCCManager Teminate / DSMCC Removed PID 3 : 0x%x\n",
                                            "DSMCCManager Teminate / DSMCC Removed PID 4 : 0x%x\n"};
    const uint16_t others[] = {m->DSMCCPid8B, m->DSMCCPid89, m->DSMCCPid8A};
    for (int i = 0; i < 3; ++i) {
        if (others[i] != 0) {
            DSMCC_RemoveFilter(others[i]);
            DSMCC_TRACE(kPidTexts[i], others[i]);
        }
    }
    {
        bool wasDownloading = false;
        UpdateRecord(m, kTerminateTexts, [&wasDownloading](uint8_t* r) {
            // Just a running download is undone. After Complete the state is 2, so the record
            // stays as it is and the directory is kept.
            if (r[2] != 1) return false;
            // The flag is set before the record is written, so the clean-up below runs even if
            // that write fails.
            wasDownloading = true;
            r[2] = 0;
            r[3] = 0xFF;
            Os()->Memset(r + 8, 0xFF, 4);
            return true;
        });
        if (wasDownloading) {
            // The temporary folder lies inside the version directory, so it has to be cleared
            // first. Both calls use the manager's current directory texts, which must still be
            // those of the download being ended.
            DropTempFolder(m);
            if (Head(m) != nullptr) DSMCC_RemoveDirectory(m, m->diiMessageVersionBaseDirectory);
        }
    }
    ForgetNodes(m);
    m->carouselInitialised = 0;
    m->totalModuleSize = 0;
    m->receivedByteCount = 0;
    return 1;
}

// user is the QZDSMCCManager. The result is 1 when the section changed the filters, that is when a
// new download was started or the running one completed, and 0 otherwise, also for a section that
// was refused.
int DSMCC_SectionCB_Brazil(uint16_t pid, uint8_t* section, uint32_t length, void*, void* user, uint32_t, uint32_t,
                           uint32_t)
{
    QZDSMCCManager* m = static_cast<QZDSMCCManager*>(user);
    if (section == nullptr) {
        DSMCC_TRACE("DSMCC SectionCB Brazil / _buf is NULL / Error\n\r");
        return 0;
    }
    if (length > 4096) {
        DSMCC_TRACE("DSMCC SectionCB Brazil / _length over 4096 Error\n");
        return 0;
    }
    // The section header takes 8 bytes and the CRC 4, so less than 12 cannot be a full section.
    // The top bit of the second byte tells that a CRC closes the section; without it there is
    // nothing to compare below.
    if (length < 12 || (section[1] & 0x80) == 0) {
        DSMCC_TRACE("DSMCC SectionCB Brazil / Oops~ checksum / PID(0x%x)\n\r", pid);
        return 0;
    }
    // The CRC is the last four bytes, big-endian, and covers all bytes before them; the same
    // shortened length goes to the decoder.
    uint32_t crc = GetU32(section + length - 4);
    if (crc32_chcek(section, length - 4) != crc) {
        DSMCC_TRACE("DSMCC SectionCB Brazil / CRC Error\n\r");
        return 0;
    }
    if (m == nullptr) {
        DSMCC_TRACE("DSMCC SectionCB Brazil / _callbackParam(QZDSMCCManager*) is NULL Error");
        return 0;
    }
    DSMCC_TRACE("DecodeDSMCCSection / Start (((((((((((((((((((((((((((((((((((((((((((((\n");
    DSMCCSection* s = DecodeDSMCCSection(section, length - 4, m, pid, 1, 1, 1);
    if (s == nullptr) {
        DSMCC_TRACE("DecodeDSMCCSection / End ))))))))))))))))))))))))))))))))))))))))))))\n");
        return 0;
    }
    if (s->table_id == 0x3B) {
        const UserNetworkMessage* dii = DSMCC_AsDii(s);
        if (dii == nullptr) {
            ClearDSMCCSection(s);
            return 0;
        }
        // The top two bits of the transaction id are not part of the version: 0x80000005 gives 5,
        // and the files go into a directory named "5".
        const uint32_t v = dii->header->transaction_id & 0x3FFFFFFF;
        // A new AIT version starts the download over even if the DII version is unchanged, because
        // the target directory lies below the AIT version's own.
        if (m->newAitVersion || v != m->currentDiiVersion) {
            ClearDSMCCSection(s);
            // The order matters here: the teardown still needs the old directory and record, then
            // the new version is stored and its directory made, and the initialisation last clears
            // the tables and adds the filter again.
            DSMCC_Teminate_Brazil(m, 2);
            m->newAitVersion = 0;
            m->currentDiiVersion = v;
            InteractiveInterface* ii = Slots();
            if (ii != nullptr && ii->CarouselVersionChanged != nullptr) ii->CarouselVersionChanged(m->aitVersion, v);
            DSMCC_StartDownloadDirectory(m, v, kDsmccDownloadTexts);
            DSMCC_Initialize_Brazil(m, 2);
            // The module list of this DII is not kept, since the section has been cleared. The
            // table is filled when the DII comes again with the same version and passes the test
            // above.
            return 1;
        }
        if (dii->numberOfModules > MAX_THE_NUMBER_OF_MODULE_IDS) {
            DSMCC_TRACE("DSMCC SectionCB Brazil / MAX_THE_NUMBER_OF_MODULE_IDS < UNM->numberOfModules( %d ) Error",
                        dii->numberOfModules);
            ClearDSMCCSection(s);
            return 0;
        }
        // A size of 0 in the first entry means that the table is still empty, so repeats of the
        // DII do not reset the done marks and the total.
        if (pid == m->DSMCCPid && m->moduleTable80[0].moduleSize == 0) {
            m->moduleCount80 = dii->numberOfModules;
            m->blockSize80 = dii->blockSize;
            DSMCC_TRACE("DSMCC SectionCB Brazil / DII / 0x80( PID 0x%x ) dsmccManager->numberOfModules %d\n", pid,
                        dii->numberOfModules);
            m->totalModuleSize = 0;
            uint32_t i = 0;
            for (const DiiModule* mod = dii->firstModule; mod != nullptr && i < MAX_THE_NUMBER_OF_MODULE_IDS;
                 mod = mod->next, ++i) {
                DSMCC_TRACE("DSMCC SectionCB Brazil / DII / moduleId %d, moduleSize %d\n", mod->moduleId,
                            mod->moduleSize);
                m->moduleTable80[i].moduleId = mod->moduleId;
                m->moduleTable80[i].moduleSize = mod->moduleSize;
                m->moduleTable80[i].moduleVersion = mod->moduleVersion;
                m->moduleTable80[i].originalSize = DSMCC_ModuleOriginalSize(mod);
                m->moduleTable80[i].done = 0;
                m->totalModuleSize += mod->moduleSize;
            }
        }
        ClearDSMCCSection(s);
        return 0;
    }
    if (s->table_id == 0x3D) {
        DSMCC_TRACE("DSMCC SectionCB Brazil / Event Message\n");
        ClearDSMCCSection(s);
        return 0;
    }
    const DownloadDataMessage* ddm = static_cast<const DownloadDataMessage*>(s->message);
    const DownloadDataBlock* b = ddm != nullptr ? ddm->downloadDataBlock : nullptr;
    if (b == nullptr || b->blockDataByte == nullptr) {
        DSMCC_TRACE("!!!!!!!!!!!!!!!!!!!!!!!!! 22222\n\r");
        ClearDSMCCSection(s);
        return 0;
    }
    DSMCC_TRACE("DSMCC SectionCB Brazil / DDB / PID 0x%x, ModuleId 0x%x, blockDataByte Length : %d\n\r", pid,
                b->moduleId, b->dataLength);
    const uint8_t* data = b->blockDataByte;
    uint32_t dataLength = b->dataLength;
    uint8_t* inflated = nullptr;
    // 0x78 0x9C is the usual two-byte zlib header for default compression; module data that begins
    // otherwise is decoded as it is.
    if (dataLength >= 2 && data[0] == 0x78 && data[1] == 0x9C) {
        uint32_t originalSize = 0;
        for (uint32_t i = 0; i < MAX_THE_NUMBER_OF_MODULE_IDS; ++i) {
            if (m->moduleTable80[i].moduleId == b->moduleId) {
                originalSize = m->moduleTable80[i].originalSize;
                break;
            }
        }
        // The size announced in the DII is passed along, and it is 0 when the module is not in the
        // table. On success dataLength is replaced by the inflated length and the buffer belongs
        // to this function, which frees it after the walk.
        inflated = DSMCC_InflateModule(kCb, data, dataLength, originalSize, &dataLength);
        if (inflated == nullptr) {
            ClearDSMCCSection(s);
            return 0;
        }
        data = inflated;
    }
    BIOPMessage* biop = DecodeBIOP(data, dataLength);
    DSMCC_TRACE("DSMCC SectionCB Brazil / DDM / DDM->dataMessage.DDB->moduleId %d\n", b->moduleId);
    int result = biop != nullptr ? Walk(m, biop) : 0;
    // The messages are released before the buffer and the section they were decoded from.
    if (biop != nullptr) ClearBIOP(biop);
    Os()->Free(inflated);
    ClearDSMCCSection(s);
    DSMCC_TRACE("DecodeDSMCCSection / End ))))))))))))))))))))))))))))))))))))))))))))\n");
    return result;
}
