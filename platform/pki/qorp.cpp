/*
 * Answers the PKI calls from the configuration. Each function loads a Config and returns a
 * configured failure value before looking at its arguments; otherwise it works from the loaded
 * data. PKI_process_pki_data closes the loop: it appends a keypair line for each type in a pack to
 * the configuration file, where PKI_validate_key_pair finds it on a later call.
 */
#include <openssl/sha.h>
#include <qorp/qorp.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pki_config.h"

using pkistub::Config;

extern "C" {

uint8_t PKI_get_support_datatype(uint8_t pki_mode, uint8_t, PKI_TYPE_ENTRY_T** list, uint8_t* count) {
    Config c = pkistub::load();
    long v;
    if (pkistub::failing(c, "PKI_get_support_datatype", &v)) return static_cast<uint8_t>(v);
    if (!list || !count) return 0;
    auto& types = c.types[pki_mode];
    *count = static_cast<uint8_t>(types.size());
    *list = nullptr;
    // A mode without types is a success with a null list and a count of 0.
    if (types.empty()) return PKI_SUCCESS;
    *list = static_cast<PKI_TYPE_ENTRY_T*>(calloc(types.size(), sizeof(PKI_TYPE_ENTRY_T)));
    if (!*list) return 0;
    for (size_t i = 0; i < types.size(); ++i) (*list)[i] = {types[i].first, types[i].second, 0};
    return PKI_SUCCESS;
}

// The key bytes are not looked at: only type and mode must match a configured pair.
uint8_t PKI_validate_key_pair(const uint8_t*, uint32_t, const uint8_t*, uint16_t type, uint8_t pki_mode) {
    Config c = pkistub::load();
    long v;
    if (pkistub::failing(c, "PKI_validate_key_pair", &v)) return static_cast<uint8_t>(v);
    for (auto& k : c.keypairs)
        if (k.first == pki_mode && k.second == type) return PKI_SUCCESS;
    return 1;
}

uint8_t PKI_read_protocol_version(void) {
    Config c = pkistub::load();
    long v;
    if (pkistub::failing(c, "PKI_read_protocol_version", &v)) return static_cast<uint8_t>(v);
    return static_cast<uint8_t>(c.protocol);
}

uint8_t PKI_initialise_dh(uint8_t out[128], uint16_t, uint8_t) {
    Config c = pkistub::load();
    long v;
    if (pkistub::failing(c, "PKI_initialise_dh", &v)) return static_cast<uint8_t>(v);
    // Anything short of the full 128 random bytes counts as a failure.
    if (!out || getrandom(out, 128, 0) != 128) return 0;
    return PKI_SUCCESS;
}

uint8_t PKI_process_pki_data(const uint8_t* pack, uint16_t length, uint8_t pki_mode) {
    Config c = pkistub::load();
    long v;
    if (pkistub::failing(c, "PKI_process_pki_data", &v)) return static_cast<uint8_t>(v);
    // Byte 136 holds the number of entries and the first one starts at 137.
    if (!pack || length < 137) return 0;
    std::string types;
    std::vector<uint16_t> got;
    size_t off = 137;
    for (unsigned i = 0; i < pack[136]; ++i) {
        // An entry is 41 bytes plus its data, whose length sits at offsets 35 and 36, high byte
        // first. With 256 data bytes, a single entry needs a pack of 137 + 41 + 256 = 434 bytes. A
        // truncated entry returns before the journal or the configuration is touched.
        if (off + 41 > length) return 0;
        uint16_t type = static_cast<uint16_t>(pack[off] << 8 | pack[off + 1]);
        size_t l = static_cast<size_t>(pack[off + 35] << 8 | pack[off + 36]);
        if (off + 41 + l > length) return 0;
        char t[32];
        snprintf(t, sizeof t, "%s0x%04x:%zu", types.empty() ? "" : ",", type, l);
        types += t;
        got.push_back(type);
        off += 41 + l;
    }
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(pack, length, md);
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    // Each terminator is overwritten by the next two digits; the last one fills the extra byte.
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    pkistub::appendLine(c.journal, "pack mode=" + std::to_string(pki_mode) + " length=" + std::to_string(length) +
                                       " types=" + types + " sha1=" + hex);
    for (uint16_t t : got) {
        char line[48];
        snprintf(line, sizeof line, "keypair %u 0x%04x", pki_mode, t);
        pkistub::appendLine(c.path, line);
    }
    return PKI_SUCCESS;
}

}  // extern "C"
