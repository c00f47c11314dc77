#pragma once
// One line of text per decoded record (tables and descriptors), for the section dumper and
// the tests that read its output.
#include <string>
#include <vector>

#include "si/PsiSi.h"

namespace tsdump {

std::vector<std::string> PrintEit(const EitSection* eit);
std::vector<std::string> PrintNit(const NitSection* nit);
std::vector<std::string> PrintPmt(const PmtSection* pmt, uint16_t pid);
std::vector<std::string> PrintTot(const TotSection* tot);
std::vector<std::string> PrintBit(const BitSection* bit);
// The descriptor chain from `first`, each line prefixed by `indent`.
void PrintDescriptors(const DescriptorHead* first, const std::string& indent, std::vector<std::string>& out);
std::string Quote(const char* text, size_t length);

}  // namespace tsdump
