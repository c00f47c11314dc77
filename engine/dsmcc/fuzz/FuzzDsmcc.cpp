// Fuzz entry for the DSM-CC decoders. The first input byte picks the mode and the accept flags:
//   mode 0: records of [u16 length][section] through DecodeDSMCCSection on a manager whose
//           module tables are filled, so DDB sections reach the reassembly;
//   mode 1: the rest is a module for DecodeBIOP;
//   mode 2: the rest is a descriptor loop for the list walkers and every single decoder;
//   mode 3: a transport stream whose carousel PIDs are demultiplexed into DecodeDSMCCSection;
//   first byte 0xF0: the rest is an AIT section for DecodeAitSection and the AIT callback;
//   first byte 0xF1: the rest is a module, carried in one DDB section into the Brazilian object
//           walk below a temporary root; nothing may appear beside that root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "demux/Crc.h"
#include "demux/Mpeg2System.h"
#include "dsmcc/DSMCCBrazil.h"
#include "dsmcc/DSMCCDescriptors.h"
#include "dsmcc/DSMCCSection.h"
#include "os/OSDriver.h"
#include "si/PsiSi.h"

namespace {

const uint16_t kPids[] = {0x150, 0x151, 0x152, 0x153, 0x76A};

QZDSMCCManager* Manager()
{
    static QZDSMCCManager* m = static_cast<QZDSMCCManager*>(calloc(1, sizeof(QZDSMCCManager)));
    return m;
}

void Fill(QZDSMCCManager* m)
{
    memset(m, 0, sizeof(*m));
    m->DSMCCPid = 0x150;
    m->DSMCCPid8B = 0x151;
    m->blockSize80 = 4066;
    m->blockSize8B = 64;
    m->totalModuleSize = 100000;
    for (uint32_t i = 0; i < MAX_THE_NUMBER_OF_MODULE_IDS; ++i) {
        m->moduleTable80[i].moduleId = (uint16_t)i;
        m->moduleTable80[i].moduleSize = 4066 * (1 + i % 8);
        m->moduleTable8B[i].moduleId = (uint16_t)i;
        m->moduleTable8B[i].moduleSize = 64 * (1 + i % 200);
        m->moduleTable8B[i].done = i % 3 == 0;
    }
    for (DdmBufferingEntry& e : m->ddmBuffering) e.key = 0xFFFFFFFF;
}

uint8_t g_flags = 7;

void DecodeOne(const uint8_t* s, uint32_t length, uint16_t pid)
{
    DSMCCSection* d = DecodeDSMCCSection(s, length, Manager(), pid, g_flags & 1, (g_flags >> 1) & 1, (g_flags >> 2) & 1);
    if (d != nullptr && d->table_id == 0x3C && d->message != nullptr) {
        DownloadDataBlock* b = static_cast<DownloadDataMessage*>(d->message)->downloadDataBlock;
        if (b != nullptr && b->blockDataByte != nullptr) {
            BIOPMessage* first = DecodeBIOP(b->blockDataByte, b->dataLength);
            if (first != nullptr) ClearBIOP(first);
        }
    }
    if (d != nullptr) ClearDSMCCSection(d);
}

int OnSection(uint16_t pid, uint8_t* data, uint32_t length, void*, void*, uint32_t, uint32_t, uint32_t)
{
    if (length >= 4) DecodeOne(data, length - 4, pid);
    return 0;
}

void Descriptors(const uint8_t* p, uint32_t n)
{
    DescriptorHead* l = DecodeDII_descriptor_list(p, n);
    if (l != nullptr) ClearDII_descriptor_list(l);
    l = DecodeDSMCC_descriptor_list(p, n);
    if (l != nullptr) ClearDSMCC_descriptor_list(l);
    if (n < 2 || (uint32_t)p[1] + 2 > n) return;
    static const DescriptorDecodeFunc dii[] = {Decode_type_descriptor, Decode_compressed_module_descriptor,
                                              Decode_compression_type_descriptor, Decode_General_event_descriptor};
    uint32_t used = 0;
    for (DescriptorDecodeFunc f : dii) {
        DescriptorHead* r = static_cast<DescriptorHead*>(f(p, &used));
        if (r != nullptr) {
            r->next = nullptr;
            if (r->descriptor_tag == 0x40) Clear_DSMCC_descriptors(r); else Clear_DII_descriptors(r);
        }
    }
    for (uint32_t i = 0; i < AIT_DESCRIPTOR_COUNT; ++i) {
        if (g_pAITDscrDecodeFunc_6[i] == nullptr) continue;
        DescriptorHead* r = static_cast<DescriptorHead*>(g_pAITDscrDecodeFunc_6[i](p, &used));
        if (r != nullptr) Clear_AIT_descriptors(r);
    }
    Clear_stream_identifer_descriptor(Decode_stream_identifer_descriptor(p, &used));
    Clear_data_component_descriptor(Decode_data_component_descriptor(p, &used));
}

// The card directory of the Brazilian modes and a sibling that must stay empty.
// A plain array: it outlives the exit handler that removes the directory.
char g_root[64];

std::string FuzzRoot()
{
    if (g_root[0] == '\0') {
        snprintf(g_root, sizeof(g_root), "/tmp/dsmcc-fuzz-XXXXXX");
        if (mkdtemp(g_root) == nullptr) abort();
        mkdir((std::string(g_root) + "/card").c_str(), 0777);
        mkdir((std::string(g_root) + "/outside").c_str(), 0777);
        atexit([] {
            char command[96];
            snprintf(command, sizeof(command), "rm -rf '%s'", g_root);
            (void)!system(command);
        });
    }
    return g_root;
}

// Only the card directory and its empty sibling may lie in the fuzz root.
int Entries(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) abort();
    int n = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        n += name != "." && name != "..";
    }
    closedir(d);
    return n;
}

