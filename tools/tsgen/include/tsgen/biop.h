#pragma once
// Object-carousel builders from the DSM-CC (ISO/IEC 13818-6) BIOP syntax and the AIT of
// ABNT NBR 15606-3: BIOP messages, IORs with a BIOP profile body, a carousel of a directory
// tree packed into modules, the AIT with its Ginga descriptors and a Brazilian one-seg PMT.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tsgen/dsmcc.h"

namespace tsgen {
namespace biop {

using dsmcc::append;
using dsmcc::appendU32;

inline Bytes key32(uint32_t key)
{
    Bytes b;
    appendU32(b, key);
    return b;
}

// ---- IOR ----

struct ProfileLayout {
    uint32_t carouselId = 1;
    uint16_t moduleId = 1;
    Bytes objectKey;
    uint16_t associationTag = 0x0E;
    uint32_t transactionId = 0x80000000;
};

// TAG_BIOP profile: ObjectLocation and a ConnBinder with one BIOP_DELIVERY_PARA_USE tap.
inline Bytes biopProfile(const ProfileLayout& p)
{
    Bytes body{0x00, 0x02};  // byte order, liteComponents_count
    appendU32(body, 0x49534F50);
    Bytes loc;
    appendU32(loc, p.carouselId);
    appendU16(loc, p.moduleId);
    loc.push_back(1);
    loc.push_back(0);
    loc.push_back((uint8_t)p.objectKey.size());
    append(loc, p.objectKey);
    body.push_back((uint8_t)loc.size());
    append(body, loc);
    appendU32(body, 0x49534F40);
    Bytes conn{1};  // taps_count
    appendU16(conn, 0);
    appendU16(conn, 0x0016);
    appendU16(conn, p.associationTag);
    conn.push_back(10);
    appendU16(conn, 0x0001);
    appendU32(conn, p.transactionId);
    appendU32(conn, 0xFFFFFFFF);
    body.push_back((uint8_t)conn.size());
    append(body, conn);
    Bytes out;
    appendU32(out, 0x49534F06);
    appendU32(out, (uint32_t)body.size());
    append(out, body);
    return out;
}

// Any other tagged profile (the first one of an IOR that carries no BIOP profile first).
inline Bytes otherProfile(uint32_t tag, const Bytes& data)
{
    Bytes out;
    appendU32(out, tag);
    appendU32(out, (uint32_t)data.size());
    append(out, data);
    return out;
}

inline Bytes ior(const std::string& typeId, const std::vector<Bytes>& profiles)
{
    Bytes out;
    appendU32(out, (uint32_t)typeId.size());
    out.insert(out.end(), typeId.begin(), typeId.end());
    while (out.size() % 4 != 0) out.push_back(0xFF);  // alignment gap
    appendU32(out, (uint32_t)profiles.size());
    for (const Bytes& p : profiles) append(out, p);
    return out;
}

struct BindingLayout {
    Bytes id;    // as carried (the usual trailing NUL included)
    std::string kind;  // "dir", "fil", "str", "ste"; a NUL is appended
    Bytes ior;
};

inline Bytes binding(const BindingLayout& b)
{
    Bytes out{1};  // nameComponents_count
    out.push_back((uint8_t)b.id.size());
    append(out, b.id);
    out.push_back((uint8_t)(b.kind.size() + 1));
    out.insert(out.end(), b.kind.begin(), b.kind.end());
    out.push_back(0);
    out.push_back(0x01);  // nobject
    append(out, b.ior);
    appendU16(out, 0);  // objectInfo_length
    return out;
}

inline Bytes nameOf(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// ---- messages ----

inline Bytes message(const char kind[4], const Bytes& objectKey, const Bytes& objectInfo, const Bytes& body)
{
    Bytes rest;
    rest.push_back((uint8_t)objectKey.size());
    append(rest, objectKey);
    appendU32(rest, 4);
    rest.insert(rest.end(), kind, kind + 4);
    appendU16(rest, (uint16_t)objectInfo.size());
    append(rest, objectInfo);
    rest.push_back(0);  // serviceContextList_count
    appendU32(rest, (uint32_t)body.size());
    append(rest, body);
    Bytes out{'B', 'I', 'O', 'P', 1, 0, 0, 0};
    appendU32(out, (uint32_t)rest.size());
    append(out, rest);
    return out;
}

inline Bytes directory(bool gateway, const Bytes& objectKey, const std::vector<Bytes>& bindings)
{
    Bytes body;
    appendU16(body, (uint16_t)bindings.size());
    for (const Bytes& b : bindings) append(body, b);
    return message(gateway ? "srg" : "dir", objectKey, {}, body);
}

inline Bytes file(const Bytes& objectKey, const Bytes& content)
{
    Bytes info;
    appendU32(info, 0);
    appendU32(info, (uint32_t)content.size());  // ContentSize
    Bytes body;
    appendU32(body, (uint32_t)content.size());
    append(body, content);
    return message("fil", objectKey, info, body);
}

// A stream object: a description without taps (the receiver writes nothing for it).
inline Bytes stream(const Bytes& objectKey, bool event)
{
    Bytes info{0};  // aDescription_length
    appendU32(info, 0);  // duration seconds
    appendU32(info, 0);  // microseconds
    info.push_back(0);   // audio
    info.push_back(0);   // video
    info.push_back(0);   // data
    Bytes body{0};       // taps_count
    return message(event ? "ste" : "str", objectKey, info, body);
}

// ---- a carousel of a directory tree ----

struct Object {
    std::string name;    // binding name in its parent ("" for the gateway)
    std::string path;    // relative path from the root
    std::string kind;    // "srg", "dir", "fil", "str"
    uint32_t key = 0;
    int parent = -1;     // index into the object list
    Bytes content;       // files
    uint16_t moduleId = 0;
    Bytes idOverride;    // when set, the binding id as carried (evil names)
    bool noBiopProfile = false;
};

struct Tree {
    std::vector<Object> objects;  // [0] the gateway
};

inline bool readTree(const std::string& root, Tree* t, std::string* error)
{
    t->objects.clear();
    Object gw;
    gw.kind = "srg";
    gw.key = 1;
    t->objects.push_back(gw);
    std::vector<int> pending{0};
    while (!pending.empty()) {
        int at = pending.front();
        pending.erase(pending.begin());
        std::string dirPath = root + (t->objects[at].path.empty() ? "" : "/" + t->objects[at].path);
        DIR* d = opendir(dirPath.c_str());
        if (d == nullptr) {
            *error = "cannot open " + dirPath + ": " + std::strerror(errno);
            return false;
        }
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            Object o;
            o.name = n;
            o.path = t->objects[at].path.empty() ? n : t->objects[at].path + "/" + n;
            o.parent = at;
            o.key = (uint32_t)t->objects.size() + 1;
            struct stat st;
            std::string full = root + "/" + o.path;
            if (lstat(full.c_str(), &st) != 0) {
                *error = "cannot stat " + full;
                return false;
            }
            if (S_ISDIR(st.st_mode)) {
                o.kind = "dir";
                t->objects.push_back(o);
                pending.push_back((int)t->objects.size() - 1);
            } else if (S_ISREG(st.st_mode)) {
                o.kind = "fil";
                std::ifstream f(full, std::ios::binary);
                o.content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
                t->objects.push_back(o);
            }
        }
    }
    return true;
}

struct CarouselBrLayout {
    uint32_t moduleSizeLimit = 64 * 1024;  // objects are packed until a module would pass this
    bool zlib = false;
    int zlibLevel = Z_DEFAULT_COMPRESSION;  // Z_DEFAULT_COMPRESSION gives 0x78 0x9C
    bool gatewayLast = false;               // the gateway's message last in its module
    bool filesFirst = false;                // every file message before the directory messages
    bool oneObjectPerModule = false;        // a directory in another module than its children
    uint16_t blockSize = 4066;
    uint16_t diiVersion = 2;
    uint8_t aitVersion = 3;
    std::string initialClass = "index.html";
    unsigned cycles = 3;
    uint16_t programNumber = 0x0001;
    uint16_t pmtPid = 0x1FC8;
    uint16_t aitPid = 0x0101;
    uint16_t carouselPid = 0x0102;
    uint8_t componentTag = 0x80;
    uint8_t controlCode = 1;
    uint16_t applicationType = 0x0009;  // Ginga-NCL
};

inline Bytes bindingFor(const Tree& t, const Object& o, uint16_t associationTag)
{
    BindingLayout b;
    b.id = o.idOverride.empty() ? nameOf(o.name) : o.idOverride;
    b.kind = o.kind;
    std::vector<Bytes> profiles;
    if (o.noBiopProfile) {
        profiles.push_back(otherProfile(0x49534F05, {0x00, 0x00}));
    }
    ProfileLayout p;
    p.moduleId = o.moduleId;
    p.objectKey = key32(o.key);
    p.associationTag = associationTag;
    profiles.push_back(biopProfile(p));
    b.ior = ior(o.kind + std::string(1, '\0'), profiles);
    (void)t;
    return binding(b);
}

inline Bytes messageFor(const Tree& t, size_t index, uint16_t associationTag)
{
    const Object& o = t.objects[index];
    if (o.kind == "fil") return file(key32(o.key), o.content);
    if (o.kind == "str" || o.kind == "ste") return stream(key32(o.key), o.kind == "ste");
    std::vector<Bytes> bindings;
    for (const Object& c : t.objects) {
        if (c.parent == (int)index) bindings.push_back(bindingFor(t, c, associationTag));
    }
    return directory(o.kind == "srg", key32(o.key), bindings);
}

struct Modules {
    std::vector<Bytes> data;  // as carried
    std::vector<uint32_t> originalSize;
};

// Objects in carrying order packed into modules (ids from 1); every object learns its module.
inline Modules packTree(Tree* t, const CarouselBrLayout& c)
{
    std::vector<size_t> order;
    for (size_t i = 0; i < t->objects.size(); ++i) {
        if (c.filesFirst && t->objects[i].kind != "fil") continue;
        order.push_back(i);
    }
    if (c.filesFirst) {
        for (size_t i = 0; i < t->objects.size(); ++i)
            if (t->objects[i].kind != "fil") order.push_back(i);
    }
    if (c.gatewayLast) {
        order.erase(std::find(order.begin(), order.end(), (size_t)0));
        order.push_back(0);
    }
    // Module ids first (bindings name them), then the messages.
    std::vector<std::vector<size_t>> groups;
    uint32_t size = 0;
    for (size_t i : order) {
        uint32_t estimate = 64 + (uint32_t)t->objects[i].content.size();
        if (groups.empty() || c.oneObjectPerModule || size + estimate > c.moduleSizeLimit) {
            groups.push_back({});
            size = 0;
        }
        groups.back().push_back(i);
        size += estimate;
        t->objects[i].moduleId = (uint16_t)groups.size();
    }
    Modules m;
    for (const auto& g : groups) {
        Bytes raw;
        for (size_t i : g) append(raw, messageFor(*t, i, c.componentTag));
        m.originalSize.push_back((uint32_t)raw.size());
        if (c.zlib) {
            uLongf n = compressBound(raw.size());
            Bytes z(n);
            compress2(z.data(), &n, raw.data(), raw.size(), c.zlibLevel);
            z.resize(n);
            m.data.push_back(z);
        } else {
            m.data.push_back(raw);
        }
    }
    return m;
}

// ---- AIT ----

inline Bytes applicationDescriptor()
{
    Bytes p{5};
    appendU16(p, 0x0001);
    p.push_back(1);
    p.push_back(0);
    p.push_back(0);
    p.push_back(0xE0 | 0x80);  // service bound, visible to all
    p.push_back(1);            // priority
    p.push_back(1);            // transport protocol label
    return descriptor(0x00, p);
}

inline Bytes applicationNameDescriptor(const std::string& lang, const std::string& name)
{
    Bytes p(lang.begin(), lang.end());
    p.resize(3, ' ');
    p.push_back((uint8_t)name.size());
    p.insert(p.end(), name.begin(), name.end());
    return descriptor(0x01, p);
}

// protocol 1 (object carousel), not remote: only the component tag.
inline Bytes transportProtocolDescriptor(uint8_t componentTag, uint8_t label = 1)
{
    Bytes p;
    appendU16(p, 0x0001);
    p.push_back(label);
    p.push_back(0x7F);  // remote_connection 0
    p.push_back(componentTag);
    return descriptor(0x02, p);
}

// 0x04 Ginga-J, 0x07 Ginga-NCL location: base directory, classpath extension, initial class.
inline Bytes locationDescriptor(uint8_t tag, const std::string& base, const std::string& classpath,
                                const Bytes& initialClass)
{
    Bytes p{(uint8_t)base.size()};
    p.insert(p.end(), base.begin(), base.end());
    p.push_back((uint8_t)classpath.size());
    p.insert(p.end(), classpath.begin(), classpath.end());
    append(p, initialClass);
    return descriptor(tag, p);
}

struct AitApp {
    uint32_t organizationId = 0x0000000A;
    uint16_t applicationId = 1;
    uint8_t controlCode = 1;
    Bytes descriptors;
};

inline Bytes ait(uint16_t applicationType, uint8_t version, const Bytes& common, const std::vector<AitApp>& apps)
{
    Bytes body;
    appendU16(body, (uint16_t)(0xF000 | common.size()));
    append(body, common);
    Bytes loop;
    for (const AitApp& a : apps) {
        appendU32(loop, a.organizationId);
        appendU16(loop, a.applicationId);
        loop.push_back(a.controlCode);
        appendU16(loop, (uint16_t)(0xF000 | a.descriptors.size()));
        append(loop, a.descriptors);
    }
    appendU16(body, (uint16_t)(0xF000 | loop.size()));
    append(body, loop);
    return longSection({0x74, applicationType, version, true, 0, 0}, body);
}

inline Bytes aitFor(const CarouselBrLayout& c, const Bytes& initialClass)
{
    AitApp a;
    a.controlCode = c.controlCode;
    a.descriptors = concat({applicationDescriptor(), applicationNameDescriptor("por", "app"),
                            transportProtocolDescriptor(c.componentTag),
                            locationDescriptor(c.applicationType == 0x0009 ? 0x07 : 0x04, "/", "", initialClass)});
    return ait(c.applicationType, c.aitVersion, {}, {a});
}

// One-seg PMT of Brazil: the AIT (stream_type 0x05) and the carousel (0x0B with a 0x52 tag).
inline Bytes pmtBr(const CarouselBrLayout& c)
{
    std::vector<EsLayout> streams{{0x05, c.aitPid, {}},
                                {0x0B, c.carouselPid, streamIdentifierDescriptor(c.componentTag)}};
    return pmt(c.programNumber, 0x1FFF, {}, streams);
}

// PAT, PMT, AIT, DII and every module's blocks, c.cycles times.
inline Bytes generateCarouselBr(Tree tree, const CarouselBrLayout& c, const Bytes* initialClassOverride = nullptr)
{
    Modules mods = packTree(&tree, c);
    dsmcc::DiiLayout d;
    d.extension = c.diiVersion;
    d.downloadIdLow = 1;
    d.blockSize = c.blockSize;
    for (size_t i = 0; i < mods.data.size(); ++i) {
        dsmcc::ModuleInfo mi;
        mi.id = (uint16_t)(i + 1);
        mi.size = (uint32_t)mods.data[i].size();
        mi.version = 1;
        if (c.zlib) mi.descriptors = dsmcc::compressedModuleDescriptor(0x01, mods.originalSize[i]);
        d.modules.push_back(mi);
    }
    Bytes initialClass = initialClassOverride != nullptr ? *initialClassOverride
                                                         : Bytes(c.initialClass.begin(), c.initialClass.end());
    Packetiser p;
    Bytes patSection = pat(0x7FE1, {{0x0000, 0x0010}, {c.programNumber, c.pmtPid}});
    Bytes pmtSection = pmtBr(c);
    Bytes aitSection = aitFor(c, initialClass);
    Bytes diiSection = dsmcc::dii(d);
    for (unsigned cycle = 0; cycle < c.cycles; ++cycle) {
        p.section(0x0000, patSection);
        p.section(c.pmtPid, pmtSection);
        p.section(c.aitPid, aitSection);
        p.section(c.carouselPid, diiSection);
        for (size_t i = 0; i < mods.data.size(); ++i) {
            for (const Bytes& b :
                 dsmcc::moduleBlocks((uint16_t)(i + 1), 1, dsmcc::downloadId(d), mods.data[i], c.blockSize)) {
                p.section(c.carouselPid, b);
            }
        }
    }
    p.padTo(30);
    return p.take();
}

}  // namespace biop
}  // namespace tsgen
