// Writes a test transport stream: tuner_tsgen <out.ts> <packets> [bytes per second]
#include <stdio.h>
#include <stdlib.h>

#include "sim/tuner_sim.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: tuner_tsgen <out.ts> <packets> [bytes per second]\n");
        return 2;
    }
    long packets = strtol(argv[2], nullptr, 10);
    double rate = argc > 3 ? strtod(argv[3], nullptr) : 2000000.0;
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
