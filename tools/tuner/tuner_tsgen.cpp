// Writes a test transport stream: tuner_tsgen <out.ts> <packets> [bytes per second]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim/tuner_sim.h"

namespace {

int usage(FILE* to) {
    fprintf(to,
            "usage: tuner_tsgen <out.ts> <packets> [bytes per second]\n"
            "  writes <packets> 188-byte packets (1-10000000): a PAT, a PMT and one stream whose PCR\n"
            "  paces them at the given rate (default 2000000), for the simulated tuner's\n"
            "  \"channel ... file=<out.ts>\" lines\n");
    // Requested help counts as success and exits 0; the same text on stderr follows wrong
    // arguments and exits 2.
    return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) return usage(stdout);
    if (argc < 3 || argc > 4) return usage(stderr);
    long packets = strtol(argv[2], nullptr, 10);
    double rate = argc > 3 ? strtod(argv[3], nullptr) : 2000000.0;
    // Text with no digits parses as 0 and is refused here. Writing !(rate > 0) also refuses NaN,
    // which rate <= 0 would let through. The upper bound keeps the later cast to uint32_t
    // lossless.
    if (packets <= 0 || packets > 10000000 || !(rate > 0)) {
        fprintf(stderr, "tuner_tsgen: bad packet count or rate\n");
        return 2;
    }
    if (tunersim::writeTestStream(argv[1], static_cast<uint32_t>(packets), rate) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
