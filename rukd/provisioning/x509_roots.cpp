#include "provisioning/x509_roots.h"

#include "provisioning/x509_roots_data.h"

#ifdef RUKD_ROOTS_FROM_PATH
#include <cstdio>
#include <cstdlib>
#include <mutex>
#endif

#ifdef RUKD_ROOTS_FROM_PATH
namespace {

// Host test builds only: "RUKD_PRODUCTION_ROOT_DER" and "RUKD_TEST_ROOT_DER" name DER files that
// replace the built-in roots, read once. An unreadable file yields no root rather than the
// built-in one, so a broken setting cannot widen what is trusted.
struct LoadedRoot {
    bool replaced;
    bool ok;
    u16 length;
    u8 bytes[0xFFFF];
};

LoadedRoot g_loaded[2];
std::once_flag g_once;

void load_one(LoadedRoot *r, const char *variable)
{
    const char *path = std::getenv(variable);
    r->replaced = path != nullptr && path[0] != '\0';
    if (!r->replaced) {
        return;
    }
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        return;
    }
    size_t n = std::fread(r->bytes, 1, sizeof(r->bytes), f);
    bool at_end = std::fgetc(f) == EOF;
    std::fclose(f);
    r->ok = n > 0 && at_end;
    r->length = static_cast<u16>(n);
}

void load_all()
{
    load_one(&g_loaded[X509_ROOT_PRODUCTION], "RUKD_PRODUCTION_ROOT_DER");
    load_one(&g_loaded[X509_ROOT_TEST], "RUKD_TEST_ROOT_DER");
}

}  // namespace
#endif

const u8 *x509_root_get(u32 which, u16 *length)
{
    if (length == nullptr || (which != X509_ROOT_PRODUCTION && which != X509_ROOT_TEST)) {
        return nullptr;
    }
#ifdef RUKD_ROOTS_FROM_PATH
    std::call_once(g_once, load_all);
    const LoadedRoot &r = g_loaded[which];
    if (r.replaced) {
        if (!r.ok) {
            *length = 0;
            return nullptr;
        }
        *length = r.length;
        return r.bytes;
    }
#endif
    if (which == X509_ROOT_PRODUCTION) {
        *length = kX509ProductionRootLength;
        return kX509ProductionRoot;
    }
    *length = kX509TestRootLength;
    return kX509TestRoot;
}
