/*
 * Decodes DSM-CC sections and the BIOP objects of a finished module into linked records.
 * DecodeDSMCCSection checks the section header and branches on table_id: a DII is decoded at once,
 * while the DDBs of a multi-section module gather in the manager's ddmBuffering table until the
 * last missing block arrives and then decode as one message. That path needs the module table and
 * block size of the DII to be in the manager beforehand. DecodeBIOP is a separate step for the
 * bytes of a module. The decoders return a tree the caller owns and must hand to the matching
 * Clear function, or null with the partial tree already freed.
 */
#include "dsmcc/DSMCCSection.h"

#include "base/TansyBase.h"
#include <stdlib.h>

#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

#define DSMCC_TRACE(...) DebugPolicy_Trace(QE_DSMCC, "", 0, __VA_ARGS__)

namespace {

OSDriver* Os()
{
    return TansyBase_GetOSDriver();
}

// This and the two readers below check no bounds; Reader calls them only after need() has
// confirmed the bytes.
uint16_t U16(const uint8_t* p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t U24(const uint8_t* p)
{
    return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

uint32_t U32(const uint8_t* p)
{
    // The casts come before the shifts because a byte promotes to int, and 0x80 << 24 would not
    // fit a signed 32-bit value.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

template <typename T>
T* New(const char* failText)
{
    // The zeroed memory is relied on: a Clear function may get a half-filled record and must find
    // null in the pointers not reached yet. No constructor runs, so T has to be plain data. A null
    // failText makes a failure silent.
    T* p = static_cast<T*>(OsDriver_AllocZero(sizeof(T)));
    if (p == nullptr && failText != nullptr) {
        DSMCC_TRACE("%s", failText);
    }
    return p;
}

// n bytes in an own buffer (and a NUL when terminate); null for n 0. failed is set on an
// allocation failure.
uint8_t* CopyOut(const uint8_t* src, uint32_t n, bool terminate, bool* failed)
{
    // An empty field gives null even when a terminator was asked for, so an empty name arrives at
    // the caller as a null pointer and not as "".
    if (n == 0) {
        return nullptr;
    }
    // Null alone does not tell empty from out of memory; the caller has to look at failed. The
    // flag is only ever set here, so one flag can cover several copies in a row.
    uint8_t* p = static_cast<uint8_t*>(OsDriver_AllocZero(n + (terminate ? 1 : 0)));
    if (p == nullptr || !OsDriver_Copy(p, src, n)) {
        Os()->Free(p);
        *failed = true;
        return nullptr;
    }
    return p;
}

// Reads big-endian fields off a bounded range; any read past the end sets bad and yields 0.
struct Reader {
    const uint8_t* p;
    // The read calls never move pos beyond end, which is why end - pos cannot wrap. Code that sets
    // pos by hand, as DecodeFileMessage does, has to check this itself.
    uint32_t pos;
    uint32_t end;
    // Once set it stays set and every later read yields 0 or null, so a decoder can read a run of
    // fields and test just once at the end.
    bool bad;

    Reader(const uint8_t* bytes, uint32_t length) : p(bytes), pos(0), end(length), bad(false) {}
    uint32_t left() const { return bad ? 0 : end - pos; }
    bool need(uint32_t n)
    {
        // Compares n with the bytes left instead of adding it to pos: with pos 10 and n 0xFFFFFFFF
        // the 32-bit sum would wrap to 9 and pass.
        if (bad || n > end - pos) {
            bad = true;
            return false;
        }
        return true;
    }
    uint8_t u8() { return need(1) ? p[pos++] : 0; }
    uint16_t u16()
    {
        if (!need(2)) return 0;
        pos += 2;
        return U16(p + pos - 2);
    }
    uint32_t u24()
    {
        if (!need(3)) return 0;
        pos += 3;
        return U24(p + pos - 3);
    }
    uint32_t u32()
    {
        if (!need(4)) return 0;
        pos += 4;
        return U32(p + pos - 4);
    }
    const uint8_t* take(uint32_t n)
    {
        if (!need(n)) return nullptr;
        pos += n;
        return p + pos - n;
    }
    // Three outcomes share the null result: a short range sets bad, a failed allocation sets
    // failed, and a length of 0 sets neither.
    uint8_t* copy(uint32_t n, bool terminate, bool* failed)
    {
        const uint8_t* src = take(n);
        if (src == nullptr) return nullptr;
        return CopyOut(src, n, terminate, failed);
    }
};

// each releases what an item owns, not the item itself. The next pointer is read beforehand
// because the item is freed within the loop.
template <typename T, typename F>
void FreeList(T* item, F each)
{
    while (item != nullptr) {
        T* next = item->next;
        each(item);
        Os()->Free(item);
        item = next;
    }
}

void FreeServiceContexts(ServiceContext* c)
{
    FreeList(c, [](ServiceContext* x) { Os()->Free(x->context_data_byte); });
}

// tail points at the link that takes the next item, so the list keeps broadcast order without
// being walked. The decoders append an item before they fill it; on a failure the owner's Clear
// function then reaches it as well.
template <typename T>
void AppendTo(T*** tail, T* item)
{
    **tail = item;
    *tail = &item->next;
}

}  // namespace

// ---- message headers ----

DsmccMessageHeader* DecodeDsmccMessageHeader(const uint8_t* bytes, uint32_t length, uint32_t* consumed)
{
    // The 12 bytes are the fixed header (1 + 1 + 2 + 4 + 1 + 1 + 2), so the reads up to
    // messageLength cannot fail and only the adaptation part needs a check of bad.
    if (bytes == nullptr || length < 12) {
        return nullptr;
    }
    Reader r(bytes, length);
    uint8_t protocol = r.u8();
    if (protocol != 0x11) {
        DSMCC_TRACE("dsmccMessageHeader / protocolDiscriminator(0x%x) Syntax Error\n\r", protocol);
        return nullptr;
    }
    uint8_t type = r.u8();
    if (type != 0x03) {
        DSMCC_TRACE("DecodeDsmccMessageHeader / dsmccType(0x%x) Syntax Error\n\r", type);
        return nullptr;
    }
    uint16_t messageId = r.u16();
    if (messageId != 0x1002) {
        DSMCC_TRACE("DecodeDsmccMessageHeader / messageId(0x%x) Syntax Error\n\r", messageId);
        return nullptr;
    }
    uint32_t transaction = r.u32();
    // The top two bits of the transaction id must be binary 10: 0x80000002 shifts down to 2 and
    // passes, 0x00000002 gives 0 and is refused.
    if ((transaction >> 30) != 2) {
        DSMCC_TRACE("DecodeDsmccMessageHeader / transaction_id(0x%x) Syntax Error\n\r", transaction);
        return nullptr;
    }
    DsmccMessageHeader* h = New<DsmccMessageHeader>("userNetworkMessage Memory Alloc Error\n\r");
    if (h == nullptr) {
        return nullptr;
    }
    h->protocolDiscriminator = protocol;
    h->dsmccType = type;
    h->messageId = messageId;
    h->transaction_id = transaction;
    // Skips the reserved byte between the transaction id and the adaptation length.
    r.u8();
    h->adaptationLength = r.u8();
    h->messageLength = r.u16();
    if (h->adaptationLength > 0) {
        h->adaptationType = r.u8();
        bool failed = false;
        // adaptationLength counts the type byte too, so one less remains as data; a length of 1
        // leaves adaptationDataByte null without being a failure.
        h->adaptationDataByte = r.copy(h->adaptationLength - 1u, false, &failed);
        if (r.bad || failed) {
            ClearDsmccMessageHeader(h);
            return nullptr;
        }
    }
    *consumed = r.pos;
    return h;
}

int ClearDsmccMessageHeader(DsmccMessageHeader* header)
{
    if (header == nullptr) {
        DSMCC_TRACE("ClearDsmccMessageHeader / Input Parameter NULL Error\n\r");
        return 0;
    }
    Os()->Free(header->adaptationDataByte);
    Os()->Free(header);
    return 1;
}

// A null result has two meanings, told apart by failed: 0 means that the descriptor is absent and
// consumed is 2, 1 means damaged input or no memory, and consumed is then not set.
CompatibilityDescriptor* DecodeCompatibilityDescriptor(const uint8_t* bytes, uint32_t length, uint32_t* consumed,
                                                       int* failed)
{
    *failed = 0;
    Reader r(bytes, length);
    uint16_t total = r.u16();
    if (r.bad) {
        *failed = 1;
        return nullptr;
    }
    if (total == 0) {
        *consumed = 2;
        DSMCC_TRACE("compatibilityDescriptor / compatibilityDescriptorLength is 0 / compatibilityDescriptor is not needed\n");
        return nullptr;
    }
    // The descriptors are read within the announced length only.
    if (!r.need(total)) {
        *failed = 1;
        return nullptr;
    }
    // Starts behind the two length bytes and ends with the announced total. On success consumed is
    // 2 + total however much of it the descriptors used, so the DII fields that follow are found
    // even after stray bytes.
    Reader body(bytes + 2, total);
    CompatibilityDescriptor* c = New<CompatibilityDescriptor>("sub_userNetworkMessage Memory Alloc Error\n\r");
    if (c == nullptr) {
        *failed = 1;
        return nullptr;
    }
    c->compatibilityDescriptorLength = total;
    c->descriptorCount = body.u16();
    // A non-zero count is traced but still decoded; the loop below runs over all announced
    // descriptors.
    if (c->descriptorCount != 0) {
        DSMCC_TRACE("compatibilityDescriptor / Syntax Error / descriptorCount(0x%x)\n", c->descriptorCount);
    }
    CompatibilityDescriptorNode** tail = &c->first;
    bool bad = body.bad;
    for (uint32_t i = 0; i < c->descriptorCount && !bad; ++i) {
        CompatibilityDescriptorNode* n = New<CompatibilityDescriptorNode>("sub_userNetworkMessage Memory Alloc Error\n\r");
        if (n == nullptr) {
            bad = true;
            break;
        }
        AppendTo(&tail, n);
        n->descriptorType = body.u8();
        n->descriptorLength = body.u8();
        // Within the descriptor's own length.
        const uint8_t* d = body.take(n->descriptorLength);
        if (d == nullptr) {
            bad = true;
            break;
        }
        // The fixed part takes 9 bytes (1 + 3 + 2 + 2 + 1). A descriptorLength below 9 therefore
        // sets dr.bad, and the whole compatibility descriptor is given up.
        Reader dr(d, n->descriptorLength);
        n->specifierType = dr.u8();
        n->specifierData = dr.u24();
        n->model = dr.u16();
        n->version = dr.u16();
        n->subDescriptorCount = dr.u8();
        CompatibilitySubDescriptor** subTail = &n->firstSubDescriptor;
        for (uint32_t k = 0; k < n->subDescriptorCount && !dr.bad; ++k) {
            CompatibilitySubDescriptor* s = New<CompatibilitySubDescriptor>("sub_userNetworkMessage Memory Alloc Error\n\r");
            if (s == nullptr) {
                bad = true;
                break;
            }
            AppendTo(&subTail, s);
            s->subDescriptorType = dr.u8();
            s->subDescriptorLength = dr.u8();
            bool f = false;
            // f is separate from dr.bad: a sub-descriptor running past its parent shows in dr.bad
            // after the loop, a failed allocation shows here.
            s->data = dr.copy(s->subDescriptorLength, false, &f);
            if (f) {
                bad = true;
            }
        }
        if (dr.bad) {
            bad = true;
        }
    }
    if (bad) {
        // Nodes were linked before they were filled, so this frees the half-read one too.
        ClearCompatibilityDescriptor(c);
        *failed = 1;
        return nullptr;
    }
    *consumed = 2u + total;
    return c;
}

int ClearCompatibilityDescriptor(CompatibilityDescriptor* descriptor)
{
    if (descriptor == nullptr) {
        DSMCC_TRACE("ClearCompatibilityDescriptor / Input Parameter NULL Error\n\r");
        return 0;
    }
    FreeList(descriptor->first, [](CompatibilityDescriptorNode* n) {
        FreeList(n->firstSubDescriptor, [](CompatibilitySubDescriptor* s) { Os()->Free(s->data); });
    });
    Os()->Free(descriptor);
    return 1;
}

// ---- DII ----

UserNetworkMessage* DecodeUserNetworkMessage(const uint8_t* bytes, uint32_t length)
{
    if (bytes == nullptr) {
        return nullptr;
    }
    uint32_t used = 0;
    DsmccMessageHeader* header = DecodeDsmccMessageHeader(bytes, length, &used);
    if (header == nullptr) {
        return nullptr;
    }
    UserNetworkMessage* m = New<UserNetworkMessage>("userNetworkMessage Memory Alloc Error\n\r");
    if (m == nullptr) {
        ClearDsmccMessageHeader(header);
        return nullptr;
    }
    m->header = header;
    // Begins right behind the message header, whose size varies with its adaptation part; used
    // holds that size.
    Reader r(bytes + used, length - used);
    m->downloadId = r.u32();
    m->blockSize = r.u16();
    m->windowSize = r.u8();
    m->ackPeriod = r.u8();
    m->tCDownloadWindow = r.u32();
    m->tCDownloadScenario = r.u32();
    // One test covers the six reads above, 16 bytes in all, because bad stays set. From here on m
    // owns the header, so clearing m frees both.
    if (r.bad) {
        ClearUserNetworkMessage(m);
        return nullptr;
    }
    // Unexpected values in these three fields are reported and otherwise ignored; decoding goes
    // on.
    if (m->windowSize != 0) DSMCC_TRACE("DII / Syntax Error / windowSize(0x%x)\n", m->windowSize);
    if (m->ackPeriod != 0) DSMCC_TRACE("DII / Syntax Error / ackPeriod(0x%x)\n", m->ackPeriod);
    if (m->tCDownloadWindow != 0) DSMCC_TRACE("DII / Syntax Error / tCDownloadWindow(0x%x)\n", m->tCDownloadWindow);
    uint32_t compatUsed = 0;
    int compatFailed = 0;
    m->compatibilityDescriptor = DecodeCompatibilityDescriptor(r.p + r.pos, r.left(), &compatUsed, &compatFailed);
    if (compatFailed) {
        ClearUserNetworkMessage(m);
        return nullptr;
    }
    // Steps over the compatibility part: at least its 2 length bytes, even when no descriptor came
    // back.
    r.take(compatUsed);
    m->numberOfModules = r.u16();
    if (m->numberOfModules > 64) DSMCC_TRACE("DII / Syntax Error / numberOfModules(0x%x)\n", m->numberOfModules);
    if (m->numberOfModules == 0) DSMCC_TRACE("DII / empty carousel / numberOfModules(0x%x)\n", m->numberOfModules);
    DiiModule** tail = &m->firstModule;
    // The announced count is not trusted as a bound: each entry takes at least 8 bytes, so a count
    // beyond the data soon sets r.bad, and the check after the private data then drops the
    // message.
    for (uint32_t i = 0; i < m->numberOfModules && !r.bad; ++i) {
        DiiModule* mod = New<DiiModule>("sub_userNetworkMessage Memory Alloc Error\n\r");
        if (mod == nullptr) {
            ClearUserNetworkMessage(m);
            return nullptr;
        }
        AppendTo(&tail, mod);
        mod->moduleId = r.u16();
        mod->moduleSize = r.u32();
        mod->moduleVersion = r.u8();
        mod->moduleInfoLength = r.u8();
        const uint8_t* info = r.take(mod->moduleInfoLength);
        // An empty info field leaves moduleDescriptors null, and a null from the descriptor
        // decoder is not treated as a failure, so users of the module must expect null.
        if (info != nullptr && mod->moduleInfoLength != 0) {
            mod->moduleDescriptors = DecodeDII_descriptor_list(info, mod->moduleInfoLength);
        }
    }
    m->privateDataLength = r.u16();
    const uint8_t* priv = r.take(m->privateDataLength);
    // Also catches a module loop that ended early. Past this point priv is a valid pointer
    // whenever privateDataLength is not 0.
    if (r.bad) {
        ClearUserNetworkMessage(m);
        return nullptr;
    }
    if (m->privateDataLength != 0) {
        m->privateDescriptors = DecodeDII_descriptor_list(priv, m->privateDataLength);
    }
    if (r.left() != 0) {
        DSMCC_TRACE("DecodeUserNetworkMessage process strange / nLength(%d) is not 0\n\r", r.left());
    }
    return m;
}

int ClearUserNetworkMessage(UserNetworkMessage* message)
{
    if (message == nullptr) {
        DSMCC_TRACE("ClearUserNetworkMessage / Input Parameter NULL Error\n\r");
        return 0;
    }
    // The parts are tested for null because a half-decoded message comes here too, and the part's
    // own Clear function would trace a null as an error.
    if (message->header != nullptr) ClearDsmccMessageHeader(message->header);
    if (message->compatibilityDescriptor != nullptr) ClearCompatibilityDescriptor(message->compatibilityDescriptor);
    FreeList(message->firstModule, [](DiiModule* mod) {
        if (mod->moduleDescriptors != nullptr) ClearDII_descriptor_list(mod->moduleDescriptors);
    });
    if (message->privateDescriptors != nullptr) ClearDII_descriptor_list(message->privateDescriptors);
    Os()->Free(message);
    return 1;
}

// ---- download data ----

DsmccDownloadDataHeader* DecodeDsmccDownloadDataHeader(const uint8_t* bytes, uint32_t length, uint32_t* consumed)
{
    if (bytes == nullptr || length < 12) {
        return nullptr;
    }
    // Unlike the DII header, wrong field values here are only traced and the header is still
    // returned; DecodeDownloadDataMessage sorts out the message id afterwards.
    DsmccDownloadDataHeader* h = New<DsmccDownloadDataHeader>("DDM_Parser Memory Alloc Error\n\r");
    if (h == nullptr) {
        return nullptr;
    }
    Reader r(bytes, length);
    h->protocolDiscriminator = r.u8();
    h->dsmccType = r.u8();
    h->messageId = r.u16();
    h->downloadId = r.u32();
    r.u8();
    h->adaptationLength = r.u8();
    h->messageLength = r.u16();
    if (h->protocolDiscriminator != 0x11) DSMCC_TRACE("DDH / protocolDiscriminator(0x%x) syntax Error\n\r", h->protocolDiscriminator);
    if (h->dsmccType != 0x03) DSMCC_TRACE("DDH / dsmccType(0x%x) syntax Error\n\r", h->dsmccType);
    if (h->messageId != 0x1003) DSMCC_TRACE("DDH / messageId(0x%x) syntax Error\n\r", h->messageId);
    if (h->adaptationLength != 0) {
        DSMCC_TRACE("DDH / adaptationLength(%d) syntax Error\n\r", h->adaptationLength);
        h->adaptationType = r.u8();
        bool failed = false;
        // As in the DII header, the length includes the type byte just read, so one byte less is
        // copied.
        h->adaptationDataByte = r.copy(h->adaptationLength - 1u, false, &failed);
        if (r.bad || failed) {
            ClearDsmccDownloadDataHeader(h);
            return nullptr;
        }
    }
    *consumed = r.pos;
    return h;
}

int ClearDsmccDownloadDataHeader(DsmccDownloadDataHeader* header)
{
    if (header == nullptr) {
        DSMCC_TRACE("ClearDsmccDownloadDataHeader / Input Parameter NULL Error\n\r");
        return 0;
    }
    Os()->Free(header->adaptationDataByte);
    Os()->Free(header);
    return 1;
}

// The block header is 6 bytes: module id, version, one byte skipped, block number. All that
// follows is block data, so consumed is the full length on success and nothing is left over for
// the caller.
DownloadDataBlock* DecodeDownloadDataBlock(const uint8_t* bytes, uint32_t length, uint32_t* consumed)
{
    if (bytes == nullptr || length < 6) {
        return nullptr;
    }
    DownloadDataBlock* b = New<DownloadDataBlock>("downloadDataBlock Memory Alloc Error\n\r");
    if (b == nullptr) {
        return nullptr;
    }
    b->moduleId = U16(bytes);
    b->moduleVersion = bytes[2];
    b->blockNumber = U16(bytes + 4);
    b->dataLength = length - 6;
    // A block without data is valid and keeps blockDataByte null; only a failed copy drops the
    // block.
    if (b->dataLength != 0) {
        bool failed = false;
        b->blockDataByte = CopyOut(bytes + 6, b->dataLength, false, &failed);
        if (failed) {
            DSMCC_TRACE("DDB->blockDataByte Memory Alloc Error\n\r");
            Os()->Free(b);
            return nullptr;
        }
    }
    *consumed = length;
    return b;
}

int ClearDownloadDataBlock(DownloadDataBlock* block)
{
    if (block == nullptr) {
        DSMCC_TRACE("ClearDownloadDataBlock / Input Parameter NULL Error\n\r");
        return 0;
    }
    Os()->Free(block->blockDataByte);
    Os()->Free(block);
    return 1;
}

DownloadDataMessage* DecodeDownloadDataMessage(const uint8_t* bytes, uint32_t length)
{
    DownloadDataMessage* m = New<DownloadDataMessage>("DDM_Parser Memory Alloc Error\n\r");
    if (m == nullptr) {
        return nullptr;
    }
    uint32_t used = 0;
    m->downloadDataHeader = DecodeDsmccDownloadDataHeader(bytes, length, &used);
    // This also covers null bytes, since the header decoder refuses them, so bytes + used below is
    // a valid address.
    if (m->downloadDataHeader == nullptr) {
        Os()->Free(m);
        return nullptr;
    }
    uint32_t rest = length - used;
    // Only 0x1003 carries a block. For the other ids the message comes back with downloadDataBlock
    // null, which callers have to test before they use it.
    switch (m->downloadDataHeader->messageId) {
    case 0x1003: {
        uint32_t blockUsed = 0;
        m->downloadDataBlock = DecodeDownloadDataBlock(bytes + used, rest, &blockUsed);
        if (m->downloadDataBlock == nullptr) {
            ClearDownloadDataMessage(m);
            return nullptr;
        }
        rest -= blockUsed;
        break;
    }
    case 0x1001: DSMCC_TRACE("DecodeDownloadDataMessage / DownloadInfoRequest\n"); break;
    case 0x1002: DSMCC_TRACE("DecodeDownloadDataMessage / DownloadInfoResponse/Indication\n"); break;
    case 0x1004: DSMCC_TRACE("DecodeDownloadDataMessage / DownloadDataRequest\n"); break;
    case 0x1005: DSMCC_TRACE("DecodeDownloadDataMessage / DownloadCancel\n"); break;
    case 0x1006: DSMCC_TRACE("DecodeDownloadDataMessage / DownloadServerInitiate\n"); break;
    default: DSMCC_TRACE("DecodeDownloadDataMessage / Unknown == DDM->downloadDataHeader->messageId, Error\n"); break;
    }
    if (rest != 0) {
        DSMCC_TRACE("DecodeDownloadDataMessage process strange / nLength(%d) is not 0\n\r", rest);
    }
    return m;
}

int ClearDownloadDataMessage(DownloadDataMessage* message)
{
    if (message == nullptr) {
        DSMCC_TRACE("ClearDownloadDataMessage / Input Parameter NULL Error\n\r");
        return 0;
    }
    if (message->downloadDataHeader != nullptr) ClearDsmccDownloadDataHeader(message->downloadDataHeader);
    if (message->downloadDataBlock != nullptr) ClearDownloadDataBlock(message->downloadDataBlock);
    Os()->Free(message);
    return 1;
}

// ---- reassembly ----

namespace {
const uint32_t kDefaultModuleCap = 8u * 1024 * 1024;
}  // namespace

// Reads the environment at each call. The whole setting must be a decimal number from 1 to
// 0x7FFFFFFF: "4194304" gives 4 MiB, while "4M" stops at the M and yields the default. The upper
// limit also keeps moduleSize + 100 in HandleDdb from wrapping.
uint32_t DSMCC_GetModuleCap(void)
{
    const char* setting = getenv("TANSY_DSMCC_MODULE_CAP");
    if (setting != nullptr && *setting != '\0') {
        char* end = nullptr;
        unsigned long v = strtoul(setting, &end, 10);
        if (end != nullptr && *end == '\0' && v > 0 && v <= 0x7FFFFFFFul) {
            return (uint32_t)v;
        }
    }
    return kDefaultModuleCap;
}

namespace {

void ResetEntry(DdmBufferingEntry* e)
{
    Os()->Free(e->buffer);
    e->buffer = nullptr;
    e->summedLength = 0;
    e->allocatedSize = 0;
    // 0xFFFFFFFF marks the entry as free, not 0. In a freshly zeroed record no entry counts as
    // free, so DSMCC_ResetDdmBuffering with all set has to run before the first multi-section
    // module arrives.
    e->key = 0xFFFFFFFF;
    e->last_section_number = 0;
    e->version_number = 0;
    Os()->Memset(e->received, 0, sizeof(e->received));
}

void AddProgress(QZDSMCCManager* m, uint32_t bytes)
{
    InteractiveInterface* ii = TansyBase_GetInteractiveInterface();
    // Without a progress callback the bytes are not even counted.
    if (ii == nullptr || ii->Progress == nullptr) {
        return;
    }
    m->receivedByteCount += bytes;
    if (m->totalModuleSize != 0) {
        // Computed in 64 bits because 50,000,000 bytes times 100 already exceeds 32 bits. 500,000
        // of 2,000,000 bytes give 25.
        uint64_t percent = (uint64_t)m->receivedByteCount * 100 / m->totalModuleSize;
        // Values from 100 up are not reported from here. The count includes message headers and
        // repeated blocks, so it can run past totalModuleSize before the modules are complete.
        if (percent <= 99) {
            ii->Progress((uint8_t)percent);
        }
    }
}

void DropProgress(QZDSMCCManager* m, uint32_t bytes)
{
    // Stops at 0, since a wrapped count would make every later percentage too large to report.
    m->receivedByteCount = m->receivedByteCount > bytes ? m->receivedByteCount - bytes : 0;
}

}  // namespace

void DSMCC_ResetDdmBuffering(QZDSMCCManager* manager, uint16_t pid, int all)
{
    for (uint32_t i = 0; i < MAX_THE_NUMBER_OF_MULTI_MOUDLES; ++i) {
        DdmBufferingEntry* e = &manager->ddmBuffering[i];
        // Free entries are left out explicitly: the upper half of 0xFFFFFFFF is 0xFFFF and would
        // match a pid of that value.
        if (all || (e->key != 0xFFFFFFFF && (e->key >> 16) == pid)) {
            ResetEntry(e);
        }
    }
}

namespace {

// Frees the section record and gives the null to return. It does not touch the reassembly entry,
// so blocks gathered so far survive unless the caller resets the entry as well.
DSMCCSection* Fail(DSMCCSection* s)
{
    ClearDSMCCSection(s);
    return nullptr;
}

// Takes ownership of s: it is returned or freed. A multi-section block is checked against the
// DII's module table, copied to its place in the entry's buffer, and the module is decoded once
// each section number up to the last was seen. Null is therefore also the normal answer for a
// stored block of an unfinished module.
DSMCCSection* HandleDdb(DSMCCSection* s, const uint8_t* section, uint32_t length, QZDSMCCManager* m, uint16_t pid)
{
    // 26 bytes are the 8 of the section header, 12 of the download data header and 6 of the block
    // header. The rest counts as block data, so length must not include the CRC.
    if (length < 26) {
        DSMCC_TRACE("DDB / section length(%d) below 26 Error\n", length);
        return Fail(s);
    }
    // A module in a single section is decoded straight from the section, with no module table, no
    // buffer and no need for a manager. The section is returned even if its message came out null.
    if (s->section_number == 0 && s->last_section_number == 0) {
        s->message = DecodeDownloadDataMessage(section + 8, length - 8);
        if (m != nullptr) {
            AddProgress(m, length - 8);
        }
        return s;
    }
    if (m == nullptr) {
        return Fail(s);
    }
    const uint16_t moduleId = s->table_id_extension;
    // The PID is part of the key because both carousels may use the same module id: PID 0x0150
    // with module 3 gives 0x01500003.
    const uint32_t key = (uint32_t)pid << 16 | moduleId;
    DdmBufferingEntry* e = nullptr;
    uint32_t index = 0;
    for (uint32_t i = 0; i < MAX_THE_NUMBER_OF_MULTI_MOUDLES; ++i) {
        if (m->ddmBuffering[i].key == key) {
            e = &m->ddmBuffering[i];
            index = i;
            break;
        }
    }
    if (e == nullptr) {
        // The free entry is only picked here. Its key is written after the block was copied, so a
        // refusal in between leaves it free.
        for (uint32_t i = 0; i < MAX_THE_NUMBER_OF_MULTI_MOUDLES; ++i) {
            if (m->ddmBuffering[i].key == 0xFFFFFFFF) {
                e = &m->ddmBuffering[i];
                index = i;
                break;
            }
        }
    }
    if (e == nullptr) {
        DSMCC_TRACE("DDB / Multi moudles over MAX_THE_NUMBER_OF_MULTI_MOUDLES( %d )\n", MAX_THE_NUMBER_OF_MULTI_MOUDLES);
        return Fail(s);
    }
    // Any PID other than the 0x80 carousel's is taken to be the 0x8B carousel, so callers must
    // pass sections of these two only.
    const bool on80 = pid == m->DSMCCPid;
    ModuleEntry* table = on80 ? m->moduleTable80 : m->moduleTable8B;
    const uint32_t blockSize = on80 ? m->blockSize80 : m->blockSize8B;
    if (table[0].moduleSize == 0) {
        DSMCC_TRACE("DDB / DII does not process\n");
        return Fail(s);
    }
    ModuleEntry* mod = nullptr;
    for (uint32_t i = 0; i < MAX_THE_NUMBER_OF_MODULE_IDS; ++i) {
        // The size test skips unused entries, whose id of 0 would otherwise match a module with id
        // 0.
        if (table[i].moduleId == moduleId && table[i].moduleSize != 0) {
            mod = &table[i];
            break;
        }
    }
    if (mod == nullptr) {
        DSMCC_TRACE("DDB / module ID(0x%x) not listed by the DII Error\n", moduleId);
        return Fail(s);
    }
    if (mod->done != 0) {
        DSMCC_TRACE("DDB / a module ID that has already processed\n");
        return Fail(s);
    }
    // Blocks of another version or section count belong to another module instance: start over.
    if (e->key == key && (e->version_number != s->version_number || e->last_section_number != s->last_section_number)) {
        // After the reset the entry is free and has no buffer; the allocation below then starts
        // the new instance with the present block.
        ResetEntry(e);
    }
    // The block layout assumes a download data header without adaptation.
    if (section[17] != 0) {
        // Byte 17 is the adaptationLength: 8 section header bytes plus offset 9 in the message
        // header. With an adaptation part the block data would not start at byte 26, and the fixed
        // offsets below would copy the wrong bytes.
        DSMCC_TRACE("DDB / adaptationLength(%d) in a multi-section module Error\n", section[17]);
        return Fail(s);
    }
    if (e->buffer == nullptr) {
        const uint32_t cap = DSMCC_GetModuleCap();
        // A section number has 8 bits, so 256 blocks are the most a module can have: with blocks
        // of 4066 bytes that is 1,040,896 bytes. The product is taken in 64 bits, and a block size
        // of 0 would put all blocks at the same place.
        if (blockSize == 0 || mod->moduleSize > cap || (uint64_t)mod->moduleSize > 256ull * blockSize) {
            DSMCC_TRACE("DDB / moduleSize(%u) over the limit Error\n", mod->moduleSize);
            return Fail(s);
        }
        // The extra room holds the 18 header bytes of section 0, which stay in front of the module
        // data.
        uint32_t size = mod->moduleSize + 100;
        e->buffer = static_cast<uint8_t*>(OsDriver_AllocZero(size));
        if (e->buffer == nullptr) {
            DSMCC_TRACE("Malloc( %d ) Fail / FATAL Error\n", size);
            return Fail(s);
        }
        e->allocatedSize = size;
        e->summedLength = 0;
        Os()->Memset(e->received, 0, sizeof(e->received));
    }
    // A repeated block is neither copied nor counted again; it goes straight on to the
    // completeness check.
    if (!e->received[s->section_number]) {
        const uint32_t dataLength = length - 26;
        // Each block but the last must have exactly the DII's block size, because positions are
        // computed from it. The last may be shorter, and its end is checked against the buffer
        // next.
        if (dataLength != blockSize && s->section_number != s->last_section_number) {
            DSMCC_TRACE("DDB / Data Block Size Error( %d, %d )\n", blockSize, dataLength);
            ResetEntry(e);
            return Fail(s);
        }
        // End of this block in the buffer; length - 8 is the data plus the 18 header bytes.
        // Section 2 with 4066-byte blocks and length 4092 ends at 4084 + 8132 = 12216. The 64-bit
        // sum cannot wrap before the comparison.
        uint64_t extent = s->section_number == 0 ? (uint64_t)(length - 8)
                                                  : (uint64_t)(length - 8) + (uint64_t)s->section_number * blockSize;
        if (extent > e->allocatedSize) {
            // clang-format off
            DSMCC_TRACE("DDB / Block will be overflowed Error / malloc size(%d), memcpy size(%d), section_number(%d), last_section_number(%d), version_number(%d), indexForDDMBuffering(%d)\n",
                        e->allocatedSize, (uint32_t)extent, s->section_number, s->last_section_number,
                        s->version_number, index);
            // clang-format on
            ResetEntry(e);
            return Fail(s);
        }
        uint32_t copied;
        if (s->section_number == 0) {
            copied = length - 8;
            // Section 0 is copied with its 18 bytes of message and block header, so that the
            // finished buffer reads like one long download data message.
            OsDriver_Copy(e->buffer, section + 8, copied);
        } else {
            copied = dataLength;
            // Later sections lose all 26 header bytes and go behind the kept 18: with 4066-byte
            // blocks section 1 starts at 4084. Blocks may thus arrive in any order.
            OsDriver_Copy(e->buffer + 18 + (uint32_t)s->section_number * blockSize, section + 26, copied);
        }
        e->summedLength += copied;
        AddProgress(m, copied);
        e->version_number = s->version_number;
        // From here the entry belongs to this module; the next block finds it by the key and is
        // compared with the version and section count stored beside it.
        e->key = key;
        e->last_section_number = s->last_section_number;
        e->received[s->section_number] = 1;
        // clang-format off
        DSMCC_TRACE("DDB / Block Sum OK / section_number(%d), last_section_number(%d), Sumed Length(%d), version_number(%d), indexForDDMBuffering(%d)\n",
                    s->section_number, s->last_section_number, e->summedLength, s->version_number, index);
        // clang-format on
    }
    for (uint32_t n = 0; n <= e->last_section_number; ++n) {
        if (!e->received[n]) {
            // Not an error: the block is kept and the module still waits for others.
            return Fail(s);
        }
    }
    // All blocks are in and lie without gaps, so summedLength is the length of the whole message.
    // The decoder returns one block whose data is the entire module, copied out, which is why the
    // entry can be freed below.
    s->message = DecodeDownloadDataMessage(e->buffer, e->summedLength);
    if (s->message == nullptr) {
        // Takes the bytes back out of the progress, since the module will have to be received
        // again.
        DropProgress(m, e->summedLength);
    }
    ResetEntry(e);
    return s;
}

}  // namespace

// pid and manager matter for DDB sections only. A returned section can still have a null message,
// for instance when the DII inside did not decode, so callers must test both.
DSMCCSection* DecodeDSMCCSection(const uint8_t* section, uint32_t length, QZDSMCCManager* manager, uint16_t pid,
                                 uint8_t acceptDII, uint8_t acceptDDB, uint8_t acceptEvent)
{
    if (section == nullptr || length < 8) {
        return nullptr;
    }
    DSMCCSection* s = New<DSMCCSection>("DecodeDSMCCSection Memory Alloc Error\n\r");
    if (s == nullptr) {
        return nullptr;
    }
    s->table_id = section[0];
    if ((section[1] & 0x80) == 0) {
        DSMCC_TRACE("DecodeDSMCCSection / Syntax Error / section_synatx_indicator(0x%x)\n\r", section[1] >> 7);
        return Fail(s);
    }
    // In an event section the 16 bits of the extension hold two values: 0x2005 gives data_event_id
    // 2 and event_msg_group_id 5. table_id_extension then stays 0.
    if (s->table_id == 0x3D) {
        s->data_event_id = section[3] >> 4;
        s->event_msg_group_id = (uint16_t)((section[3] & 0x0F) << 8 | section[4]);
    } else {
        s->table_id_extension = U16(section + 3);
    }
    // Unwanted tables are dropped before their body is decoded, so a refused DDB does not touch
    // the reassembly table.
    if ((s->table_id == 0x3B && !acceptDII) || (s->table_id == 0x3C && !acceptDDB) ||
        (s->table_id == 0x3D && !acceptEvent)) {
        return Fail(s);
    }
    // The version sits in bits 1 to 5, with the current/next flag below it: 0xC3 gives version 1
    // and flag 1.
    s->version_number = (section[5] >> 1) & 0x1F;
    if (s->table_id == 0x3B && s->version_number > 1) {
        DSMCC_TRACE("DecodeDSMCCSection DII / Syntax Error / version_number(0x%x)\n", s->version_number);
        return Fail(s);
    }
    s->current_next_indicator = section[5] & 0x01;
    // DII and DDB sections announced for later use are not taken. Event sections are exempt from
    // this test.
    if ((s->table_id == 0x3B || s->table_id == 0x3C) && s->current_next_indicator != 1) {
        DSMCC_TRACE("DecodeDSMCCSection / Syntax Error / current_next_indicator(0x%x)\n", s->current_next_indicator);
        return Fail(s);
    }
    s->section_number = section[6];
    // A DII is decoded from one section with no reassembly, so only section number 0 can be
    // handled.
    if (s->table_id == 0x3B && s->section_number != 0) {
        DSMCC_TRACE("DecodeDSMCCSection DII / Syntax Error / section_number(0x%x)\n", s->section_number);
        return Fail(s);
    }
    s->last_section_number = section[7];
    switch (s->table_id) {
    case 0x3A:
        DSMCC_TRACE("DecodeDSMCCSection / 0x3A == pSection->table_id, LLCSNAP()\n");
        return Fail(s);
    case 0x3B:
        s->message = DecodeUserNetworkMessage(section + 8, length - 8);
        return s;
    case 0x3C:
        return HandleDdb(s, section, length, manager, pid);
    case 0x3D:
        // An event section of just the header is valid and comes back with a null message.
        if (length > 8) {
            s->message = DecodeDSMCC_descriptor_list(section + 8, length - 8);
        }
        return s;
    case 0x3E:
        DSMCC_TRACE("DecodeDSMCCSection / 0x3E == pSection->table_id, private_data_byte\n");
        return Fail(s);
    default:
        DSMCC_TRACE("DecodeDSMCCSection PID(0x%x) / pSection->table_id(0x%x) Error\n", pid, s->table_id);
        return Fail(s);
    }
}

int ClearDSMCCSection(DSMCCSection* section)
{
    if (section == nullptr) {
        DSMCC_TRACE("ClearDSMCCSection / Input Parameter NULL Error\n\r");
        return 0;
    }
    if (section->message != nullptr) {
        // message is an untyped pointer, and table_id is the only record of what it points to; it
        // must not change after decoding.
        switch (section->table_id) {
        case 0x3B: ClearUserNetworkMessage(static_cast<UserNetworkMessage*>(section->message)); break;
        case 0x3C: ClearDownloadDataMessage(static_cast<DownloadDataMessage*>(section->message)); break;
        case 0x3D: ClearDSMCC_descriptor_list(static_cast<DescriptorHead*>(section->message)); break;
        default: break;
        }
    }
    Os()->Free(section);
    return 1;
}

// ---- BIOP ----

uint32_t GetObjectNumber(const uint8_t* bytes, uint32_t length)
{
    uint32_t count = 0;
    uint64_t pos = 0;
    // Each object is a 12-byte header, with the size of the rest at offset 8. In 100 bytes, sizes
    // 20 and 60 end at 32 and 104, so one object counts. The 64-bit position cannot wrap on a huge
    // size. DecodeBIOP relies on the counted objects lying fully inside the range.
    while (pos + 12 <= length) {
        uint32_t size = U32(bytes + pos + 8);
        pos += 12ull + size;
        if (pos > length) {
            break;
        }
        ++count;
    }
    return count;
}

namespace {

// Frees nothing on false: the contexts read so far already hang on first, and the caller's Clear
// function releases them.
bool ReadServiceContexts(Reader& r, uint8_t count, ServiceContext** first)
{
    ServiceContext** tail = first;
    for (uint32_t i = 0; i < count; ++i) {
        ServiceContext* c = New<ServiceContext>(nullptr);
        if (c == nullptr) {
            return false;
        }
        AppendTo(&tail, c);
        c->context_id = r.u32();
        c->context_data_length = r.u16();
        bool failed = false;
        c->context_data_byte = r.copy(c->context_data_length, false, &failed);
        if (failed || r.bad) {
            return false;
        }
    }
    return !r.bad;
}

}  // namespace

// Expects the range to start at the profile tag, not at the profile data. The fields are read in
// one fixed order, with component tags and lengths stored but not compared, and a short profile is
// noticed by the single test of bad at the end.
BIOPProfileBody* DecodeBIOPProfileBody(const uint8_t* taggedProfile, uint32_t length)
{
    Reader r(taggedProfile, length);
    BIOPProfileBody* b = New<BIOPProfileBody>("BIOP_ProfileBody Memory Alloc Error !!!!!\n");
    if (b == nullptr) {
        return nullptr;
    }
    b->profileId_tag = r.u32();
    b->profile_data_length = r.u32();
    b->profile_data_byte_order = r.u8();
    b->liteComponents_count = r.u8();
    b->objectLocationComponentId_tag = r.u32();
    b->objectLocationComponent_data_length = r.u8();
    b->carouselId = r.u32();
    b->moduleId = r.u16();
    b->version_major = r.u8();
    b->version_minor = r.u8();
    b->objectKey_length = r.u8();
    // The record keeps 4 bytes of key; a longer key cannot be represented.
    if (b->objectKey_length > 4) {
        DSMCC_TRACE("BIOP_ProfileBody / objectKey_length(%d) over 4 Error !!!!!\n", b->objectKey_length);
        ClearBIOPProfileBody(b);
        return nullptr;
    }
    const uint8_t* key = r.take(b->objectKey_length);
    if (key != nullptr) {
        OsDriver_Copy(b->objectKey, key, b->objectKey_length);
    }
    b->connBinderComponentId_tag = r.u32();
    b->connBinderComponent_data_length = r.u8();
    b->taps_count = r.u8();
    b->tapId = r.u16();
    b->tapUse = r.u16();
    b->association_tag = r.u16();
    b->selector_length = r.u8();
    b->selector_type = r.u16();
    b->transactionId = r.u32();
    b->timeout = r.u32();
    BIOPFurtherTap** tapTail = &b->firstTap;
    // The first tap lies in the record's own fields, so the list starts with the second: a
    // taps_count of 3 gives two list items.
    for (uint32_t i = 1; i < b->taps_count && !r.bad; ++i) {
        BIOPFurtherTap* t = New<BIOPFurtherTap>("BIOP_ProfileBody Memory Alloc Error !!!!!\n");
        if (t == nullptr) {
            ClearBIOPProfileBody(b);
            return nullptr;
        }
        AppendTo(&tapTail, t);
        t->id = r.u16();
        t->use = r.u16();
        t->association_tag = r.u16();
        t->selector_length = r.u8();
        bool failed = false;
        t->selector_byte = r.copy(t->selector_length, false, &failed);
        // An allocation failure is turned into a bad range, so the loops stop and the common exit
        // below cleans up.
        if (failed) {
            r.bad = true;
        }
    }
    BIOPLiteComponent** liteTail = &b->firstLiteComponent;
    // The object location and the connection binder read above are the first two components; a
    // count of 4 leaves two for this list.
    for (uint32_t i = 2; i < b->liteComponents_count && !r.bad; ++i) {
        BIOPLiteComponent* c = New<BIOPLiteComponent>("BIOP_ProfileBody Memory Alloc Error !!!!!\n");
        if (c == nullptr) {
            ClearBIOPProfileBody(b);
            return nullptr;
        }
        AppendTo(&liteTail, c);
        c->componentId_tag = r.u32();
        c->component_data_length = r.u8();
        bool failed = false;
        c->component_data_byte = r.copy(c->component_data_length, false, &failed);
        if (failed) {
            r.bad = true;
        }
    }
    if (r.bad) {
        DSMCC_TRACE("BIOP_ProfileBody / profile data shorter than its fields Error !!!!!\n");
        ClearBIOPProfileBody(b);
        return nullptr;
    }
    return b;
}

int ClearBIOPProfileBody(BIOPProfileBody* body)
{
    if (body == nullptr) {
        DSMCC_TRACE("ClearBIOPProfileBody / Input parameter(_profileBody) is NULL, Error !!!!!\n");
        return 0;
    }
    FreeList(body->firstTap, [](BIOPFurtherTap* t) { Os()->Free(t->selector_byte); });
    FreeList(body->firstLiteComponent, [](BIOPLiteComponent* c) { Os()->Free(c->component_data_byte); });
    Os()->Free(body);
    return 1;
}

IOP_IOR* DecodeIOP_IOR(const uint8_t* bytes, uint32_t length, uint32_t* consumed)
{
    Reader r(bytes, length);
    IOP_IOR* ior = New<IOP_IOR>("IOP Memory Alloc Error !!!!!\n");
    if (ior == nullptr) {
        return nullptr;
    }
    ior->type_id_length = r.u32();
    bool failed = false;
    if (ior->type_id_length > r.left()) {
        r.bad = true;
    } else {
        ior->type_id = reinterpret_cast<char*>(r.copy(ior->type_id_length, true, &failed));
        // Skips the padding that brings the type id to a multiple of 4: a length of 5 skips 3
        // bytes, a length of 4 none.
        r.take((4 - ior->type_id_length % 4) % 4);
    }
    ior->taggedProfiles_count = r.u32();
    TaggedProfile** tail = &ior->firstProfile;
    for (uint32_t i = 0; i < ior->taggedProfiles_count && !r.bad && !failed; ++i) {
        // Remembers where the tag begins, because DecodeBIOPProfileBody wants the 8 bytes of tag
        // and length in front of the data.
        const uint32_t start = r.pos;
        TaggedProfile* t = New<TaggedProfile>("IOP Memory Alloc Error !!!!!\n");
        if (t == nullptr) {
            failed = true;
            break;
        }
        AppendTo(&tail, t);
        t->profileId_tag = r.u32();
        t->profile_data_length = r.u32();
        // Checked before the nested decoder gets its range, so 8 + profile_data_length stays
        // within bytes. The break leaves r.bad set, and the reference is then dropped after the
        // loop.
        if (!r.need(t->profile_data_length)) {
            break;
        }
        if (t->profileId_tag == TAG_BIOP) {
            t->profileBody = DecodeBIOPProfileBody(bytes + start, 8 + t->profile_data_length);
            if (t->profileBody == nullptr) {
                failed = true;
                break;
            }
        }
        // Moves on by the announced length whatever the nested decoder read, so that the next
        // profile is found. Profiles with other tags are skipped here and keep a null profileBody.
        r.take(t->profile_data_length);
    }
    if (r.bad || failed) {
        ClearIOP_IOR(ior);
        return nullptr;
    }
    *consumed = r.pos;
    return ior;
}

int ClearIOP_IOR(IOP_IOR* ior)
{
    if (ior == nullptr) {
        DSMCC_TRACE("ClearIOP_IOR / Input parameter(_ior) is NULL, Error !!!!!\n");
        return 0;
    }
    TaggedProfile* t = ior->firstProfile;
    while (t != nullptr) {
        TaggedProfile* next = t->next;
        if (t->profileId_tag == TAG_BIOP) {
            if (t->profileBody != nullptr) ClearBIOPProfileBody(t->profileBody);
        } else if (t->profileId_tag != TAG_LITE_OPTIONS) {
            DSMCC_TRACE("     ClearIOP_IOR / profileId_tag(0x%x) unknown Error !!!!!\n", t->profileId_tag);
        }
        Os()->Free(t);
        t = next;
    }
    Os()->Free(ior->type_id);
    Os()->Free(ior);
    return 1;
}

// objectInfo points at the object info inside the message, and remaining reaches to the end of
// that message, not just of the info. One damaged binding drops the whole directory.
DirectoryMessage* DecodeDirectoryMessage(const uint8_t* objectInfo, uint32_t remaining, uint16_t objectInfo_length)
{
    Reader r(objectInfo, remaining);
    DirectoryMessage* dm = New<DirectoryMessage>("BIOP_DirectoryMessage Memory Alloc Error !!!!!\n");
    if (dm == nullptr) {
        return nullptr;
    }
    bool failed = false;
    dm->objectInfo = r.copy(objectInfo_length, false, &failed);
    dm->serviceContextList_count = r.u8();
    // A failed copy stops here before more is allocated. A short range also yields false, even
    // with a context count of 0.
    bool ok = !failed && ReadServiceContexts(r, dm->serviceContextList_count, &dm->firstServiceContext);
    dm->messageBody_length = r.u32();
    dm->bindings_count = r.u16();
    BIOPBinding** tail = &dm->firstBinding;
    for (uint32_t i = 0; ok && i < dm->bindings_count && !r.bad; ++i) {
        BIOPBinding* b = New<BIOPBinding>("BIOP_DirectoryMessage Memory Alloc Error !!!!!\n");
        if (b == nullptr) {
            ok = false;
            break;
        }
        AppendTo(&tail, b);
        b->nameComponents_count = r.u8();
        // A binding record has room for one id and kind pair only, so a name of several components
        // ends the decoding.
        if (b->nameComponents_count != 1) {
            DSMCC_TRACE("  BIOP_DirectoryMessage / nameComponents_count is not 1, Error !!!!!\n");
            ok = false;
            break;
        }
        b->id_length = r.u8();
        // Terminated for use as a string, but an id_length of 0 leaves id null; the same holds for
        // kind.
        b->id = reinterpret_cast<char*>(r.copy(b->id_length, true, &failed));
        b->kind_length = r.u8();
        b->kind = reinterpret_cast<char*>(r.copy(b->kind_length, true, &failed));
        b->bindingType = r.u8();
        if (failed || r.bad) {
            ok = false;
            break;
        }
        uint32_t used = 0;
        b->ior = DecodeIOP_IOR(r.p + r.pos, r.left(), &used);
        if (b->ior == nullptr) {
            ok = false;
            break;
        }
        // The reference was decoded by a reader of its own, so this one has to be moved past the
        // bytes used before the binding's object info is read.
        r.take(used);
        b->objectInfo_length = r.u16();
        b->objectInfo = r.copy(b->objectInfo_length, false, &failed);
    }
    if (!ok || failed || r.bad) {
        ClearDirectoryMessage(dm);
        return nullptr;
    }
    return dm;
}

int ClearDirectoryMessage(DirectoryMessage* message)
{
    if (message == nullptr) {
        DSMCC_TRACE("ClearDirectoryMessage / Input parameter(_message) is NULL, Error !!!!!\n");
        return 0;
    }
    FreeServiceContexts(message->firstServiceContext);
    FreeList(message->firstBinding, [](BIOPBinding* b) {
        Os()->Free(b->id);
        Os()->Free(b->kind);
        if (b->ior != nullptr) ClearIOP_IOR(b->ior);
        Os()->Free(b->objectInfo);
    });
    Os()->Free(message->objectInfo);
    Os()->Free(message);
    return 1;
}

FileMessage* DecodeFileMessage(const uint8_t* objectInfo, uint32_t remaining, uint16_t objectInfo_length)
{
    Reader r(objectInfo, remaining);
    FileMessage* fm = New<FileMessage>("BIOP_FileMessage Memory Alloc Error !!!!!\n");
    if (fm == nullptr) {
        return nullptr;
    }
    bool failed = false;
    fm->contentSizeHigh = r.u32();
    fm->contentSizeLow = r.u32();
    if (objectInfo_length >= 9) {
        // The two size words above are the first 8 bytes of the object info, so only the remainder
        // is kept: a length of 12 gives 4 bytes, a length of 8 or less gives none.
        fm->objectInfo = r.copy(objectInfo_length - 8u, false, &failed);
    }
    // Puts the position at the end of the object info, but never before byte 8, since the two size
    // words have been read by then. After a failed read pos stays where it was.
    r.pos = r.bad ? r.pos : (objectInfo_length > 8 ? objectInfo_length : 8);
    // pos was set by hand, so the limit is checked here; beyond end, the subtraction in need()
    // would wrap and let reads through.
    if (r.pos > r.end) {
        r.bad = true;
    }
    fm->serviceContextList_count = r.u8();
    bool ok = !failed && ReadServiceContexts(r, fm->serviceContextList_count, &fm->firstServiceContext);
    fm->messageBody_length = r.u32();
    fm->content_length = r.u32();
    if (ok && !r.bad) {
        // An empty file is valid: content stays null with content_length 0 and nothing is marked
        // as failed.
        fm->content = r.copy(fm->content_length, false, &failed);
    }
    if (!ok || failed || r.bad) {
        ClearFileMessage(fm);
        return nullptr;
    }
    return fm;
}

int ClearFileMessage(FileMessage* message)
{
    if (message == nullptr) {
        DSMCC_TRACE("ClearFileMessage / Input parameter(_message) is NULL, Error !!!!!\n");
        return 0;
    }
    FreeServiceContexts(message->firstServiceContext);
    Os()->Free(message->objectInfo);
    Os()->Free(message->content);
    Os()->Free(message);
    return 1;
}

// Works all or nothing on message headers: one bad header frees the messages before it too. A body
// that fails to decode is milder, as its message stays in the list with a null body.
BIOPMessage* DecodeBIOP(const uint8_t* bytes, uint32_t length)
{
    if (bytes == nullptr) {
        return nullptr;
    }
    // Guarantees that the 12 header bytes and the announced size of every message below are in
    // range, so neither the size read nor the offset needs another check. With no whole object the
    // result is null, the same as on failure.
    const uint32_t count = GetObjectNumber(bytes, length);
    BIOPMessage* first = nullptr;
    BIOPMessage** tail = &first;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = U32(bytes + offset + 8);
        // Bounds the reader to this one message, so wrong lengths inside cannot reach into the
        // next.
        Reader r(bytes + offset, 12 + size);
        BIOPMessage* m = New<BIOPMessage>("BIOP_Message Memory Alloc Error !!!!!\n");
        if (m == nullptr) {
            ClearBIOP(first);
            return nullptr;
        }
        AppendTo(&tail, m);
        m->magic = r.u32();
        m->biop_version_major = r.u8();
        m->biop_version_minor = r.u8();
        m->byte_order = r.u8();
        m->message_type = r.u8();
        m->message_size = r.u32();
        const char* error = nullptr;
        uint32_t value = 0;
        // The magic is "BIOP" in ASCII. error doubles as the trace format for value, so each text
        // must hold exactly one integer placeholder.
        if (m->magic != 0x42494F50) {
            error = "BIOP_Parser / Magic(0x%x) Error !!!!!\n", value = m->magic;
        } else if (m->biop_version_major != 1) {
            error = "BIOP_Parser / biop_version_major(0x%x) Error !!!!!\n", value = m->biop_version_major;
        } else if (m->biop_version_minor != 0) {
            error = "BIOP_Parser / biop_version_minor(0x%x) Error !!!!!\n", value = m->biop_version_minor;
        } else if (m->byte_order != 0) {
            error = "BIOP_Parser / byte_order(0x%x) Error !!!!!\n", value = m->byte_order;
        } else if (m->message_type != 0) {
            error = "BIOP_Parser / message_type(0x%x) Error !!!!!\n", value = m->message_type;
        }
        bool failed = false;
        if (error == nullptr) {
            m->objectKey_length = r.u8();
            m->objectKey = r.copy(m->objectKey_length, false, &failed);
            m->objectKind_length = r.u32();
            // r.bad is tested first because a short message reads the length as 0; that case is
            // reported below as a short header.
            if (!r.bad && m->objectKind_length != 4) {
                error = "BIOP_Parser / objectKind_length(%d) Error !!!!!\n", value = m->objectKind_length;
            }
        }
        if (error != nullptr) {
            DSMCC_TRACE(error, value);
            ClearBIOP(first);
            return nullptr;
        }
        m->objectKind = r.u32();
        m->objectInfo_length = r.u16();
        if (r.bad || failed) {
            DSMCC_TRACE("BIOP_Parser / message shorter than its header Error !!!!!\n");
            ClearBIOP(first);
            return nullptr;
        }
        const uint8_t* info = r.p + r.pos;
        const uint32_t left = r.left();
        // The kinds are ASCII with a closing zero byte: "dir", "fil", "srg", "ste" and "str". A
        // service gateway has the layout of a directory and shares its decoder. The stream kinds
        // are recognised but get no body.
        switch (m->objectKind) {
        case 0x64697200:
            m->kind = BIOP_KIND_DIRECTORY;
            m->body = DecodeDirectoryMessage(info, left, m->objectInfo_length);
            break;
        case 0x66696C00:
            m->kind = BIOP_KIND_FILE;
            m->body = DecodeFileMessage(info, left, m->objectInfo_length);
            break;
        case 0x73726700:
            m->kind = BIOP_KIND_SERVICE_GATEWAY;
            DSMCC_TRACE("BIOP_Parser / ServiceGateway Parseing Start\n");
            m->body = DecodeDirectoryMessage(info, left, m->objectInfo_length);
            break;
        case 0x73746500:
            m->kind = BIOP_KIND_STREAM_EVENT;
            DSMCC_TRACE("BIOP_Parser / Oops~ You must process BIOP::StreamEventMessage, Error !!!!!\n");
            break;
        case 0x73747200:
            m->kind = BIOP_KIND_STREAM;
            DSMCC_TRACE("BIOP_Parser / Oops~ You must process BIOP::StreamMessage, Error !!!!!\n");
            break;
        default:
            m->kind = BIOP_KIND_OTHER;
            DSMCC_TRACE("BIOP_Parser / BIOP::Message type unknown, Error !!!!!\n");
            break;
        }
        // Advances by the announced size and not by what was read, so a body that was skipped or
        // failed does not shift the next message.
        offset += 12 + size;
    }
    return first;
}

int ClearBIOP(BIOPMessage* first)
{
    if (first == nullptr) {
        DSMCC_TRACE("BIOP_Clear / Input parameter(_message) is NULL, Error !!!!!\n");
        return 0;
    }
    while (first != nullptr) {
        BIOPMessage* next = first->next;
        // kind decides how the untyped body is freed, so it has to stay as the decoder set it. A
        // null body is normal after a failed body decode.
        switch (first->kind) {
        case BIOP_KIND_DIRECTORY:
        case BIOP_KIND_SERVICE_GATEWAY:
            if (first->body != nullptr) ClearDirectoryMessage(static_cast<DirectoryMessage*>(first->body));
            break;
        case BIOP_KIND_FILE:
            if (first->body != nullptr) ClearFileMessage(static_cast<FileMessage*>(first->body));
            break;
        case BIOP_KIND_STREAM:
        case BIOP_KIND_STREAM_EVENT:
            break;
        default:
            DSMCC_TRACE("BIOP_Clear / BIOP::Message type unknown, Error !!!!!\n");
            break;
        }
        Os()->Free(first->objectKey);
        Os()->Free(first);
        first = next;
    }
    return 1;
}
