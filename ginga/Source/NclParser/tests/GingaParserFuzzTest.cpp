// A short, deterministic run of the parser's fuzz target over mutated fixtures, so CI under
// ASan and UBSan exercises the same entry a libFuzzer build does.
#include <gtest/gtest.h>
#include <dirent.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Reads the .ncl fixtures of both directories into memory. A directory that cannot be opened is
// skipped, so the caller checks for an empty result.
std::vector<std::string> Corpus() {
    std::vector<std::string> docs;
    for (std::string dir : {std::string(TANSY_SOURCE_DIR) + "/testdata/ncl", std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/bad"}) {
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // Names shorter than four characters are dropped first, which keeps name.size() - 4
            // from wrapping.
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".ncl") != 0) continue;
            std::ifstream f(dir + "/" + name, std::ios::binary);
            std::stringstream s;
            s << f.rdbuf();
            docs.push_back(s.str());
        }
        closedir(d);
    }
    return docs;
}

const char* const kTokens[] = {"<", ">", "/>", "</", "\"", "=", "<ncl>", "</ncl>", "<head/>", "<body>", "</body>",
                               "<region id=\"r\" left=\"", "%", "<link>", "<bind role=\"", "&#x", "<!--", "]]>",
                               "<importBase alias=\"a\" documentURI=\"../../x\"/>", "<simpleCondition role=\"",
                               "<compoundAction operator=\"seq\">", "\xC3", "\xE9", "\0", "<!DOCTYPE x [<!ENTITY e \"", };

// Applies one to eight random edits to its own copy. An erase or a truncation may empty the text,
// so later edits then work at position 0 and byte replacement does nothing.
std::string Mutate(std::string doc, std::mt19937& rng) {
    int edits = 1 + (int)(rng() % 8);
    for (int i = 0; i < edits; i++) {
        size_t pos = doc.empty() ? 0 : rng() % doc.size();
        switch (rng() % 5) {
            case 0:
                if (!doc.empty()) doc[pos] = (char)(rng() & 0xFF);
                break;
            case 1:
                doc.erase(pos, rng() % 16);
                break;
            case 2: {
                const char* t = kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))];
                // strlen gives 0 for the token that is a lone zero byte, so a length of 1 is
                // passed to get that byte inserted.
                doc.insert(pos, t, t[0] ? strlen(t) : 1);
                break;
            }
            case 3:
                doc.resize(pos);
                break;
            case 4: {
                size_t from = doc.empty() ? 0 : rng() % doc.size();
                // substr builds a separate string before the insert, so source and target may
                // overlap; it stops at the end of the text.
                doc.insert(pos, doc.substr(from, rng() % 64));
                break;
            }
        }
    }
    return doc;
}

TEST(GingaParserFuzz, MutatedFixturesNeverCrash) {
    std::vector<std::string> corpus = Corpus();
    ASSERT_FALSE(corpus.empty());
    // A fixed seed makes mt19937 give the same number sequence on each run.
    std::mt19937 rng(20261221);
    for (const std::string& doc : corpus) LLVMFuzzerTestOneInput((const uint8_t*)doc.data(), doc.size());
    for (int i = 0; i < 4000; i++) {
        std::string m = Mutate(corpus[rng() % corpus.size()], rng);
        LLVMFuzzerTestOneInput((const uint8_t*)m.data(), m.size());
    }
    std::string deep;
    // Two thousand contexts opened and left unclosed push the nesting depth, which a handful of
    // edits would hardly reach.
    for (int i = 0; i < 2000; i++) deep += "<context id=\"c\">";
    deep = "<ncl><body>" + deep;
    LLVMFuzzerTestOneInput((const uint8_t*)deep.data(), deep.size());
}

}  // namespace