void CheckOutsideEmpty()
{
    if (Entries(FuzzRoot()) != 2 || Entries(FuzzRoot() + "/outside") != 0) abort();
}

void BrazilManager(QZDSMCCManager* m)
{
    memset(m, 0, sizeof(*m));
    for (DdmBufferingEntry& e : m->ddmBuffering) e.key = 0xFFFFFFFF;
    auto put = [](char* field, const std::string& text) {
        size_t n = std::min(text.size(), (size_t)MAX_FILE_NAME_COUNT - 1);
        memcpy(field, text.data(), n);
        field[n] = '\0';
    };
    const std::string base = FuzzRoot() + "/card/";
    put(m->baseDirectory, base);
    m->baseDirectoryLength = (uint32_t)strlen(m->baseDirectory);
    put(m->channelBaseDirectory, base + "15/");
    put(m->aitBaseDirectory, base + "15/3/");
    put(m->diiMessageVersionBaseDirectory, base + "15/3/2/");
    m->diiMessageVersionBaseDirectoryLength = (uint32_t)strlen(m->diiMessageVersionBaseDirectory);
    put(m->infoFilePath, base + "dsmccinfo.dat");
    mkdir((base + "15").c_str(), 0777);
    mkdir((base + "15/3").c_str(), 0777);
    mkdir((base + "15/3/2").c_str(), 0777);
    m->aitVersion = 0xFF;
    m->currentDiiVersion = 2;
    m->moduleCount80 = 1;
    m->carouselInitialised = 1;
}

