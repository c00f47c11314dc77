/*
 * Answers helper messages about the radios by registering one handler per message id on the table,
 * all working on a single RadioState. Each closure holds its own shared_ptr, so the state stays
 * alive while a handler exists even if the caller drops the returned pointer. A handler checks the
 * request first and takes the state's lock only once the request is accepted, so a refused request
 * changes nothing.
 */
#include "radio_rules.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace rukdsim {

namespace {

const size_t kTextField = 256;

HelpAnswer lengthError() {
    HelpAnswer a;
    a.status = 1;
    return a;
}

// The zero-terminated text of a 256-byte field; false when the field has another size or no zero.
bool textField(const HelpMessage& m, std::string* out) {
    if (m.data.size() != kTextField) return false;
    const char* p = reinterpret_cast<const char*>(m.data.data());
    size_t n = strnlen(p, kTextField);
    // strnlen returns the full 256 when it finds no zero, so the longest accepted text has 255
    // characters.
    if (n == kTextField) return false;
    out->assign(p, n);
    return true;
}

// Upper case needs its own test because isxdigit accepts it: "0a" passes, "0A" does not.
bool lowerHexPair(const std::string& s, size_t at) {
    for (size_t i = at; i < at + 2; i++)
        if (i >= s.size() || !isxdigit(static_cast<unsigned char>(s[i])) || isupper(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

}  // namespace

std::shared_ptr<RadioState> addRadioRules(HelpTable& t) {
    auto state = std::make_shared<RadioState>();
    t.add(28, -1, [state](const HelpMessage& m) {
        if (!m.data.empty()) return lengthError();
        std::lock_guard<std::mutex> g(state->lock);
        state->btResets++;
        state->btDutMode = false;
        state->btContTx = -1;
        return byteAnswer(0);
    });
    t.add(29, -1, [state](const HelpMessage& m) {
        if (!m.data.empty()) return lengthError();
        std::lock_guard<std::mutex> g(state->lock);
        state->btDutMode = true;
        return byteAnswer(0);
    });
    t.add(30, -1, [state](const HelpMessage& m) {
        // Size is tested here as well, since textField's false would not tell a wrong size from a
        // missing zero.
        if (m.data.size() != kTextField) return lengthError();
        std::string v;
        if (!textField(m, &v) || v.size() != 2 || !lowerHexPair(v, 0)) return byteAnswer(1);
        std::lock_guard<std::mutex> g(state->lock);
        // Two hex digits give 0 to 255, so a stored value cannot be taken for the reset's -1.
        state->btContTx = static_cast<int>(strtol(v.c_str(), nullptr, 16));
        return byteAnswer(0);
    });
    t.add(31, -1, [state](const HelpMessage& m) {
        if (m.data.size() != kTextField) return lengthError();
        std::string v;
        if (!textField(m, &v) || v.size() != 17) return byteAnswer(1);
        // Pairs start at 0, 3, up to 15, with colons at 2, 5, up to 14; the pair at 15 ends the
        // text.
        for (size_t i = 0; i < 17; i += 3)
            if (!lowerHexPair(v, i) || (i + 2 < 17 && v[i + 2] != ':')) return byteAnswer(1);
        std::lock_guard<std::mutex> g(state->lock);
        state->btL2capPeer = v;
        return byteAnswer(0);
    });
    t.add(8, -1, [state](const HelpMessage& m) {
        if (!m.data.empty()) return lengthError();
        std::lock_guard<std::mutex> g(state->lock);
        state->wlanFirmwareLoads++;
        state->wlanFirmware = true;
        return byteAnswer(0);
    });
    t.add(10, -1, [state](const HelpMessage& m) {
        if (!m.data.empty()) return lengthError();
        std::lock_guard<std::mutex> g(state->lock);
        state->wlanDisables++;
        state->wlanFirmware = false;
        return byteAnswer(0);
    });
    return state;
}

}  // namespace rukdsim
