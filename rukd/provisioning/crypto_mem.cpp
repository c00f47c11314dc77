#include "provisioning/crypto_mem.h"
#include "provisioning/crypto_mem_test_hook.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The block size is kept in front of the block so that free can wipe it.
struct Header {
    u32 size;
    u32 pad[3];  // keeps the payload 16-byte aligned
};

std::atomic<long> g_fail_after{-1};
std::atomic<long> g_outstanding{0};

}  // namespace

// memset through a volatile pointer: the compiler cannot prove what is called, so the wipe stays.
static void *(*volatile g_memset)(void *, int, size_t) = std::memset;

void crypto_mem_wipe(void *p, size_t n)
{
    if (p != nullptr && n > 0) {
        g_memset(p, 0, n);
    }
}

int crypto_mem_ct_diff(const void *a, const void *b, size_t n)
{
    const volatile u8 *x = static_cast<const volatile u8 *>(a);
    const volatile u8 *y = static_cast<const volatile u8 *>(b);
    u8 acc = 0;
    for (size_t i = 0; i < n; i++) {
        acc |= static_cast<u8>(x[i] ^ y[i]);
    }
    return acc != 0;
}

void *crypto_mem_alloc(u32 size)
{
    if (size == 0 || size > 0xFFFF) {
        return nullptr;
    }
    long left = g_fail_after.load();
    if (left >= 0) {
        if (left == 0) {
            return nullptr;
        }
        g_fail_after.store(left - 1);
    }
    Header *h = static_cast<Header *>(std::calloc(1, sizeof(Header) + size));
    if (h == nullptr) {
        return nullptr;
    }
    h->size = size;
    g_outstanding++;
    return h + 1;
}

void crypto_mem_free(void *p)
{
    if (p == nullptr) {
        return;
    }
    Header *h = static_cast<Header *>(p) - 1;
    crypto_mem_wipe(p, h->size);
    h->size = 0;
    g_outstanding--;
    std::free(h);
}

void crypto_mem_fail_after(long successes)
{
    g_fail_after.store(successes);
}

long crypto_mem_outstanding(void)
{
    return g_outstanding.load();
}
