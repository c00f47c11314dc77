#pragma once
// The stand-ins' configuration, read afresh on every call (file named by TANSY_PKI_CONFIG), one
// directive per line, '#' starts a comment:
//   types MODE TYPE:GROUP ...   supported types of a PKI mode (numbers in C notation)
//   keypair MODE TYPE           a valid key pair is present
//   protocol N                  PKI_read_protocol_version
//   mode N                      ZELT_DEVICE_GetMode (1 production, 2 engineering)
//   uid HEX                     ZELT_DEVICE_GetUniqueID
//   fail FUNCTION VALUE         the function returns VALUE (and does nothing)
//   journal FILE                processed packs: "pack mode=M length=L types=T:L,... sha1=HEX"
// Key pairs a processed pack adds are appended to the configuration file itself.
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pkistub {

struct Config {
    std::map<int, std::vector<std::pair<uint16_t, uint8_t>>> types;
    std::vector<std::pair<int, uint16_t>> keypairs;
    int protocol = 1;
    uint32_t mode = 1;
    std::vector<uint8_t> uid;
    std::map<std::string, long> fail;
    std::string journal;
    std::string path;
};

Config load();
// True with the configured value when FUNCTION is set to fail.
bool failing(const Config& c, const char* function, long* value);
void appendLine(const std::string& path, const std::string& line);

}  // namespace pkistub