// The module as the one DDB section of module 1, with its CRC.
void WalkModule(QZDSMCCManager* m, const uint8_t* p, uint32_t n)
{
    if (n > 4000) n = 4000;
    static uint8_t s[4096];
    const uint32_t body = 12 + 6 + n;  // download data header, DDB fields, data
    const uint32_t length = 8 + body + 4;
    s[0] = 0x3C;
    s[1] = (uint8_t)(0xB0 | ((length - 3) >> 8));
    s[2] = (uint8_t)(length - 3);
    s[3] = 0x00, s[4] = 0x01, s[5] = 0xC1, s[6] = 0, s[7] = 0;
    const uint8_t header[] = {0x11, 0x03, 0x10, 0x03, 0, 0, 0, 1, 0xFF, 0, (uint8_t)((6 + n) >> 8), (uint8_t)(6 + n)};
    memcpy(s + 8, header, 12);
    const uint8_t fields[] = {0x00, 0x01, 0x00, 0xFF, 0x00, 0x00};
    memcpy(s + 20, fields, 6);
    if (n != 0) memcpy(s + 26, p, n);
    uint32_t crc = crc32_chcek(s, length - 4);
    s[length - 4] = (uint8_t)(crc >> 24), s[length - 3] = (uint8_t)(crc >> 16), s[length - 2] = (uint8_t)(crc >> 8),
    s[length - 1] = (uint8_t)crc;
    DSMCC_SectionCB_Brazil(0, s, length, nullptr, m, 0, 0, 0);
    DSMCC_Teminate_Brazil(m, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        DSMCC_InstallPmtDescriptors();
        return true;
    }();
    (void)once;
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0] & 0x03;
    g_flags = (uint8_t)(data[0] >> 2) | 0;
    const uint8_t* p = data + 1;
    const uint32_t n = (uint32_t)size - 1;
    QZDSMCCManager* m = Manager();
    if (data[0] == 0xF0 || data[0] == 0xF1) {
        BrazilManager(m);
        if (data[0] == 0xF0) {
            ClearAitSection(DecodeAitSection(p, n));
            if (n >= 4 && n <= 1024) {
                static uint8_t s[1024];
                memcpy(s, p, n);
                uint32_t crc = crc32_chcek(s, n - 4);
                s[n - 4] = (uint8_t)(crc >> 24), s[n - 3] = (uint8_t)(crc >> 16), s[n - 2] = (uint8_t)(crc >> 8),
                s[n - 1] = (uint8_t)crc;
                DSMCC_AitCB_BrzilVersionCheck(0, s, n, nullptr, m, 0, 0, 0);
            }
        } else {
            WalkModule(m, p, n);
        }
        if (m->datFileHandle != nullptr) TansyBase_GetOSDriver()->FileClose(m->datFileHandle);
        m->datFileHandle = nullptr;
        DSMCC_ResetDdmBuffering(m, 0, 1);
        CheckOutsideEmpty();
        return 0;
    }
    Fill(m);
    switch (mode) {
    case 0: {
        uint32_t at = 0;
        while (at + 3 <= n) {
            uint32_t len = (uint32_t)(p[at] << 8 | p[at + 1]);
            uint16_t pid = (p[at] & 0x80) ? 0x151 : 0x150;
            len &= 0x0FFF;
            at += 2;
            if (len > n - at) len = n - at;
            DecodeOne(p + at, len, pid);
            at += len;
        }
        break;
    }
    case 1: {
        BIOPMessage* first = DecodeBIOP(p, n);
        if (first != nullptr) ClearBIOP(first);
        (void)GetObjectNumber(p, n);
        break;
    }
    case 2:
        Descriptors(p, n);
        ClearPmtSection(DecodePmtSection(p, n));
        break;
    default: {
        static Mpeg2System* system = static_cast<Mpeg2System*>(calloc(1, sizeof(Mpeg2System)));
        Mpeg2System_Initialize(system);
        for (uint16_t pid : kPids) Mpeg2System_AddPid(system, pid, MPEG2_KIND_SECTION, nullptr, OnSection, nullptr, nullptr);
        if (n >= 188) Mpeg2System_ProcessData(system, p, n - n % 188, 0, 0);
        Mpeg2System_Terminate(system);
        break;
    }
    }
    DSMCC_ResetDdmBuffering(m, 0, 1);
    return 0;
}
