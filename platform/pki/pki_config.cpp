/*
 * Turns the configuration file into a Config, looks up configured failures and appends lines to
 * files. Directives apply in file order over the defaults: repeated types, keypair and uid lines
 * accumulate, while a later fail line for the same function replaces the earlier one. With no file
 * named, the defaults stand and path stays empty.
 */
#include "pki_config.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pkistub {

Config load() {
    Config c;
    const char* p = getenv("TANSY_PKI_CONFIG");
    if (!p || !*p) return c;
    c.path = p;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
        // Without a '#', find gives npos and substr keeps the whole line.
        std::istringstream w(line.substr(0, line.find('#')));
        std::string k;
        if (!(w >> k)) continue;
        if (k == "types") {
            std::string mode, t;
            w >> mode;
            auto& list = c.types[static_cast<int>(strtol(mode.c_str(), nullptr, 0))];
            while (w >> t) {
                size_t colon = t.find(':');
                // "0x10:2" becomes the pair 16 and 2; without a colon the second number is 0.
                list.emplace_back(static_cast<uint16_t>(strtoul(t.substr(0, colon).c_str(), nullptr, 0)),
                                  colon == std::string::npos ? 0 : static_cast<uint8_t>(strtoul(t.c_str() + colon + 1, nullptr, 0)));
            }
        } else if (k == "keypair") {
            std::string mode, type;
            w >> mode >> type;
            c.keypairs.emplace_back(static_cast<int>(strtol(mode.c_str(), nullptr, 0)),
                                    static_cast<uint16_t>(strtoul(type.c_str(), nullptr, 0)));
        } else if (k == "protocol") {
            w >> c.protocol;
        } else if (k == "mode") {
            w >> c.mode;
        } else if (k == "uid") {
            std::string hex;
            w >> hex;
            // Two digits make a byte, so "0a1f" adds 10 and 31; an odd last digit is ignored.
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                c.uid.push_back(static_cast<uint8_t>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        } else if (k == "fail") {
            std::string fn, v;
            w >> fn >> v;
            c.fail[fn] = strtol(v.c_str(), nullptr, 0);
        } else if (k == "journal") {
            w >> c.journal;
        }
    }
    return c;
}

// Writes *value only when it returns true.
bool failing(const Config& c, const char* function, long* value) {
    auto it = c.fail.find(function);
    if (it == c.fail.end()) return false;
    *value = it->second;
    return true;
}

void appendLine(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    // Closed after each line, so the next load() can already read it.
    if (FILE* f = fopen(path.c_str(), "ae")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

}  // namespace pkistub
