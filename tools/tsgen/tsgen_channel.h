#pragma once
// tsgen's channel mode ("--channel"): one channel of a band for the scan and service tests.
bool TsgenChannel_Handles(int argc, char** argv);
int TsgenChannel_Main(int argc, char** argv);
