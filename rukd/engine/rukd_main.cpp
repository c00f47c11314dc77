#include "tc_engine_main.h"

int main(int argc, char** argv) { return TC_PAL_rukd_main(argc, argv); }
